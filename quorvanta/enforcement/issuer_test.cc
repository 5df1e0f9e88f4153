/*
 * Tests the capability issuer end to end. They cover member order and id derivation for both
 * payload forms, TTL bounds with fractional and non-finite values, the order in which refusals are
 * checked, validation of scoped options, compile-time rejection of bools where numbers are
 * expected, and the use and failure of different signers. A fixture supplies an Ed25519 key, an
 * issuer built from it, one request, and an allowed decision bound to that request's digest. Most
 * calls pin the clock to kNow so timestamps can be compared as exact strings.
 */
#include "quorvanta/enforcement/issuer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/time.h"

namespace quorvanta {
namespace {

using qvtest::member_names;

// The microsecond part, 123456, is set so that every formatted timestamp must carry six fractional
// digits through the TTL arithmetic.
const Instant kNow = Instant::from_utc(2026, 5, 4, 10, 0, 0, 123456);
// Shaped as "sha256:" followed by 64 hex characters. The issuer copies it into the payload without
// checking it.
const std::string kPolicyDigest = "sha256:" + std::string(64, 'b');

ActionRequest make_request() {
  return ActionRequest({.request_id = "req-1",
                        .agent = "urn:quorvanta:agent:robot-1",
                        .target = "urn:quorvanta:target:door-7",
                        .action = "qv.action.open",
                        .purpose = "delivery",
                        .issued_at = kNow});
}

Object payload_of(const Object& envelope) { return envelope.at("payload").as_object(); }

class IssuerTest : public ::testing::Test {
 protected:
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  // Declared after key, so key is constructed first. The issuer copies it through the template
  // constructor, and the copy shares the key material.
  CapabilityIssuer issuer{key};
  ActionRequest request = make_request();
  // request_digest comes from the same request, so the binding check passes. Both obligations are
  // accepted by issue, since the first test succeeds with them.
  Decision decision{.allowed = true,
                    .reason = "allowed",
                    .request_digest = request.digest(),
                    .policy_digest = kPolicyDigest,
                    .matched_policy_ids = {"rule-1", "rule-2"},
                    .obligations = {"logAuditEvent", "emitActionReceipt"}};
};

TEST_F(IssuerTest, IssueBuildsTheSingleActionFormInOrder) {
  // Pinning now makes issued_at and expires_at exact strings the test can compare.
  const Object env = issuer.issue(request, decision, {.now = kNow});
  EXPECT_EQ(env.at("kid"), Value(key.kid()));
  const Value env_value(env);
  // Verifying the envelope checks the signature as well as extracting the payload, so every later
  // expectation is made on signed content.
  const Object& p = verify_envelope(env_value);
  const std::vector<std::string> order = {
      "type",         "version",   "issuer",         "agent",         "target",
      "action",       "purpose",   "request_digest", "policy_digest", "matched_policy_ids",
      "obligations",  "issued_at", "not_before",     "expires_at",    "nonce",
      "capability_id"};
  // Order matters: the id is computed over members in insertion order, so a reordering would
  // change every id.
  EXPECT_EQ(member_names(p), order);
  EXPECT_EQ(p.at("type"), "quorvanta:PhysicalActionCapability");
  EXPECT_EQ(p.at("version"), "0.1");
  EXPECT_EQ(p.at("issuer"), Value(key.kid()));
  EXPECT_EQ(p.at("agent"), Value(request.agent()));
  EXPECT_EQ(p.at("target"), Value(request.target()));
  EXPECT_EQ(p.at("action"), Value(request.action()));
  EXPECT_EQ(p.at("purpose"), Value(request.purpose()));
  EXPECT_EQ(p.at("request_digest"), Value(request.digest()));
  EXPECT_EQ(p.at("policy_digest"), Value(kPolicyDigest));
  EXPECT_EQ(p.at("matched_policy_ids"), (Array{"rule-1", "rule-2"}));
  EXPECT_EQ(p.at("obligations"), (Array{"logAuditEvent", "emitActionReceipt"}));
  EXPECT_EQ(p.at("issued_at"), "2026-05-04T10:00:00.123456Z");
  EXPECT_EQ(p.at("not_before"), p.at("issued_at"));
  // The default TTL of 30 seconds moves 10:00:00.123456 to 10:00:30.123456.
  EXPECT_EQ(p.at("expires_at"), "2026-05-04T10:00:30.123456Z");

  const std::string nonce(p.at("nonce").as_string());
  // 24 characters drawn only from the URL-safe base64 alphabet.
  EXPECT_EQ(nonce.size(), 24u);
  EXPECT_EQ(
      nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);

  Object body = p;
  body.erase("capability_id");
  // The id is the content id under the "quorvanta:cap" label of every member except capability_id.
  EXPECT_EQ(p.at("capability_id"), Value(content_id("quorvanta:cap", Value(body))));
  // capability_content_id returns the same value even when the payload still holds capability_id,
  // so a verifier can recompute it from the whole payload.
  EXPECT_EQ(p.at("capability_id"), Value(capability_content_id(p)));
}

TEST_F(IssuerTest, IssueScopedBuildsARootInOrder) {
  const Object env = issuer.issue_scoped(request, decision, {.now = kNow});
  const Value env_value(env);
  const Object& p = verify_envelope(env_value);
  const std::vector<std::string> order = {"type",
                                          "version",
                                          "issuer",
                                          "agent",
                                          "target",
                                          "actions",
                                          "purposes",
                                          "request_digest",
                                          "policy_digest",
                                          "matched_policy_ids",
                                          "obligations",
                                          "issued_at",
                                          "not_before",
                                          "expires_at",
                                          "nonce",
                                          "parent_capability_id",
                                          "constraints",
                                          "approval_tier",
                                          "delegation_allowed",
                                          "max_delegation_depth",
                                          "delegate_agent",
                                          "delegation_depth",
                                          "delegate_allowlist",
                                          "capability_id",
                                          "root_capability_id"};
  // The scoped form adds delegation and root members after the nonce and ends with both id
  // members.
  EXPECT_EQ(member_names(p), order);
  EXPECT_EQ(p.at("version"), "0.2");
  EXPECT_EQ(p.at("target"), Value(request.target()));
  EXPECT_EQ(p.at("actions"), (Array{"qv.action.open"}));
  EXPECT_EQ(p.at("purposes"), (Array{"delivery"}));
  EXPECT_TRUE(p.at("parent_capability_id").is_null());
  EXPECT_EQ(p.at("constraints"), Object());
  EXPECT_TRUE(p.at("approval_tier").is_int64());
  EXPECT_EQ(p.at("approval_tier"), 0);
  EXPECT_EQ(p.at("delegation_allowed"), false);
  EXPECT_EQ(p.at("max_delegation_depth"), 0);
  EXPECT_TRUE(p.at("delegate_agent").is_null());
  EXPECT_EQ(p.at("delegation_depth"), 0);
  EXPECT_TRUE(p.at("delegate_allowlist").is_null());
  EXPECT_EQ(p.at("expires_at"), "2026-05-04T10:00:30.123456Z");

  Object body = p;
  body.erase("capability_id");
  body.erase("root_capability_id");
  // Both id members are removed before hashing, because both are written after the id is computed.
  const std::string id = content_id("quorvanta:cap", Value(body));
  EXPECT_EQ(p.at("capability_id"), Value(id));
  EXPECT_EQ(p.at("root_capability_id"), Value(id));
}

// Every option is set to a value that differs from its default, so each one must visibly reach the
// payload.
TEST_F(IssuerTest, IssueScopedCarriesEveryArgument) {
  const Object env =
      issuer.issue_scoped(request, decision,
                          {.ttl_seconds = 120,
                           .actions = std::vector<std::string>{"qv.action.close", "qv.action.open"},
                           .purposes = std::vector<std::string>{"inspection"},
                           .target = "urn:quorvanta:target:door-*",
                           .approval_tier = 2,
                           .delegation_allowed = true,
                           .max_delegation_depth = 3,
                           .delegate_allowlist = std::vector<std::string>{"urn:quorvanta:agent:*"},
                           .wire_version = "1.0",
                           .now = kNow});
  const Object& p = payload_of(env);
  EXPECT_EQ(p.at("version"), "1.0");
  EXPECT_EQ(p.at("target"), "urn:quorvanta:target:door-*");
  EXPECT_EQ(p.at("actions"), (Array{"qv.action.close", "qv.action.open"}));
  // The scope need not cover the request's own purpose.
  EXPECT_EQ(p.at("purposes"), (Array{"inspection"}));
  EXPECT_EQ(p.at("approval_tier"), 2);
  EXPECT_EQ(p.at("delegation_allowed"), true);
  EXPECT_EQ(p.at("max_delegation_depth"), 3);
  EXPECT_EQ(p.at("delegate_allowlist"), (Array{"urn:quorvanta:agent:*"}));
  // A TTL of 120 gives 10:00:00.123456 plus two minutes.
  EXPECT_EQ(p.at("expires_at"), "2026-05-04T10:02:00.123456Z");
}

// Empty scope options fall back to the request, but an empty allowlist is written as an empty
// array, not null.
TEST_F(IssuerTest, EmptyScopeArgumentsFallBackButAnEmptyAllowlistStays) {
  const Object& p =
      payload_of(issuer.issue_scoped(request, decision,
                                     {.actions = std::vector<std::string>{},
                                      .purposes = std::vector<std::string>{},
                                      .target = std::string(),
                                      .delegate_allowlist = std::vector<std::string>{}}));
  EXPECT_EQ(p.at("actions"), (Array{"qv.action.open"}));
  EXPECT_EQ(p.at("purposes"), (Array{"delivery"}));
  EXPECT_EQ(p.at("target"), Value(request.target()));
  ASSERT_TRUE(p.at("delegate_allowlist").is_array());
  EXPECT_TRUE(p.at("delegate_allowlist").as_array().empty());

  // Actions and purposes made only of blanks are accepted as given.
  const Object& blanks = payload_of(issuer.issue_scoped(
      request, decision,
      {.actions = std::vector<std::string>{" "}, .purposes = std::vector<std::string>{"\t"}}));
  EXPECT_EQ(blanks.at("actions"), (Array{" "}));
  EXPECT_EQ(blanks.at("purposes"), (Array{"\t"}));
}

// integral chooses whether the Seconds value is built from an int or a double, so both
// construction paths are tested.
struct TtlCase {
  double ttl;
  bool integral;
  bool accepted;
  const char* expires_at;  // when accepted
};

// Each case runs through both issue and issue_scoped, so the two forms must share the same bounds
// and the same message.
TEST_F(IssuerTest, TtlBoundsHoldForBothForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 299.999999 is accepted and lands one microsecond short of five minutes: 10:00:00.123456 plus
  // 299.999999 gives 10:05:00.123455.
  const std::vector<TtlCase> cases = {
      {1, true, true, "2026-05-04T10:00:01.123456Z"},
      {300, true, true, "2026-05-04T10:05:00.123456Z"},
      {2.5, false, true, "2026-05-04T10:00:02.623456Z"},
      {299.999999, false, true, "2026-05-04T10:05:00.123455Z"},
      {0, true, false, nullptr},
      {301, true, false, nullptr},
      {-5, true, false, nullptr},
      {0.999999, false, false, nullptr},
      {300.000001, false, false, nullptr},
      {nan, false, false, nullptr},
      {inf, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    // Built from an int when integral is set, otherwise from the double itself.
    const Seconds ttl = c.integral ? Seconds(static_cast<int>(c.ttl)) : Seconds(c.ttl);
    for (bool scoped : {false, true}) {
      const auto run = [&] {
        return scoped ? issuer.issue_scoped(request, decision, {.ttl_seconds = ttl, .now = kNow})
                      : issuer.issue(request, decision, {.ttl_seconds = ttl, .now = kNow});
      };
      if (c.accepted) {
        EXPECT_EQ(payload_of(run()).at("expires_at"), c.expires_at);
      } else {
        try {
          run();
          ADD_FAILURE() << "accepted";
        } catch (const InvalidInput& e) {
          EXPECT_STREQ(e.what(), "capability TTL must be between 1 and 300 seconds");
        }
      }
    }
  }
  // The short form passes the TTL through.
  EXPECT_NO_THROW(issuer.issue(request, decision, 300));
  EXPECT_THROW(issuer.issue(request, decision, 301), InvalidInput);
}

// Every issuance shares one instant, so only the nonce can set the capabilities apart. Four rounds
// of both forms must give 8 distinct nonces and 8 distinct ids.
TEST_F(IssuerTest, TwoIssuancesInOneMicrosecondDiffer) {
  std::set<std::string> nonces, ids;
  for (int i = 0; i < 4; ++i) {
    const Object& a = payload_of(issuer.issue(request, decision, {.now = kNow}));
    const Object& b = payload_of(issuer.issue_scoped(request, decision, {.now = kNow}));
    // Both forms format the same instant identically.
    EXPECT_EQ(a.at("issued_at"), b.at("issued_at"));
    for (const Object* p : {&a, &b}) {
      nonces.insert(std::string(p->at("nonce").as_string()));
      ids.insert(std::string(p->at("capability_id").as_string()));
    }
  }
  EXPECT_EQ(nonces.size(), 8u);
  EXPECT_EQ(ids.size(), 8u);
}

// ttl is optional; nullopt means the default of 30, which passes the range check.
struct RefusalCase {
  const char* name;
  bool scoped;
  std::function<void(Decision&, ActionRequest&)> change;
  std::optional<double> ttl;
  std::string kind;
  std::string message;
};

// Each case breaks the decision in one or more ways; the first failing
// step decides the error.
TEST_F(IssuerTest, RefusalsFollowTheStepOrder) {
  const auto deny = [](Decision& d, ActionRequest&) { d.allowed = false; };
  const auto other_request = [](Decision& d, ActionRequest&) {
    // A digest of the right shape that differs from the request's own.
    d.request_digest = "sha256:" + std::string(64, '0');
  };
  const auto no_match = [](Decision& d, ActionRequest&) { d.matched_policy_ids.clear(); };
  const auto odd_obligation = [](Decision& d, ActionRequest&) {
    d.obligations.push_back("notifyOwner");
  };
  const auto all = [&](Decision& d, ActionRequest& r) {
    deny(d, r);
    other_request(d, r);
    no_match(d, r);
    odd_obligation(d, r);
  };
  const std::vector<RefusalCase> cases = {
      {"denied first", false, all, 0, "PermissionDenied",
       "cannot issue a capability for a denied request"},
      {"denied first scoped", true, all, 0, "PermissionDenied",
       "cannot issue a capability for a denied request"},
      {"digest before match", false,
       [&](Decision& d, ActionRequest& r) { other_request(d, r), no_match(d, r); }, 0,
       "InvalidInput", "decision does not belong to this request"},
      {"digest scoped", true, other_request, 0, "InvalidInput",
       "decision does not belong to this request"},
      {"match before ttl", false, no_match, 0, "InvalidInput",
       "allowed decision has no matching policy"},
      {"ttl before obligation", false, odd_obligation, 0, "InvalidInput",
       "capability TTL must be between 1 and 300 seconds"},
      {"obligation", false, odd_obligation, std::nullopt, "PermissionDenied",
       "unsupported policy obligation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d = decision;
    ActionRequest r = request;
    c.change(d, r);
    const Seconds ttl = c.ttl ? Seconds(*c.ttl) : Seconds(30);
    try {
      if (c.scoped) {
        issuer.issue_scoped(r, d, {.ttl_seconds = ttl});
      } else {
        issuer.issue(r, d, ttl);
      }
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// issue_scoped accepts an empty match list and an obligation that issue refuses, and it copies the
// obligations as given.
TEST_F(IssuerTest, IssueScopedNeitherNeedsAMatchNorKnowsObligations) {
  Decision d = decision;
  d.matched_policy_ids.clear();
  d.obligations = {"notifyOwner"};
  const Object& p = payload_of(issuer.issue_scoped(request, d));
  EXPECT_EQ(p.at("obligations"), (Array{"notifyOwner"}));
  EXPECT_TRUE(p.at("matched_policy_ids").as_array().empty());
  // A delegation flag without depth is issued as asked.
  EXPECT_NO_THROW(issuer.issue_scoped(request, decision,
                                      {.delegation_allowed = true, .max_delegation_depth = 0}));
}

TEST_F(IssuerTest, IssueScopedArgumentRefusals) {
  struct Case {
    IssueScopedOptions options;
    std::string message;
  };
  // Each group starts with single-option refusals, then combines options to show which check comes
  // first.
  const std::vector<Case> cases = {
      {{.approval_tier = 3}, "approval_tier must be an integer between 0 and 2"},
      {{.approval_tier = -1}, "approval_tier must be an integer between 0 and 2"},
      {{.max_delegation_depth = 4}, "max_delegation_depth must be an integer between 0 and 3"},
      {{.max_delegation_depth = -1}, "max_delegation_depth must be an integer between 0 and 3"},
      {{.delegate_allowlist = std::vector<std::string>{"urn:a", ""}},
       "delegate_allowlist must be a list of non-empty strings or None"},
      // Blank delegates are refused here: the gate would refuse every
      // capability that carried one.
      {{.delegate_allowlist = std::vector<std::string>{" "}},
       "delegate_allowlist must be a list of non-empty strings or None"},
      {{.delegate_allowlist = std::vector<std::string>{"urn:a", "\t\u3000"}},
       "delegate_allowlist must be a list of non-empty strings or None"},
      {{.wire_version = "0.1"}, "wire_version must be 0.2 or 1.0"},
      {{.wire_version = "1.0 "}, "wire_version must be 0.2 or 1.0"},
      {{.actions = std::vector<std::string>{"qv.action.open", ""}},
       "actions must be a non-empty list of non-empty strings"},
      {{.purposes = std::vector<std::string>{""}},
       "purposes must be a non-empty list of non-empty strings"},
      {{.target = " \t\u3000"}, "target must be a non-empty string"},
      // Tier before depth before allowlist before version before scope.
      {{.approval_tier = 9, .max_delegation_depth = 9, .wire_version = "x"},
       "approval_tier must be an integer between 0 and 2"},
      {{.max_delegation_depth = 9,
        .delegate_allowlist = std::vector<std::string>{""},
        .wire_version = "x"},
       "max_delegation_depth must be an integer between 0 and 3"},
      {{.actions = std::vector<std::string>{""}, .target = " ", .wire_version = "x"},
       "wire_version must be 0.2 or 1.0"},
      {{.actions = std::vector<std::string>{""}, .purposes = std::vector<std::string>{""}},
       "actions must be a non-empty list of non-empty strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      issuer.issue_scoped(request, decision, c.options);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// A bool never converts into a TTL, tier or depth.
template <typename T>
concept TierFromBool = requires {
  T{.approval_tier = true};
};
template <typename T>
concept DepthFromBool = requires {
  T{.max_delegation_depth = false};
};
template <typename T>
concept TtlFromBool = requires {
  T{.ttl_seconds = true};
};
static_assert(!TierFromBool<IssueScopedOptions>);
static_assert(!DepthFromBool<IssueScopedOptions>);
static_assert(!TtlFromBool<IssueScopedOptions>);
static_assert(!TtlFromBool<IssueOptions>);
// issue cannot be called with a bool as the TTL either.
static_assert(!std::is_invocable_v<
              decltype([](const CapabilityIssuer& i, const ActionRequest& r, const Decision& d,
                          auto ttl) -> decltype(i.issue(r, d, ttl)) { return i.issue(r, d, ttl); }),
              const CapabilityIssuer&, const ActionRequest&, const Decision&, bool>);

// Reports a fixed key id and throws on every signing attempt, so the test can see how signing
// failures reach the caller.
class ThrowingSigner final : public EnvelopeSigner {
 public:
  std::string kid() const override { return "quorvanta:key:ed25519:broken"; }
  Object sign_envelope(const Object&) const override {
    throw std::runtime_error("signer unavailable");
  }
};

// Another signature scheme serves the same issuer, and its envelope reports its own algorithm.
TEST_F(IssuerTest, AnySignerServesAndItsFailuresPropagate) {
  const MLDSA65KeyPair pq = MLDSA65KeyPair::generate();
  const CapabilityIssuer pq_issuer(pq);
  const Object env = pq_issuer.issue(request, decision);
  EXPECT_EQ(env.at("alg"), "ML-DSA-65");
  const Value pq_envelope = env;
  EXPECT_EQ(verify_envelope(pq_envelope).at("issuer"), Value(pq.kid()));

  // Construction succeeds because the kid is read without signing anything.
  const CapabilityIssuer broken(std::make_shared<ThrowingSigner>());
  EXPECT_EQ(broken.kid(), "quorvanta:key:ed25519:broken");
  for (bool scoped : {false, true}) {
    try {
      scoped ? broken.issue_scoped(request, decision) : broken.issue(request, decision);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "signer unavailable");
    }
  }
  // A null signer is refused at construction.
  EXPECT_THROW(CapabilityIssuer(std::shared_ptr<const EnvelopeSigner>()), InvalidInput);
}

}  // namespace
}  // namespace quorvanta
