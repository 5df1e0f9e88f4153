// Deterministic mutation test of the ODRL boundary: thousands of damaged
// policy documents must each end in rules or in one of the system's error
// kinds, never in a crash or a foreign exception, and whatever is accepted
// must be something the engine accepts and rules_to_odrl can write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/mutation.h"
#include "quorvanta/core/testkit/odrl.h"
#include "quorvanta/policy/engine.h"

namespace quorvanta::odrl {
namespace {

using qvtest::odrl::doc;
using qvtest::odrl::kQvp;

// Each seed is accepted by odrl_to_rules and odrl_to_sequence_policy as it stands, which the test
// asserts before mutating it. Any refusal therefore comes from the damage, not from the seed. The
// four seeds are two statement-only documents without the profile, a combination-only document,
// and one that uses most mappings at once: identifier objects, a constraint without an operator,
// and combinations with and without uid, window or trigger. The $QVP text becomes the profile IRI
// kQvp when doc parses it, as the profiled mapping cases in odrl_test expect.
const std::vector<const char*> kSeeds = {
    // The gate service's demo policy.
    R"({"@context":"http://www.w3.org/ns/odrl.jsonld","uid":"urn:quorvanta:policy:delivery-door",
        "assigner":"urn:person:space-owner",
        "permission":[{"target":"urn:space:demo:door-7","assignee":"urn:robot:delivery-1","action":"open",
          "constraint":[{"leftOperand":"purpose","operator":"eq","rightOperand":"delivery"},
                        {"leftOperand":"risk_tier","operator":"eq","rightOperand":1}],
          "duty":{"action":"emitActionReceipt"}}],
        "prohibition":[{"target":"urn:space:demo:door-7","assignee":"*","action":["record","train_on_data"]}]})",
    // A plain document without the profile.
    R"({"@context":"http://www.w3.org/ns/odrl/2/","@type":"Offer","uid":"urn:quorvanta:fuzz:odrl:1",
        "profile":"http://www.w3.org/ns/odrl/2/","assigner":"trusted",
        "permission":[{"target":"urn:quorvanta:fuzz:target:1","assignee":"*","action":"open",
          "constraint":[{"leftOperand":"purpose","operator":"eq","rightOperand":"delivery"}]}]})",
    // Combinations only.
    R"({"@context":"http://www.w3.org/ns/odrl/2/","@type":"Offer","uid":"urn:quorvanta:fuzz:odrl-seq:1",
        "profile":"$QVP","assigner":"trusted",
        "qv:prohibitedCombination":[{"uid":"urn:quorvanta:fuzz:combo:1",
          "patterns":[{"action":"record","target":"urn:quorvanta:fuzz:target:*"}],"windowSeconds":3600,
          "trigger":{"action":"train_on_data","target":"urn:quorvanta:fuzz:target:*"}}]})",
    // Every mapping at once, with the profile.
    R"({"@context":"http://www.w3.org/ns/odrl/2/","@type":"Set","@id":"urn:p:rich","profile":"$QVP",
        "assigner":{"uid":"urn:person:owner"},
        "permission":[{"target":{"@id":"urn:space:dock-*"},"assignee":["urn:robot:1",{"uid":"urn:robot:2"}],
          "assigner":"urn:person:other","action":["http://www.w3.org/ns/odrl/2/read",{"@id":"move"}],
          "constraint":[{"leftOperand":"purpose","operator":"isA","rightOperand":["delivery",7]},
            {"leftOperand":"dateTime","operator":"gteq","rightOperand":"2025-01-01T00:00:00Z"},
            {"leftOperand":"http://www.w3.org/ns/odrl/2/dateTime","operator":"lt","rightOperand":"2030-01-01T00:00:00Z"},
            {"leftOperand":"maxForceNewtons","operator":"lteq","rightOperand":50},
            {"leftOperand":"maxVelocityMps","rightOperand":0.5},
            {"leftOperand":"allowedZones","operator":"eq","rightOperand":["bay-*"]},
            {"leftOperand":"minApprovalTier","operator":"eq","rightOperand":1},
            {"leftOperand":"risk_tier","rightOperand":[1,2]}],
          "duty":[{"action":"logAuditEvent"},{"action":{"@id":"https://x.org/preserveEvidence"}}]}],
        "prohibition":{"target":"*","assignee":"*","action":"train_on_data",
          "constraint":{"leftOperand":"allowedZones","rightOperand":"lab"}},
        "qv:prohibitedCombination":[
          {"uid":"c1","patterns":[{"action":"record","target":"*"},{"action":"open","target":"door-*"}],
           "trigger":{"action":"train_on_data","target":"*"}},
          {"patterns":[{"action":"enter","target":"cage"}],"windowSeconds":60}]})",
};

