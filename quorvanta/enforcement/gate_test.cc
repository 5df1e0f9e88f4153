/*
 * Exercises ActionGate end to end with test-kit signing helpers. GateTest builds a gate over a
 * CountingStore, whose clock is fixed at kNow, and over a shared RevocationList. Each test signs
 * payloads, optionally mutates and reseals them, and compares the outcome text. The store's call
 * count proves that refusals never reach consumption. Ordered single-fault cases pin which reason
 * wins when several tests would fail. A per-member mutation table covers every field of both
 * forms. Concurrency and SQLite-backed stores cover one-time consumption across threads, gates,
 * restarts and storage failures.
 */
#include "quorvanta/enforcement/gate.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/gate.h"
#include "quorvanta/core/text.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using qvtest::kNow;
using qvtest::kSecond;
using qvtest::kT0;
using qvtest::make_request;
using qvtest::outcome;
using qvtest::reseal;
using qvtest::sign;
using qvtest::v01_payload;
using qvtest::v02_payload;

// Counts the consumptions that reach the store.
class CountingStore final : public ReplayStore {
 public:
  // Wraps an in-memory store with an injected clock and counts every consumption attempt before
  // delegating, whether it succeeds or not.
  explicit CountingStore(Clock clock)
      : inner_(InMemoryReplayStoreOptions{.clock = std::move(clock)}) {}
  bool consume_once(std::string_view id, Instant expires_at) override {
    calls_.fetch_add(1);
    return inner_.consume_once(id, expires_at);
  }
  // This is the overload authorize calls, because the gate always passes its verification time.
  bool consume_once(std::string_view id, Instant expires_at, Instant evaluated_at) override {
    calls_.fetch_add(1);
    return inner_.consume_once(id, expires_at, evaluated_at);
  }
  int calls() const { return calls_.load(); }

 private:
  InMemoryReplayStore inner_;
  // Atomic because EightThreadsConsumeEachCapabilityOnce consumes from eight threads through one
  // gate.
  std::atomic<int> calls_{0};
};

class GateTest : public ::testing::Test {
 protected:
  // The store's clock is fixed at kNow, matching the default verification time, so purging agrees
  // with the window tests. Only issuer_ is trusted; other_ signs the untrusted and mismatched
  // cases.
  GateTest()
      : issuer_(Ed25519KeyPair::generate()),
        other_(Ed25519KeyPair::generate()),
        store_(std::make_shared<CountingStore>([] { return kNow; })),
        revocations_(std::make_shared<RevocationList>()),
        gate_({.trusted_issuers = {issuer_.kid()},
               .replay_store = store_,
               .revocation_list = revocations_}),
        request_(make_request()) {}

  // outcome turns the call into "ok" or the exception type and message, such as "PermissionDenied:
  // …". The default options pin the verification time at kNow.
  std::string authorize(const Value& cap, const AuthorizeOptions& options = {.now = kNow}) {
    return outcome([&] { gate_.authorize(cap, request_, options); });
  }
  // Signs the payload with the trusted issuer, so a test only needs to change the payload.
  std::string authorize(const Object& payload, const AuthorizeOptions& options = {.now = kNow}) {
    return authorize(sign(issuer_, payload), options);
  }

  Ed25519KeyPair issuer_, other_;
  std::shared_ptr<CountingStore> store_;
  std::shared_ptr<RevocationList> revocations_;
  ActionGate gate_;
  ActionRequest request_;
};

// Covers all three accepted versions; "1.0" goes through the scoped builder.
TEST_F(GateTest, AuthorizesEachVersionOnceAndReturnsTheClaims) {
  for (const char* version : {"0.1", "0.2", "1.0"}) {
    SCOPED_TRACE(version);
    const std::string v(version);
    const Object payload =
        v == "0.1" ? v01_payload(issuer_, request_) : v02_payload(issuer_, request_, {}, v);
    const Value envelope = sign(issuer_, payload);
    VerifiedCapability vc = gate_.authorize(envelope, request_, {.now = kNow});
    // The claims are the payload unchanged, and iteration keeps payload member order rather than
    // sorting.
    EXPECT_EQ(vc.claims(), payload);
    EXPECT_EQ(vc.authorized_at(), kNow);
    EXPECT_EQ(vc.size(), payload.size());
    EXPECT_EQ(vc["capability_id"], payload.at("capability_id"));
    std::vector<std::string> names, expected;
    for (const auto& kv : vc) names.emplace_back(kv.key());
    for (const auto& kv : payload) expected.emplace_back(kv.key());
    EXPECT_EQ(names, expected);  // payload order
    EXPECT_FALSE(vc.contains("nope"));
    try {
      (void)vc["nope"];
      ADD_FAILURE();
    } catch (const MissingField& e) {
      EXPECT_STREQ(e.what(), "'nope'");
    }
    // The same envelope presented again fails only at the last step, which shows the first call
    // consumed its id.
    EXPECT_EQ(authorize(envelope), "PermissionDenied: capability replay detected");
  }
}

