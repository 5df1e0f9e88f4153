/*
 * Exercises PolicyEngine through its public API: rule and settings validation and their error
 * order, all-or-nothing add, deny-overrides evaluation, glob matching in every dimension,
 * freshness limits, each constraint for allow and deny rules, JSON equality of required context,
 * and the policy digest. Rules and requests come from the testkit helpers, and every evaluation
 * passes the fixed instant kNow, so freshness turns only on each request's issued_at offset from
 * it. Most tests walk a table under SCOPED_TRACE and build a fresh engine per row, so rows cannot
 * affect each other. Errors are checked by exception type or by their exact message text.
 */
#include "quorvanta/policy/engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/policy.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/vocabulary.h"

namespace quorvanta {
namespace {

using namespace qvtest::policy;

// Trusts only kTrusted; the other options keep their defaults of 300 s maximum age, 5 s skew and
// no known-action check, which the freshness test relies on.
PolicyEngineOptions trusting() { return {.trusted_policy_issuers = {kTrusted}}; }

// ---------------------------------------------------------------- validation

TEST(PolicyEngineValidation, ConstraintErrorsInCheckOrder) {
  // Booleans and numeric strings are not numbers here, and min_approval_tier needs an integer
  // value, so 1.0 fails as well as 3 and -1.
  const std::string force = "max_force_newtons must be a non-negative number";
  const std::string velocity = "max_velocity_mps must be a non-negative number";
  const std::string zones = "allowed_zones must be a non-empty list of non-empty strings";
  const std::string tier = "min_approval_tier must be an integer between 0 and 2";
  struct Case {
    const char* constraints;
    std::string message;
  };
  // Rows with several faults expect the first in check order: unsupported names (listed sorted,
  // before anything else), required_context, max_force_newtons, max_velocity_mps, allowed_zones,
  // min_approval_tier. The first row also holds a bad not_after, which construction never reads.
  const std::vector<Case> cases = {
      {R"({"speed": 1, "alpha": 2, "not_after": "x", "max_force_newtons": -1})",
       "unsupported policy constraints: alpha, speed"},
      {R"({"required_context": null})", "required_context must be an object"},
      {R"({"required_context": [1], "max_force_newtons": -1})",
       "required_context must be an object"},
      {R"({"max_force_newtons": true})", force},
      {R"({"max_force_newtons": -1})", force},
      {R"({"max_force_newtons": -0.5})", force},
      {R"({"max_force_newtons": "5"})", force},
      {R"({"max_velocity_mps": -1, "max_force_newtons": -1})", force},
      {R"({"max_velocity_mps": false})", velocity},
      {R"({"max_velocity_mps": [1]})", velocity},
      {R"({"allowed_zones": [], "max_velocity_mps": 1})", zones},
      {R"({"allowed_zones": ["bay-1", "  "]})", zones},
      {R"({"allowed_zones": "bay-1"})", zones},
      {R"({"allowed_zones": [1]})", zones},
      {R"({"allowed_zones": [], "min_approval_tier": 9})", zones},
      {R"({"min_approval_tier": 3})", tier},
      {R"({"min_approval_tier": -1})", tier},
      {R"({"min_approval_tier": true})", tier},
      {R"({"min_approval_tier": 1.0})", tier},
      {R"({"min_approval_tier": "1"})", tier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraints);
    PolicyRule r = rule("r1", "allow", c.constraints);
    // Building the engine runs the checks; message_of yields the text of the InvalidInput thrown
    // from the constructor.
    EXPECT_EQ(qvtest::message_of<InvalidInput>([&] { PolicyEngine({r}); }), c.message);
  }
}

TEST(PolicyEngineValidation, AcceptsNullsZerosAndUnreadBounds) {
  // not_before, not_after, max_risk_tier and requires_human_present are read
  // only during evaluation; null counts as absent for the checked ones.
  for (const char* constraints : {
           R"({"max_force_newtons": null, "max_velocity_mps": null, "allowed_zones": null,
               "min_approval_tier": null})",
           R"({"max_force_newtons": 0, "max_velocity_mps": 2.5, "min_approval_tier": 2,
               "allowed_zones": ["bay-*"], "required_context": {}})",
           R"({"not_before": "garbage", "not_after": 5, "max_risk_tier": "x",
               "requires_human_present": "yes"})",
       }) {
    SCOPED_TRACE(constraints);
    // The second row also pins the accepted edges: force limit 0, tier 2 and an empty
    // required_context object.
    EXPECT_NO_THROW(PolicyEngine({rule("r1", "deny", constraints)}));
  }
}

