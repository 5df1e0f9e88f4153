// The gate over fuzzed capabilities presented with one fixed request. The
// first byte chooses the input's meaning:
//   '1': a JSON object merged onto a valid capability payload (a null
//        member removes it), re-signed with the trusted key;
//   '2': as '1', with the capability id recomputed after the merge;
//   anything else: the rest is a whole envelope.
// Every refusal must be one of the system's errors; a capability the gate
// accepts must be for the presented agent and target and from the trusted
// key.
#include <memory>

#include "quorvanta/assurance/fuzz_targets/fuzz_target.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/capability.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/enforcement/replay_store.h"

using namespace quorvanta;

namespace {

const Instant kT0 = Instant::from_utc(2026, 5, 4, 10, 0, 0);
// The verification time; the replay store purges by the same clock.
const Instant kNow = kT0.plus_micros(1'000'000);

struct Fixture {
  Ed25519KeyPair key = Ed25519KeyPair::from_private_bytes(std::string(32, '\x07'));
  ActionRequest request{{.request_id = "urn:quorvanta:fuzz:request:1",
                         .agent = "urn:quorvanta:fuzz:agent:1",
                         .target = "urn:quorvanta:fuzz:target:1",
                         .action = "open",
                         .purpose = "delivery",
                         .issued_at = kT0}};
  Object payload;
  Fixture() {
    const Decision decision{.allowed = true,
                            .reason = "explicit_allow",
                            .request_digest = request.digest(),
                            .policy_digest = "sha256:" + std::string(64, 'a'),
                            .matched_policy_ids = {"urn:quorvanta:fuzz:policy:1"},
                            .obligations = {"emitActionReceipt"}};
    const Object envelope =
        CapabilityIssuer(key).issue(request, decision, IssueOptions{.ttl_seconds = 30, .now = kT0});
    payload = envelope.at("payload").as_object();
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const char mode = static_cast<char>(data[0]);
  Value input;
  if (!fuzzing::refused_cleanly_or_ran(
          [&] { input = parse_json(fuzzing::as_text(data + 1, size - 1)); }))
    return 0;
  Value capability;
  if (mode == '1' || mode == '2') {
    if (!input.is_object()) return 0;
    Object payload = f.payload;
    for (const auto& kv : input.get_object()) {
      if (kv.value().is_null())
        payload.erase(kv.key());
      else
        payload[kv.key()] = kv.value();
    }
    // Either step refuses a payload without a canonical form.
    if (!fuzzing::refused_cleanly_or_ran([&] {
          if (mode == '2') payload["capability_id"] = capability_content_id(payload);
          capability = f.key.sign_envelope(payload);
        }))
      return 0;
  } else {
    capability = std::move(input);
  }
  const ActionGate gate(
      ActionGateOptions{.trusted_issuers = {f.key.kid()},
                        .replay_store = std::make_shared<InMemoryReplayStore>(
                            InMemoryReplayStoreOptions{.clock = [] { return kNow; }})});
  std::optional<VerifiedCapability> verified;
  if (!fuzzing::refused_cleanly_or_ran([&] {
        verified.emplace(gate.authorize(capability, f.request, AuthorizeOptions{.now = kNow}));
      }))
    return 0;
  const Value* agent = verified->find("agent");
  const Value* target = verified->find("target");
  const Value* issuer = verified->find("issuer");
  fuzzing::require(agent && agent->is_string() && agent->get_string() == f.request.agent(),
                   "accepted a capability for another agent");
  fuzzing::require(target && target->is_string() && target->get_string() == f.request.target(),
                   "accepted a capability for another target");
  fuzzing::require(issuer && issuer->is_string() && issuer->get_string() == f.key.kid(),
                   "accepted a capability from another issuer");
  // Presented twice, it is refused as a replay.
  bool replayed = false;
  try {
    (void)gate.authorize(capability, f.request, AuthorizeOptions{.now = kNow});
  } catch (const PermissionDenied&) {
    replayed = true;
  }
  fuzzing::require(replayed, "a capability was accepted twice");
  return 0;
}
