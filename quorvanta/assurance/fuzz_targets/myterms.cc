// The IEEE 7012 terms adapter over arbitrary JSON.
#include "quorvanta/adapters/myterms.h"

#include "quorvanta/assurance/fuzz_targets/fuzz_target.h"
#include "quorvanta/core/json.h"

using namespace quorvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value v;
  if (!fuzzing::refused_cleanly_or_ran([&] { v = parse_json(fuzzing::as_text(data, size)); }))
    return 0;
  std::vector<PolicyRule> rules;
  // Rules that convert must also serialise. to_dict runs outside any refusal scope, so any
  // exception from it, even one of the system's errors, escapes as a finding.
  if (!fuzzing::refused_cleanly_or_ran([&] { rules = myterms::myterms_to_rules(v); })) return 0;
  for (const auto& r : rules) (void)r.to_dict();
  return 0;
}