TEST_F(GateTest, EnvelopeFailuresStayInvalidInput) {
  Object payload = v01_payload(issuer_, request_);
  Value envelope = sign(issuer_, payload);

  Value tampered = envelope;
  tampered.as_object()["payload"].as_object()["purpose"] = "inspection";
  Value bad_alg = envelope;
  bad_alg.as_object()["alg"] = "RS256";
  Value array_payload = envelope;
  array_payload.as_object()["payload"] = Array{1};
  Value bad_sig = envelope;
  std::string sig(bad_sig.as_object()["signature"].as_string());
  // Flipping one character of the signature text must break verification without altering the
  // envelope's shape.
  sig[10] = sig[10] == 'A' ? 'B' : 'A';
  bad_sig.as_object()["signature"] = sig;

  EXPECT_EQ(authorize(tampered), "InvalidInput: invalid signature");
  EXPECT_EQ(authorize(bad_sig), "InvalidInput: invalid signature");
  EXPECT_EQ(authorize(bad_alg), "InvalidInput: unsupported signature algorithm");
  EXPECT_EQ(authorize(array_payload), "InvalidInput: malformed signed envelope");
  // A non-object envelope raises WrongType; only the ten-character prefix "WrongType:" is
  // compared.
  EXPECT_EQ(outcome([&] { gate_.authorize(Value("text"), request_, {.now = kNow}); }).substr(0, 10),
            "WrongType:");
  // None of the envelope failures reached the store, and the untouched envelope is still accepted
  // afterwards.
  EXPECT_EQ(store_->calls(), 0);
  EXPECT_EQ(authorize(envelope), "ok");
}

TEST_F(GateTest, IssuerTests) {
  // Names another key and is signed by it: untrusted.
  Object by_other = v01_payload(other_, request_);
  // The issuer matches the signing key here, so only the trust test refuses it.
  EXPECT_EQ(authorize(sign(other_, by_other)), "PermissionDenied: untrusted capability issuer");
  // Names the trusted issuer but is signed by another key.
  EXPECT_EQ(authorize(sign(other_, v01_payload(issuer_, request_))),
            "PermissionDenied: capability issuer does not match signing key");
  // A gate built without trusted issuers trusts nobody.
  ActionGate nobody;
  EXPECT_EQ(outcome([&] {
              nobody.authorize(sign(issuer_, v02_payload(issuer_, request_)), request_,
                               {.now = kNow});
            }),
            "PermissionDenied: untrusted capability issuer");
  // The fixture's store stays untouched because the only call that could reach a store went
  // through the separate gate.
  EXPECT_EQ(store_->calls(), 0);
}

TEST_F(GateTest, RequestBinding) {
  // Another request: the digest no longer matches, whatever else matches.
  ActionRequest other_request = make_request("req-2");
  EXPECT_EQ(outcome([&] {
              gate_.authorize(sign(issuer_, v01_payload(issuer_, request_)), other_request,
                              {.now = kNow});
            }),
            "PermissionDenied: capability does not authorize this request");

  // A delegated capability is for its delegate: the principal is refused,
  // the delegate accepted.
  ActionRequest delegate_request = make_request("req-d", "urn:quorvanta:agent:helper-2");
  // Built for delegate_request so its digest matches that request. agent becomes the principal,
  // and delegate_agent and depth 1 make the capability a delegation.
  Object delegated = v02_payload(issuer_, delegate_request);
  delegated["agent"] = "urn:quorvanta:agent:robot-1";
  delegated["delegate_agent"] = "urn:quorvanta:agent:helper-2";
  delegated["delegation_depth"] = 1;
  reseal(delegated);
  Object principal_payload = delegated;
  // With the digest of the fixture request, the principal payload passes step 6, but the request's
  // agent is not the delegate, so step 7 refuses it.
  principal_payload["request_digest"] = request_.digest();
  reseal(principal_payload);
  EXPECT_EQ(authorize(principal_payload), "PermissionDenied: capability delegate agent mismatch");
  EXPECT_EQ(
      outcome([&] { gate_.authorize(sign(issuer_, delegated), delegate_request, {.now = kNow}); }),
      "ok");
}

