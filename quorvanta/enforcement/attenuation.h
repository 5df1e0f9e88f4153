// Attenuation and delegation: deriving from a capability (the parent) a
// child that is never broader than it, and checking that a child is one.
//
// A child keeps the principal agent, narrows target, actions and purposes
// within the parent's scope, lives inside the parent's validity window,
// keeps constraint ceilings no higher and zone lists no wider, and keeps the
// approval tier. Delegation additionally hands the child to another agent
// for one exact delegate request; it is opt-in at the root and limited in
// depth (in effect one hop).
//
// Thread-safety: attenuate_capability and verify_attenuation hold no state;
// safe from any number of threads at once (the gate verifies from many).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/core/types.h"

namespace quorvanta {

// A physical ceiling (newtons, metres per second): an integer or a
// floating-point number, never a bool. An integer stays an integer in the
// child payload.
using Ceiling = Number;

struct AttenuationOptions {
  // When given it must equal the parent's agent (no cross-agent attenuation).
  std::optional<std::string> agent = std::nullopt;
  std::optional<std::vector<std::string>> actions = std::nullopt;
  // The parent's target, or a literal the parent's target pattern matches.
  std::optional<std::string> target = std::nullopt;
  std::optional<std::vector<std::string>> purposes = std::nullopt;
  // 1 to 300. Absent: the whole seconds left on the parent, clamped to 1..300.
  std::optional<Int> ttl_seconds = std::nullopt;
  std::optional<Ceiling> max_force_newtons = std::nullopt;
  std::optional<Ceiling> max_velocity_mps = std::nullopt;
  std::optional<std::vector<std::string>> allowed_zones = std::nullopt;
  // Names a delegate; then `delegate_request` is required.
  std::optional<std::string> delegate_agent = std::nullopt;
  std::optional<ActionRequest> delegate_request = std::nullopt;
  // The child's start: overrides the clock (utc_now) for this call. For
  // simulators and deterministic tests.
  std::optional<Instant> now = std::nullopt;
};

// The unsigned child payload (version "0.2", or "1.0" under a "1.0"
// parent) of a parent capability payload, with a fresh nonce and its
// capability_id. InvalidInput on every refusal; a parent time that cannot
// be read propagates the time reader's error.
Object attenuate_capability(const Object& parent, const AttenuationOptions& options = {});

// True when `child` is a valid attenuation of `parent` (both payloads).
// Never throws: anything missing, of the wrong kind or unreadable is false.
bool verify_attenuation(const Object& child, const Object& parent) noexcept;
// As above; false when either value is not an object.
bool verify_attenuation(const Value& child, const Value& parent) noexcept;

}  // namespace quorvanta
