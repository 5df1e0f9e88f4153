/*
 * Builds and verifies signed device attestations. Building checks the options first, copies only
 * stage and digest from each measured-boot entry and lays out the payload members in a fixed
 * order. It then stamps a content id over those members and has the device key sign the result.
 * Verification hands the envelope, type, version, signer and trust checks to
 * verify_signed_document under kRules. It then re-checks the firmware digest, boot counter and
 * boot entries. Finally it recomputes the id from the bytes that call returns, so both paths share
 * boot_entry and the same id rule.
 */
#include "quorvanta/evidence/attestation.h"

#include <cstdint>
#include <limits>
#include <string>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

namespace {

constexpr std::string_view kIdMember = "attestation_id";
// Upper bound for boot_counter on verification; together with the lower bound of 0, it means any
// non-negative 64-bit value is accepted.
constexpr std::int64_t kMaxCounter = std::numeric_limits<std::int64_t>::max();

constexpr SignedDocumentRules kRules{
    .type = kDeviceAttestationType,
    .wrong_type = "wrong attestation type",
    .schema_version = kDeviceAttestationVersion,
    .wrong_version = "unsupported attestation version",
    .signer_member = "device",
    .untrusted = "untrusted device",
    .signer_mismatch = "attestation device does not match signing key",
    // The device must be the signing key before it is looked up.
    .trust_before_kid = false,
};

// Marked noreturn so it can end a check like a return.
[[noreturn]] void refuse(const char* message) { throw InvalidInput(message); }

// One measured-boot entry, checked the same way when building and when
// verifying.
const Object& boot_entry(const Value& entry) {
  const Object* o = entry.if_object();
  if (o == nullptr) refuse("measured_boot entries must be objects");
  if (!doc::is_non_blank_text(find_member(*o, "stage")))
    refuse("measured_boot stage must be a non-empty string");
  if (!doc::is_digest_text(find_member(*o, "digest")))
    refuse("measured_boot digest must be a sha256 digest");
  return *o;
}

}  // namespace

Object build_device_attestation(const DeviceAttestationOptions& options) {
  // Only an empty id is refused; an id of only blanks is kept.
  if (options.device_id.empty()) refuse("device_id must be a non-empty string");
  if (!is_digest_shaped(options.firmware_digest)) refuse("firmware_digest must be a sha256 digest");
  if (options.boot_counter < 0) refuse("boot_counter must be a non-negative integer");
  Array boot;
  boot.reserve(options.measured_boot.size());
  for (const Value& entry : options.measured_boot) {
    const Object& e = boot_entry(entry);
    Object kept;
    // Keeps just stage and digest, so an entry with an extra "note" member is signed with two
    // members.
    kept.reserve(2);
    kept.emplace("stage", e.at("stage"));
    kept.emplace("digest", e.at("digest"));
    boot.emplace_back(std::move(kept));
  }
  // A missing signer gives an empty kid, which is refused here. That check guards the dereference
  // in the sign_envelope call.
  const std::string device = options.device_key ? options.device_key->kid() : std::string();
  if (is_blank(device)) refuse("device_key must expose a kid");

  Value payload_value(Object{});
  Object& payload = payload_value.as_object();
  // Room for the eight members added here plus the id appended after hashing.
  payload.reserve(9);
  payload.emplace("type", kDeviceAttestationType);
  payload.emplace("schema_version", kDeviceAttestationVersion);
  payload.emplace("device_id", options.device_id);
  payload.emplace("firmware_digest", options.firmware_digest);
  payload.emplace("boot_counter", options.boot_counter.value());
  payload.emplace("measured_boot", std::move(boot));
  payload.emplace("device", device);
  // An empty issued_at counts as absent and is replaced by the resolved current time.
  if (options.issued_at && !options.issued_at->empty())
    payload.emplace("issued_at", *options.issued_at);
  else
    payload.emplace("issued_at", isoformat(resolve_now(options.now)));
  // The id is computed before it is added to the payload, so it covers the other eight members
  // only.
  std::string id = content_id(kDeviceAttestationIdPrefix, payload_value);
  payload.emplace(kIdMember, std::move(id));
  return options.device_key->sign_envelope(payload);
}

Object verify_device_attestation(const Value& attestation,
                                 const std::optional<TrustedSet>& trusted_devices) {
  std::string id_bytes;
  const Object& payload =
      verify_signed_document(attestation, kRules, trusted_devices, kIdMember, id_bytes);
  if (!doc::is_digest_text(find_member(payload, "firmware_digest")))
    refuse("firmware_digest must be a sha256 digest");
  if (!doc::is_integer_in(find_member(payload, "boot_counter"), 0, kMaxCounter))
    refuse("boot_counter must be a non-negative integer");
  const Value* boot = find_member(payload, "measured_boot");
  if (boot == nullptr || !boot->is_array()) refuse("measured_boot must be an array");
  for (const Value& entry : boot->get_array()) boot_entry(entry);
  // An absent id never matches; any other member counts through it.
  const Value* id = find_member(payload, kIdMember);
  // A missing or non-string id is refused. Otherwise the id must equal the id recomputed from the
  // bytes filled in by verify_signed_document.
  if (id == nullptr || !id->is_string() ||
      text_view(*id) != content_id_of_bytes(kDeviceAttestationIdPrefix, id_bytes))
    refuse("attestation identifier is inconsistent");
  return payload;
}

}  // namespace quorvanta