TEST(PolicyEngineValidation, KnownActionsAreRequiredOnlyWhenAsked) {
  PolicyRuleInit init = rule_init("r1", "allow");
  init.actions = {"open", "qv.action.open"};
  PolicyRule r(init);
  EXPECT_NO_THROW(PolicyEngine({r}));
  // The message names the rule, lists the unknown actions, then every known term as
  // action_terms_joined gives them; "qv.action.open" is not listed, so it passes as a term.
  EXPECT_EQ(
      qvtest::message_of<InvalidInput>([&] { PolicyEngine({r}, {.require_known_actions = true}); }),
      "unknown actions in policy rule r1: open; known terms: " + action_terms_joined());
}

TEST(PolicyEngineConstruction, ErrorOrderAndMessages) {
  const std::string dup = "policy_id values must be unique within a policy snapshot";
  const std::string fresh = "invalid request freshness settings";
  PolicyRule a = rule("a", "allow");
  PolicyRule bad = rule("a", "deny", R"({"max_force_newtons": -1})");
  // Two equal rules are still refused, only by their shared id.
  EXPECT_EQ(qvtest::message_of<InvalidInput>([&] { PolicyEngine({a, a}); }), dup);
  // Every rule is validated before ids are compared, and ids before settings.
  EXPECT_EQ(qvtest::message_of<InvalidInput>([&] {
              // The broken rule also has id "a", so its constraint error is raised before the
              // duplicate id could be.
              PolicyEngine({a, bad});
            }),
            "max_force_newtons must be a non-negative number");
  EXPECT_EQ(qvtest::message_of<InvalidInput>([&] {
              PolicyEngine({a, a}, {.request_max_age_seconds = 0});
            }),
            dup);

  struct Case {
    Seconds max_age, skew;
    bool ok;
  };
  // Rows pin the ranges: max age at least 1 second with fractions allowed (1.5); skew at least 0,
  // so -0.1 fails and 0 passes; NaN fails in either field.
  const std::vector<Case> cases = {{1, 0, true},
                                   {0.5, 5, false},
                                   {0, 5, false},
                                   {300, -1, false},
                                   {300, -0.1, false},
                                   {std::nan(""), 5, false},
                                   {300, std::nan(""), false},
                                   {1.5, 0.25, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_age.value());
    auto build = [&] {
      PolicyEngine({a}, {.request_max_age_seconds = c.max_age, .clock_skew_seconds = c.skew});
    };
    if (c.ok) {
      EXPECT_NO_THROW(build());
    } else {
      EXPECT_EQ(qvtest::message_of<InvalidInput>(build), fresh);
    }
  }
}

TEST(PolicyEngineAdd, AllOrNothing) {
  PolicyEngine engine({rule("a", "allow")}, trusting());
  const std::string before = engine.policy_digest();
  const std::string dup = "policy_id values must be unique within a policy snapshot";

  // Three failing adds: an id already held, a duplicate within the batch, and a bad constraint
  // after a valid rule; after each, size and digest must be as before, so no part of a batch
  // stays.
  EXPECT_EQ(qvtest::message_of<InvalidInput>([&] {
              engine.add({rule("b", "allow"), rule("a", "deny")});
            }),
            dup);
  EXPECT_EQ(qvtest::message_of<InvalidInput>([&] {
              engine.add({rule("c", "allow"), rule("c", "deny")});
            }),
            dup);
  EXPECT_EQ(qvtest::message_of<InvalidInput>([&] {
              engine.add({rule("d", "allow"), rule("e", "deny", R"({"bogus": 1})")});
            }),
            "unsupported policy constraints: bogus");
  EXPECT_EQ(engine.size(), 1u);
  EXPECT_EQ(engine.policy_digest(), before);

  // This add succeeds, and rules keep insertion order a, z, m.
  engine.add({rule("z", "deny", R"({"allowed_zones": ["bay-9"]})"), rule("m", "allow")});
  std::vector<std::string> ids;
  for (const auto& r : engine.rules()) ids.push_back(r.policy_id());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "z", "m"}));
  EXPECT_NE(engine.policy_digest(), before);
  // The digest follows the new snapshot: same as an engine built whole.
  PolicyEngine whole({rule("m", "allow"), rule("a", "allow"),
                      rule("z", "deny", R"({"allowed_zones": ["bay-9"]})")},
                     trusting());
  // Equal because the digest sorts rules by policy_id, so build order does not count.
  EXPECT_EQ(engine.policy_digest(), whole.policy_digest());
  // A decision carries the digest of the snapshot as it is at evaluation, here after the add.
  EXPECT_EQ(engine.evaluate(request(), kNow).policy_digest, whole.policy_digest());
}

// ------------------------------------------------------------------ decisions

