// JSON reader and canonical form: any bytes either parse or are refused;
// a parsed value's canonical form reads back to the same canonical form
// (or is refused cleanly, see below),
// and every writer's output reads back as JSON.
#include "quorvanta/assurance/fuzz_targets/fuzz_target.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/json.h"

using namespace quorvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value v;
  if (!fuzzing::refused_cleanly_or_ran([&] { v = parse_json(fuzzing::as_text(data, size)); }))
    return 0;
  // The non-canonical writers never fail on a parsed value.
  (void)parse_json(to_compact_json(v));
  (void)parse_json(to_line_json(v, true));
  (void)parse_json(to_report_json(v, ReportJsonOptions{.ascii = false}));
  std::string canonical;
  if (!fuzzing::refused_cleanly_or_ran([&] { canonical = canonical_json(v); })) return 0;
  // An integral double beyond 2^53 is written as its integer digits (RFC
  // 8785), which this reader then takes as an integer: refused beyond 64
  // bits, and outside the canonical safe range when canonicalised. Any
  // other canonical text reads back to the same canonical text.
  Value again;
  std::string canonical_again;
  if (!fuzzing::refused_cleanly_or_ran([&] {
        again = parse_json(canonical);
        canonical_again = canonical_json(again);
      }))
    return 0;
  fuzzing::require(canonical_again == canonical, "canonical JSON is not a fixed point");
  fuzzing::require(digest(v) == digest(again), "digest changed over a canonical round trip");
  return 0;
}
