// Timestamps: any text is read or refused; a read instant is written in
// the one form, which reads back to the same instant.
#include "quorvanta/assurance/fuzz_targets/fuzz_target.h"
#include "quorvanta/core/time.h"

using namespace quorvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Instant t;
  if (!fuzzing::refused_cleanly_or_ran([&] { t = parse_time(fuzzing::as_text(data, size)); }))
    return 0;
  const std::string text = isoformat(t);
  fuzzing::require(parse_time(text) == t, "isoformat does not read back");
  fuzzing::require(isoformat(parse_time(text)) == text, "isoformat is not a fixed point");
  return 0;
}