TEST(PolicyEngineEvaluate, OnlyTrustedIssuersCanAllow) {
  // Default options trust nobody, so the allow rule cannot count and the result is default_deny
  // with no matched ids.
  PolicyEngine untrusted({rule("a", "allow")});
  Decision d = untrusted.evaluate(request(), kNow);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "default_deny");
  EXPECT_TRUE(d.matched_policy_ids.empty());

  // A deny counts whoever issued it.
  PolicyRuleInit deny = rule_init("d", "deny");
  deny.issuer = "urn:issuer:stranger";
  // The untrusted allow "a" is not listed among the matched ids; only the deny "d" is.
  PolicyEngine with_deny({rule("a", "allow"), PolicyRule(deny)});
  d = with_deny.evaluate(request(), kNow);
  EXPECT_EQ(d.reason, "explicit_deny");
  EXPECT_EQ(d.matched_policy_ids, std::vector<std::string>{"d"});

  PolicyEngine trusted({rule("a", "allow")}, trusting());
  d = trusted.evaluate(request(), kNow);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.reason, "explicit_allow");
  // A Decision records both the request's digest and the engine's policy digest.
  EXPECT_EQ(d.request_digest, request().digest());
  EXPECT_EQ(d.policy_digest, trusted.policy_digest());
}

TEST(PolicyEngineEvaluate, DenyOverridesPriorityAndKeepsMatchedOrder) {
  PolicyRuleInit allow = rule_init("allow-high", "allow");
  allow.priority = 100;
  allow.obligations = {"logAuditEvent"};
  PolicyEngine engine({rule("deny-low", "deny"), PolicyRule(allow)}, trusting());
  // Priority 100 does not save the allow: one applying deny suffices. Both applying rules are
  // listed, allow-high first though it was given second, and the denial drops obligations and
  // tier.
  Decision d = engine.evaluate(request(), kNow);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "explicit_deny");
  EXPECT_EQ(d.matched_policy_ids, (std::vector<std::string>{"allow-high", "deny-low"}));
  EXPECT_TRUE(d.obligations.empty());
  EXPECT_EQ(d.required_approval_tier, 0);
}

TEST(PolicyEngineEvaluate, AllowUnionsObligationsAndTakesHighestTier) {
  PolicyRuleInit b = rule_init("b", "allow", R"({"min_approval_tier": 1})");
  b.obligations = {"emitActionReceipt"};
  PolicyRuleInit a = rule_init("a", "allow");
  a.obligations = {"logAuditEvent", "emitActionReceipt"};
  PolicyRuleInit c = rule_init("c", "allow", R"({"min_approval_tier": null})");
  c.priority = -1;
  PolicyRuleInit other = rule_init("x", "allow", R"({"min_approval_tier": 2})");
  other.target = "urn:space:elsewhere";  // does not apply, so its tier does not count
  PolicyEngine engine({PolicyRule(b), PolicyRule(c), PolicyRule(a), PolicyRule(other)}, trusting());
  // b, c and a apply; x fails on target. Matched ids come out a, b, c; obligations are merged with
  // duplicates removed and sorted; the tier is the highest among applying rules, 1 from b, c's
  // null tier counting as absent.
  Decision d = engine.evaluate(request(), kNow);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.matched_policy_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(d.obligations, (std::vector<std::string>{"emitActionReceipt", "logAuditEvent"}));
  EXPECT_EQ(d.required_approval_tier, 1);
}

