// The action vocabulary: "qv.action.<verb>" terms with their risk tiers.
//
// Thread-safety: the registry is immutable; safe from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/core/types.h"

namespace quorvanta {

struct ActionSpec {
  std::string term;
  std::string category;
  std::int64_t risk_tier;
  bool requires_target;
  bool requires_purpose;
  bool data_sensitivity;
  std::string description;
  Object to_dict() const;
};

// All terms in ascending code-point order.
const std::vector<std::string>& action_terms();
// action_terms() joined by ", ".
const std::string& action_terms_joined();

bool known_action(std::string_view term);
// MissingField "unknown Quorvanta action '<term>'; known terms: ..." when
// unknown.
const ActionSpec& action_spec(std::string_view term);
// InvalidInput "unknown <context>: <terms>; known terms: ..." when any is
// unknown.
void validate_actions(const std::vector<std::string>& actions,
                      std::string_view context = "actions");
// Risk tier 1..5 to approval tier 0/1/2. The JSON form refuses booleans,
// doubles and anything outside 1..5 with InvalidInput "risk_tier must be an
// integer between 1 and 5".
std::int64_t approval_tier_from_risk(const Value& risk_tier);
std::int64_t approval_tier_from_risk(Int risk_tier);
// The whole vocabulary as a JSON object in table order.
Object registry();

namespace detail {
// The load-time self-check of one table entry: the message of the first rule
// it breaks, or an empty text. The built-in table passes it; a failure there
// stops the process while loading.
std::string vocabulary_entry_fault(const ActionSpec& entry);
}  // namespace detail

}  // namespace quorvanta