// Single faults and combinations: the first failing test in the gate's
// order decides the reason.
TEST_F(GateTest, TestsRunInOrder) {
  // Each case applies its mutation to a fresh payload from its factory; expected is the reason of
  // the first test, in gate order, that fails.
  struct Case {
    const char* name;
    std::function<void(Object&)> mutate;
    std::string expected;
  };
  auto v01 = [&] { return v01_payload(issuer_, request_); };
  auto v02 = [&] { return v02_payload(issuer_, request_); };
  const std::vector<std::pair<Case, std::function<Object()>>> cases = {
      {{"extra member and wrong type",
        [](Object& p) {
          // The extra member fails the member-set test before the wrong type is ever looked at.
          p["extra"] = 1;
          p["type"] = "x";
        },
        "PermissionDenied: capability fields do not match the v0.1 schema"},
       v01},
      {{"extra member v0.2", [](Object& p) { p["extra"] = 1; },
        "PermissionDenied: capability fields do not match the v0.2 schema"},
       v02},
      {{"member test before type",
        [](Object& p) {
          // A scoped member test runs before the type test.
          p["type"] = "x";
          p["approval_tier"] = 7;
        },
        "PermissionDenied: capability approval_tier must be an integer between 0 and 2"},
       v02},
      {{"member tests in table order",
        [](Object& p) {
          // Three members are broken, but the allowlist comes first in check_scoped_members.
          p["purposes"] = Array();
          p["actions"] = Array();
          p["delegate_allowlist"] = 3;
        },
        "PermissionDenied: capability delegate_allowlist must be a list or null"},
       v02},
      {{"depth over limit only when delegation allowed",
        [](Object& p) {
          // The builder's maximum depth lets depth 1 pass when delegation is off (see the table
          // below); turning delegation on makes the same depth exceed the limit.
          p["delegation_allowed"] = true;
          p["delegation_depth"] = 1;
        },
        "PermissionDenied: capability delegation depth exceeds its limit"},
       v02},
      {{"unknown constraints name only the unknown keys",
        [](Object& p) {
          // The message lists zeta and alpha only; max_force_newtons is a known key.
          p["constraints"] = Object{{"zeta", 1}, {"max_force_newtons", 10}, {"alpha", true}};
        },
        "PermissionDenied: unknown capability constraints: alpha, zeta"},
       v02},
      {{"force before velocity",
        [](Object& p) {
          // Both limits are invalid; force is tested first, so its reason is reported.
          p["constraints"] = Object{{"max_velocity_mps", -1}, {"max_force_newtons", "5"}};
        },
        "PermissionDenied: capability max_force_newtons must be a non-negative number"},
       v02},
      {{"type before issuer",
        [&](Object& p) {
          p["type"] = "quorvanta:Other";
          // The issuer now names a key other than the signer, but the type test runs first.
          p["issuer"] = other_.kid();
        },
        "PermissionDenied: wrong capability type"},
       v01},
      {{"request before binding",
        [](Object& p) {
          p["request_digest"] = "sha256:" + std::string(64, '0');
          p["agent"] = "someone";
        },
        "PermissionDenied: capability does not authorize this request"},
       v01},
      {{"agent before target",
        [](Object& p) {
          p["target"] = "t";
          p["agent"] = "a";
        },
        "PermissionDenied: capability agent mismatch"},
       v01},
      {{"binding before time",
        [](Object& p) {
          p["purpose"] = "other";
          // An expiry at kT0 + 1 s would also fail the time tests, but binding comes before time.
          p["expires_at"] = isoformat(kT0.plus_micros(1 * kSecond));
        },
        "PermissionDenied: capability purpose mismatch"},
       v01},
      {{"scope target before actions",
        [](Object& p) {
          p["actions"] = Array{"qv.action.close"};
          // The glob does not match the request target, and the actions list also lacks the
          // requested action; target is tested first.
          p["target"] = "urn:quorvanta:target:gate-*";
        },
        "PermissionDenied: capability target scope mismatch"},
       v02},
      {{"window before lifetime",
        [](Object& p) {
          p["issued_at"] = isoformat(kT0.plus_micros(1));
          // issued_at after not_before breaks the ordering, which is tested before the 400-second
          // lifetime.
          p["expires_at"] = isoformat(kT0.plus_micros(400 * kSecond));
        },
        "PermissionDenied: invalid capability time window"},
       v01},
      {{"lifetime before activity",
        [](Object& p) {
          p["issued_at"] = p["not_before"] = isoformat(kT0.plus_micros(10 * kSecond));
          // not_before kT0 + 10 s to expiry kT0 + 311 s is 301 s, one second over the maximum.
          p["expires_at"] = isoformat(kT0.plus_micros(311 * kSecond));
        },
        "PermissionDenied: capability lifetime exceeds protocol maximum"},
       v01},
      {{"expired before nonce",
        [](Object& p) {
          // An expiry equal to the verification time counts as expired, and this is reported
          // before the short nonce.
          p["expires_at"] = isoformat(kNow);
          p["nonce"] = "short";
        },
        "PermissionDenied: capability has expired"},
       v01},
      {{"nonce before policies",
        [](Object& p) {
          p["nonce"] = 5;
          p["matched_policy_ids"] = Array();
        },
        "PermissionDenied: capability nonce is invalid"},
       v01},
      {{"policies before obligations",
        [](Object& p) {
          p["matched_policy_ids"] = Array{""};
          p["obligations"] = Array{"fly"};
        },
        "PermissionDenied: capability matching policies are invalid"},
       v01},
      {{"obligations before digest",
        [](Object& p) {
          p["obligations"] = Array{nullptr};
          p["policy_digest"] = "md5:x";
        },
        "PermissionDenied: capability obligations are invalid"},
       v01},
      {{"digest before identifier",
        [](Object& p) {
          // The trailing newline makes an otherwise valid digest text invalid.
          p["policy_digest"] = "sha256:" + std::string(64, 'a') + "\n";
          p["capability_id"] = 1;
        },
        "PermissionDenied: capability policy digest is invalid"},
       v01},
  };
  for (const auto& [c, make] : cases) {
    SCOPED_TRACE(c.name);
    Object p = make();
    c.mutate(p);
    // Resealing is skipped when the case has broken capability_id itself, so the broken id
    // survives.
    if (p.at("capability_id").is_string()) reseal(p);
    EXPECT_EQ(authorize(p), c.expected);
  }
  // No ordered refusal reached the store.
  EXPECT_EQ(store_->calls(), 0);
}