TEST(PolicyEngineEvaluate, PatternsMustAllMatch) {
  PolicyRuleInit init = rule_init("r", "allow");
  init.target = "urn:space:door-?";
  init.actions = {"qv.action.close", "qv.action.o*"};
  init.subjects = {"urn:robot:[a-r]1"};
  init.purposes = {"delivery", "inspection"};
  PolicyEngine engine({PolicyRule(init)}, trusting());
  struct Case {
    RequestSpec shape;
    bool allowed;
  };
  // All four must hold: door-17 fails the single-character `?`, move is not in the action list, s
  // lies outside [a-r], and purposes compare with case, so "Delivery" fails. The last row shows
  // `?` matching é, one code point of two bytes.
  const std::vector<Case> cases = {
      {{}, true},
      {{.target = "urn:space:door-17"}, false},
      {{.action = "qv.action.move"}, false},
      {{.agent = "urn:robot:s1"}, false},
      {{.purpose = "Delivery"}, false},
      {{.agent = "urn:robot:a1", .target = "urn:space:door-é", .purpose = "inspection"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape.target + " " + c.shape.action + " " + c.shape.agent);
    EXPECT_EQ(engine.evaluate(request(c.shape), kNow).allowed, c.allowed);
  }
}

TEST(PolicyEngineEvaluate, TargetPatternsOfEveryShape) {
  struct Case {
    const char* pattern;
    const char* target;
    bool allowed;
  };
  // Rows cover non-ASCII literal bytes, an unclosed `[` matched as a literal, `[!a]` negation, `?`
  // matching the three-byte €, literals matching only their own text and neither a longer nor a
  // shorter one, and a leading `*`.
  const std::vector<Case> cases = {
      {"urn:é:*", "urn:é:door", true},
      {"urn:é:*", "urn:e:door", false},
      {"urn:[x", "urn:[x", true},
      {"urn:[x", "urn:x", false},
      {"urn:[!a]:*", "urn:b:1", true},
      {"urn:[!a]:*", "urn:a:1", false},
      {"urn:?:door", "urn:€:door", true},
      {"urn:space:door-7", "urn:space:door-7", true},
      {"urn:space:door-7", "urn:space:door-77", false},
      {"urn:space:door-77", "urn:space:door-7", false},
      {"*door", "urn:door", true},
      {"", "urn:door", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.target);
    PolicyRuleInit init = rule_init("r", "allow");
    init.target = c.pattern;
    // The empty-pattern row is rewritten to the literal "urn:doo", so it checks that a literal
    // does not match the longer target "urn:door".
    if (*c.pattern == '\0') init.target = "urn:doo";  // a pattern the target extends
    PolicyEngine engine({PolicyRule(init)}, trusting());
    EXPECT_EQ(engine.evaluate(request({.target = c.target}), kNow).allowed, c.allowed);
  }
}

TEST(PolicyEngineEvaluate, FreshnessBoundaries) {
  PolicyEngine engine({rule("a", "allow")}, trusting());
  PolicyEngine tight({rule("a", "allow")}, {.trusted_policy_issuers = {kTrusted},
                                            .request_max_age_seconds = 10,
                                            .clock_skew_seconds = 0});
  struct Case {
    const PolicyEngine* engine;
    std::int64_t issued_offset_us;  // issued_at - now
    std::string reason;
  };
  const std::int64_t s = 1000000;
  // Offsets are issued_at minus now. With skew 5 s a lead of exactly 5 s passes and one
  // microsecond more is future_request; with age 300 s exactly 300 s passes and one microsecond
  // older is stale_request. The tight engine's skew 0 admits only issued_at equal to now.
  const std::vector<Case> cases = {
      {&engine, 5 * s, "explicit_allow"},
      {&engine, 5 * s + 1, "future_request"},
      {&engine, 6 * s, "future_request"},
      {&engine, -300 * s, "explicit_allow"},
      {&engine, -300 * s - 1, "stale_request"},
      {&engine, -301 * s, "stale_request"},
      {&tight, 0, "explicit_allow"},
      {&tight, 1, "future_request"},
      {&tight, -10 * s, "explicit_allow"},
      {&tight, -10 * s - 1, "stale_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issued_offset_us);
    RequestSpec shape;
    shape.issued_at = kNow.plus_micros(c.issued_offset_us);
    Decision d = c.engine->evaluate(request(shape), kNow);
    EXPECT_EQ(d.reason, c.reason);
    // A freshness denial carries no matched ids, obligations or tier.
    if (!d.allowed) {
      EXPECT_TRUE(d.matched_policy_ids.empty());
      EXPECT_TRUE(d.obligations.empty());
      EXPECT_EQ(d.required_approval_tier, 0);
    }
  }
}

TEST(PolicyEngineEvaluate, UnknownActionComesBeforeFreshness) {
  // Patterns are not terms: known-action engines hold exact terms only.
  PolicyRuleInit init = rule_init("a", "allow");
  init.actions = {"qv.action.open", "qv.action.move"};
  PolicyEngine engine({PolicyRule(init)},
                      {.trusted_policy_issuers = {kTrusted}, .require_known_actions = true});
  RequestSpec stale{.action = "open"};
  stale.issued_at = kNow.plus_micros(-3600LL * 1000000);
  // A request an hour old with the unknown action "open" is reported unknown_action, not
  // stale_request; terms compare with case, so "qv.action.Open" is unknown too.
  EXPECT_EQ(engine.evaluate(request(stale), kNow).reason, "unknown_action");
  EXPECT_EQ(engine.evaluate(request({.action = "qv.action.Open"}), kNow).reason, "unknown_action");
  EXPECT_EQ(engine.evaluate(request(), kNow).reason, "explicit_allow");
}

// ---------------------------------------------------------------- constraints

struct ConstraintCase {
  const char* constraints;
  const char* context;
  bool holds;
};

// Each row builds a one-rule trusted allow engine, so allowed is true exactly when that rule's
// constraints hold for the context.
void expect_allow_cases(const std::vector<ConstraintCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.constraints) + " / " + c.context);
    PolicyEngine engine({rule("r", "allow", c.constraints)}, trusting());
    EXPECT_EQ(engine.evaluate(request_with_context(c.context), kNow).allowed, c.holds);
  }
}

