// Forbidden action combinations over an action journal: sets of (action,
// target) patterns that must never all be observed. A combination blocks a
// request only once it is already complete in the journal; the request under
// evaluation never counts as an entry.
//
//   ForbiddenCombination c({.combination_id = "no-train-after-record",
//                           .patterns = {{"record", "*"}, {"open", "*"}},
//                           .window_seconds = 3600,
//                           .trigger = ActionTargetPattern{"train_on_data", "*"}});
//   SequencePolicy policy({c});
//   SequenceVerdict v = policy.evaluate(request, journal);
//
// The journal and the policy hold no lock; a policy is immutable and may be
// shared, a journal shared between threads needs the caller to serialise
// record() against evaluate() and entries().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/core/types.h"

namespace quorvanta {

inline constexpr std::string_view kReasonForbiddenCombination = "forbidden_combination";
inline constexpr std::string_view kReasonSequenceAllowed = "sequence_allowed";

// One executed action. Immutable.
class JournalEntry {
 public:
  // InvalidInput "action must be a non-empty string" /
  // "target must be a non-empty string".
  JournalEntry(std::string action, std::string target, Instant at);
  // From JSON values: texts for action and target, a timestamp text for
  // `at` (WrongType when it is not a text; InvalidInput "journal timestamps
  // must include a timezone" when it carries no offset).
  static JournalEntry from_json(const Value& action, const Value& target, const Value& at);

  const std::string& action() const { return action_; }
  const std::string& target() const { return target_; }
  Instant at() const { return at_; }
  // action, target, at (text form).
  Object to_dict() const;
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;

 private:
  std::string action_, target_;
  Instant at_;
};

// Append-only, in recording order; never sorted, never trimmed.
class ActionJournal {
 public:
  ActionJournal() = default;

  // A snapshot copy: later records do not change it.
  std::vector<JournalEntry> entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  // Read-only access for scans without copying (invalidated by record()).
  const std::vector<JournalEntry>& view() const { return entries_; }

  // Builds and validates the entry, then appends it (default at: utc_now()).
  // A rejected entry leaves the journal unchanged.
  JournalEntry record(std::string action, std::string target,
                      std::optional<Instant> at = std::nullopt);

  // True when some entry at or after now - window (no cutoff without a
  // window; no upper bound) matches both patterns. InvalidInput
  // "window_seconds must be a positive integer" for a window below 1.
  bool matches(std::string_view action_pattern, std::string_view target_pattern, Instant now,
               std::optional<Int> window_seconds = std::nullopt) const;

 private:
  std::vector<JournalEntry> entries_;
};

struct ActionTargetPattern {
  std::string action;
  std::string target;
  friend bool operator==(const ActionTargetPattern&, const ActionTargetPattern&) = default;
};

struct ForbiddenCombinationInit {
  std::string combination_id;
  std::vector<ActionTargetPattern> patterns;
  std::optional<Int> window_seconds = std::nullopt;           // absent: no window
  std::optional<ActionTargetPattern> trigger = std::nullopt;  // absent: denies all
};

class ForbiddenCombination {
 public:
  // Checks, in order: id, the pattern list, each pair (action before
  // target), the window, the trigger's action, the trigger's target.
  // Throws InvalidInput with the first failure.
  explicit ForbiddenCombination(ForbiddenCombinationInit init);

  const std::string& combination_id() const { return combination_id_; }
  const std::vector<ActionTargetPattern>& patterns() const { return patterns_; }
  std::optional<std::int64_t> window_seconds() const { return window_seconds_; }
  const std::optional<ActionTargetPattern>& trigger() const { return trigger_; }

  // Every pair matched in the journal inside the window (default now:
  // utc_now()); stops at the first pair without a match.
  bool is_complete(const ActionJournal& journal) const;
  bool is_complete(const ActionJournal& journal, Instant now) const;
  // Without a trigger: true for every request; else the request's action
  // and target match the trigger's patterns.
  bool denies(const ActionRequest& request) const;

  // combination_id, patterns ([{action, target}...]), window_seconds (null
  // when absent), trigger ({action, target} or null).
  Object to_dict() const;
  friend bool operator==(const ForbiddenCombination&, const ForbiddenCombination&) = default;

 private:
  std::string combination_id_;
  std::vector<ActionTargetPattern> patterns_;
  std::optional<std::int64_t> window_seconds_;
  std::optional<ActionTargetPattern> trigger_;
};

// The verdict of a sequence check. Immutable.
class SequenceVerdict {
 public:
  SequenceVerdict(bool allowed, std::string reason,
                  std::vector<std::string> matched_combination_ids = {});
  bool allowed() const { return allowed_; }
  const std::string& reason() const { return reason_; }
  const std::vector<std::string>& matched_combination_ids() const { return ids_; }
  // allowed, reason, matched_combination_ids (array).
  Object to_dict() const;
  friend bool operator==(const SequenceVerdict&, const SequenceVerdict&) = default;

 private:
  bool allowed_;
  std::string reason_;
  std::vector<std::string> ids_;
};

class SequencePolicy {
 public:
  // InvalidInput "combination_id values must be unique" for a repeated id.
  explicit SequencePolicy(std::vector<ForbiddenCombination> combinations = {});

  const std::vector<ForbiddenCombination>& combinations() const { return combinations_; }

  // Every combination complete in the journal at `now` (default utc_now())
  // whose trigger covers the request blocks it; all their ids are reported,
  // in construction order.
  SequenceVerdict evaluate(const ActionRequest& request, const ActionJournal& journal) const;
  SequenceVerdict evaluate(const ActionRequest& request, const ActionJournal& journal,
                           Instant now) const;

 private:
  std::vector<ForbiddenCombination> combinations_;
};

}  // namespace quorvanta