TEST_F(GateTest, TimeWindowEdges) {
  // Capabilities issued at kT0.
  auto build = [&](std::int64_t ttl_us, std::uint64_t nonce) {
    return v01_payload(issuer_, request_, {.issued_at = kT0, .ttl_micros = ttl_us, .nonce = nonce});
  };
  // 300 s is the longest lifetime accepted; one microsecond more is refused.
  EXPECT_EQ(authorize(build(300 * kSecond, 1)), "ok");
  EXPECT_EQ(authorize(build(300 * kSecond + 1, 2)),
            "PermissionDenied: capability lifetime exceeds protocol maximum");
  // A zero TTL makes expires_at equal not_before, which is an invalid window.
  EXPECT_EQ(authorize(build(0, 3)), "PermissionDenied: invalid capability time window");

  const Object cap = build(60 * kSecond, 4);
  EXPECT_EQ(authorize(cap, {.now = kT0.plus_micros(-1 * kSecond)}),
            "PermissionDenied: capability is not active yet");
  // Expiry is exclusive: exactly at kT0 + 60 s the capability is already expired.
  EXPECT_EQ(authorize(cap, {.now = kT0.plus_micros(60 * kSecond)}),
            "PermissionDenied: capability has expired");
  EXPECT_EQ(authorize(cap, {.now = kT0.plus_micros(70 * kSecond)}),
            "PermissionDenied: capability has expired");
  // Not consumed by those refusals: usable at its start, then replayed.
  EXPECT_EQ(authorize(cap, {.now = kT0}), "ok");
  EXPECT_EQ(authorize(cap, {.now = kT0.plus_micros(1)}),
            "PermissionDenied: capability replay detected");

  // Offsets other than Z are read as instants.
  Object offset = build(60 * kSecond, 5);
  // Times with a non-Z offset are compared as instants, so the window still holds after resealing.
  offset["issued_at"] = offset["not_before"] = "2026-05-04T12:00:00+02:00";
  reseal(offset);
  EXPECT_EQ(authorize(offset), "ok");
}

TEST_F(GateTest, RevocationReadsTheOwnersList) {
  const Object a = v02_payload(issuer_, request_, {.nonce = 11});
  const Object b = v02_payload(issuer_, request_, {.nonce = 12});
  // Revoked after the gate was built: the next authorize sees it.
  revocations_->revoke(std::string(a.at("capability_id").as_string()), {.reason = "lost"});
  EXPECT_EQ(authorize(a), "PermissionDenied: capability revoked");
  EXPECT_EQ(authorize(b), "ok");
  // Revoked after it was consumed: reported as revoked, not replayed.
  revocations_->revoke(std::string(b.at("capability_id").as_string()));
  // b was already consumed, but revocation is tested before replay, so the reason is revocation.
  EXPECT_EQ(authorize(b), "PermissionDenied: capability revoked");

  // Revoking a root refuses a descendant the gate never saw.
  const Object root = v02_payload(issuer_, request_, {.nonce = 13});
  Object child = v02_payload(issuer_, request_, {.nonce = 14});
  child["parent_capability_id"] = root.at("capability_id");
  child["root_capability_id"] = root.at("capability_id");
  // Resealed as a non-root, keeping the root id set above, which lies outside the id.
  reseal(child, /*root=*/false);
  Object grandchild = v02_payload(issuer_, request_, {.nonce = 15});
  grandchild["parent_capability_id"] = child.at("capability_id");
  grandchild["root_capability_id"] = root.at("capability_id");
  reseal(grandchild, false);
  // Revoking the intermediate child refuses it alone.
  revocations_->revoke(std::string(child.at("capability_id").as_string()));
  EXPECT_EQ(authorize(child), "PermissionDenied: capability revoked");
  revocations_->revoke(std::string(root.at("capability_id").as_string()));
  // Never presented before, the grandchild is refused only because its root id is revoked.
  EXPECT_EQ(authorize(grandchild), "PermissionDenied: capability revoked");
  // Only b's first authorization reached the store; every other call in this test was refused
  // earlier.
  EXPECT_EQ(store_->calls(), 1);

  // A gate without a list has no revocation test.
  ActionGate plain({.trusted_issuers = {issuer_.kid()}});
  // A gate without a list accepts a even though it is revoked in the shared list, and its own
  // store has never seen a.
  EXPECT_EQ(outcome([&] { plain.authorize(sign(issuer_, a), request_, {.now = kNow}); }), "ok");
}

TEST_F(GateTest, IdentifierMustBeTheContentId) {
  Object p = v02_payload(issuer_, request_);
  Object wrong = p;
  // A well-formed id that is not the content id of the payload.
  wrong["capability_id"] = "quorvanta:cap:" + std::string(64, '0');
  EXPECT_EQ(authorize(wrong), "PermissionDenied: capability identifier is inconsistent");
  Object changed = p;
  // Changing a covered member without resealing breaks the id.
  changed["approval_tier"] = 1;  // not resealed
  EXPECT_EQ(authorize(changed), "PermissionDenied: capability identifier is inconsistent");
  EXPECT_EQ(store_->calls(), 0);
}

