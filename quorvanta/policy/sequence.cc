/*
 * Builds the action journal and the forbidden-combination checks on top of it. Entries are
 * validated on construction and appended to the journal in call order. A combination is complete
 * when each of its patterns matches some journal entry inside the optional time window.
 * SequencePolicy::evaluate gathers every combination whose trigger covers the request and which is
 * complete at one shared `now`. All pattern tests go through `scan`, which skips entries by
 * timestamp and by literal prefix before calling glob_match.
 */
#include "quorvanta/policy/sequence.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {
namespace {

using i128 = __int128;

// The earliest instant an entry may carry to count inside a window. A window
// reaching beyond the representable range counts every entry.
std::int64_t window_cutoff_micros(Instant now, std::int64_t window_seconds) {
  // The arithmetic is done in 128 bits so that window_seconds * 1000000 cannot overflow. For
  // example, now = 0 and a window of 60 give -60000000.
  i128 cutoff = static_cast<i128>(now.micros()) - static_cast<i128>(window_seconds) * 1000000;
  // A huge window drives the cutoff below the int64 minimum. Clamping to that minimum makes the
  // `<` test in scan keep every entry, because no micros value lies below it.
  if (cutoff < std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(cutoff);
}

// The bytes before a pattern's first wildcard: every text the pattern
// matches starts with them, so they reject most entries without a glob.
std::string_view literal_prefix(std::string_view pattern) {
  // find_first_of returns npos when the pattern has no wildcard, and std::min then keeps the whole
  // pattern. So "rec*" gives "rec", "record" gives "record", and "*" gives an empty prefix that
  // every text starts with.
  return pattern.substr(0, std::min(pattern.find_first_of("*?["), pattern.size()));
}

bool entry_matches(const JournalEntry& e, std::string_view action_pattern,
                   std::string_view action_prefix, std::string_view target_pattern,
                   std::string_view target_prefix) {
  std::string_view action = e.action();
  std::string_view target = e.target();
  // && short-circuits, so glob_match runs only for entries whose action and target pass both
  // byte-exact, case-sensitive prefix checks.
  return action.starts_with(action_prefix) && target.starts_with(target_prefix) &&
         glob_match(action_pattern, action) && glob_match(target_pattern, target);
}

bool scan(const std::vector<JournalEntry>& entries, std::string_view action_pattern,
          std::string_view target_pattern, Instant now, std::optional<std::int64_t> window) {
  // The prefixes are computed once per scan, not once per entry.
  const std::string_view action_prefix = literal_prefix(action_pattern);
  const std::string_view target_prefix = literal_prefix(target_pattern);
  // Without a window nothing is excluded by age. No window sets an upper bound either, so entries
  // stamped after `now` still count.
  const std::int64_t cutoff =
      window ? window_cutoff_micros(now, *window) : std::numeric_limits<std::int64_t>::min();
  for (const auto& e : entries) {
    // Only entries strictly older than the cutoff are skipped. With a window of 60, an entry
    // exactly 60 s before now still counts.
    if (e.at().micros() < cutoff) continue;
    // Returns at the first matching entry, so where an entry sits in the journal does not matter.
    if (entry_matches(e, action_pattern, action_prefix, target_pattern, target_prefix)) {
      return true;
    }
  }
  return false;
}

// Shared by to_dict for every pattern and for the trigger, so both serialise with the same two
// keys.
Object pattern_dict(const ActionTargetPattern& p) {
  Object o;
  o.emplace("action", p.action);
  o.emplace("target", p.target);
  return o;
}

}  // namespace

JournalEntry::JournalEntry(std::string action, std::string target, Instant at)
    : action_(std::move(action)), target_(std::move(target)), at_(at) {
  // Action is checked before target, so when both are blank the action message is reported.
  if (is_blank(action_)) throw InvalidInput("action must be a non-empty string");
  if (is_blank(target_)) throw InvalidInput("target must be a non-empty string");
}

JournalEntry JournalEntry::from_json(const Value& action, const Value& target, const Value& at) {
  if (!is_non_blank_text(action)) throw InvalidInput("action must be a non-empty string");
  if (!is_non_blank_text(target)) throw InvalidInput("target must be a non-empty string");
  Instant t;
  try {
    t = parse_time(at);
  } catch (const InvalidInput& e) {
    // Only this one parse_time message is reworded, matched by its exact text. Any other
    // InvalidInput is rethrown unchanged. Exceptions of other types, such as WrongType for a
    // non-text `at`, are not caught here.
    if (std::string_view(e.what()) == "timestamps must include a timezone") {
      throw InvalidInput("journal timestamps must include a timezone");
    }
    throw;
  }
  // Action and target are checked before `at` is parsed, so a bad action is reported even when the
  // timestamp is also bad.
  return JournalEntry(std::string(action.get_string()), std::string(target.get_string()), t);
}

Object JournalEntry::to_dict() const {
  Object o;
  o.emplace("action", action_);
  o.emplace("target", target_);
  o.emplace("at", isoformat(at_));
  return o;
}

JournalEntry ActionJournal::record(std::string action, std::string target,
                                   std::optional<Instant> at) {
  // The entry is constructed, and so validated, before push_back. A throwing constructor therefore
  // leaves entries_ untouched.
  JournalEntry entry(std::move(action), std::move(target), resolve_now(at));
  entries_.push_back(entry);
  return entry;
}

bool ActionJournal::matches(std::string_view action_pattern, std::string_view target_pattern,
                            Instant now, std::optional<Int> window_seconds) const {
  std::optional<std::int64_t> window;
  if (window_seconds) {
    // scan accepts any window, so the positive-window rule is enforced here. Zero and negative
    // values are rejected before any entry is examined.
    if (window_seconds->value() < 1) {
      throw InvalidInput("window_seconds must be a positive integer");
    }
    window = window_seconds->value();
  }
  return scan(entries_, action_pattern, target_pattern, now, window);
}

ForbiddenCombination::ForbiddenCombination(ForbiddenCombinationInit init)
    : combination_id_(std::move(init.combination_id)),
      patterns_(std::move(init.patterns)),
      trigger_(std::move(init.trigger)) {
  // The checks run in a fixed order, and the first failure is the reported message. The test cases
  // rely on that order.
  if (is_blank(combination_id_)) throw InvalidInput("combination_id must be a non-empty string");
  if (patterns_.empty()) throw InvalidInput("patterns must be a non-empty tuple");
  for (const auto& p : patterns_) {
    if (is_blank(p.action)) throw InvalidInput("action patterns must be non-empty strings");
    if (is_blank(p.target)) throw InvalidInput("target patterns must be non-empty strings");
  }
  // The window is validated after all patterns but before the trigger.
  if (init.window_seconds) {
    if (init.window_seconds->value() < 1) {
      throw InvalidInput("window_seconds must be a positive integer or None");
    }
    window_seconds_ = init.window_seconds->value();
  }
  if (trigger_) {
    if (is_blank(trigger_->action)) {
      throw InvalidInput("trigger action pattern must be a non-empty string");
    }
    if (is_blank(trigger_->target)) {
      throw InvalidInput("trigger target pattern must be a non-empty string");
    }
  }
}

bool ForbiddenCombination::is_complete(const ActionJournal& journal) const {
  return is_complete(journal, utc_now());
}

// Each pattern is scanned over the whole journal on its own. One entry may therefore satisfy
// several patterns, and the order of entries is irrelevant. The cost is at most patterns × entries
// glob tests.
bool ForbiddenCombination::is_complete(const ActionJournal& journal, Instant now) const {
  for (const auto& p : patterns_) {
    if (!scan(journal.view(), p.action, p.target, now, window_seconds_)) return false;
  }
  return true;
}

bool ForbiddenCombination::denies(const ActionRequest& request) const {
  // A combination without a trigger covers every request, so once it is complete it blocks
  // everything.
  if (!trigger_) return true;
  return glob_match(trigger_->action, request.action()) &&
         glob_match(trigger_->target, request.target());
}

Object ForbiddenCombination::to_dict() const {
  Object o;
  o.emplace("combination_id", combination_id_);
  Array patterns;
  patterns.reserve(patterns_.size());
  for (const auto& p : patterns_) patterns.emplace_back(pattern_dict(p));
  o.emplace("patterns", std::move(patterns));
  // Absent optionals are written as JSON null rather than omitted, so both keys are always
  // present.
  if (window_seconds_) {
    o.emplace("window_seconds", *window_seconds_);
  } else {
    o.emplace("window_seconds", nullptr);
  }
  if (trigger_) {
    o.emplace("trigger", pattern_dict(*trigger_));
  } else {
    o.emplace("trigger", nullptr);
  }
  return o;
}

SequenceVerdict::SequenceVerdict(bool allowed, std::string reason,
                                 std::vector<std::string> matched_combination_ids)
    : allowed_(allowed), reason_(std::move(reason)), ids_(std::move(matched_combination_ids)) {}

Object SequenceVerdict::to_dict() const {
  Object o;
  o.emplace("allowed", allowed_);
  o.emplace("reason", reason_);
  Array ids;
  ids.reserve(ids_.size());
  for (const auto& id : ids_) ids.emplace_back(id);
  o.emplace("matched_combination_ids", std::move(ids));
  return o;
}

SequencePolicy::SequencePolicy(std::vector<ForbiddenCombination> combinations)
    : combinations_(std::move(combinations)) {
  // The set holds string_views into combinations_. They stay valid because combinations_ is fully
  // moved in before this loop and is never modified afterwards.
  std::unordered_set<std::string_view> seen;
  seen.reserve(combinations_.size());
  for (const auto& c : combinations_) {
    // insert(...).second is false for an id already seen, so the first repeat throws. An empty
    // list passes.
    if (!seen.insert(c.combination_id()).second) {
      throw InvalidInput("combination_id values must be unique");
    }
  }
}

SequenceVerdict SequencePolicy::evaluate(const ActionRequest& request,
                                         const ActionJournal& journal) const {
  // utc_now is read once, so every combination is judged against the same instant.
  return evaluate(request, journal, utc_now());
}

SequenceVerdict SequencePolicy::evaluate(const ActionRequest& request, const ActionJournal& journal,
                                         Instant now) const {
  std::vector<std::string> ids;
  for (const auto& c : combinations_) {
    // Both tests are pure; the cheap trigger test goes first.
    if (c.denies(request) && c.is_complete(journal, now)) ids.push_back(c.combination_id());
  }
  // Any collected id means a denial. The ids keep construction order, not alphabetical order.
  if (!ids.empty()) {
    return SequenceVerdict(false, std::string(kReasonForbiddenCombination), std::move(ids));
  }
  return SequenceVerdict(true, std::string(kReasonSequenceAllowed));
}

}  // namespace quorvanta
