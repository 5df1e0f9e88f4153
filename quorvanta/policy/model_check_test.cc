/*
 * Tests bounded_model_check on small request spaces built by the space helper. Each space fixes
 * one target, one purpose and the clock kNow, and asks for outcomes. The cases cover report layout
 * and counts, capped runs, shadowed versus unreachable rules, an empty space, the split between
 * evaluation errors and build errors, and the effect of the empty request context on constrained
 * rules.
 */
#include "quorvanta/policy/model_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/policy.h"

namespace quorvanta {
namespace {

using qvtest::member_names;

using namespace qvtest::policy;

// Engine options that trust kTrusted, so rules from that issuer can grant.
PolicyEngineOptions trusting() { return {.trusted_policy_issuers = {kTrusted}}; }

// Builds a space whose size is agents × actions, with outcomes included and the clock fixed at
// kNow.
ModelCheckOptions space(std::vector<std::string> agents, std::vector<std::string> actions) {
  return {.agents = std::move(agents),
          .targets = {"urn:space:a"},
          .actions = std::move(actions),
          .purposes = {"delivery"},
          .include_outcomes = true,
          .now = kNow};
}

// Two agents times two actions gives 4 requests. allow-all matches all 4, and deny-move matches
// the 2 moves and wins them, so allow-all applies 4 times and wins 2. Outcomes follow the
// agent-slowest order r1 open, r1 move, r2 open, r2 move. Matched ids list both rules in insertion
// order on a move.
TEST(BoundedModelCheck, ReportShapeOrderAndCounts) {
  PolicyRuleInit deny = rule_init("deny-move", "deny");
  deny.actions = {"move"};
  PolicyEngine engine({rule("allow-all", "allow"), PolicyRule(deny)}, trusting());
  Object report = bounded_model_check(engine, space({"r1", "r2"}, {"open", "move"}));

  EXPECT_EQ(member_names(report),
            (std::vector<std::string>{"type", "schema_version", "space_size", "evaluated",
                                      "allowed", "denied", "exceptions", "rules", "shadowed_allows",
                                      "overall_result", "outcomes"}));
  EXPECT_EQ(report["type"], "quorvanta:BoundedModelCheck");
  EXPECT_EQ(report["schema_version"], "0.1");
  EXPECT_EQ(report["space_size"], 4);
  EXPECT_EQ(report["evaluated"], 4);
  EXPECT_EQ(report["allowed"], 2);
  EXPECT_EQ(report["denied"], 2);
  EXPECT_EQ(report["exceptions"], 0);
  EXPECT_EQ(report["rules"], parse_json(R"([
    {"policy_id": "allow-all", "effect": "allow", "applicable_count": 4, "winning_count": 2,
     "reachable": true},
    {"policy_id": "deny-move", "effect": "deny", "applicable_count": 2, "winning_count": 2,
     "reachable": true}])"));
  EXPECT_EQ(report["shadowed_allows"], Array());
  EXPECT_EQ(report["overall_result"], "PASS");
  EXPECT_EQ(report["outcomes"], parse_json(R"([
    {"agent": "r1", "target": "urn:space:a", "action": "open", "purpose": "delivery",
     "allowed": true, "reason": "explicit_allow", "matched_policy_ids": ["allow-all"]},
    {"agent": "r1", "target": "urn:space:a", "action": "move", "purpose": "delivery",
     "allowed": false, "reason": "explicit_deny",
     "matched_policy_ids": ["allow-all", "deny-move"]},
    {"agent": "r2", "target": "urn:space:a", "action": "open", "purpose": "delivery",
     "allowed": true, "reason": "explicit_allow", "matched_policy_ids": ["allow-all"]},
    {"agent": "r2", "target": "urn:space:a", "action": "move", "purpose": "delivery",
     "allowed": false, "reason": "explicit_deny",
     "matched_policy_ids": ["allow-all", "deny-move"]}])"));

  // Capping at 3 of the 4 requests leaves space_size at 4. With include_outcomes off, the outcomes
  // member is absent rather than empty.
  ModelCheckOptions capped = space({"r1", "r2"}, {"open", "move"});
  capped.max_requests = 3;
  capped.include_outcomes = false;
  Object partial = bounded_model_check(engine, capped);
  EXPECT_EQ(partial["space_size"], 4);
  EXPECT_EQ(partial["evaluated"], 3);
  EXPECT_EQ(partial.find("outcomes"), partial.end());
}

// "allow" and "deny" both match every request, and the deny wins, so "allow" applies 2 times, wins
// 0, is shadowed and fails the report. "nowhere" never applies, so it is unreachable but not
// shadowed.
TEST(BoundedModelCheck, ShadowedAndUnreachableRules) {
  PolicyRuleInit nowhere = rule_init("nowhere", "allow");
  nowhere.target = "urn:space:none";
  PolicyEngine engine({rule("allow", "allow"), PolicyRule(nowhere), rule("deny", "deny")},
                      trusting());
  Object report = bounded_model_check(engine, space({"r1"}, {"open", "move"}));
  EXPECT_EQ(report["shadowed_allows"], Array{"allow"});
  EXPECT_EQ(report["overall_result"], "FAIL");
  const Array& rules = report["rules"].as_array();
  EXPECT_EQ(rules[0].as_object().at("reachable"), false);
  EXPECT_EQ(rules[0].as_object().at("applicable_count"), 2);
  EXPECT_EQ(rules[1], parse_json(R"({"policy_id": "nowhere", "effect": "allow",
      "applicable_count": 0, "winning_count": 0, "reachable": false})"));
  EXPECT_EQ(rules[2].as_object().at("winning_count"), 2);
  EXPECT_EQ(rules[2].as_object().at("reachable"), true);
}

// No agents means a space of 0. The result is PASS with an empty outcomes array, and every rule
// has zero counts.
TEST(BoundedModelCheck, EmptySpacePasses) {
  PolicyEngine engine({rule("a", "allow"), rule("d", "deny")}, trusting());
  Object report = bounded_model_check(engine, space({}, {"open"}));
  EXPECT_EQ(report["space_size"], 0);
  EXPECT_EQ(report["evaluated"], 0);
  EXPECT_EQ(report["overall_result"], "PASS");
  EXPECT_EQ(report["outcomes"], Array());
  for (const auto& r : report["rules"].as_array()) {
    EXPECT_EQ(r.as_object().at("applicable_count"), 0);
    EXPECT_EQ(r.as_object().at("reachable"), false);
  }
}

// The unparseable not_before makes every evaluation throw. Each request counts as an exception,
// and its outcome carries an exception member, prefixed with the error class name, in place of the
// decision members.
TEST(BoundedModelCheck, EvaluationErrorsAreDataBuildErrorsAreNot) {
  PolicyEngine engine({rule("r", "allow", R"({"not_before": "someday"})")}, trusting());
  Object report = bounded_model_check(engine, space({"r1", "r2"}, {"open"}));
  EXPECT_EQ(report["exceptions"], 2);
  EXPECT_EQ(report["evaluated"], 2);
  EXPECT_EQ(report["allowed"], 0);
  EXPECT_EQ(report["denied"], 0);
  EXPECT_EQ(report["overall_result"], "FAIL");
  for (const auto& o : report["outcomes"].as_array()) {
    const Object& out = o.as_object();
    EXPECT_EQ(member_names(out),
              (std::vector<std::string>{"agent", "target", "action", "purpose", "exception"}));
    EXPECT_EQ(out.at("exception").as_string().subview().substr(0, 14), "InvalidInput: ");
  }

  // The blank agent " " fails while its request is being built, outside the per-request catch, so
  // the whole call throws.
  EXPECT_THROW(bounded_model_check(engine, space({"r1", " "}, {"open"})), InvalidInput);
  // Both zero and a negative limit raise InvalidInput with the exact message.
  for (Int bad : {Int(0), Int(-3)}) {
    ModelCheckOptions o = space({"r1"}, {"open"});
    o.max_requests = bad;
    try {
      bounded_model_check(engine, o);
      ADD_FAILURE() << "no error";
    } catch (const InvalidInput& e) {
      EXPECT_STREQ(e.what(), "max_requests must be a positive integer");
    }
  }
}

// Model-check requests always carry an empty context. needs-zone therefore never applies, while
// force-deny, with no force value to check, does apply and denies. As a result nothing is allowed,
// and plain applies without ever winning, so it is shadowed.
TEST(BoundedModelCheck, EmptyContextNeverMeetsAllowConstraintsButTriggersLimits) {
  PolicyEngine engine(
      {rule("needs-zone", "allow", R"({"allowed_zones": ["bay-*"]})"), rule("plain", "allow"),
       rule("force-deny", "deny", R"({"max_force_newtons": 10})")},
      trusting());
  Object report = bounded_model_check(engine, space({"r1"}, {"open"}));
  EXPECT_EQ(report["allowed"], 0);
  EXPECT_EQ(report["shadowed_allows"], Array{"plain"});
  EXPECT_EQ(report["rules"].as_array()[0].as_object().at("applicable_count"), 0);
}

}  // namespace
}  // namespace quorvanta
