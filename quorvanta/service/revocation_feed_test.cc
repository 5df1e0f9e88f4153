/*
 * Exercises RevocationFeed through its files: each test writes signed bundles into a temporary
 * directory, builds a feed with a zero check interval so that every refresh looks at the
 * directory, and then checks the revoked ids, describe() and the notice lines captured from the
 * log sink. The bundle helper turns a list of ids into a versioned bundle that names a previous
 * digest, signs it, and returns the envelope with the digest that the next version must link to.
 * The last test puts a feed into a GateService and checks that verify, receipt and health follow
 * the feed's list.
 */
#include "quorvanta/service/revocation_feed.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/testkit/service.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/enforcement/attenuation.h"
#include "quorvanta/enforcement/revocation_bundle.h"
#include "quorvanta/service/gate_service.h"
#include "quorvanta/service/http_log.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

// A fixed instant serves as the revocation time and the issue time, so the bundles do not depend
// on the clock.
const Instant kT0 = Instant::from_utc(2026, 6, 1, 9, 0, 0);

// Distinct numbers give distinct ids; the tests only compare ids for equality.
std::string cap(int n) { return "quorvanta:cap:" + sha256_hex(std::to_string(n)); }

// The envelope as written to disk, together with the digest of its unsigned body, which the
// following version passes as `previous`.
struct Signed {
  Value envelope;
  std::string digest;
};

// A directory of bundles, the authority that signs them and the notice
// lines the feed writes.
class RevocationFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir());
    // The feed may write notices from any thread, so the appends are guarded.
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
  }
  // The sink captures `this`, so it is cleared before the fixture goes away.
  void TearDown() override { set_log_sink(nullptr); }

  fs::path dir() const { return tmp_.path() / "revocations"; }
  fs::path state() const { return tmp_.path() / "revocation-state.json"; }

  // `previous` is the chain link: nullopt for version 1 (or to build a bundle with a missing
  // link), otherwise the digest of the version before; `signer` defaults to the trusted authority.
  Signed bundle(std::int64_t version, std::optional<std::string> previous,
                const std::vector<std::string>& ids, const EnvelopeSigner* signer = nullptr) const {
    const EnvelopeSigner& key = signer != nullptr ? *signer : authority_;
    RevocationList list;
    for (const std::string& id : ids) list.revoke(id, {.reason = "key lost", .at = kT0});
    Object body = build_revocation_bundle(
        list, key.kid(),
        {.version = version, .previous_bundle_digest = std::move(previous), .issued_at = kT0});
    // The digest is taken over the unsigned body, so it is the value a later bundle names.
    return {Value(sign_revocation_bundle(body, key)), bundle_digest(body)};
  }
  // Only the `.json` suffix of the name matters to the feed; the order of application comes from
  // the version inside.
  void put(const std::string& name, const Signed& b) const {
    write_file_durably(dir() / name, to_compact_json(b.envelope));
  }
  // A zero interval makes every refresh() a look, so the tests never wait.
  RevocationFeedOptions options() const {
    return {.directory = dir(),
            .trusted_authorities = {authority_.kid()},
            .state_path = state(),
            .check_interval = std::chrono::milliseconds(0)};
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  // The expected start of a notice; RefusedFilesAreNotApplied compares by prefix because a JSON
  // error adds the parser's text after the reason.
  std::string not_applied(const std::string& name, std::string_view why) const {
    return "[quorvanta] revocation bundle " + (dir() / name).string() +
           " not applied: " + std::string(why);
  }
  // `entries` counts distinct revoked ids: v1 {cap(1)} and v2 {cap(1), cap(2)} together give 2.
  static Object described(std::int64_t version, std::string_view digest, std::int64_t entries) {
    Object o;
    o["version"] = version;
    o["bundle_digest"] = digest;
    o["entries"] = entries;
    return o;
  }

  qvtest::TempDir tmp_;
  Ed25519KeyPair authority_ = Ed25519KeyPair::generate();
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// Bundles are applied by version, whatever their file names, each linked to
// the one before; a later version waits (with one notice) until the gap is
// filled.
TEST_F(RevocationFeedTest, AppliesInChainOrderAndWaitsForGaps) {
  const Signed v1 = bundle(1, std::nullopt, {cap(1)});
  const Signed v2 = bundle(2, v1.digest, {cap(1), cap(2)});
  // The name order (a before z) is the reverse of the version order.
  put("a.json", v2);
  put("z.json", v1);
  put("notes.txt", v1);  // not a *.json file: never read
  RevocationFeed feed(options());
  EXPECT_TRUE(feed.list()->is_revoked(cap(1)));
  EXPECT_TRUE(feed.list()->is_revoked(cap(2)));
  EXPECT_EQ(feed.describe(), described(2, v2.digest, 2));
  // No notice was written, so v2 was not judged a gap even though its file name sorts first.
  EXPECT_TRUE(lines().empty());

  const Signed v3 = bundle(3, v2.digest, {cap(3)});
  const Signed v4 = bundle(4, v3.digest, {cap(4)});
  put("c.json", v4);
  // Two looks still give one notice, because a file's reason is noticed only once.
  feed.refresh();
  feed.refresh();
  EXPECT_FALSE(feed.list()->is_revoked(cap(4)));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         not_applied("c.json", "version gap: version 4 waits for version 3")});
  // The file name sorts before c.json, but only the version fills the gap.
  put("b.json", v3);
  feed.refresh();
  EXPECT_TRUE(feed.list()->is_revoked(cap(3)));
  EXPECT_TRUE(feed.list()->is_revoked(cap(4)));
  EXPECT_EQ(feed.describe(), described(4, v4.digest, 4));
  // Filling the gap adds no line.
  EXPECT_EQ(lines().size(), 1u);
}

