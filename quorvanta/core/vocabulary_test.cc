/*
 * Checks the action vocabulary against fixed expectations. These cover the sorted term list and
 * its joined form, exact-match lookup, and the two unknown-term messages with their ordering. They
 * also cover the risk-to-approval mapping for both overloads, the registry's order and the JSON
 * shape of each entry, and the order in which the self-check applies its rules. kKnown is the
 * expected joined list that ends every unknown-term message.
 */
#include "quorvanta/core/vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

// The expected joined list is in ascending byte order, which differs from the table order checked
// in the registry test.
const std::string kKnown =
    "qv.action.enter, qv.action.grasp, qv.action.move, qv.action.observe, qv.action.open, "
    "qv.action.record, qv.action.retain, qv.action.touch, qv.action.train_on_data";

std::string refusal_of_actions(const std::vector<std::string>& actions,
                               std::string_view label = "actions") {
  return qvtest::written([&] { validate_actions(actions, label); });
}

TEST(Vocabulary, TermsSortedAndJoined) {
  // is_sorted checks the order that the binary_search in known_action relies on.
  EXPECT_TRUE(std::is_sorted(action_terms().begin(), action_terms().end()));
  EXPECT_EQ(action_terms().size(), 9u);
  EXPECT_EQ(action_terms_joined(), kKnown);
}

TEST(Vocabulary, KnownActionIsExact) {
  for (const auto& t : action_terms()) EXPECT_TRUE(known_action(t)) << t;
  // Matching is exact: no case folding, no trimming of spaces or newlines, and no prefix or
  // wildcard match.
  for (const char* t : {"open", "QV.ACTION.OPEN", "qv.action.open ", " qv.action.open",
                        "qv.action.", "qv.action.*", "", "qv.action.open\n"}) {
    EXPECT_FALSE(known_action(t)) << t;
  }
}

TEST(Vocabulary, ActionSpecOrMissingField) {
  const ActionSpec& grasp = action_spec("qv.action.grasp");
  EXPECT_EQ(grasp.category, "manipulate");
  EXPECT_EQ(grasp.risk_tier, 3);
  try {
    action_spec("fly");
    FAIL() << "fly accepted";
  } catch (const MissingField& e) {
    EXPECT_EQ(std::string(e.what()), "unknown Quorvanta action 'fly'; known terms: " + kKnown);
  }
  // Case matters here too: Open differs from open.
  EXPECT_THROW(action_spec("qv.action.Open"), MissingField);
}

TEST(Vocabulary, ValidateActionsNamesOffendersOnceInCodePointOrder) {
  struct Case {
    std::vector<std::string> actions;
    std::string label;
    std::string error;
  };
  // Duplicates are named once, and the label is inserted verbatim after "unknown", so a caller can
  // name the source, such as a policy rule.
  const std::vector<Case> cases = {
      {{}, "actions", "no error"},
      {{"qv.action.open", "qv.action.train_on_data"}, "actions", "no error"},
      {{"qv.action.open", "fly", "fly", "dig"},
       "actions",
       "InvalidInput: unknown actions: dig, fly; known terms: " + kKnown},
      // Code-point order: upper case before lower case, ASCII before non-ASCII.
      {{"\xc3\xa9t\xc3\xa9", "zap", "Zap", "qv.action.OPEN"},
       "actions",
       "InvalidInput: unknown actions: Zap, qv.action.OPEN, zap, \xc3\xa9t\xc3\xa9; known terms: " +
           kKnown},
      {{"qv.action.*"},
       "actions in policy rule p-1",
       "InvalidInput: unknown actions in policy rule p-1: qv.action.*; known terms: " + kKnown},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of_actions(c.actions, c.label), c.error);
  // The label defaults to "actions".
  try {
    validate_actions({"fly"});
    FAIL();
  } catch (const InvalidInput& e) {
    EXPECT_EQ(std::string(e.what()), "unknown actions: fly; known terms: " + kKnown);
  }
}

