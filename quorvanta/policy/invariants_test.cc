/*
 * Tests the glob containment helpers, the policy invariant analysis and the per-rule decision
 * explanation, using rules built with the shared policy test kit. Findings and explanation objects
 * are compared in full, including wording and member order, so any change to a detail text, a
 * reason name or an ordering in the analysed code fails here. The explanation tests also compare
 * the embedded decision against the engine's own evaluate result at the fixed kNow.
 */
#include "quorvanta/policy/invariants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/policy.h"

namespace quorvanta {
namespace {

using namespace qvtest::policy;

// Builds a rule whose target and action list are fixed by the caller. The issuer defaults to
// kTrusted, so only tests that pass another issuer get an untrusted rule. Subjects, purposes and
// constraints stay as rule_init leaves them.
PolicyRule scoped(std::string id, std::string effect, std::string target,
                  std::vector<std::string> actions, std::string issuer = kTrusted) {
  PolicyRuleInit init = rule_init(std::move(id), std::move(effect));
  init.target = std::move(target);
  init.actions = std::move(actions);
  init.issuer = std::move(issuer);
  return PolicyRule(init);
}

// A pattern covers a candidate only when every text the candidate glob can match is also matched.
// "urn:a" over "urn:?" is false because "?" also matches "urn:b". Two different wildcard patterns,
// such as "urn:*" and "urn:space:*", give undecided in both directions. Identical patterns give
// true even when they contain brackets.
TEST(PatternContainment, Covers) {
  struct Case {
    const char* pattern;
    const char* candidate;
    Containment expected;
  };
  const std::vector<Case> cases = {
      {"*", "anything*", Containment::kTrue},
      {"urn:[ab]", "urn:[ab]", Containment::kTrue},
      {"urn:*", "*", Containment::kFalse},
      {"urn:a", "urn:b", Containment::kFalse},
      {"urn:a", "urn:?", Containment::kFalse},
      {"urn:space:*", "urn:space:a", Containment::kTrue},
      {"urn:space:?", "urn:space:ab", Containment::kFalse},
      {"urn:*", "urn:space:*", Containment::kUndecided},
      {"urn:space:*", "urn:*", Containment::kUndecided},
  };
  for (const auto& c : cases) {
    // Labels each failure with its pair, because the loop alone would not show which case failed.
    SCOPED_TRACE(std::string(c.pattern) + " over " + c.candidate);
    EXPECT_EQ(pattern_covers(c.pattern, c.candidate), c.expected);
  }
}

TEST(PatternContainment, CoversAllStopsAtFirstUncoveredCandidate) {
  using V = std::vector<std::string>;
  // Only the order of the candidates differs between these two checks. "b?" against "a*" is
  // undecided (both hold wildcards and differ), while "c" is plainly false. Whichever uncovered
  // candidate comes first decides the result. An empty candidate list is trivially covered.
  EXPECT_EQ(pattern_covers_all({"a*"}, V{"b?", "c"}), Containment::kUndecided);
  EXPECT_EQ(pattern_covers_all({"a*"}, V{"c", "b?"}), Containment::kFalse);
  EXPECT_EQ(pattern_covers_all({"x"}, V{}), Containment::kTrue);
  // "x" does not cover "*", but "*" covers it, so one covering pattern per candidate is enough.
  EXPECT_EQ(pattern_covers_all({"x", "*"}, V{"*"}), Containment::kTrue);
  // Each candidate is covered by a different pattern: "move" by "m*" and "open" by the exact
  // "open".
  EXPECT_EQ(pattern_covers_all({"open", "m*"}, V{"move", "open"}), Containment::kTrue);
  // A later pattern that covers wins over an earlier undecided one.
  EXPECT_EQ(pattern_covers_all({"o?*", "open*"}, V{"open*"}), Containment::kTrue);
}

// With no rules, the only finding is empty_policy, and its rule_id is rendered as JSON null.
TEST(PolicyInvariants, EmptyPolicy) {
  auto findings = PolicyInvariants({}).analyze();
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].to_dict(), obj(R"({"check": "empty_policy", "rule_id": null,
                                          "passes": false, "detail": "policy has no rules"})"));
}