// Between looks the directory is not read; reload() reads it at once.
TEST_F(RevocationFeedTest, ReloadLooksAtTheDirectoryNow) {
  RevocationFeedOptions o = options();
  // The constructor looks once, and the next look is then an hour away, so the following refresh()
  // does not see 1.json.
  o.check_interval = std::chrono::hours(1);
  RevocationFeed feed(std::move(o));
  put("1.json", bundle(1, std::nullopt, {cap(1)}));
  feed.refresh();
  EXPECT_FALSE(feed.list()->is_revoked(cap(1)));
  feed.reload();
  EXPECT_TRUE(feed.list()->is_revoked(cap(1)));
}

// A file that fails is not applied and gets one notice naming it and the
// reason; a good bundle of the same version is applied beside it.
TEST_F(RevocationFeedTest, RefusedFilesAreNotApplied) {
  const Signed v1 = bundle(1, std::nullopt, {cap(1)});
  put("001.json", v1);
  RevocationFeed feed(options());
  Ed25519KeyPair stranger = Ed25519KeyPair::generate();
  // Changing an id after signing leaves the signature over the old payload.
  Signed tampered = bundle(2, v1.digest, {cap(2)});
  tampered.envelope.as_object()["payload"]
      .as_object()["revocations"]
      .as_array()[0]
      .as_object()["capability_id"] = cap(9);
  struct Case {
    std::string text, why;
  };
  // One case per reason: an unknown signer, a changed payload, a link to a digest that was never
  // applied, no link at version 2, a repeated version 1, and truncated JSON, whose reason ends at
  // the colon.
  const std::vector<Case> cases = {
      {to_compact_json(bundle(2, v1.digest, {cap(9)}, &stranger).envelope),
       "untrusted revocation authority"},
      {to_compact_json(tampered.envelope), "invalid signature"},
      {to_compact_json(bundle(2, "sha256:" + std::string(64, 'e'), {cap(9)}).envelope),
       "previous bundle digest does not match the expected chain"},
      {to_compact_json(bundle(2, std::nullopt, {cap(9)}).envelope),
       "previous bundle digest does not match the expected chain"},
      {to_compact_json(bundle(1, std::nullopt, {cap(9)}).envelope),
       "version 1 is not newer than the applied version 1"},
      {"[1, ", "not valid JSON: "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh name in each round, so that the notice names this case's file.
    const std::string name = "bad-" + std::to_string(i) + ".json";
    write_file_durably(dir() / name, cases[i].text);
    const std::size_t before = lines().size();
    feed.refresh();
    feed.refresh();
    EXPECT_FALSE(feed.list()->is_revoked(cap(9))) << cases[i].why;
    const std::vector<std::string> now = lines();
    ASSERT_EQ(now.size(), before + 1) << cases[i].why;
    EXPECT_TRUE(now.back().starts_with(not_applied(name, cases[i].why))) << now.back();
    // Removed so that the next round adds only its own file.
    fs::remove(dir() / name);
  }
  // No refused file moved the chain.
  EXPECT_EQ(feed.describe(), described(1, v1.digest, 1));
  // A good version 2 still applies after all the refused ones.
  put("002.json", bundle(2, v1.digest, {cap(2)}));
  feed.refresh();
  EXPECT_TRUE(feed.list()->is_revoked(cap(2)));
}

// The applied state is saved: a restart keeps every revocation even when
// the files are gone, and continues the chain where it stopped.
TEST_F(RevocationFeedTest, RestartKeepsTheRevocationsAndTheChain) {
  const Signed v1 = bundle(1, std::nullopt, {cap(1)});
  const Signed v2 = bundle(2, v1.digest, {cap(2)});
  put("1.json", v1);
  put("2.json", v2);
  { RevocationFeed first(options()); }
  // Without 1.json, the second feed can only get cap(1) from the saved state.
  fs::remove(dir() / "1.json");
  {
    RevocationFeed second(options());
    EXPECT_TRUE(second.list()->is_revoked(cap(1)));
    EXPECT_TRUE(second.list()->is_revoked(cap(2)));
    EXPECT_EQ(second.describe(), described(2, v2.digest, 2));
    // Links to v2's digest, so the chain continues from the saved digest.
    put("3.json", bundle(3, v2.digest, {cap(3)}));
    second.refresh();
    EXPECT_TRUE(second.list()->is_revoked(cap(3)));
  }
  // 2.json is still present at the applied version, yet gives no notice: a digest already applied
  // is not refused again.
  EXPECT_TRUE(lines().empty());

  // A state with a type but no version is refused rather than ignored.
  write_file_durably(state(), R"({"type": "quorvanta:RevocationFeedState"})");
  EXPECT_EQ(qvtest::written([&] { RevocationFeed f(options()); }),
            "InvalidInput: " + state().string() + ": unsupported revocation state version");
  fs::remove(state());
  fs::remove_all(dir());
  EXPECT_EQ(qvtest::written([&] { RevocationFeed f(options()); }),
            "NotFound: revocations directory does not exist: " + dir().string());
  write_file_durably(dir(), "x");
  EXPECT_EQ(qvtest::written([&] { RevocationFeed f(options()); }),
            "InvalidInput: revocations directory is not a directory: " + dir().string());
}

// At the gate: a revoked capability is refused at verify and at receipt,
// and so is a capability delegated from it; a bundle the gate does not
// trust revokes nothing.
TEST_F(RevocationFeedTest, TheGateRefusesRevokedCapabilitiesAndTheirChildren) {
  // The directory is still empty here, so nothing is revoked when the capabilities are issued.
  auto feed = std::make_shared<RevocationFeed>(options());
  const Ed25519KeyPair issuer = Ed25519KeyPair::generate();
  GateService svc(GateServiceOptions{.issuer_key = issuer,
                                     .executor_key = Ed25519KeyPair::generate(),
                                     .trusted_policy_issuers = {"urn:person:space-owner"},
                                     .revocations = feed});
  const Value request = qvtest::service::demo_request();
  const Object a = svc.authorize(request);
  // Two authorizations give two capabilities with different ids.
  const Object b = svc.authorize(request);
  const Value& a_cap = a.at("capability");
  EXPECT_TRUE(svc.verify(a.at("request"), a_cap)["allowed"].as_bool());
  // A child of a's capability, signed by the gate's issuer, carries a's id as its parent.
  const Value child(issuer.sign_envelope(
      attenuate_capability(a_cap.at("payload").as_object(), {.ttl_seconds = 20})));
  const std::string a_id(a_cap.at("payload").at("capability_id").as_string());
  const std::string b_id(b.at("capability").at("payload").at("capability_id").as_string());

  const Signed v1 = bundle(1, std::nullopt, {a_id});
  put("1.json", v1);
  // The issuer is not among the trusted authorities, so this bundle is refused and b stays valid.
  put("2.json", bundle(2, v1.digest, {b_id}, &issuer));  // not a revocation authority
  // The files were written after the service started; the refusal shows the gate sees them at
  // check time.
  EXPECT_EQ(qvtest::message_of<PermissionDenied>(
                [&] { svc.receipt(a.at("request"), a_cap, Value("succeeded")); }),
            "capability revoked");
  // The child is refused because the capability it was delegated from is revoked.
  EXPECT_EQ(qvtest::message_of<PermissionDenied>([&] { svc.verify(a.at("request"), child); }),
            "capability revoked");
  EXPECT_TRUE(
      svc.receipt(b.at("request"), b.at("capability"), Value("succeeded"))["receipt_chain_valid"]
          .as_bool());
  const Object health = svc.health();
  // Only version 1 counts, since 2.json was refused.
  EXPECT_EQ(health.at("revocations"), Value(described(1, v1.digest, 1)));
  EXPECT_TRUE(health.at("policy_bundle").is_null());
}

}  // namespace
}  // namespace quorvanta
