// Revocation bundles: a revocation list carried from a revocation authority
// to gates as a signed, self-identifying, chainable document.
//
// The body (the envelope's payload) has the members, in this order:
// type "quorvanta:RevocationBundle", schema_version "0.1", issuer (the
// authority's key id), version (an integer of 1 or more),
// previous_bundle_digest (the previous bundle's digest, or null),
// issued_at, revocations (the list's entry objects, in the list's order)
// and bundle_id (the content id with prefix "quorvanta:revocation-bundle"
// over the seven members before it). The bundle digest covers the whole
// body, bundle_id included; bundles of one authority chain through it.
//
// Thread-safety: every function here is pure (apart from reading the clock
// when no issue time is given) and may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvanta/core/document.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/time.h"
#include "quorvanta/core/types.h"
#include "quorvanta/enforcement/revocation.h"

namespace quorvanta {

inline constexpr std::string_view kRevocationBundleType = "quorvanta:RevocationBundle";
inline constexpr std::string_view kRevocationBundleSchemaVersion = "0.1";
inline constexpr std::string_view kRevocationBundleIdPrefix = "quorvanta:revocation-bundle";

struct RevocationBundleOptions {
  // 1 or more.
  Int version = 1;
  // The digest of the authority's previous bundle; absent writes null.
  std::optional<std::string> previous_bundle_digest = std::nullopt;
  // Default: the current UTC time.
  std::optional<Instant> issued_at = std::nullopt;
};

// The unsigned body of a bundle carrying `revocation_list` (a snapshot of
// its entries). InvalidInput, in this order: "bundle version must be a
// positive integer", "previous_bundle_digest must be a sha256 digest or
// None", "issuer must be a non-empty string".
Object build_revocation_bundle(const RevocationList& revocation_list, std::string_view issuer,
                               const RevocationBundleOptions& options = {});

// The digest of the whole body, bundle_id included (never of an envelope).
std::string bundle_digest(const Object& bundle);

// Signs the body with any envelope signer; returns the signed envelope.
// Canonical JSON errors propagate; InvalidInput "revocation bundle signer
// is missing" for a null signer.
Object sign_revocation_bundle(const Object& bundle, const EnvelopeSigner& key_pair);
Object sign_revocation_bundle(const Object& bundle,
                              const std::shared_ptr<const EnvelopeSigner>& key_pair);

struct VerifyRevocationBundleOptions {
  // Absent: the authority is tested only against the signing key. A given
  // empty set trusts nobody.
  std::optional<TrustedSet> trusted_authorities = std::nullopt;
  // When given, the bundle must link to exactly this digest (a null link
  // is refused).
  std::optional<std::string> expected_previous_digest = std::nullopt;
};

// What a verified bundle carries.
struct VerifiedRevocationBundle {
  std::string bundle_id;
  std::int64_t version = 1;
  std::optional<std::string> previous_bundle_digest;
  // The revocations, duplicate ids collapsed under the list's rules.
  RevocationList revocations;
};

// Verifies a signed bundle and reads its revocations; every test in order,
// each refusal InvalidInput (envelope failures and the list's entry errors
// propagate with their own kinds):
//  1. the envelope ("unsupported signature algorithm", "malformed signed
//     envelope", "invalid signature");
//  2. "wrong revocation bundle type";
//  3. "unsupported revocation bundle version";
//  4. "untrusted revocation authority" (only when a trusted set is given);
//  5. "revocation bundle issuer does not match signing key";
//  6. "bundle version must be a positive integer" (booleans and
//     floating-point numbers refused);
//  7. "previous_bundle_digest must be a sha256 digest or None" (absent
//     refused too);
//  8. "previous bundle digest does not match the expected chain";
//  9. "revocation bundle identifier is inconsistent";
// 10. "revocations must be an array";
// 11. the entries, read with the revocation list's own rules.
// issued_at is neither parsed nor judged.
VerifiedRevocationBundle verify_revocation_bundle_contents(
    const Value& envelope, const VerifyRevocationBundleOptions& options = {});

// verify_revocation_bundle_contents(...).revocations.
RevocationList verify_revocation_bundle(const Value& envelope,
                                        const VerifyRevocationBundleOptions& options = {});

}  // namespace quorvanta
