#include "quorvanta/service/policy_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/testkit/bundles.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/distribution/policy_bundle.h"
#include "quorvanta/service/http_log.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using qvtest::bundles::kBuilt;
using qvtest::bundles::kPolicy;

constexpr std::int64_t kMinute = 60'000'000;

// A bundle file, an authority, a clock the test moves and the notice lines
// the source writes.
class BundleSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { set_log_sink(nullptr); }

  const Ed25519KeyPair& key() const { return qvtest::bundles::key(); }
  fs::path file() const { return tmp_.path() / "bundle.json"; }
  fs::path state() const { return tmp_.path() / "policy-registry.json"; }

  Value bundle(std::int64_t version, std::int64_t from_minute = 0, std::int64_t to_minute = 600,
               const EnvelopeSigner* signer = nullptr, std::string policy_id = kPolicy,
               std::string target = "urn:space:door-1") const {
    const EnvelopeSigner& k = signer != nullptr ? *signer : key();
    return Value(sign_policy_bundle(
        build_policy_bundle(
            policy_id,
            {qvtest::bundles::rule("urn:rule:1", "urn:person:owner", std::move(target), "allow")},
            k.kid(),
            {.version = Value(version),
             .issued_at = kBuilt,
             .not_before = kBuilt.plus_micros(from_minute * kMinute),
             .not_after = kBuilt.plus_micros(to_minute * kMinute)}),
        k));
  }
  void put(const Value& envelope) const { put_text(to_compact_json(envelope)); }
  void put_text(std::string_view text) const { write_file_durably(file(), text); }

  PolicyBundleSourceOptions options() {
    return {.bundle_path = file(),
            .policy_id = kPolicy,
            .trusted_authorities = {key().kid()},
            .state_path = state(),
            .trusted_policy_issuers = {"urn:person:owner"},
            .check_interval = std::chrono::milliseconds(0),
            .clock = [this] { return kBuilt.plus_micros(minute_.load() * kMinute); }};
  }
  static std::int64_t version(PolicyBundleSource& s) {
    return s.in_force().payload->at("version").as_int64();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  std::string refused(std::string_view reason) const {
    return "[quorvanta] policy bundle " + file().string() + " refused: " + std::string(reason);
  }

  qvtest::TempDir tmp_;
  std::atomic<std::int64_t> minute_{1};
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// A newer version replaces the one in force; every file that cannot be
// used is refused with exactly one notice line (also when it is looked at
// again) and leaves version 2 in force.
TEST_F(BundleSourceTest, NewerVersionsReplaceAndRefusalsChangeNothing) {
  put(bundle(1));
  PolicyBundleSource source(options());
  EXPECT_EQ(version(source), 1);
  put(bundle(2));
  EXPECT_EQ(version(source), 2);
  EXPECT_EQ(
      source.describe(),
      parse_json(R"({"policy_id":")" + std::string(kPolicy) + R"(","version":2,"bundle_id":")" +
                 std::string(bundle(2).at("payload").at("bundle_id").as_string()) +
                 R"(","not_after":")" + isoformat(kBuilt.plus_micros(600 * kMinute)) + R"("})"));

  Object tampered = bundle(3).as_object();
  tampered["payload"].as_object()["rules"].as_array()[0].as_object()["effect"] = "deny";
  struct Case {
    std::string text, reason;
  };
  const std::vector<Case> cases = {
      {to_compact_json(bundle(1)), "version 1 is older than version 2 (a rollback)"},
      {to_compact_json(bundle(3, 0, 600, &qvtest::bundles::other_key())),
       "untrusted policy authority"},
      {to_compact_json(Value(tampered)), "invalid signature"},
      {to_compact_json(bundle(3, 0, 600, nullptr, "urn:quorvanta:policy:other")),
       "policy bundle is for a different policy"},
      {to_compact_json(bundle(3, 0, 1)), "policy bundle is outside its validity window"},
      {to_compact_json(bundle(2, 0, 600, nullptr, kPolicy, "urn:space:door-2")),
       "a different bundle is already active for this version"},
      {"{\"alg\": ", "not valid JSON: "},
      {"\xff", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const std::size_t before = lines().size();
    put_text(c.text);
    EXPECT_EQ(version(source), 2) << c.reason;
    EXPECT_EQ(version(source), 2) << c.reason;
    const std::vector<std::string> now = lines();
    ASSERT_EQ(now.size(), before + 1) << c.reason;
    EXPECT_TRUE(now.back().starts_with(refused(c.reason))) << now.back();
  }
  put(bundle(3));
  EXPECT_EQ(version(source), 3);
}

// The registry's rule decides what is in force: a bundle put in place
// before its window begins waits for it; when a newer version's window
// ends, the highest version still inside its window is back; with none,
// nothing is (fail closed).
TEST_F(BundleSourceTest, WindowsDecideTheVersionInForce) {
  put(bundle(1, 0, 120));
  PolicyBundleSource source(options());
  put(bundle(2, 30, 60));
  EXPECT_EQ(version(source), 1);
  for (auto [minute, expected] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {29, 1}, {30, 2}, {59, 2}, {60, 1}, {119, 1}}) {
    minute_ = minute;
    EXPECT_EQ(version(source), expected) << "minute " << minute;
    EXPECT_EQ(source.describe().at("version").as_int64(), expected);
  }
  minute_ = 120;
  EXPECT_THROW(source.in_force(), PolicyUnavailable);
  EXPECT_TRUE(source.describe().is_null());
  EXPECT_EQ(qvtest::written([&] { source.in_force(); }), "Error: no current policy");
}