TEST(Vocabulary, ApprovalTierFromRisk) {
  struct Case {
    Value risk;
    std::int64_t tier;  // -1: refused
  };
  // 1 and 2 map to 0, 3 to 1, and 4 and 5 to 2. Everything else, including 3.0, booleans, a
  // numeric string and 2^63 as an unsigned value, gets the one refusal message.
  const std::vector<Case> cases = {
      {1, 0},    {2, 0},        {3, 1},         {4, 2},
      {5, 2},    {0, -1},       {6, -1},        {-1, -1},
      {2.5, -1}, {3.0, -1},     {true, -1},     {false, -1},
      {"3", -1}, {nullptr, -1}, {Array{3}, -1}, {Value(std::uint64_t(1) << 63), -1},
  };
  for (const auto& c : cases) {
    if (c.tier >= 0) {
      EXPECT_EQ(approval_tier_from_risk(c.risk), c.tier) << c.risk;
      // Accepted values are also passed through the Int overload, which must agree.
      EXPECT_EQ(approval_tier_from_risk(Int(*as_int64(c.risk))), c.tier) << c.risk;
      continue;
    }
    try {
      approval_tier_from_risk(c.risk);
      ADD_FAILURE() << c.risk << " accepted";
    } catch (const InvalidInput& e) {
      EXPECT_EQ(std::string(e.what()), "risk_tier must be an integer between 1 and 5") << c.risk;
    }
  }
  // The Int overload refuses out-of-range values on its own, not only through the JSON path.
  for (const int r : {0, 6, -100}) EXPECT_THROW(approval_tier_from_risk(Int(r)), InvalidInput);
}

TEST(Vocabulary, RegistryListsTheTableInOrder) {
  const Object reg = registry();
  std::vector<std::string> names;
  for (const auto& m : reg) names.emplace_back(m.key());
  // Registry keys follow the table order, not the sorted order of action_terms.
  EXPECT_EQ(names, (std::vector<std::string>{"qv.action.observe", "qv.action.record",
                                             "qv.action.touch", "qv.action.grasp", "qv.action.move",
                                             "qv.action.open", "qv.action.enter",
                                             "qv.action.retain", "qv.action.train_on_data"}));
  struct Row {
    const char* term;
    const char* category;
    int risk;
    bool sensitive;
  };
  const std::vector<Row> rows = {
      {"qv.action.observe", "sense", 1, false},     {"qv.action.record", "data", 2, true},
      {"qv.action.touch", "manipulate", 2, false},  {"qv.action.grasp", "manipulate", 3, false},
      {"qv.action.move", "transform", 3, false},    {"qv.action.open", "access", 2, false},
      {"qv.action.enter", "access", 3, false},      {"qv.action.retain", "transform", 2, false},
      {"qv.action.train_on_data", "data", 4, true},
  };
  for (const auto& r : rows) {
    const Object& e = reg.at(r.term).as_object();
    std::vector<std::string> keys;
    for (const auto& m : e) keys.emplace_back(m.key());
    // Each entry's keys keep the order in which to_dict emplaces them.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"term", "category", "risk_tier", "requires_target",
                                        "requires_purpose", "data_sensitivity", "description"}));
    EXPECT_EQ(e.at("term"), r.term);
    EXPECT_EQ(e.at("category"), r.category);
    EXPECT_EQ(e.at("risk_tier"), r.risk);
    // risk_tier must stay a JSON integer, not a double.
    EXPECT_TRUE(e.at("risk_tier").is_int64());
    EXPECT_EQ(e.at("requires_target"), true);
    EXPECT_EQ(e.at("requires_purpose"), true);
    EXPECT_EQ(e.at("data_sensitivity"), r.sensitive);
    const std::string desc(e.at("description").as_string());
    EXPECT_FALSE(desc.empty());
    EXPECT_EQ(desc.back(), '.');
    // to_dict of the spec must equal the registry entry, so both views come from the same table.
    EXPECT_EQ(Value(action_spec(r.term).to_dict()), Value(e));
  }
}

TEST(Vocabulary, SelfCheckNamesTheFirstBrokenRule) {
  struct Case {
    ActionSpec entry;
    std::string fault;
  };
  // The fly cases show that the term is checked before category and risk. The open cases step
  // through category, risk below and above the range, target, then purpose.
  const std::vector<Case> cases = {
      {{"qv.action.open", "access", 2, true, true, false, "d"}, ""},
      {{"qv.action.fly", "access", 2, true, true, false, "d"},
       "term must be present in ACTION_TERMS"},
      {{"qv.action.fly", "flight", 9, false, false, false, "d"},
       "term must be present in ACTION_TERMS"},
      {{"qv.action.open", "flight", 9, false, false, false, "d"}, "invalid category 'flight'"},
      {{"qv.action.open", "access", 0, false, false, false, "d"}, "risk_tier must be 1..5, got 0"},
      {{"qv.action.open", "access", 6, true, true, false, "d"}, "risk_tier must be 1..5, got 6"},
      {{"qv.action.open", "access", 5, false, false, false, "d"},
       "qv.action.open must require a target"},
      {{"qv.action.open", "access", 1, true, false, false, "d"},
       "qv.action.open must require a purpose"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::vocabulary_entry_fault(c.entry), c.fault);
  // Every built-in entry passes.
  for (const auto& t : action_terms())
    EXPECT_EQ(detail::vocabulary_entry_fault(action_spec(t)), "");
}

}  // namespace
}  // namespace quorvanta