// Names a mutation may rename a member to: members of other levels, near
// misses and plain strangers.
const std::vector<std::string> kNames = {"uid",
                                         "@id",
                                         "id",
                                         "type",
                                         "profile",
                                         "assigner",
                                         "permission",
                                         "prohibition",
                                         "@context",
                                         "qv:prohibitedCombination",
                                         "duty",
                                         "action",
                                         "target",
                                         "assignee",
                                         "constraint",
                                         "operator",
                                         "leftOperand",
                                         "rightOperand",
                                         "trigger",
                                         "patterns",
                                         "windowSeconds",
                                         "Permission",
                                         "obligation",
                                         "refinement",
                                         "extra",
                                         "",
                                         "qv:maxForceNewtons"};

// Replacement values of every JSON kind, including edge numbers and the
// texts the adapter gives meaning to.
std::vector<Value> replacement_pool() {
  // Each text is parsed once here, so the mutator can swap in a value of any JSON kind, not only a
  // string.
  std::vector<Value> pool;
  // The numbers are chosen to reach integer and range checks: the largest unsigned 64-bit value,
  // the smallest signed 64-bit value, negative zero, fractions and 1e300. The strings are operand,
  // operator, action and duty names the adapter maps, plus empty and blank texts that separate the
  // empty-falls-back rule from the blank-is-refused rule.
  for (const char* text : {"null",
                           "true",
                           "false",
                           "0",
                           "1",
                           "-1",
                           "2",
                           "3",
                           "0.5",
                           "-0.0",
                           "-2.5",
                           "1e300",
                           "18446744073709551615",
                           "-9223372036854775808",
                           R"("")",
                           R"(" ")",
                           R"("*")",
                           R"("open")",
                           R"("purpose")",
                           R"("dateTime")",
                           R"("eq")",
                           R"("lt")",
                           R"("gteq")",
                           R"("isA")",
                           R"("maxForceNewtons")",
                           R"("allowedZones")",
                           R"("minApprovalTier")",
                           R"("http://www.w3.org/ns/odrl/2/read")",
                           R"("https://x.org/")",
                           R"("emitActionReceipt")",
                           R"("2025-01-01T00:00:00Z")",
                           R"("$QVP")",
                           "[]",
                           "{}",
                           R"([""])",
                           "[null]",
                           "[1.5]",
                           R"({"@id":""})",
                           R"({"uid":5})",
                           R"({"id":"x"})",
                           R"({"uid":"","@id":"*"})",
                           R"([{"action":"a","target":"b"}])",
                           R"({"leftOperand":"purpose","rightOperand":"p"})"}) {
    // A text that doc cannot parse throws here, inside the test body but outside any classify
    // call, so the whole test fails before any mutation runs.
    pool.push_back(doc(text));
  }
  return pool;
}

// The statement a rule id "<uid>#<member>-<i>" was read from.
const Value& statement_of(const Value& d, const std::string& policy_id) {
  // Both separators are searched from the end, so a uid that itself contains '#' or '-' still
  // splits correctly. Example: "urn:quorvanta:policy:delivery-door#permission-0" gives member
  // "permission" and index 0, even though the uid contains a '-'.
  const auto hash = policy_id.rfind('#');
  const auto dash = policy_id.rfind('-');
  // The member name is the text between the last '#' and the last '-'. This relies on member names
  // holding no '-', which is true of permission and prohibition.
  const std::string member = policy_id.substr(hash + 1, dash - hash - 1);
  const std::size_t index = std::stoul(policy_id.substr(dash + 1));
  const Value& m = d.at(member);
  // A member that holds a single statement object rather than a list is returned whole; the rule
  // read from it carries index 0.
  return m.is_array() ? m.get_array().at(index) : m;
}

// Counts, per reader, how many mutated documents were mapped and how many were refused with a
// system error. A foreign exception counts in neither.
struct Tally {
  int accepted = 0;
  int rejected = 0;
};

// Runs one reader; a returned value is handed to `check`. Anything thrown
// that is not one of the system's error kinds fails the test.
template <typename F, typename Check>
void classify(const char* reader, const Value& d, Tally& tally, F&& f, Check&& check) {
  // accepted is counted before check runs, so a document whose result fails the check still counts
  // as accepted. Anything check throws and does not catch itself lands in the handlers below,
  // under this reader's name.
  try {
    auto result = f(d);
    ++tally.accepted;
    check(result);
  } catch (const Error&) {
    ++tally.rejected;
  } catch (const std::exception& e) {
    // The compact document is included so a failing case can be replayed by hand.
    ADD_FAILURE() << reader << " threw a foreign exception: " << e.what()
                  << "\ndocument: " << to_compact_json(d);
  } catch (...) {
    ADD_FAILURE() << reader << " threw a non-exception\ndocument: " << to_compact_json(d);
  }
}