TEST(PolicyEngineConstraints, RequiredContextEquality) {
  // Numbers and booleans compare by value (1, 1.0 and true agree; false agrees with 0 and 0.0 but
  // not null). A required array lists alternatives: ["a", "b"] accepts "a" but not the array
  // itself, and an empty list accepts nothing; a null requirement, or null among the alternatives,
  // is met by a missing key. A nested array is one alternative compared element by element: [true,
  // 2.0] equals [1, 2], [1.0, true] does not. Objects need the same members in any order; -0.0
  // equals 0.
  expect_allow_cases({
      {R"({"required_context": {"risk_tier": 1}})", R"({"risk_tier": 1})", true},
      {R"({"required_context": {"risk_tier": 1}})", R"({"risk_tier": 1.0})", true},
      {R"({"required_context": {"risk_tier": 1}})", R"({"risk_tier": true})", true},
      {R"({"required_context": {"risk_tier": 1}})", R"({"risk_tier": "1"})", false},
      {R"({"required_context": {"risk_tier": 1}})", R"({"risk_tier": 1.5})", false},
      {R"({"required_context": {"risk_tier": 1}})", R"({})", false},
      {R"({"required_context": {"flag": false}})", R"({"flag": 0})", true},
      {R"({"required_context": {"flag": false}})", R"({"flag": 0.0})", true},
      {R"({"required_context": {"flag": false}})", R"({"flag": null})", false},
      {R"({"required_context": {"flag": true}})", R"({"flag": 2})", false},
      {R"({"required_context": {"mode": ["a", "b"]}})", R"({"mode": "a"})", true},
      {R"({"required_context": {"mode": ["a", "b"]}})", R"({"mode": "c"})", false},
      {R"({"required_context": {"mode": ["a", "b"]}})", R"({})", false},
      {R"({"required_context": {"mode": ["a", "b"]}})", R"({"mode": ["a", "b"]})", false},
      {R"({"required_context": {"mode": []}})", R"({"mode": []})", false},
      {R"({"required_context": {"mode": [null]}})", R"({})", true},
      {R"({"required_context": {"mode": null}})", R"({})", true},
      {R"({"required_context": {"mode": null}})", R"({"mode": 0})", false},
      {R"({"required_context": {"mode": "a"}})", R"({"mode": "A"})", false},
      {R"({"required_context": {"mode": "é"}})", R"({"mode": "é"})", true},
      {R"({"required_context": {"v": [[1, 2]]}})", R"({"v": [1.0, true]})", false},
      {R"({"required_context": {"v": [[1, 2]]}})", R"({"v": [true, 2.0]})", true},
      {R"({"required_context": {"v": [[1, 2]]}})", R"({"v": [2, 1]})", false},
      {R"({"required_context": {"o": {"a": 1, "b": [2]}}})", R"({"o": {"b": [2.0], "a": 1}})",
       true},
      {R"({"required_context": {"o": {"a": 1}}})", R"({"o": {"a": 1, "b": 2}})", false},
      {R"({"required_context": {"o": {"a": 1}}})", R"({"o": {"b": 1}})", false},
      {R"({"required_context": {"a": 1, "b": 2}})", R"({"a": 1, "b": 2})", true},
      {R"({"required_context": {"a": 1, "b": 2}})", R"({"a": 1, "b": 3})", false},
      // Integers and doubles compare exactly, not through a rounded double.
      {R"({"required_context": {"n": 9007199254740991}})", R"({"n": 9007199254740990.0})", false},
      {R"({"required_context": {"n": 9007199254740991}})", R"({"n": 9007199254740991})", true},
      {R"({"required_context": {"n": -0.0}})", R"({"n": 0})", true},
  });
}

TEST(PolicyEngineConstraints, JsonEqualityAcrossIntegerKinds) {
  // Values that cannot arrive through canonical JSON, built directly.
  EXPECT_TRUE(policy_json_equal(Value(std::uint64_t{5}), Value(std::int64_t{5})));
  EXPECT_FALSE(
      policy_json_equal(Value(std::uint64_t{18446744073709551615ULL}), Value(std::int64_t{-1})));
  EXPECT_FALSE(policy_json_equal(Value(std::uint64_t{18446744073709551615ULL}),
                                 Value(18446744073709551616.0)));
  // 2^62 is exact as a double, so equal; 2^62 + 1 is not, as the comparison is exact rather than
  // through a rounded double.
  EXPECT_TRUE(policy_json_equal(Value(std::int64_t{1} << 62), Value(4611686018427387904.0)));
  EXPECT_FALSE(
      policy_json_equal(Value(std::int64_t{(1LL << 62) + 1}), Value(4611686018427387904.0)));
  // NaN equals nothing, itself included; null equals only null.
  EXPECT_FALSE(policy_json_equal(Value(std::nan("")), Value(std::nan(""))));
  EXPECT_FALSE(policy_json_equal(Value(nullptr), Value(false)));
  EXPECT_FALSE(policy_json_equal(Value(""), Value(nullptr)));
}