TEST_F(GateTest, ParentPresentation) {
  const Object parent = v02_payload(issuer_, request_, {.nonce = 21});
  Object child = v02_payload(issuer_, request_, {.nonce = 22});
  child["parent_capability_id"] = parent.at("capability_id");
  child["root_capability_id"] = parent.at("capability_id");
  reseal(child, false);
  const Value parent_env = sign(issuer_, parent);

  // Only "0.2" capabilities may present a parent.
  const Object v10 = v02_payload(issuer_, request_, {.nonce = 23}, "1.0");
  // A "1.0" capability is scoped but may still not present a parent.
  EXPECT_EQ(authorize(v10, {.now = kNow, .parent_capability = &parent_env}),
            "PermissionDenied: only v0.2 capabilities can present a parent");
  EXPECT_EQ(authorize(v01_payload(issuer_, request_, {.nonce = 24}),
                      {.now = kNow, .parent_capability = &parent_env}),
            "PermissionDenied: only v0.2 capabilities can present a parent");

  Value broken = parent_env;
  // Altering the parent's payload breaks its signature; the non-object parent would raise
  // WrongType at step 1, but as a parent both become PermissionDenied.
  broken.as_object()["payload"].as_object()["nonce"] = "changed-changed-changed-";
  const Value not_object("envelope");
  for (const Value* bad : std::vector<const Value*>{&broken, &not_object}) {
    EXPECT_EQ(authorize(child, {.now = kNow, .parent_capability = bad}),
              "PermissionDenied: parent capability is not a valid signed envelope");
  }
  // A parent that is not the child's parent.
  const Value unrelated = sign(issuer_, v02_payload(issuer_, request_, {.nonce = 25}));
  EXPECT_EQ(authorize(child, {.now = kNow, .parent_capability = &unrelated}),
            "PermissionDenied: capability is not a valid attenuation of its parent");
  EXPECT_EQ(store_->calls(), 0);

  // The real parent passes and is neither consumed nor needed.
  EXPECT_EQ(authorize(child, {.now = kNow, .parent_capability = &parent_env}), "ok");
  EXPECT_EQ(authorize(parent), "ok");
  Object orphan = child;
  orphan["nonce"] = qvtest::nonce_for(26);
  reseal(orphan, false);
  // A child naming a parent is accepted without presenting it, because presentation is optional.
  EXPECT_EQ(authorize(orphan), "ok");
}

