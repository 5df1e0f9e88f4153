// The ODRL adapter over arbitrary JSON: every reader converts or refuses
// with one of the system's errors; rules it reads can be written back.
#include "quorvanta/adapters/odrl.h"

#include "quorvanta/assurance/fuzz_targets/fuzz_target.h"
#include "quorvanta/core/json.h"

using namespace quorvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value v;
  if (!fuzzing::refused_cleanly_or_ran([&] { v = parse_json(fuzzing::as_text(data, size)); }))
    return 0;
  std::vector<PolicyRule> rules;
  const bool read = fuzzing::refused_cleanly_or_ran([&] { rules = odrl::odrl_to_rules(v); });
  std::vector<ForbiddenCombination> combinations;
  const bool combined =
      fuzzing::refused_cleanly_or_ran([&] { combinations = odrl::odrl_forbidden_combinations(v); });
  (void)fuzzing::refused_cleanly_or_ran([&] { (void)odrl::odrl_to_sequence_policy(v); });
  // The two readers check different things: odrl_to_rules only checks that
  // combinations are allowed by the profile, not their contents.
  if (read && combined) {
    (void)fuzzing::refused_cleanly_or_ran([&] {
      (void)odrl::rules_to_odrl(rules, "urn:quorvanta:fuzz:policy", "urn:quorvanta:fuzz:authority",
                                {.forbidden_combinations = combinations});
    });
  } else if (read) {
    (void)fuzzing::refused_cleanly_or_ran([&] {
      (void)odrl::rules_to_odrl(rules, "urn:quorvanta:fuzz:policy", "urn:quorvanta:fuzz:authority");
    });
  }
  return 0;
}