// "all" is untrusted and unscoped, so it is reported twice, untrusted_allow before allow_all.
// "door" is shadowed by "deny-space" because urn:space:* covers urn:space:a and "*" covers "open".
// It is also shadowed by "deny-window", whose target is equal and whose actions include open. The
// expected list shows that the deny's time window and untrusted issuer do not stop that finding.
// "deny-b" targets only urn:space:b and shadows nothing. "all" is not shadowed, since urn:space:*
// cannot cover "*".
TEST(PolicyInvariants, FindingsAndTheirOrder) {
  PolicyRule open_all = scoped("all", "allow", "*", {"*"}, "urn:issuer:stranger");
  PolicyRule door = scoped("door", "allow", "urn:space:a", {"open"});
  PolicyRule wide_deny = scoped("deny-space", "deny", "urn:space:*", {"*"});
  PolicyRule other_deny = scoped("deny-b", "deny", "urn:space:b", {"*"});
  PolicyRuleInit windowed =
      rule_init("deny-window", "deny", R"({"not_before": "2030-01-01T00:00:00Z"})");
  windowed.target = "urn:space:a";
  windowed.actions = {"open", "close"};
  windowed.issuer = "urn:issuer:stranger";
  PolicyInvariants inv({open_all, door, wide_deny, other_deny, PolicyRule(windowed)},
                       {.trusted_policy_issuers = {kTrusted}});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : inv.analyze()) {
    EXPECT_FALSE(f.passes());
    // Flattens each finding to a check plus an "id | detail" string, with "<null>" for a missing
    // id, so that the whole ordered list compares in one assertion.
    got.emplace_back(f.check(), f.rule_id().value_or("<null>") + " | " + f.detail());
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"untrusted_allow", "all | allow rule issuer is not trusted; the rule can never grant"},
      {"allow_all", "all | rule allows every action, subject, purpose, and target"},
      {"deny_shadows_allow",
       "door | allow can never win: deny rule deny-space applies on every matching request"},
      {"deny_shadows_allow",
       "door | allow can never win: deny rule deny-window applies on every matching request"},
  };
  EXPECT_EQ(got, expected);
}

// Only definite containment yields a finding. "urn:*" over "urn:space:*" is undecided, so this
// pair reports nothing.
TEST(PolicyInvariants, UndecidedOrPartialContainmentReportsNothing) {
  PolicyRule allow_wide = scoped("allow", "allow", "urn:space:*", {"open"});
  PolicyRule deny_urn = scoped("deny", "deny", "urn:*", {"*"});
  EXPECT_TRUE(PolicyInvariants({allow_wide, deny_urn}, {.trusted_policy_issuers = {kTrusted}})
                  .analyze()
                  .empty());
  // The deny covers "open" but not "move", so the allow can still win on "move" and no shadow is
  // reported.
  PolicyRule allow_two = scoped("allow", "allow", "urn:space:a", {"open", "move"});
  PolicyRule deny_one = scoped("deny", "deny", "urn:space:a", {"open"});
  EXPECT_TRUE(PolicyInvariants({allow_two, deny_one}, {.trusted_policy_issuers = {kTrusted}})
                  .analyze()
                  .empty());
  // A deny with narrower subjects does not shadow; a pair with one id is skipped.
  PolicyRuleInit narrow = rule_init("deny", "deny");
  narrow.subjects = {"urn:robot:1"};
  PolicyRule allow_any = scoped("allow", "allow", "urn:space:a", {"open"});
  PolicyRule same_id_deny = scoped("allow", "deny", "*", {"*"});
  EXPECT_TRUE(PolicyInvariants({allow_any, PolicyRule(narrow), same_id_deny},
                               {.trusted_policy_issuers = {kTrusted}})
                  .analyze()
                  .empty());
}

