/*
 * Exercises the sequence policy against fixed instants from the policy testkit. It covers entry
 * and combination validation with exact messages, journal snapshots and ordering, and inclusive
 * window edges. It also checks trigger scoping, order-independent completeness and the reporting
 * of every blocking combination. Each test builds its own journal, so no state carries over
 * between tests.
 */
#include "quorvanta/policy/sequence.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/policy.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

using namespace qvtest::policy;

// Builds a request through the testkit `request` helper, with the lab target unless another is
// given.
ActionRequest act(std::string action, std::string target = "urn:space:lab") {
  return request({.target = std::move(target), .action = std::move(action)});
}

// Two patterns, "record" then "open", on any target and with no window. The trigger defaults to
// "train_on_data" on any target; passing std::nullopt yields an untriggered combination that
// covers every request.
ForbiddenCombination record_then_train(
    std::optional<ActionTargetPattern> trigger = ActionTargetPattern{"train_on_data", "*"}) {
  return ForbiddenCombination({.combination_id = "record-open-train",
                               .patterns = {{"record", "*"}, {"open", "*"}},
                               .trigger = std::move(trigger)});
}

TEST(JournalEntry, Validation) {
  EXPECT_EQ(qvtest::message_of<InvalidInput>([] { JournalEntry("  ", "t", kNow); }),
            "action must be a non-empty string");
  // Both fields are blank, and the action message wins because action is checked first.
  EXPECT_EQ(qvtest::message_of<InvalidInput>([] { JournalEntry("", "", kNow); }),
            "action must be a non-empty string");
  EXPECT_EQ(qvtest::message_of<InvalidInput>([] { JournalEntry("a", "\t", kNow); }),
            "target must be a non-empty string");

  // The offset timestamp names the same instant as kNow, so equality shows the offset is applied
  // rather than dropped.
  JournalEntry e = JournalEntry::from_json("record", "door", "2025-06-01T14:00:00+02:00");
  EXPECT_EQ(e.at(), kNow);
  // A numeric action fails the non-blank-text check with InvalidInput, not WrongType, because that
  // check runs before anything else.
  EXPECT_EQ(qvtest::message_of<InvalidInput>(
                [] { JournalEntry::from_json(1, "door", "2025-06-01T12:00:00Z"); }),
            "action must be a non-empty string");
  EXPECT_EQ(qvtest::message_of<InvalidInput>(
                [] { JournalEntry::from_json("a", nullptr, "2025-06-01T12:00:00Z"); }),
            "target must be a non-empty string");
  EXPECT_EQ(qvtest::message_of<InvalidInput>(
                [] { JournalEntry::from_json("a", "b", "2025-06-01T12:00:00"); }),
            "journal timestamps must include a timezone");
  // A number for `at` raises WrongType. It passes through from_json's catch untouched, since that
  // catch only rewords the timezone message.
  EXPECT_THROW(JournalEntry::from_json("a", "b", 1748779200), WrongType);
  // Unparseable text reaches the rethrow path and keeps parse_time's own message.
  EXPECT_THROW(JournalEntry::from_json("a", "b", "not a time"), InvalidInput);
}

TEST(ActionJournal, RecordAndSnapshots) {
  ActionJournal journal;
  journal.record("open", "door", kNow);
  // The snapshot is a copy, so it stays at one entry after the later records.
  std::vector<JournalEntry> snapshot = journal.entries();
  // The rejected record must not append anything. The size checks below confirm this.
  EXPECT_THROW(journal.record("", "door", kNow), InvalidInput);
  // This entry is older than the first but is appended after it, showing the journal is never
  // sorted.
  journal.record("record", "door", kNow.plus_micros(-5));  // kept in recording order
  ASSERT_EQ(snapshot.size(), 1u);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal.entries()[1].action(), "record");
  // The default instant comes from the real clock, which this test expects to be no earlier than
  // kNow.
  EXPECT_GE(journal.record("enter", "cell").at(), kNow);  // default: now
}