TEST(PolicyEngineConstraints, HumanPresenceAndRiskTier) {
  // requires_human_present demands only the boolean true, so a rule value of 1, "true" or false
  // demands nothing; when demanded, human_present must be true itself. The request's risk_tier
  // must be an integer, true read as 1, so 2.0, "1" and a missing tier fail. The rows fit a
  // fractional limit being cut toward zero: -0.5 admits tier 0, 2.9 admits 2 but not 3; a false
  // limit admits only 0.
  expect_allow_cases({
      {R"({"requires_human_present": true})", R"({"human_present": true})", true},
      {R"({"requires_human_present": true})", R"({"human_present": 1})", false},
      {R"({"requires_human_present": true})", R"({"human_present": "true"})", false},
      {R"({"requires_human_present": true})", R"({})", false},
      {R"({"requires_human_present": 1})", R"({})", true},
      {R"({"requires_human_present": "true"})", R"({})", true},
      {R"({"requires_human_present": false})", R"({})", true},
      {R"({"max_risk_tier": 2})", R"({"risk_tier": 2})", true},
      {R"({"max_risk_tier": 2})", R"({"risk_tier": 3})", false},
      {R"({"max_risk_tier": 2})", R"({"risk_tier": true})", true},
      {R"({"max_risk_tier": 2})", R"({"risk_tier": 2.0})", false},
      {R"({"max_risk_tier": 2})", R"({"risk_tier": "1"})", false},
      {R"({"max_risk_tier": 2})", R"({})", false},
      {R"({"max_risk_tier": 2.9})", R"({"risk_tier": 3})", false},
      {R"({"max_risk_tier": 2.9})", R"({"risk_tier": 2})", true},
      {R"({"max_risk_tier": -0.5})", R"({"risk_tier": 0})", true},
      {R"({"max_risk_tier": true})", R"({"risk_tier": 1})", true},
      {R"({"max_risk_tier": false})", R"({"risk_tier": 1})", false},
      {R"({"max_risk_tier": false})", R"({"risk_tier": false})", true},
      {R"({"max_risk_tier": 1e300})", R"({"risk_tier": 9007199254740991})", true},
      {R"({"max_risk_tier": -1e300})", R"({"risk_tier": -9007199254740991})", false},
      {R"({"max_risk_tier": null})", R"({})", true},
  });
}

TEST(PolicyEngineConstraints, BrokenRiskTierFailsOnlyWhenReached) {
  for (const char* limit : {R"("3")", "[1]", "{}"}) {
    SCOPED_TRACE(limit);
    std::string constraints = std::string(R"({"max_risk_tier": )") + limit + "}";
    PolicyEngine engine({rule("r", "deny", constraints)}, trusting());
    // The request's tier is looked at first: without an integer tier the
    // constraint is not met; with one, the broken limit fails.
    EXPECT_EQ(engine.evaluate(request_with_context("{}"), kNow).reason, "default_deny");
    EXPECT_EQ(engine.evaluate(request_with_context(R"({"risk_tier": 1.0})"), kNow).reason,
              "default_deny");
    // An integer tier gets as far as the limit, which then throws WrongType; a rule whose target
    // does not match is dropped before any constraint is read.
    EXPECT_EQ(qvtest::written(
                  [&] { engine.evaluate(request_with_context(R"({"risk_tier": 1})"), kNow); }),
              "WrongType: max_risk_tier must be an integer");
    PolicyRuleInit narrowed = rule_init("r", "deny", constraints);
    narrowed.target = "urn:space:other";
    PolicyEngine skipped({PolicyRule(narrowed)}, trusting());
    EXPECT_EQ(skipped.evaluate(request(), kNow).reason, "default_deny");
  }
}

TEST(PolicyEngineConstraints, TimeWindow) {
  const std::string at = isoformat(kNow);
  const std::string before = isoformat(kNow.plus_micros(-1));
  const std::string after = isoformat(kNow.plus_micros(1));
  auto c = [](std::string_view name, const std::string& t) {
    return std::string("{\"") + std::string(name) + "\": \"" + t + "\"}";
  };
  // not_before is inclusive and not_after exclusive: at kNow itself not_after fails and not_before
  // holds. Offsets are turned into UTC before comparing, so 14:00:00+02:00 is 12:00:00Z; the last
  // two rows together hold only with kNow from 12:00:00Z up to, not including, 12:00:01Z.
  const std::vector<std::pair<std::string, bool>> cases = {
      {c("not_after", at), false},
      {c("not_after", after), true},
      {c("not_after", before), false},
      {c("not_before", at), true},
      {c("not_before", before), true},
      {c("not_before", after), false},
      {R"({"not_before": "2025-06-01T14:00:00+02:00", "not_after": "2025-06-01T12:00:01Z"})", true},
      {R"({"not_before": "2025-06-01T14:00:01+02:00"})", false},
  };
  for (const auto& [constraints, holds] : cases) {
    SCOPED_TRACE(constraints);
    PolicyEngine engine({rule("r", "allow", constraints)}, trusting());
    EXPECT_EQ(engine.evaluate(request(), kNow).allowed, holds);
  }
}