// Each excluded rule fails in a different way, and the reasons show the order of the walk. The
// issuer check comes before the scope checks, so "untrusted" is excluded even though its scope
// matches everything. "both-wrong" misses on both target and action but reports only
// target_mismatch, so the first failing check names the reason. Subject, purpose and then
// constraints follow. Both lists keep insertion order, and the applicable pair matches the
// decision's matched_policy_ids.
TEST(ExplainDecision, ExclusionReasonsAndLists) {
  PolicyRule untrusted = scoped("untrusted", "allow", "*", {"*"}, "urn:issuer:stranger");
  PolicyRule both_wrong = scoped("both-wrong", "allow", "urn:space:elsewhere", {"qv.action.move"});
  PolicyRule action_wrong = scoped("action-wrong", "deny", "*", {"qv.action.move"});
  PolicyRuleInit subj = rule_init("subject-wrong", "deny");
  subj.subjects = {"urn:robot:other"};
  PolicyRuleInit purp = rule_init("purpose-wrong", "deny");
  purp.purposes = {"cleaning"};
  PolicyRule constrained = rule("constrained", "allow", R"({"max_force_newtons": 5})");
  PolicyRuleInit high = rule_init("granting", "allow");
  high.priority = 7;
  PolicyEngine engine({untrusted, both_wrong, action_wrong, PolicyRule(subj), PolicyRule(purp),
                       constrained, PolicyRule(high), rule("also", "allow")},
                      {.trusted_policy_issuers = {kTrusted}});
  // The embedded decision must equal the engine's own Decision JSON at the same now.
  Object out = explain_decision(engine, request(), {.now = kNow});
  EXPECT_EQ(out, obj(R"({
    "decision": )" + json::serialize(engine.evaluate(request(), kNow).to_dict()) +
                     R"(,
    "applicable_rules": [{"policy_id": "granting", "effect": "allow", "priority": 7},
                         {"policy_id": "also", "effect": "allow", "priority": 0}],
    "excluded_rules": [{"policy_id": "untrusted", "reason": "untrusted_issuer"},
                       {"policy_id": "both-wrong", "reason": "target_mismatch"},
                       {"policy_id": "action-wrong", "reason": "action_mismatch"},
                       {"policy_id": "subject-wrong", "reason": "subject_mismatch"},
                       {"policy_id": "purpose-wrong", "reason": "purpose_mismatch"},
                       {"policy_id": "constrained", "reason": "constraints_not_met"}]})"));
  // Member order of the whole object and of its entries.
  std::vector<std::string> keys;
  // Iterating the Object yields members in insertion order, and the test relies on that to check
  // the key order.
  for (const auto& kv : out) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"decision", "applicable_rules", "excluded_rules"}));
  EXPECT_EQ(out["decision"].as_object()["matched_policy_ids"], (Array{"granting", "also"}));
}

// An engine with no trusted issuers excludes its only allow rule, and the decision falls to
// default_deny.
TEST(ExplainDecision, UntrustedOnlyAndGatesIgnoredByWalk) {
  PolicyEngine engine({rule("r", "allow")});
  Object out = explain_decision(engine, request(), {.now = kNow});
  EXPECT_EQ(out["decision"].as_object()["reason"], "default_deny");
  EXPECT_EQ(out["excluded_rules"],
            parse_json(R"([{"policy_id": "r", "reason": "untrusted_issuer"}])"));

  PolicyEngine trusted({rule("r", "allow")}, {.trusted_policy_issuers = {kTrusted}});
  RequestSpec stale;
  // Issued an hour early: -3600 × 1,000,000 = -3,600,000,000 microseconds. The engine reports
  // stale_request, yet the walk still lists "r" as applicable because it ignores the freshness
  // gate.
  stale.issued_at = kNow.plus_micros(-3600LL * 1000000);
  out = explain_decision(trusted, request(stale), {.now = kNow});
  EXPECT_EQ(out["decision"].as_object()["reason"], "stale_request");
  EXPECT_EQ(out["applicable_rules"].as_array().size(), 1u);
}

// An unparseable not_after makes evaluation raise InvalidInput, and explain_decision lets it
// through.
TEST(ExplainDecision, RaisesWhatTheEngineRaises) {
  PolicyEngine broken({rule("r", "allow", R"({"not_after": "tomorrow"})")},
                      {.trusted_policy_issuers = {kTrusted}});
  EXPECT_THROW(explain_decision(broken, request(), {.now = kNow}), InvalidInput);
  // The same bad constraint on a rule whose target does not match raises nothing, so that
  // constraint is never read for a rule skipped on scope.
  PolicyRuleInit skipped = rule_init("r", "allow", R"({"not_after": "tomorrow"})");
  skipped.target = "urn:space:elsewhere";
  PolicyEngine fine({PolicyRule(skipped)}, {.trusted_policy_issuers = {kTrusted}});
  EXPECT_NO_THROW(explain_decision(fine, request(), {.now = kNow}));
}

}  // namespace
}  // namespace quorvanta
