// An ODRL document through the whole loop: the rules it maps to feed a
// policy engine that trusts the document's issuers; a request the engine
// allows gets a capability that the gate then accepts for exactly that
// request. Refusals anywhere must be the system's errors.
#include <memory>
#include <set>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/assurance/fuzz_targets/fuzz_target.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/enforcement/replay_store.h"
#include "quorvanta/policy/engine.h"

using namespace quorvanta;

namespace {

const Instant kT0 = Instant::from_utc(2026, 5, 4, 10, 0, 0);
// The verification time; the replay store purges by the same clock.
const Instant kNow = kT0.plus_micros(1'000'000);

const ActionRequest& fuzz_request() {
  static const ActionRequest r({.request_id = "urn:quorvanta:fuzz:request:1",
                                .agent = "robot-1",
                                .target = "urn:quorvanta:fuzz:target:1",
                                .action = "open",
                                .purpose = "delivery",
                                .issued_at = kT0,
                                .context = Object{{"zone", "lobby"}}});
  return r;
}

const Ed25519KeyPair& fuzz_key() {
  static const Ed25519KeyPair k = Ed25519KeyPair::from_private_bytes(std::string(32, '\x09'));
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value v;
  if (!fuzzing::refused_cleanly_or_ran([&] { v = parse_json(fuzzing::as_text(data, size)); }))
    return 0;
  std::vector<PolicyRule> rules;
  if (!fuzzing::refused_cleanly_or_ran([&] { rules = odrl::odrl_to_rules(v); })) return 0;
  TrustedSet issuers;
  for (const auto& r : rules) issuers.insert(r.issuer());
  std::optional<PolicyEngine> engine;
  if (!fuzzing::refused_cleanly_or_ran(
          [&] { engine.emplace(rules, PolicyEngineOptions{.trusted_policy_issuers = issuers}); }))
    return 0;
  Decision decision;
  if (!fuzzing::refused_cleanly_or_ran([&] { decision = engine->evaluate(fuzz_request(), kT0); }))
    return 0;
  if (!decision.allowed) return 0;
  Object capability;
  if (!fuzzing::refused_cleanly_or_ran([&] {
        capability =
            CapabilityIssuer(fuzz_key())
                .issue(fuzz_request(), decision, IssueOptions{.ttl_seconds = 30, .now = kT0});
      }))
    return 0;
  const ActionGate gate(
      ActionGateOptions{.trusted_issuers = {fuzz_key().kid()},
                        .replay_store = std::make_shared<InMemoryReplayStore>(
                            InMemoryReplayStoreOptions{.clock = [] { return kNow; }})});
  bool accepted = false;
  try {
    (void)gate.authorize(capability, fuzz_request(), AuthorizeOptions{.now = kNow});
    accepted = true;
  } catch (const Error& e) {
    std::fprintf(stderr, "gate refused an issued capability: %s\n", e.written().c_str());
  }
  fuzzing::require(accepted, "the gate refused a capability issued for an allowed request");
  return 0;
}
