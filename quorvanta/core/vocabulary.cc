/*
 * Holds the fixed table of nine action terms and answers lookups against it. Two views exist: a
 * sorted list of term names, used for binary search and for the joined list in error messages, and
 * the table in its own order, used for specs and the registry. The table is built once on first
 * use and each entry is checked by vocabulary_entry_fault, which requires, among other rules, that
 * every table term appears in the sorted list. Any fault aborts the process, and a namespace-scope
 * constant forces that first use at start-up. Risk tiers 1 to 5 map to approval tiers 0, 1 or 2.
 */
#include "quorvanta/core/vocabulary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {
namespace {

// Must stay in ascending byte order, because known_action and the self-check use binary_search on
// it and action_terms_joined prints it as the known-terms list.
const std::vector<std::string>& sorted_terms() {
  static const std::vector<std::string> terms = {
      "qv.action.enter",   "qv.action.grasp", "qv.action.move",
      "qv.action.observe", "qv.action.open",  "qv.action.record",
      "qv.action.retain",  "qv.action.touch", "qv.action.train_on_data"};
  return terms;
}

}  // namespace

std::string detail::vocabulary_entry_fault(const ActionSpec& s) {
  const auto& terms = sorted_terms();
  // Rules are tested in this order and the first broken one is returned, so an entry with an
  // unknown term reports only that, even when every other field is also wrong.
  if (!std::binary_search(terms.begin(), terms.end(), s.term)) {
    return "term must be present in ACTION_TERMS";
  }
  static const char* const kCategories[] = {"data", "sense", "access", "transform", "manipulate"};
  if (std::none_of(std::begin(kCategories), std::end(kCategories),
                   [&](const char* c) { return s.category == c; })) {
    return "invalid category '" + s.category + "'";
  }
  if (s.risk_tier < 1 || s.risk_tier > 5) {
    return "risk_tier must be 1..5, got " + std::to_string(s.risk_tier);
  }
  if (!s.requires_target) return s.term + " must require a target";
  if (!s.requires_purpose) return s.term + " must require a purpose";
  return {};
}

namespace {

// The built-in table in its fixed order. It checks itself when first
// loaded; a broken entry is a configuration fault the process cannot run
// with, so loading stops there.
const std::vector<ActionSpec>& table() {
  // The lambda runs once on the first call; concurrent first callers wait for it, and later calls
  // return the same vector.
  static const std::vector<ActionSpec> table = [] {
    std::vector<ActionSpec> t = {
        {"qv.action.observe", "sense", 1, true, true, false,
         "Sense a target without storing or transmitting the observation."},
        {"qv.action.record", "data", 2, true, true, true,
         "Persist an observation (audio, video, point cloud or derived measurements) for a "
         "stated purpose."},
        {"qv.action.touch", "manipulate", 2, true, true, false,
         "Make reversible contact with a target, such as pressing a button."},
        {"qv.action.grasp", "manipulate", 3, true, true, false,
         "Grip and possibly lift an object, with a risk of damaging it."},
        {"qv.action.move", "transform", 3, true, true, false,
         "Change a target's position or configuration, take a locomotion step or move a "
         "payload."},
        {"qv.action.open", "access", 2, true, true, false,
         "Open a barrier, door, lid, container or physical lock."},
        {"qv.action.enter", "access", 3, true, true, false,
         "Pass a robot or a carried item into an enclosed or restricted space."},
        {"qv.action.retain", "transform", 2, true, true, false,
         "Keep possession of a target after the task, such as holding a package until "
         "hand-off."},
        {"qv.action.train_on_data", "data", 4, true, true, true,
         "Use observations of a target or space to train or improve an AI model; the most "
         "sensitive action, denied by default."},
    };
    for (const auto& s : t) {
      const std::string fault = detail::vocabulary_entry_fault(s);
      if (!fault.empty()) {
        std::fprintf(stderr, "quorvanta: action vocabulary refused to load: %s\n", fault.c_str());
        // abort ends the process without throwing, so no caller can catch a faulty table and keep
        // running with it.
        std::abort();
      }
    }
    return t;
  }();
  return table;
}

// Loads (and so checks) the table when the program starts.
[[maybe_unused]] const bool kVocabularyLoaded = (table(), true);

void append_joined(std::string& out, const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
}

[[noreturn]] void risk_tier_refused() {
  throw InvalidInput("risk_tier must be an integer between 1 and 5");
}

}  // namespace

Object ActionSpec::to_dict() const {
  Object o;
  o.reserve(7);
  o.emplace("term", term);
  o.emplace("category", category);
  o.emplace("risk_tier", risk_tier);
  o.emplace("requires_target", requires_target);
  o.emplace("requires_purpose", requires_purpose);
  o.emplace("data_sensitivity", data_sensitivity);
  o.emplace("description", description);
  return o;
}

const std::vector<std::string>& action_terms() { return sorted_terms(); }

// Built once from the sorted list and cached, because it is appended to every unknown-term
// message.
const std::string& action_terms_joined() {
  static const std::string joined = [] {
    std::string s;
    append_joined(s, sorted_terms());
    return s;
  }();
  return joined;
}

bool known_action(std::string_view term) {
  const auto& terms = sorted_terms();
  // std::less<> compares std::string against string_view directly, so no temporary string is built
  // per lookup.
  return std::binary_search(terms.begin(), terms.end(), term, std::less<>());
}

// A linear scan over the table in table order. An unknown term is a MissingField here, unlike
// validate_actions, which throws InvalidInput.
const ActionSpec& action_spec(std::string_view term) {
  for (const auto& s : table()) {
    if (s.term == term) return s;
  }
  throw MissingField("unknown Quorvanta action " + printable(term) +
                     "; known terms: " + action_terms_joined());
}

void validate_actions(const std::vector<std::string>& actions, std::string_view context) {
  std::set<std::string_view> unknown;  // byte order of UTF-8 is code-point order
  for (const auto& a : actions) {
    // The set keeps each unknown term once and in sorted order, so {"qv.action.open", "fly",
    // "fly", "dig"} lists "dig, fly".
    if (!known_action(a)) unknown.insert(a);
  }
  if (unknown.empty()) return;
  std::string msg = "unknown ";
  msg += context;
  msg += ": ";
  bool first = true;
  for (const auto& u : unknown) {
    if (!first) msg += ", ";
    first = false;
    msg += u;
  }
  msg += "; known terms: ";
  msg += action_terms_joined();
  throw InvalidInput(msg);
}

std::int64_t approval_tier_from_risk(Int risk_tier) {
  const std::int64_t r = risk_tier.value();
  if (r < 1 || r > 5) risk_tier_refused();
  // 1 and 2 give 0, 3 gives 1, and 4 and 5 give 2. For example, r = 4 fails both r <= 2 and r ==
  // 3, so it yields 2.
  return r <= 2 ? 0 : r == 3 ? 1 : 2;
}

std::int64_t approval_tier_from_risk(const Value& risk_tier) {
  // Only a JSON integer counts: a boolean or a floating-point number (even
  // 3.0) is refused.
  const auto r = as_int64(risk_tier);
  // An empty result takes the same refusal as an out-of-range integer; a present one is
  // range-checked again by the Int overload.
  if (!r) risk_tier_refused();
  return approval_tier_from_risk(Int(*r));
}

Object registry() {
  // Keys are emplaced in table order, which the registry keeps, not in the sorted term order.
  static const Object reg = [] {
    Object o;
    o.reserve(table().size());
    for (const auto& s : table()) o.emplace(s.term, s.to_dict());
    return o;
  }();
  return reg;
}

}  // namespace quorvanta
