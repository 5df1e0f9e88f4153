// Device attestations: a statement a device signs with its own key about
// the software it runs (identifier, firmware digest, boot counter and the
// measured-boot chain in boot order).
//
// Payload members, in order: type, schema_version, device_id,
// firmware_digest, boot_counter, measured_boot, device, issued_at,
// attestation_id (the content id with prefix "quorvanta:device-attestation"
// over every other member).
//
// Verification proves who signed and that the statement is well formed and
// unaltered; judging its content (an acceptable firmware, a boot counter
// that did not go backwards) is the reader's. Without a trusted set, a
// verified attestation proves only that some key signed it.
//
// Pure functions of their arguments; safe from any thread when the signer
// is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvanta/core/document.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/time.h"
#include "quorvanta/core/types.h"

namespace quorvanta {

inline constexpr std::string_view kDeviceAttestationType = "quorvanta:DeviceAttestation";
inline constexpr std::string_view kDeviceAttestationIdPrefix = "quorvanta:device-attestation";
inline constexpr std::string_view kDeviceAttestationVersion = "0.1";

struct DeviceAttestationOptions {
  // At least one character; blanks are accepted and kept.
  std::string device_id;
  // "sha256:" and 64 lower-case hex digits, as a whole.
  std::string firmware_digest;
  // 0 or more. Required: there is no default.
  Int boot_counter;
  // The device's envelope signer; its key id becomes `device`.
  std::shared_ptr<const EnvelopeSigner> device_key;
  // Objects with a non-empty `stage` and a digest `digest`, in boot order;
  // other members of an entry are dropped.
  Array measured_boot = {};
  // Copied verbatim, unparsed. Absent or empty: the current time.
  std::optional<std::string> issued_at = std::nullopt;
  // The current time for a default `issued_at`; default the UTC clock.
  std::optional<Instant> now = std::nullopt;
};

// Checks the arguments in order (device_id, firmware_digest, boot_counter,
// each measured-boot entry, the signer's key id), then builds, identifies
// and signs the payload. InvalidInput on the first failure, before anything
// is signed; a signer's own failure propagates.
Object build_device_attestation(const DeviceAttestationOptions& options);

// The verified payload. Checks, in order: the envelope; type ("wrong
// attestation type"); schema_version ("unsupported attestation version");
// device equals the envelope's kid ("attestation device does not match
// signing key"); device in `trusted_devices` when given ("untrusted
// device"); firmware_digest; boot_counter; measured_boot; the identifier
// ("attestation identifier is inconsistent"). Every refusal is InvalidInput
// (WrongType when `attestation` is not an object). `device_id`, `issued_at`
// and any other member count only through the identifier.
Object verify_device_attestation(const Value& attestation,
                                 const std::optional<TrustedSet>& trusted_devices = std::nullopt);

}  // namespace quorvanta