TEST(ActionJournal, WindowBoundaries) {
  ActionJournal journal;
  const std::int64_t s = 1000000;
  // "old" sits 60 s plus 1 µs before now, "edge" exactly 60 s before, and "future" an hour ahead.
  journal.record("old", "t", kNow.plus_micros(-60 * s - 1));
  journal.record("edge", "t", kNow.plus_micros(-60 * s));
  journal.record("future", "t", kNow.plus_micros(3600 * s));
  struct Case {
    const char* action;
    std::optional<Int> window;
    bool found;
  };
  // Window 60 puts the cutoff at now − 60 s. "old" falls 1 µs short, while window 61 admits it.
  // "edge" passes at 60 but not at 59. "future" passes even a 1 s window because there is no upper
  // bound. "Edge" fails because matching is case-sensitive. The int64-max window clamps the cutoff
  // and admits "old".
  const std::vector<Case> cases = {
      {"old", std::nullopt, true},
      {"old", 60, false},
      {"old", 61, true},
      {"edge", 60, true},
      {"future", 1, true},
      {"edge", 59, false},
      {"Edge", std::nullopt, false},
      // A window beyond the representable range counts everything.
      {"old", Int(std::numeric_limits<std::int64_t>::max()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(journal.matches(c.action, "t", kNow, c.window), c.found);
  }
  // Zero is rejected as well as negatives; the smallest accepted window is 1.
  for (Int bad : {Int(0), Int(-1)}) {
    EXPECT_EQ(qvtest::message_of<InvalidInput>([&] { journal.matches("edge", "t", kNow, bad); }),
              "window_seconds must be a positive integer");
  }
}

TEST(ForbiddenCombination, ValidationOrderAndMessages) {
  struct Case {
    ForbiddenCombinationInit init;
    std::string message;
  };
  // Each case also carries an invalid field that is checked later. For example, the second case
  // has window 0 and empty patterns, and the fifth has window 0 and a blank trigger. The expected
  // message therefore proves which check runs first.
  const std::vector<Case> cases = {
      {{.combination_id = " ", .patterns = {}}, "combination_id must be a non-empty string"},
      {{.combination_id = "c", .patterns = {}, .window_seconds = 0},
       "patterns must be a non-empty tuple"},
      {{.combination_id = "c", .patterns = {{"a", "t"}, {"", ""}}},
       "action patterns must be non-empty strings"},
      {{.combination_id = "c", .patterns = {{"a", " "}}, .window_seconds = 0},
       "target patterns must be non-empty strings"},
      {{.combination_id = "c",
        .patterns = {{"a", "t"}},
        .window_seconds = 0,
        .trigger = ActionTargetPattern{"", ""}},
       "window_seconds must be a positive integer or None"},
      {{.combination_id = "c", .patterns = {{"a", "t"}}, .window_seconds = -5},
       "window_seconds must be a positive integer or None"},
      {{.combination_id = "c", .patterns = {{"a", "t"}}, .trigger = ActionTargetPattern{" ", ""}},
       "trigger action pattern must be a non-empty string"},
      {{.combination_id = "c", .patterns = {{"a", "t"}}, .trigger = ActionTargetPattern{"b", ""}},
       "trigger target pattern must be a non-empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(qvtest::message_of<InvalidInput>([&] { ForbiddenCombination{c.init}; }), c.message);
  }
  // One second is the smallest window the constructor accepts.
  EXPECT_NO_THROW(
      ForbiddenCombination({.combination_id = "c", .patterns = {{"a", "t"}}, .window_seconds = 1}));
}

// With no combinations nothing can block. The verdict still serialises an empty id array.
TEST(SequencePolicy, EmptyPolicyAllows) {
  ActionJournal journal;
  journal.record("record", "x", kNow);
  SequenceVerdict v = SequencePolicy().evaluate(act("train_on_data"), journal, kNow);
  EXPECT_TRUE(v.allowed());
  EXPECT_EQ(v.reason(), "sequence_allowed");
  EXPECT_EQ(v.to_dict(), obj(R"({"allowed": true, "reason": "sequence_allowed",
                                 "matched_combination_ids": []})"));
}

TEST(SequencePolicy, TriggeredCombinationBlocksOnlyItsTrigger) {
  SequencePolicy policy({record_then_train()});
  ActionJournal journal;
  journal.record("record", "urn:space:lab", kNow);
  // "record" alone leaves the "open" pattern unmatched, so the combination is incomplete and the
  // request passes.
  EXPECT_TRUE(policy.evaluate(act("train_on_data"), journal, kNow).allowed());
  journal.record("open", "urn:space:elsewhere", kNow);

  // The trigger target "*" covers this target, and the "open" entry's other target still satisfies
  // the "*" pattern.
  SequenceVerdict denied = policy.evaluate(act("train_on_data", "urn:anything"), journal, kNow);
  EXPECT_FALSE(denied.allowed());
  EXPECT_EQ(denied.reason(), "forbidden_combination");
  EXPECT_EQ(denied.matched_combination_ids(), std::vector<std::string>{"record-open-train"});
  EXPECT_EQ(denied.to_dict(), obj(R"({"allowed": false, "reason": "forbidden_combination",
                                      "matched_combination_ids": ["record-open-train"]})"));
  // The combination is complete, but "open" does not match the trigger's action, so this request
  // is allowed.
  EXPECT_TRUE(policy.evaluate(act("open"), journal, kNow).allowed());
  // The request itself never counts as an entry.
  ActionJournal only_record;
  only_record.record("record", "x", kNow);
  // Evaluating "open" does not add it to the journal, so only "record" is present and the
  // combination stays incomplete.
  EXPECT_TRUE(policy.evaluate(act("open"), only_record, kNow).allowed());
}

TEST(SequencePolicy, UntriggeredCombinationBlocksEverythingInAnyOrder) {
  SequencePolicy policy({record_then_train(std::nullopt)});
  ActionJournal journal;
  journal.record("open", "a", kNow);
  // Only "open" is recorded, so the untriggered combination is still incomplete and nothing is
  // blocked yet.
  EXPECT_TRUE(policy.evaluate(act("move"), journal, kNow).allowed());
  journal.record("record", "b", kNow);  // reverse order completes it as well
  // Once complete, an untriggered combination blocks every action, including the two that
  // completed it.
  for (const char* action : {"move", "open", "record", "observe"}) {
    EXPECT_FALSE(policy.evaluate(act(action, "urn:x"), journal, kNow).allowed()) << action;
  }
}

TEST(SequencePolicy, OneEntryMaySatisfySeveralPairs) {
  // "record" on "door-7" matches both "rec*"/"*" and "record"/"door-*", so one entry completes
  // both patterns.
  ForbiddenCombination c(
      {.combination_id = "c", .patterns = {{"rec*", "*"}, {"record", "door-*"}}});
  ActionJournal journal;
  journal.record("record", "door-7", kNow);
  EXPECT_TRUE(c.is_complete(journal, kNow));
  ActionJournal capital;
  // Matching is case-sensitive: "Record" fails both the literal prefixes and the globs.
  capital.record("Record", "door-7", kNow);
  EXPECT_FALSE(c.is_complete(capital, kNow));
}

TEST(SequencePolicy, WindowAppliesToCompleteness) {
  const std::int64_t s = 1000000;
  ForbiddenCombination c({.combination_id = "w",
                          .patterns = {{"open", "*"}, {"enter", "*"}},
                          .window_seconds = 60,
                          .trigger = ActionTargetPattern{"enter", "cell-*"}});
  SequencePolicy policy({c});
  ActionJournal journal;
  // This "open" lies 1 µs before the 60 s cutoff. The "enter" 10 s in the future counts because
  // there is no upper bound, but the combination is still incomplete.
  journal.record("open", "cell-1", kNow.plus_micros(-60 * s - 1));
  journal.record("enter", "cell-1", kNow.plus_micros(10 * s));
  EXPECT_TRUE(policy.evaluate(act("enter", "cell-2"), journal, kNow).allowed());
  // An "open" exactly at the cutoff completes the combination. Then "cell-2" matches the "cell-*"
  // trigger and is denied, while "dock" does not match and is allowed.
  journal.record("open", "cell-1", kNow.plus_micros(-60 * s));
  EXPECT_FALSE(policy.evaluate(act("enter", "cell-2"), journal, kNow).allowed());
  EXPECT_TRUE(policy.evaluate(act("enter", "dock"), journal, kNow).allowed());
  // The same journal seen a second later has aged the edge entry out.
  EXPECT_TRUE(policy.evaluate(act("enter", "cell-2"), journal, kNow.plus_micros(s)).allowed());
}

TEST(SequencePolicy, ReportsEveryBlockingCombinationInOrder) {
  // "z" triggers on "enter" for any target. "a" triggers on any action whose target is "cell-"
  // plus one character, so "cell-1" matches and "dock" does not. "never" is untriggered but has no
  // "fly" entry, so it never completes.
  ForbiddenCombination z({.combination_id = "z",
                          .patterns = {{"open", "*"}},
                          .trigger = ActionTargetPattern{"enter", "*"}});
  ForbiddenCombination a({.combination_id = "a",
                          .patterns = {{"o*", "*"}},
                          .trigger = ActionTargetPattern{"*", "cell-?"}});
  ForbiddenCombination never({.combination_id = "never", .patterns = {{"fly", "*"}}});
  SequencePolicy policy({z, never, a});
  ActionJournal journal;
  journal.record("open", "door", kNow);
  // The ids follow construction order (z, never, a), not alphabetical order, and the incomplete
  // "never" is left out.
  EXPECT_EQ(policy.evaluate(act("enter", "cell-1"), journal, kNow).matched_combination_ids(),
            (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(policy.evaluate(act("enter", "dock"), journal, kNow).matched_combination_ids(),
            std::vector<std::string>{"z"});
  ASSERT_EQ(policy.combinations().size(), 3u);
  EXPECT_EQ(policy.combinations()[1].combination_id(), "never");
}

// A boolean window cannot even be written.
static_assert(!std::is_constructible_v<std::optional<Int>, bool>);
// The first assertion rules out explicit construction from bool; this one rules out implicit
// conversion.
static_assert(!std::is_convertible_v<bool, std::optional<Int>>);

TEST(SequencePolicy, RejectsDuplicateIds) {
  // The two combinations differ in their trigger, but the shared id alone is enough to be refused.
  EXPECT_EQ(qvtest::message_of<InvalidInput>([] {
              SequencePolicy({record_then_train(), record_then_train(std::nullopt)});
            }),
            "combination_id values must be unique");
}

}  // namespace
}  // namespace quorvanta
