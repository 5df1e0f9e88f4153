// Strict base64url: a text that decodes is exactly the encoding of what it
// decodes to; the encoding of any bytes decodes back to them.
#include "quorvanta/core/base64url.h"

#include "quorvanta/assurance/fuzz_targets/fuzz_target.h"

using namespace quorvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzing::as_text(data, size);
  std::string bytes;
  if (fuzzing::refused_cleanly_or_ran([&] { bytes = base64url_decode(text); }))
    fuzzing::require(base64url_encode(bytes) == text, "a non-canonical encoding was accepted");
  if (!text.empty()) {
    const std::string encoded = base64url_encode(text);
    fuzzing::require(base64url_decode(encoded) == text, "encoding does not decode back");
  }
  return 0;
}
