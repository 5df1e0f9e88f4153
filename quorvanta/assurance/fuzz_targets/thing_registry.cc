// Thing discovery over arbitrary JSON: registration either stores a Thing
// that resolves, lists and removes, or refuses and stores nothing.
#include "quorvanta/adapters/thing_registry.h"

#include "quorvanta/assurance/fuzz_targets/fuzz_target.h"
#include "quorvanta/core/json.h"

using namespace quorvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value v;
  if (!fuzzing::refused_cleanly_or_ran([&] { v = parse_json(fuzzing::as_text(data, size)); }))
    return 0;
  things::ThingRegistry registry;
  const bool authenticated = size % 2 == 1;
  const things::RegisterThingOptions options{
      .policy_pointer =
          authenticated ? std::optional<std::string>("urn:quorvanta:fuzz:policy:1") : std::nullopt,
      .authenticated = authenticated};
  std::string id;
  if (!fuzzing::refused_cleanly_or_ran([&] { id = registry.register_thing(v, options); })) {
    fuzzing::require(registry.size() == 0, "a refused registration stored something");
    return 0;
  }
  const things::DiscoveryResolution r = registry.resolve(id);
  fuzzing::require(r.thing_id() == id && !r.actions().empty(), "registered Thing does not resolve");
  (void)r.to_dict();
  fuzzing::require(registry.list_ids() == std::vector<std::string>{id}, "listing differs");
  // The same description again is refused as already registered.
  fuzzing::require(
      !fuzzing::refused_cleanly_or_ran([&] { (void)registry.register_thing(v, options); }),
      "a Thing was registered twice");
  registry.remove(id);
  fuzzing::require(registry.size() == 0, "remove left the Thing");
  return 0;
}