// Every member of a valid payload, removed, given another JSON kind, or
// given another value (re-signed by the trusted issuer, id recomputed), is
// refused unless the change is one the gate allows; no refusal reaches the
// store.
TEST_F(GateTest, MutationOfEveryMember) {
  struct Mutation {
    // Removal is marked by the kRemove sentinel string, compared by value.
    Value value;           // the member's new value; a missing Value means removal
    std::string expected;  // "ok" or the denial message
  };
  const std::string kDel = "<delete>";
  const Value kRemove = Value("<delete>");
  const std::string v01_schema = "capability fields do not match the v0.1 schema";
  const std::string v02_schema = "capability fields do not match the v0.2 schema";
  const std::string window = "invalid capability time window";
  // t(s) is the ISO text of kT0 plus s seconds. The rows below imply that kNow lies at or after
  // t(5) and before t(6).
  auto t = [](std::int64_t s) { return Value(isoformat(kT0.plus_micros(s * kSecond))); };
  const std::string hex_b = "sha256:" + std::string(64, 'b');
  std::string e_acute19, e_acute20;
  // 19 two-byte "é" characters are 38 bytes but 19 code points, one short of the minimum; 20 of
  // them pass.
  for (int i = 0; i < 19; ++i) e_acute19 += "\xC3\xA9";
  e_acute20 = e_acute19 + "\xC3\xA9";

  using Table = std::map<std::string, std::vector<Mutation>>;
  // Members common to both forms; the removal outcome is added per form.
  Table common = {
      {"type", {{1, "wrong capability type"}, {"quorvanta:Other", "wrong capability type"}}},
      {"issuer",
       {{nullptr, "capability issuer does not match signing key"},
        {Value(other_.kid()), "capability issuer does not match signing key"}}},
      {"request_digest",
       {{nullptr, "capability does not authorize this request"},
        {Value(hex_b), "capability does not authorize this request"}}},
      {"policy_digest",
       {{7, "capability policy digest is invalid"},
        {Value(hex_b), "ok"},
        {Value("SHA256:" + std::string(64, 'a')), "capability policy digest is invalid"},
        {Value("sha256:" + std::string(64, 'A')), "capability policy digest is invalid"},
        {Value("sha256:" + std::string(63, 'a')), "capability policy digest is invalid"},
        {Value(" sha256:" + std::string(64, 'a')), "capability policy digest is invalid"}}},
      {"matched_policy_ids",
       {{"rule-1", "capability has no matching policy"},
        {Array(), "capability has no matching policy"},
        {Array{""}, "capability matching policies are invalid"},
        {Array{" \t"}, "capability matching policies are invalid"},
        {Array{"rule-1", 2}, "capability matching policies are invalid"},
        {Array{"rule-9", "rule-2"}, "ok"}}},
      {"obligations",
       {{"logAuditEvent", "capability obligations are invalid"},
        {Array(), "ok"},
        {Array{"preserveEvidence", "emitActionReceipt", "logAuditEvent"}, "ok"},
        {Array{"logauditevent"}, "capability obligations are invalid"},
        {Array{true}, "capability obligations are invalid"}}},
      {"issued_at",
       {{1, window},
        {"soon", window},
        {"2026-05-04T10:00:00", window},
        {t(-10), "ok"},
        {t(1), window}}},
      {"not_before",
       {{Object(), window}, {t(-1), window}, {t(6), "capability is not active yet"}, {t(5), "ok"}}},
      {"expires_at",
       {{nullptr, window},
        {t(0), window},
        {t(5), "capability has expired"},
        {t(4), "capability has expired"},
        {t(300), "ok"},
        {t(301), "capability lifetime exceeds protocol maximum"}}},
      {"nonce",
       {{123456, "capability nonce is invalid"},
        {Value(std::string(19, 'n')), "capability nonce is invalid"},
        {Value(std::string(20, 'n')), "ok"},
        {Value(e_acute19), "capability nonce is invalid"},
        {Value(e_acute20), "ok"}}},
      {"capability_id",
       {{1, "capability has no identifier"},
        {Value("quorvanta:cap:" + std::string(64, '0')), "capability identifier is inconsistent"}}},
  };

  Table v01 = common;
  // Changing a v0.1 payload's version to "0.2" leaves its member set wrong for the scoped form.
  v01["version"] = {{0.1, "unsupported capability version"},
                    {"9.9", "unsupported capability version"},
                    {"0.2", v02_schema}};
  v01["agent"] = {{5, "capability agent mismatch"},
                  {"urn:quorvanta:agent:robot-2", "capability agent mismatch"}};
  v01["target"] = {{Array(), "capability target mismatch"},
                   {"urn:quorvanta:target:*", "capability target mismatch"}};
  v01["action"] = {{nullptr, "capability action mismatch"},
                   {"qv.action.close", "capability action mismatch"}};
  v01["purpose"] = {{false, "capability purpose mismatch"},
                    {"Delivery", "capability purpose mismatch"}};

  Table v02 = common;
  // "1.0" is a scoped version like "0.2", so the scoped payload stays valid.
  v02["version"] = {{2, "unsupported capability version"}, {"1.0", "ok"}, {"0.1", v01_schema}};
  v02["agent"] = {{5, "capability agent mismatch"},
                  {"urn:quorvanta:agent:robot-2", "capability agent mismatch"}};
  // Targets are glob patterns matched against the request target; a pattern that excludes it or
  // names another prefix is refused.
  v02["target"] = {{1, "capability target scope mismatch"},
                   {"urn:quorvanta:target:*", "ok"},
                   {"urn:quorvanta:target:door-?", "ok"},
                   {"urn:quorvanta:target:door-[0-9]", "ok"},
                   {"urn:quorvanta:target:door-[!7]", "capability target scope mismatch"},
                   {"urn:quorvanta:target:gate-*", "capability target scope mismatch"}};
  v02["actions"] = {
      {"qv.action.open", "v0.2 capability actions must be a non-empty list"},
      {Array(), "v0.2 capability actions must be a non-empty list"},
      {Array{""}, "v0.2 capability actions must be a non-empty list"},
      {Array{"qv.action.open", " \t"}, "v0.2 capability actions must be a non-empty list"},
      {Array{"qv.action.close"}, "capability action scope mismatch"},
      {Array{"qv.action.close", "qv.action.open"}, "ok"}};
  v02["purposes"] = {
      {nullptr, "v0.2 capability purposes must be a non-empty list"},
      {Array{1}, "v0.2 capability purposes must be a non-empty list"},
      {Array{"delivery", "\u3000"}, "v0.2 capability purposes must be a non-empty list"},
      {Array{"inspection"}, "capability purpose scope mismatch"},
      {Array{"delivery", "inspection"}, "ok"}};
  v02["parent_capability_id"] = {{1, "v0.2 capability parent id must be a string or null"},
                                 {"", "v0.2 capability parent id must be a string or null"},
                                 {"quorvanta:cap:parent", "ok"}};
  v02["constraints"] = {
      {Array(), "v0.2 capability constraints must be an object"},
      {Object{{"speed", 1}}, "unknown capability constraints: speed"},
      {Object{{"max_force_newtons", -1}},
       "capability max_force_newtons must be a non-negative number"},
      {Object{{"max_force_newtons", true}},
       "capability max_force_newtons must be a non-negative number"},
      {Object{{"max_velocity_mps", "1"}},
       "capability max_velocity_mps must be a non-negative number"},
      {Object{{"max_velocity_mps", -0.5}},
       "capability max_velocity_mps must be a non-negative number"},
      {Object{{"allowed_zones", Array()}}, "capability allowed_zones must be a non-empty list"},
      {Object{{"allowed_zones", Array{""}}}, "capability allowed_zones must be a non-empty list"},
      {Object{{"allowed_zones", "lobby"}}, "capability allowed_zones must be a non-empty list"},
      {Object{{"max_force_newtons", nullptr},
              {"max_velocity_mps", nullptr},
              {"allowed_zones", nullptr}},
       "ok"},
      {Object{{"max_force_newtons", 0},
              {"max_velocity_mps", 1.5},
              {"allowed_zones", Array{"lobby-*"}}},
       "ok"}};
  v02["approval_tier"] = {{true, "capability approval_tier must be an integer between 0 and 2"},
                          {2.0, "capability approval_tier must be an integer between 0 and 2"},
                          {3, "capability approval_tier must be an integer between 0 and 2"},
                          {-1, "capability approval_tier must be an integer between 0 and 2"},
                          {2, "ok"}};
  v02["delegation_allowed"] = {{0, "capability delegation_allowed must be a boolean"},
                               {true, "ok"}};
  v02["max_delegation_depth"] = {
      {false, "capability max_delegation_depth must be an integer between 0 and 3"},
      {4, "capability max_delegation_depth must be an integer between 0 and 3"},
      {3, "ok"}};
  v02["delegation_depth"] = {
      {"1", "capability delegation_depth must be an integer between 0 and 3"},
      {-1, "capability delegation_depth must be an integer between 0 and 3"},
      {1, "ok"}};  // depth 1 over maximum 0 passes while delegation is off
  v02["delegate_agent"] = {{1, "capability delegate_agent must be a non-empty string or null"},
                           {"  ", "capability delegate_agent must be a non-empty string or null"},
                           {"urn:quorvanta:agent:helper-2", "capability delegate agent mismatch"},
                           {"urn:quorvanta:agent:robot-1", "ok"}};
  v02["root_capability_id"] = {
      {nullptr, "capability root_capability_id must be a non-empty string"},
      {"", "capability root_capability_id must be a non-empty string"},
      {"quorvanta:cap:another-root", "ok"}};
  v02["delegate_allowlist"] = {{"agent", "capability delegate_allowlist must be a list or null"},
                               {Array{""}, "capability delegate_allowlist must be a list or null"},
                               {Array(), "ok"},
                               {Array{"urn:*"}, "ok"}};

  struct Form {
    std::string name;
    Object payload;
    Table table;
    std::string schema;
  };
  // Each form pairs its base payload with its mutation table and its schema-mismatch reason.
  std::vector<Form> forms = {{"0.1", v01_payload(issuer_, request_), v01, v01_schema},
                             {"0.2", v02_payload(issuer_, request_), v02, v02_schema}};
  std::uint64_t nonce = 100;
  for (auto& form : forms) {
    // Every member of the payload is covered by the table.
    for (const auto& kv : form.payload) {
      // Fails the test if the payload has a member the table does not cover.
      ASSERT_TRUE(form.table.count(std::string(kv.key()))) << form.name << " " << kv.key();
      // Removal: the member set no longer matches (a missing version is
      // no version at all).
      form.table[std::string(kv.key())].push_back(
          {kRemove, kv.key() == "version" ? "unsupported capability version" : form.schema});
    }
    for (const auto& [name, mutations] : form.table) {
      for (const auto& m : mutations) {
        // A fresh nonce keeps accepted mutations from colliding.
        Object p = form.payload;
        // A fresh nonce and reseal give every accepted mutation a distinct id, so none is refused
        // as a replay.
        if (name != "nonce") {
          p["nonce"] = qvtest::nonce_for(++nonce);
          reseal(p);
        }
        const bool remove = m.value == kRemove;
        if (remove) {
          p.erase(name);
        } else {
          p[name] = m.value;
        }
        // Mutations of either id member are not resealed, because resealing would recompute or
        // mask the value under test.
        const bool id_member = name == "capability_id" || name == "root_capability_id";
        // Kept before resealing so the same mutation can be replayed below with a stale id.
        const Object unsealed = p;
        if (!id_member && !remove && p.contains("capability_id")) reseal(p);
        SCOPED_TRACE(form.name + " " + name + " = " + (remove ? kDel : printable(m.value)));
        // An accepted mutation must add exactly one store call; a refused one must add none.
        const int calls = store_->calls();
        const std::string got = authorize(p);
        if (m.expected == "ok") {
          EXPECT_EQ(got, "ok");
          EXPECT_EQ(store_->calls(), calls + 1);
        } else {
          EXPECT_EQ(got, "PermissionDenied: " + m.expected);
          EXPECT_EQ(store_->calls(), calls);
        }
        // Without the recomputed id, an accepted change is caught by the
        // identifier test (the root id alone is outside the id).
        if (!id_member && !remove) {
          // With the stale id, an otherwise accepted change fails the identifier test, and a
          // refused change keeps its earlier reason because that test runs before step 20.
          const std::string unsealed_got = authorize(unsealed);
          if (m.expected == "ok") {
            EXPECT_EQ(unsealed_got, "PermissionDenied: capability identifier is inconsistent");
          } else {
            EXPECT_EQ(unsealed_got, "PermissionDenied: " + m.expected);
          }
        }
      }
    }
    // The original was never consumed by any refusal.
    EXPECT_EQ(authorize(form.payload), "ok") << form.name;
  }
}