TEST(PolicyEngineConstraints, BrokenTimeBoundsFailOnlyWhenReached) {
  struct Case {
    const char* constraints;
    bool wrong_type;
  };
  // Unparsable text and a time without offset fail as InvalidInput; null and a number fail as
  // WrongType, and only when a request reaches the rule: with its action narrowed to move, the
  // same constraint is never read.
  for (const Case& c : std::vector<Case>{{R"({"not_before": "soon"})", false},
                                         {R"({"not_after": "2025-06-01T12:00:00"})", false},
                                         {R"({"not_before": null})", true},
                                         {R"({"not_after": 1748779200})", true}}) {
    SCOPED_TRACE(c.constraints);
    PolicyEngine engine({rule("r", "allow", c.constraints)}, trusting());
    if (c.wrong_type) {
      EXPECT_THROW(engine.evaluate(request(), kNow), WrongType);
    } else {
      EXPECT_THROW(engine.evaluate(request(), kNow), InvalidInput);
    }
    PolicyRuleInit narrowed = rule_init("r", "allow", c.constraints);
    narrowed.actions = {"qv.action.move"};
    PolicyEngine skipped({PolicyRule(narrowed)}, trusting());
    EXPECT_EQ(skipped.evaluate(request(), kNow).reason, "default_deny");
  }
}

TEST(PolicyEngineConstraints, PhysicalLimitsForAllowRules) {
  // For allow rules the physical limits are inclusive upper bounds: 50 and 50.0 pass, 50.000001
  // fails, a negative force passes, and a missing, string, boolean or null value fails. Zones
  // glob-match allowed_zones with case and must be strings, so 7 fails even against "*"; every
  // listed constraint must hold.
  expect_allow_cases({
      {R"({"max_force_newtons": 50})", R"({"force_newtons": 50})", true},
      {R"({"max_force_newtons": 50})", R"({"force_newtons": 50.0})", true},
      {R"({"max_force_newtons": 50})", R"({"force_newtons": 50.000001})", false},
      {R"({"max_force_newtons": 50})", R"({"force_newtons": -3})", true},
      {R"({"max_force_newtons": 50})", R"({})", false},
      {R"({"max_force_newtons": 50})", R"({"force_newtons": "10"})", false},
      {R"({"max_force_newtons": 50})", R"({"force_newtons": true})", false},
      {R"({"max_force_newtons": 50})", R"({"force_newtons": null})", false},
      {R"({"max_force_newtons": 0.5})", R"({"force_newtons": 0})", true},
      {R"({"max_velocity_mps": 1.5})", R"({"velocity_mps": 1.5})", true},
      {R"({"max_velocity_mps": 1.5})", R"({"velocity_mps": 2})", false},
      {R"({"max_velocity_mps": 1.5})", R"({"velocity_mps": false})", false},
      {R"({"max_force_newtons": 50, "max_velocity_mps": 1})",
       R"({"force_newtons": 10, "velocity_mps": 1})", true},
      {R"({"max_force_newtons": 50, "max_velocity_mps": 1})", R"({"force_newtons": 10})", false},
      {R"({"allowed_zones": ["bay-*"]})", R"({"zone": "bay-1"})", true},
      {R"({"allowed_zones": ["bay-*"]})", R"({"zone": "Bay-1"})", false},
      {R"({"allowed_zones": ["bay-*"]})", R"({"zone": " "})", false},
      {R"({"allowed_zones": ["bay-*"]})", R"({"zone": ""})", false},
      {R"({"allowed_zones": ["bay-*"]})", R"({})", false},
      {R"({"allowed_zones": ["*"]})", R"({"zone": 7})", false},
      {R"({"allowed_zones": ["dock", "bay-?"]})", R"({"zone": "bay-2"})", true},
      {R"({"allowed_zones": ["bay-*"], "max_force_newtons": 5})",
       R"({"zone": "bay-1", "force_newtons": 6})", false},
  });
}