// The newest version seen survives a restart: the older file put back is
// refused at start with a notice, and the saved state is the registry's.
TEST_F(BundleSourceTest, NewestVersionSurvivesARestart) {
  put(bundle(1));
  { PolicyBundleSource first(options()); }
  put(bundle(2));
  {
    PolicyBundleSource second(options());
    EXPECT_EQ(version(second), 2);
  }
  put(bundle(1));
  lines_.clear();
  PolicyBundleSource third(options());
  EXPECT_EQ(version(third), 2);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], refused("version 1 is older than version 2 (a rollback)"));
  const Value saved = read_json_file(state());
  EXPECT_EQ(saved.at("type").as_string(), "quorvanta:PolicyRegistryState");
  EXPECT_EQ(saved.at("bundles").at(kPolicy).as_object().size(), 2u);
}

// Between looks the file is not read; reload() reads it at once.
TEST_F(BundleSourceTest, ReloadLooksAtTheFileNow) {
  put(bundle(1));
  PolicyBundleSourceOptions o = options();
  o.check_interval = std::chrono::hours(1);
  PolicyBundleSource source(std::move(o));
  put(bundle(2));
  EXPECT_EQ(version(source), 1);
  source.reload();
  EXPECT_EQ(version(source), 2);
}

// What stops a source from starting: nothing to read, a file that is no
// regular file, a first bundle that is refused, a saved state that cannot
// be read back.
TEST_F(BundleSourceTest, StartUpFailures) {
  EXPECT_EQ(qvtest::written([&] { PolicyBundleSource s(options()); }),
            "NotFound: missing " + file().string());
  fs::create_directory(file());
  EXPECT_EQ(qvtest::written([&] { PolicyBundleSource s(options()); }),
            "InvalidInput: policy bundle is not a regular file: " + file().string());
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(qvtest::written([&] { PolicyBundleSource s(options()); }),
            "InvalidInput: policy bundle is not a regular file: " + file().string());
  fs::remove(file());

  put(bundle(1, 0, 600, &qvtest::bundles::other_key()));
  EXPECT_EQ(
      qvtest::written([&] { PolicyBundleSource s(options()); }),
      "InvalidInput: policy bundle " + file().string() + " refused: untrusted policy authority");
  EXPECT_FALSE(fs::exists(state()));

  put(bundle(1));
  write_file_durably(state(), R"({"type": "quorvanta:PolicyRegistryState"})");
  EXPECT_EQ(qvtest::written([&] { PolicyBundleSource s(options()); }),
            "InvalidInput: " + state().string() + ": unsupported registry state version");
}

}  // namespace
}  // namespace quorvanta