TEST_F(GateTest, EightThreadsConsumeEachCapabilityOnce) {
  // Alternates v0.1 and v0.2 capabilities with distinct nonces 500 + i.
  constexpr int kCaps = 24;
  std::vector<Value> envelopes;
  for (int i = 0; i < kCaps; ++i) {
    envelopes.push_back(sign(issuer_, i % 2 ? v01_payload(issuer_, request_, {.nonce = 500u + i})
                                            : v02_payload(issuer_, request_, {.nonce = 500u + i})));
  }
  std::vector<std::atomic<int>> wins(kCaps);
  std::atomic<int> replays{0}, others{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kCaps; ++k) {
        // Each thread starts at its own offset, 3t, so threads hit the same capabilities at
        // different moments.
        const int i = (k + 3 * t) % kCaps;
        const std::string got = authorize(envelopes[i]);
        if (got == "ok") {
          wins[i].fetch_add(1);
        } else if (got == "PermissionDenied: capability replay detected") {
          replays.fetch_add(1);
        } else {
          others.fetch_add(1);
        }
      }
    });
  }
  // Meanwhile the owner revokes unrelated ids in the shared list.
  for (int i = 0; i < 200; ++i) revocations_->revoke("unrelated-" + std::to_string(i));
  for (auto& th : threads) th.join();
  for (int i = 0; i < kCaps; ++i) EXPECT_EQ(wins[i].load(), 1) << i;
  // 8 threads × 24 attempts = 192 calls; exactly 24 succeed, leaving 168 = 7 × 24 replays.
  EXPECT_EQ(replays.load(), 7 * kCaps);
  EXPECT_EQ(others.load(), 0);
}