TEST(OdrlMutation, EveryMutatedDocumentEndsInRulesOrASystemError) {
  // With four seeds this gives 4000 mutated documents, each read by all three readers.
  constexpr int kIterationsPerSeed = 1000;
  // The constant seed keeps the run deterministic. The mutator may only rename members to kNames
  // and swap values from the pool.
  qvtest::DocumentMutator mutator(20261215, kNames, replacement_pool());
  // sequence_tally is checked at the end but not recorded as a test property.
  Tally rules_tally, combos_tally, sequence_tally;

  for (const char* seed_text : kSeeds) {
    // The ASSERTs stop the whole test if a seed is already refused, since every count after that
    // would mean nothing.
    const Value seed = doc(seed_text);
    // Every seed is valid as it stands.
    ASSERT_NO_THROW(odrl_to_rules(seed)) << seed_text;
    ASSERT_NO_THROW(odrl_to_sequence_policy(seed)) << seed_text;

    for (int i = 0; i < kIterationsPerSeed; ++i) {
      // mutate is handed the original seed on every iteration, not the previous mutant.
      const Value d = mutator.mutate(seed);
      // The text is made once and reused in every failure message about this document.
      const std::string text = to_compact_json(d);

      // The check runs only for documents odrl_to_rules accepts. It tests three things: the engine
      // takes the rules, no wildcard is invented, and the rules can be written and read back.
      classify(
          "odrl_to_rules", d, rules_tally, [](const Value& v) { return odrl_to_rules(v); },
          [&](const std::vector<PolicyRule>& rules) {
            // Accepted rules are rules the engine takes as they are.
            try {
              // Constructing the engine with default options is the whole check; a refusal would
              // surface here as an Error.
              PolicyEngine engine(rules);
              (void)engine;
            } catch (const Error& e) {
              ADD_FAILURE() << "engine refused mapped rules: " << e.written() << "\n" << text;
            }
            // A wildcard subject or action is never invented: the
            // statement the rule came from spells it out.
            for (const PolicyRule& r : rules) {
              // The statement is found through the rule's policy_id, so this depends on
              // odrl_to_rules naming rules "<uid>#<member>-<index>".
              const Value& statement = statement_of(d, r.policy_id());
              const auto spelled = [&](const char* member) {
                const Value* m = find_member(statement, member);
                // Any string in the member's compact JSON that ends in '*' counts as spelled out,
                // for example "*" or ["r",{"uid":"*"}]. An absent member never counts.
                return m != nullptr && to_compact_json(*m).find("*\"") != std::string::npos;
              };
              const auto has_star = [](const std::vector<std::string>& v) {
                // In the rule itself, only an exact "*" entry counts as a wildcard.
                return std::find(v.begin(), v.end(), "*") != v.end();
              };
              if (has_star(r.subjects()) && !spelled("assignee")) {
                ADD_FAILURE() << "invented wildcard subject\n" << text;
              }
              if (has_star(r.actions()) && !spelled("action")) {
                ADD_FAILURE() << "invented wildcard action\n" << text;
              }
            }
            // What was read can always be written, and reading that
            // again ends cleanly as well.
            Object written;
            try {
              // The uid and assigner are fixed and valid, so only the rules themselves can make
              // writing fail. If it fails, the return skips the reread because there is nothing to
              // read.
              written = rules_to_odrl(rules, "urn:p", "urn:a");
            } catch (const Error& e) {
              ADD_FAILURE() << "cannot write mapped rules: " << e.written() << "\n" << text;
              return;
            }
            // The reread uses a throwaway tally and accepts a refusal, since some written values,
            // such as a null context entry, are refused on reading. Only a foreign exception fails
            // here.
            Tally ignored;
            classify(
                "re-read", Value(written), ignored, [](const Value& v) { return odrl_to_rules(v); },
                [](const std::vector<PolicyRule>&) {});
          });
      // The combination and sequence readers get no extra check; only the kind of outcome is
      // counted.
      classify(
          "odrl_forbidden_combinations", d, combos_tally,
          [](const Value& v) { return odrl_forbidden_combinations(v); },
          [](const std::vector<ForbiddenCombination>&) {});
      classify(
          "odrl_to_sequence_policy", d, sequence_tally,
          [](const Value& v) { return odrl_to_sequence_policy(v); }, [](const SequencePolicy&) {});
    }
  }
  // RecordProperty puts the counts into gtest's XML report, so each run shows how the mutations
  // split.
  RecordProperty("rules_accepted", rules_tally.accepted);
  RecordProperty("rules_rejected", rules_tally.rejected);
  RecordProperty("combinations_accepted", combos_tally.accepted);
  RecordProperty("combinations_rejected", combos_tally.rejected);
  // The mutations reach both outcomes, so both paths were exercised.
  for (const Tally* t : {&rules_tally, &combos_tally, &sequence_tally}) {
    // More than 100 of each outcome per reader shows that the mutations reach both the mapping
    // path and the refusal path of every reader.
    EXPECT_GT(t->accepted, 100);
    EXPECT_GT(t->rejected, 100);
  }
}

}  // namespace
}  // namespace quorvanta::odrl
