// Sensor-evidence commitments: a record, signed with the sensor's key or
// left unsigned, of the readings sensors delivered around an action (kind,
// source, confidence, observation time and the digest of each raw value).
// The digest of a commitment's payload is what a receipt carries as its
// `evidence_hash` (AppendOptions::evidence_hash of the receipt log).
//
// Privacy: each `value_hash` is an unsalted digest of the raw value. It
// binds the commitment to the value but does not hide it: whoever holds the
// commitment can test guesses of a value offline (an open/closed flag, a
// small number), so a withheld value stays private only when it cannot be
// guessed. To keep a value private, wrap it in an object that also holds a
// member of at least 16 bytes from the secure random source, and keep that
// object for whoever must later check the value.
//
// Trust: an unsigned commitment's `sensor` is only a claim; nothing checks
// that the named sensor produced it. Only the signed form, verified with a
// trusted-sensor set, authenticates the sensor.
//
// Everything here is a pure function of its arguments (building reads the
// clock when no commitment time is given): safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/document.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/types.h"

namespace quorvanta {

inline constexpr std::string_view kSensorCommitmentType = "quorvanta:SensorEvidenceCommitment";
inline constexpr std::string_view kSensorCommitmentVersion = "0.1";
inline constexpr std::string_view kSensorEvidencePrefix = "quorvanta:sensor-evidence";

// A reading's confidence as given: an integer or a floating-point number,
// never a boolean (`Confidence c = true;` does not compile). The range is
// checked by SensorReading.
using Confidence = Number;

// One reading, validated on construction (InvalidInput, fields checked in
// this order): `kind` non-empty, `value` an object, `source_id` non-empty,
// `confidence` from 0 to 1 (NaN refused), `observed_at` non-empty (kept
// verbatim, not parsed).
class SensorReading {
 public:
  SensorReading(std::string kind, Value value, std::string source_id, Confidence confidence,
                std::string observed_at);
  // The same checks for fields read from JSON, each tested for its kind
  // too (a boolean confidence is refused).
  static SensorReading from_json(const Value& kind, const Value& value, const Value& source_id,
                                 const Value& confidence, const Value& observed_at);

  const std::string& kind() const { return kind_; }
  const Object& value() const { return value_.get_object(); }
  const std::string& source_id() const { return source_id_; }
  const Value& confidence() const { return confidence_; }
  const std::string& observed_at() const { return observed_at_; }

  // {kind, value, source_id, confidence, observed_at}.
  Object to_dict() const;
  // The committed form {kind, value_hash, source_id, confidence,
  // observed_at}. Canonical-JSON failures of the value propagate.
  Object entry() const;

 private:
  // The five members in order, the value under `value_name`.
  Object fields(std::string_view value_name, Value value) const;
  SensorReading(std::string kind, Value value, std::string source_id, Value confidence,
                std::string observed_at, int /*checked*/)
      : kind_(std::move(kind)),
        value_(std::move(value)),
        source_id_(std::move(source_id)),
        confidence_(std::move(confidence)),
        observed_at_(std::move(observed_at)) {}

  std::string kind_;
  Value value_;  // always an object
  std::string source_id_;
  Value confidence_;
  std::string observed_at_;
};

struct SensorCommitmentOptions {
  // The sensor's key id, or absent (then `sensor` is null). Required, and
  // equal to the signer's key id, when `key_pair` is given.
  std::optional<std::string> sensor_kid = std::nullopt;
  // Signs the commitment when given; used only during the call.
  const EnvelopeSigner* key_pair = nullptr;
  // Copied verbatim; absent or empty: the current UTC time.
  std::optional<std::string> committed_at = std::nullopt;
};

// The signed envelope when a key pair is given, else the unsigned payload.
// InvalidInput "at least one sensor reading is required" and "sensor_kid
// must match the signing key pair"; nothing is signed after a failure.
Object build_sensor_commitment(std::span<const SensorReading> readings,
                               const SensorCommitmentOptions& options = {});

// Verifies either form (a non-null `alg` marks the signed envelope) and
// returns the verified payload: a reference into `commitment` (the
// envelope's payload, or the unsigned object itself), valid while it lives
// and unchanged; copy it to keep it. A temporary cannot be passed. Envelope
// failures propagate; every other refusal is InvalidInput; a commitment
// that is not an object is WrongType. Canonicalises the payload once.
const Object& verify_sensor_commitment(
    const Value& commitment, const std::optional<TrustedSet>& trusted_sensors = std::nullopt);
const Object& verify_sensor_commitment(
    Value&& commitment, const std::optional<TrustedSet>& trusted_sensors = std::nullopt) = delete;

// Verifies the commitment without a trust set and returns the digest of
// its payload (never of the envelope): the signed and the unsigned form of
// one payload give the same hash.
std::string evidence_hash_for_commitment(const Value& commitment);

}  // namespace quorvanta
