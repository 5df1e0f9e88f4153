/*
 * Tests a gate whose deployment directory names a signed policy bundle, a revocations directory,
 * or both. It covers start-up errors, reloading while the gate runs, the end of a bundle's window,
 * and revocation. FleetGateTest creates a fresh deployment in a temporary directory and collects
 * log lines through a mutex-guarded sink, so tests can wait for notices. Each test builds the
 * service from the directory and serves it. It then changes files on disk and polls with
 * eventually until the running gate shows the change. A restart destroys the server and the built
 * service, then rebuilds from the same directory.
 */
#include "quorvanta/service/fleet_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/testkit/service.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/distribution/policy_bundle.h"
#include "quorvanta/enforcement/attenuation.h"
#include "quorvanta/enforcement/revocation_bundle.h"
#include "quorvanta/service/deployment.h"
#include "quorvanta/service/http_log.h"

namespace quorvanta {
namespace {

using namespace qvtest::service;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kDemoPolicyId[] = "urn:quorvanta:policy:delivery-door";

// True once `done` holds, polling for at most `limit`.
bool eventually(const std::function<bool()>& done, milliseconds limit) {
  // The deadline is fixed once. Because done runs before the time check, a condition that already
  // holds returns true at once, and done is called once more after the limit has passed before
  // giving up.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// A deployment directory of a gate in a fleet: its authority key, bundles
// of the demo policy and the notice lines written.
class FleetGateTest : public ::testing::Test {
 protected:
  // Log lines arrive from server threads, so the sink appends under lines_mutex_.
  void SetUp() override {
    init_deployment(dir());
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
  }
  // The sink's lambda holds this, so it is cleared before the fixture is destroyed.
  void TearDown() override { set_log_sink(nullptr); }

  fs::path dir() const { return absolute_path(tmp_.path() / "deploy"); }
  void configure(const Object& extra) const {
    // Each key of extra replaces or adds one default key. For example, on_bundle() adds
    // policy_bundle, trusted_policy_authorities and policy_id.
    Object config = kDefaultConfig;
    for (const auto& m : extra) config[m.key()] = m.value();
    put_file(dir() / "config.json", to_config_json(Value(config)));
  }
  Object on_bundle() const {
    // Bundle mode trusts only authority_, the key every bundle() is signed with.
    return Object{{"policy_bundle", "policy-bundle.json"},
                  {"trusted_policy_authorities", Array{authority_.kid()}},
                  {"policy_id", kDemoPolicyId}};
  }
  // The demo policy as a signed bundle; `risk_tier` is the tier it allows.
  Value bundle(std::int64_t version, int risk_tier = 1,
               seconds lifetime = std::chrono::hours(1)) const {
    // Rewrites the rightOperand of the second constraint of the first permission. In the tests,
    // bundle(2, 2) refuses demo_request() but allows demo_request("open", 2).
    Value policy(kDefaultPolicy);
    policy.as_object()["permission"]
        .as_array()[0]
        .as_object()["constraint"]
        .as_array()[1]
        .as_object()["rightOperand"] = risk_tier;
    // The window opens a minute before now and closes lifetime seconds after it. With seconds(3),
    // it closes 3 s after signing.
    const Instant now = utc_now();
    return Value(sign_policy_bundle(
        build_policy_bundle(kDemoPolicyId, odrl::odrl_to_rules(policy), authority_.kid(),
                            {.version = Value(version),
                             .issued_at = now.plus_seconds(-60),
                             .not_after = now.plus_seconds(static_cast<double>(lifetime.count()))}),
        authority_));
  }
  void put_bundle(const Value& envelope) const {
    // The file name matches policy_bundle in on_bundle().
    write_file_durably(dir() / "policy-bundle.json", to_compact_json(envelope));
  }
  // Returns a copy, so callers scan it without holding the lock while the server appends.
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  bool logged(std::string_view part) {
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Status is checked before the body is read, so a 503 counts as not allowed.
  static bool allowed(const RawResponse& r) {
    return r.status == 200 && r.json().at("decision").at("allowed").as_bool();
  }

  TempDir tmp_;
  Ed25519KeyPair authority_ = Ed25519KeyPair::generate();
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// Every fleet key that is missing, empty, misspelt or names the wrong kind
// of file stops start-up with an error the serve command reports as a
// start-up failure, naming the key or the file.
TEST_F(FleetGateTest, BadFleetConfigurationStopsStartUp) {
  // A directory and a FIFO give the two "not a regular file" cases.
  fs::create_directory(dir() / "a-directory");
  ASSERT_EQ(::mkfifo((dir() / "a-fifo").c_str(), 0600), 0);
  // Because the directory exists, the revocations_dir case fails on its missing authorities rather
  // than on the directory.
  fs::create_directory(dir() / "revocations");
  // A valid bundle lets the other-policy case reach the bundle's own check.
  put_bundle(bundle(1));
  const std::string key = authority_.kid();
  // with and without take the Object by value, so each case edits its own copy of on_bundle().
  const auto with = [](Object o, std::string_view k, Value v) {
    o[k] = std::move(v);
    return o;
  };
  const auto without = [](Object o, std::string_view k) {
    o.erase(k);
    return o;
  };
  const std::string required =
      "InvalidInput: config.json trusted_policy_authorities is required with policy_bundle (a "
      "non-empty array of key ids)";
  struct Case {
    Object config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {without(on_bundle(), "trusted_policy_authorities"), required},
      {with(on_bundle(), "trusted_policy_authorities", Array{}), required},
      {with(on_bundle(), "trusted_policy_authorities", Array{""}), required},
      {without(on_bundle(), "policy_id"),
       "InvalidInput: config.json policy_id is required with policy_bundle"},
      {with(on_bundle(), "policy_id", " "),
       "InvalidInput: config.json policy_id must be a non-empty string"},
      {with(on_bundle(), "policy_bundle", "a-directory"),
       "InvalidInput: policy bundle is not a regular file: " + (dir() / "a-directory").string()},
      {with(on_bundle(), "policy_bundle", "a-fifo"),
       "InvalidInput: policy bundle is not a regular file: " + (dir() / "a-fifo").string()},
      {with(on_bundle(), "policy_bundle", "absent.json"),
       "NotFound: missing " + (dir() / "absent.json").string()},
      {with(on_bundle(), "policy_id", "urn:quorvanta:policy:other"),
       "InvalidInput: policy bundle " + (dir() / "policy-bundle.json").string() +
           " refused: policy bundle is for a different policy"},
      {Object{{"policy_bundel", "policy-bundle.json"}},
       "InvalidInput: config.json has an unknown key: 'policy_bundel'"},
      {Object{{"revocation_dir", "revocations"}},
       "InvalidInput: config.json has an unknown key: 'revocation_dir'"},
      {with(on_bundle(), "trusted_policy_authority", Array{key}),
       "InvalidInput: config.json has an unknown key: 'trusted_policy_authority'"},
      {Object{{"trusted_policy_authorities", Array{key}}},
       "InvalidInput: config.json trusted_policy_authorities is set but policy_bundle is not"},
      {Object{{"revocations_dir", "revocations"}},
       "InvalidInput: config.json trusted_revocation_authorities is required with "
       "revocations_dir (a non-empty array of key ids)"},
      {Object{{"revocations_dir", "gone"}, {"trusted_revocation_authorities", Array{key}}},
       "NotFound: revocations directory does not exist: " + (dir() / "gone").string()},
      // Half a protected gate is refused, never served in the clear instead.
      {Object{{"tls_cert_file", "gate.crt"}},
       "InvalidInput: config.json tls_cert_file needs tls_key_file"},
      {Object{{"client_auth", "token"}},
       "InvalidInput: config.json client_auth \"token\" needs tokens_file"},
      {Object{{"access_file", "access.json"}},
       "InvalidInput: config.json access_file is used only with client_auth \"certificate\" or "
       "\"token\""},
  };
  for (const Case& c : cases) {
    // config.json is rewritten from the defaults for every case, so cases never build on each
    // other. A failure prints the config that was written.
    configure(c.config);
    EXPECT_EQ(qvtest::written([&] { build_service_from_dir(dir()); }), c.error)
        << to_compact_json(Value(c.config));
  }
  // Without policy.json the misspelt key is still what is named.
  fs::remove(dir() / "policy.json");
  // policy.json is removed first, so the error comes from config.json alone. The command's stderr
  // prefix is the text of a start-up failure.
  configure(Object{{"policy_bundel", "policy-bundle.json"}});
  RunningProcess p = start_child(program("quorvanta-serve"), {"--dir", dir().string()});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err(), "启动失败: config.json has an unknown key: 'policy_bundel'\n");
}

// A gate on a signed bundle: no policy.json needed; a newer version takes
// effect within two seconds, the older one put back changes nothing (one
// notice), and a restart keeps the newest.
TEST_F(FleetGateTest, GateRunsOnASignedBundle) {
  // Without policy.json, the policy can come only from the bundle.
  fs::remove(dir() / "policy.json");
  configure(on_bundle());
  put_bundle(bundle(1));
  // Held by pointer so it can be reset, releasing the first service before a second is built from
  // the same directory.
  auto built = std::make_unique<ServiceFromDir>(build_service_from_dir(dir()));
  {
    TestServer server(built->service);
    EXPECT_TRUE(allowed(post_json(server.port(), "/authorize", demo_request())));
    const Value health = http(server.port(), "GET", "/health").json();
    EXPECT_EQ(health.at("policy_bundle").at("version").as_int64(), 1);
    EXPECT_EQ(health.at("policy_bundle").at("policy_id").as_string(), kDemoPolicyId);
    // revocations is null because no revocations_dir is configured.
    EXPECT_TRUE(health.at("revocations").is_null());

    // Version 2 with tier 2 stops the default request being allowed. The 2.5 s poll leaves a
    // margin over the two seconds promised.
    put_bundle(bundle(2, 2));
    EXPECT_TRUE(
        eventually([&] { return !allowed(post_json(server.port(), "/authorize", demo_request())); },
                   milliseconds(2500)));
    // Requests are what make the gate look at the file. The EXPECT_FALSE inside the poll checks
    // that no request is allowed by version 1 while the notice is awaited.
    put_bundle(bundle(1));
    // The file is looked at when a request needs the policy.
    EXPECT_TRUE(eventually(
        [&] {
          EXPECT_FALSE(allowed(post_json(server.port(), "/authorize", demo_request())));
          return logged("(a rollback)");
        },
        milliseconds(2500)));
    // Version 2 is still in force, so the tier-2 request is allowed.
    EXPECT_TRUE(allowed(post_json(server.port(), "/authorize", demo_request("open", 2))));
  }
  built.reset();
  // The file on disk now holds version 1, yet the rebuilt gate refuses the default request and
  // reports version 2, so the newest version seen is kept across a restart.
  built = std::make_unique<ServiceFromDir>(build_service_from_dir(dir()));
  TestServer server(built->service);
  EXPECT_FALSE(allowed(post_json(server.port(), "/authorize", demo_request())));
  EXPECT_EQ(http(server.port(), "GET", "/health").json().at("policy_bundle").at("version"),
            Value(2));
}

// When the window of the only version ends while the gate runs, no
// decision is made with it any more: 503 from then on.
TEST_F(FleetGateTest, NoDecisionsPastTheBundlesWindow) {
  fs::remove(dir() / "policy.json");
  configure(on_bundle());
  // The window is 3 s, polled for up to 4.5 s.
  put_bundle(bundle(1, 1, seconds(3)));
  ServiceFromDir built = build_service_from_dir(dir());
  TestServer server(built.service);
  EXPECT_TRUE(allowed(post_json(server.port(), "/authorize", demo_request())));
  EXPECT_TRUE(eventually(
      [&] { return post_json(server.port(), "/authorize", demo_request()).status == 503; },
      milliseconds(4500)));
  // /authorize, /run and /health all give the same 503 body once no policy is current.
  for (const RawResponse& r :
       {post_json(server.port(), "/authorize", demo_request()),
        post_json(server.port(), "/run", demo_request()), http(server.port(), "GET", "/health")}) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"no current policy"})");
  }
}

// Revocations dropped into the directory reach a running gate within two
// seconds: the revoked capability and one delegated from it are refused at
// receipt and verify, also after a restart; a bundle from an untrusted key
// or one after a gap revokes nothing.
TEST_F(FleetGateTest, RevocationsReachTheRunningGate) {
  fs::create_directory(dir() / "revocations");
  configure(Object{{"revocations_dir", "revocations"},
                   {"trusted_revocation_authorities", Array{authority_.kid()}}});
  auto built = std::make_unique<ServiceFromDir>(build_service_from_dir(dir()));
  const Ed25519KeyPair issuer =
      Ed25519KeyPair::from_pem(read_file_bytes(dir() / "keys" / "issuer_key.pem"));
  auto server = std::make_unique<TestServer>(built->service);
  const auto port = [&] { return server->port(); };
  // Two separate grants let a be revoked while b is not.
  const Value a = post_json(port(), "/authorize", demo_request()).json();
  const Value b = post_json(port(), "/authorize", demo_request()).json();
  const auto body = [](const Value& granted) {
    return Value(Object{{"request", granted.at("request")},
                        {"capability", granted.at("capability")},
                        {"result", "succeeded"}});
  };
  // a verifies before any revocation, so the later 403 comes from the revocation itself.
  ASSERT_EQ(post_json(port(), "/verify", body(a)).status, 200);
  // The child is attenuated from a's payload (ttl 25) and signed by the issuer. Revoking a must
  // refuse it too.
  const Value child(issuer.sign_envelope(
      attenuate_capability(a.at("capability").at("payload").as_object(), {.ttl_seconds = 25})));
  const Value child_body(Object{{"request", a.at("request")}, {"capability", child}});

  // Revokes one capability id and signs with key. Returns the envelope and the digest of the
  // unsigned body, so the next bundle can chain to it.
  const auto revoke = [&](std::int64_t version, const std::optional<std::string>& previous,
                          const Value& granted, const EnvelopeSigner& key) {
    RevocationList list;
    list.revoke(std::string(granted.at("capability").at("payload").at("capability_id").as_string()),
                {.reason = "leaked"});
    Object unsigned_body = build_revocation_bundle(
        list, key.kid(), {.version = version, .previous_bundle_digest = previous});
    return std::pair{Value(sign_revocation_bundle(unsigned_body, key)),
                     bundle_digest(unsigned_body)};
  };
  // v1 (trusted) revokes a. v2 chains to d1 but is signed by a fresh, untrusted key. v3 is trusted
  // and chains to d2, but v2 was never applied, so the gate stays at version 1 and v3 is a version
  // gap.
  const auto [v1, d1] = revoke(1, std::nullopt, a, authority_);
  const auto [v2, d2] = revoke(2, d1, b, Ed25519KeyPair::generate());
  const auto [v3, d3] = revoke(3, d2, b, authority_);
  // Only v1 at first, so a is refused before the later bundles exist.
  write_file_durably(dir() / "revocations" / "0001.json", to_compact_json(v1));
  const std::string refused = R"({"allowed":false,"reason":"capability revoked"})";
  EXPECT_TRUE(eventually([&] { return post_json(port(), "/receipt", body(a)).status == 403; },
                         milliseconds(2500)));
  EXPECT_EQ(post_json(port(), "/receipt", body(a)).body, refused);
  EXPECT_EQ(post_json(port(), "/verify", child_body).body, refused);

  // While the poll waits for the gap notice, a must stay refused throughout.
  write_file_durably(dir() / "revocations" / "0002.json", to_compact_json(v2));
  write_file_durably(dir() / "revocations" / "0003.json", to_compact_json(v3));
  EXPECT_TRUE(eventually(
      [&] {
        EXPECT_EQ(post_json(port(), "/receipt", body(a)).status, 403);
        return logged("0003.json not applied: version gap");
      },
      milliseconds(2500)));
  EXPECT_TRUE(logged("0002.json not applied: untrusted revocation authority"));
  // Neither v2 nor v3 was applied, so b still gets 200, and health reports version 1, digest d1
  // and one entry.
  EXPECT_EQ(post_json(port(), "/receipt", body(b)).status, 200);
  EXPECT_EQ(http(port(), "GET", "/health").json().at("revocations"),
            Value(Object{{"version", 1}, {"bundle_digest", d1}, {"entries", 1}}));

  // The server uses built->service, so it goes first. port reads server by reference and picks up
  // the new one.
  server.reset();
  built.reset();
  built = std::make_unique<ServiceFromDir>(build_service_from_dir(dir()));
  server = std::make_unique<TestServer>(built->service);
  // The revocation, including the delegated child's refusal, survives the rebuild from the same
  // directory.
  EXPECT_EQ(post_json(port(), "/receipt", body(a)).body, refused);
  EXPECT_EQ(post_json(port(), "/verify", child_body).body, refused);
}

}  // namespace
}  // namespace quorvanta