TEST(PolicyEngineConstraints, PhysicalLimitsAreTriggersForDenyRules) {
  struct Case {
    const char* constraints;
    const char* context;
    bool denies;
  };
  // For a deny rule a force over the limit, or one that is missing or not a number, makes it
  // apply; a zone inside allowed_zones triggers it, a missing zone does not. A null force limit
  // counts as absent.
  const std::vector<Case> cases = {
      {R"({"max_force_newtons": 50})", R"({"force_newtons": 60})", true},
      {R"({"max_force_newtons": 50})", R"({})", true},
      {R"({"max_force_newtons": 50})", R"({"force_newtons": "60"})", true},
      {R"({"max_force_newtons": 50})", R"({"force_newtons": true})", true},
      {R"({"max_force_newtons": 50})", R"({"force_newtons": 50})", false},
      {R"({"max_velocity_mps": 2})", R"({"velocity_mps": 2.5})", true},
      {R"({"max_velocity_mps": 2})", R"({"velocity_mps": 1})", false},
      {R"({"allowed_zones": ["cell-*"]})", R"({"zone": "cell-3"})", true},
      {R"({"allowed_zones": ["cell-*"]})", R"({"zone": "dock"})", false},
      {R"({"allowed_zones": ["cell-*"]})", R"({})", false},
      // Any one trigger suffices; none triggered leaves the deny inapplicable.
      {R"({"max_force_newtons": 50, "allowed_zones": ["cell-*"]})",
       R"({"force_newtons": 10, "zone": "cell-3"})", true},
      {R"({"max_force_newtons": 50, "allowed_zones": ["cell-*"]})",
       R"({"force_newtons": 10, "zone": "dock"})", false},
      {R"({"max_force_newtons": 50, "max_velocity_mps": 2})",
       R"({"force_newtons": 10, "velocity_mps": 3})", true},
      // Without physical constraints the deny applies once the rest holds.
      {R"({"max_force_newtons": null, "requires_human_present": true})",
       R"({"human_present": true})", true},
      {R"({"requires_human_present": true})", R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.constraints) + " / " + c.context);
    // The unconditional allow makes the reason show whether the deny applied: explicit_deny when
    // it did, explicit_allow otherwise.
    PolicyEngine engine({rule("allow", "allow"), rule("deny", "deny", c.constraints)}, trusting());
    Decision d = engine.evaluate(request_with_context(c.context), kNow);
    EXPECT_EQ(d.allowed, !c.denies);
    EXPECT_EQ(d.reason, c.denies ? "explicit_deny" : "explicit_allow");
  }
}

// --------------------------------------------------------------------- digest

TEST(PolicyEngineDigest, ShapeAndSensitivity) {
  PolicyRuleInit b_init = rule_init("b", "deny", R"({"max_force_newtons": 5})");
  PolicyRule a = rule("a", "allow");
  PolicyRule b(b_init);
  PolicyEngine engine({b, a}, {.trusted_policy_issuers = {"urn:z", "urn:a"}});

  // Expected snapshot: rules sorted by policy_id, a before b although b was given first, and
  // issuers sorted, urn:a before urn:z.
  Array rules;
  rules.emplace_back(a.to_dict());
  rules.emplace_back(b.to_dict());
  Object snapshot;
  snapshot["rules"] = rules;
  snapshot["trusted_policy_issuers"] = Array{"urn:a", "urn:z"};
  EXPECT_EQ(engine.policy_digest(), digest(snapshot));

  // Order does not matter; freshness and known-action settings are not part.
  PolicyEngine reordered({a, b}, {.trusted_policy_issuers = {"urn:a", "urn:z"},
                                  .request_max_age_seconds = 30,
                                  .clock_skew_seconds = 0});
  EXPECT_EQ(reordered.policy_digest(), engine.policy_digest());

  // source is part of to_dict(), so changing only it changes the digest.
  b_init.source = obj(R"({"standard": "W3C ODRL 2.2"})");
  PolicyEngine resourced({a, PolicyRule(b_init)}, {.trusted_policy_issuers = {"urn:a", "urn:z"}});
  EXPECT_NE(resourced.policy_digest(), engine.policy_digest());
  PolicyEngine more_trust({a, b}, {.trusted_policy_issuers = {"urn:a", "urn:z", "urn:m"}});
  EXPECT_NE(more_trust.policy_digest(), engine.policy_digest());
  // An empty engine still has a digest, of empty rule and issuer lists.
  EXPECT_EQ(PolicyEngine().policy_digest(),
            digest(obj(R"({"rules": [], "trusted_policy_issuers": []})")));
}

TEST(PolicyEngineDigest, UncanonicalisableInputFailsEvaluationNotConstruction) {
  // 9007199254740993 is 2^53 + 1, above the 2^53 - 1 the equality rows accept; construction
  // succeeds, but the snapshot cannot be canonicalised, so both evaluate and policy_digest throw.
  PolicyRule huge = rule("r", "allow", R"({"required_context": {"n": 9007199254740993}})");
  PolicyEngine engine({huge}, trusting());
  EXPECT_THROW(engine.evaluate(request(), kNow), InvalidInput);
  EXPECT_THROW(engine.policy_digest(), InvalidInput);

  PolicyEngine fine({rule("r", "allow")}, trusting());
  // The same number in a request fails the evaluation too, since that request cannot be
  // canonicalised.
  EXPECT_THROW(fine.evaluate(request_with_context(R"({"n": 9007199254740993})"), kNow),
               InvalidInput);
}

}  // namespace
}  // namespace quorvanta
