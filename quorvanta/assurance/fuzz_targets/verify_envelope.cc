// Envelope verification over arbitrary bytes: refused, or verified with a
// payload that is an object and a signature that holds.
#include "quorvanta/assurance/fuzz_targets/fuzz_target.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"

using namespace quorvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value v;
  if (!fuzzing::refused_cleanly_or_ran([&] { v = parse_json(fuzzing::as_text(data, size)); }))
    return 0;
  std::string canonical;
  const Object* payload = nullptr;
  if (!fuzzing::refused_cleanly_or_ran([&] { payload = &verify_envelope(v, canonical); })) return 0;
  fuzzing::require(payload == &v.as_object().at("payload").as_object(),
                   "the verified payload is not the envelope's");
  fuzzing::require(canonical == canonical_json(Value(*payload)), "the signed bytes differ");
  std::string id_bytes;
  (void)verify_envelope(v, "capability_id", id_bytes);
  return 0;
}