class GateSQLiteTest : public GateTest {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A fresh directory per process and test, so runs do not share a database file.
    dir_ =
        fs::temp_directory_path() / ("qv-gate-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "replay.db").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Each call opens a new SQLiteReplayStore on the same file, standing in for a separate gate or a
  // restart.
  ActionGate sqlite_gate(std::chrono::milliseconds busy = std::chrono::seconds(5)) {
    return ActionGate({.trusted_issuers = {issuer_.kid()},
                       .replay_store = std::make_shared<SQLiteReplayStore>(
                           path_, SQLiteReplayStoreOptions{.busy_timeout = busy})});
  }
  std::string authorize_with(const ActionGate& gate, const Value& envelope) {
    // No verification time is given, so the real clock is used; hence the live capabilities below.
    return outcome([&] { gate.authorize(envelope, request_); });
  }
  // Capabilities around the real clock: the SQLite store purges by it.
  Value live_capability(std::uint64_t nonce) {
    // Issued one second before the real now with a 120-second lifetime, so the capability is
    // active while the test runs.
    return sign(issuer_, v02_payload(issuer_, request_,
                                     {.issued_at = utc_now().plus_micros(-kSecond),
                                      .ttl_micros = 120 * kSecond,
                                      .nonce = nonce}));
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(GateSQLiteTest, ReplayAcrossGatesAndRestarts) {
  const Value cap = live_capability(1);
  {
    ActionGate a = sqlite_gate();
    ActionGate b = sqlite_gate();
    EXPECT_EQ(authorize_with(a, cap), "ok");
    // Two gates on one database file share consumption.
    EXPECT_EQ(authorize_with(b, cap), "PermissionDenied: capability replay detected");
  }
  ActionGate restarted = sqlite_gate();
  // The consumed id persists in the file after both stores are gone, while a new capability is
  // still accepted.
  EXPECT_EQ(authorize_with(restarted, cap), "PermissionDenied: capability replay detected");
  EXPECT_EQ(authorize_with(restarted, live_capability(2)), "ok");
}

// A gate whose verification time lies behind its store's clock: the ids it
// consumed stay until that time too has passed their expiry, so a later call
// (which purges) does not hand a consumed id back to it.
TEST_F(GateSQLiteTest, VerificationTimeBehindTheStoresClockStillRefusesReplays) {
  struct Case {
    std::string name;
    std::shared_ptr<ReplayStore> store;
  } cases[] = {
      {"in memory, real clock", std::make_shared<InMemoryReplayStore>()},
      {"sqlite, real clock", std::make_shared<SQLiteReplayStore>(path_)},
  };
  for (const auto& c : cases) {
    const ActionGate gate({.trusted_issuers = {issuer_.kid()}, .replay_store = c.store});
    auto at = [&](const Object& payload, Instant now) {
      return outcome([&] { gate.authorize(sign(issuer_, payload), request_, {.now = now}); });
    };
    const Object first = v02_payload(issuer_, request_, {.nonce = 31});
    const Object second = v02_payload(issuer_, request_, {.nonce = 32});
    // Verification is pinned at kNow while each store purges by its real clock. Passing the
    // verification time must keep first's id, so the third call, made after another purging call,
    // is still refused.
    EXPECT_EQ(at(first, kNow), "ok") << c.name;
    EXPECT_EQ(at(second, kNow), "ok") << c.name;
    EXPECT_EQ(at(first, kNow.plus_micros(kSecond)), "PermissionDenied: capability replay detected")
        << c.name;
  }
}

TEST_F(GateSQLiteTest, StoreFailureRefusesAndConsumesNothing) {
  ActionGate gate = sqlite_gate(std::chrono::milliseconds(50));

  // Unwritable: the write-ahead log cannot be created (no connection is
  // open yet, so no log file exists).
  const Value blocked_cap = live_capability(4);
  ASSERT_FALSE(fs::exists(path_ + "-wal"));
  // A directory at the log path makes creating the write-ahead log fail.
  fs::create_directory(path_ + "-wal");
  std::string got = authorize_with(gate, blocked_cap);
  EXPECT_EQ(got.rfind("StorageError: ", 0), 0u) << got;
  fs::remove_all(path_ + "-wal");
  // The failed call consumed nothing, so the same capability succeeds once storage works.
  EXPECT_EQ(authorize_with(gate, blocked_cap), "ok");

  // Locked by another connection for longer than the busy time-out.
  const Value locked_cap = live_capability(3);
  {
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
    // BEGIN IMMEDIATE holds the write lock longer than the 50 ms busy timeout, so the gate's store
    // fails with StorageError.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    got = authorize_with(gate, locked_cap);
    EXPECT_EQ(got.rfind("StorageError: ", 0), 0u) << got;
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
  }
  // Once the lock is released the capability is accepted exactly once.
  EXPECT_EQ(authorize_with(gate, locked_cap), "ok");
  EXPECT_EQ(authorize_with(gate, locked_cap), "PermissionDenied: capability replay detected");
}

}  // namespace
}  // namespace quorvanta
