// Receipt checkpoints: a notary's signed statement of the digest a receipt
// chain had at a given time, so that whoever holds it can later compare a
// chain with the notarised digest without holding the receipts.
//
// Payload members, in order: type, schema_version, notary, chain_digest,
// period, issued_at, checkpoint_id (the content id with prefix
// "quorvanta:receipt-checkpoint" over every other member).
//
// Without a trusted set, a verified checkpoint proves only that some key
// signed it.
//
// The chain digest of a receipt chain is the digest of its last envelope
// (`receipt_chain_digest`): the value the next receipt carries as
// `previous_receipt_hash`. A later chain extends a notarised one when it
// verifies and holds an envelope with that digest
// (`receipt_chain_extends`).
//
// Pure functions of their arguments; safe from any thread when the signer
// is.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvanta/core/document.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/receipts.h"

namespace quorvanta {

inline constexpr std::string_view kReceiptCheckpointType = "quorvanta:ReceiptCheckpoint";
inline constexpr std::string_view kReceiptCheckpointIdPrefix = "quorvanta:receipt-checkpoint";
inline constexpr std::string_view kReceiptCheckpointVersion = "0.1";

struct ReceiptCheckpointOptions {
  // Must be the signer's key id.
  std::string notary_kid;
  // The notary's envelope signer.
  std::shared_ptr<const EnvelopeSigner> key_pair;
  // Free-form, non-empty name of the checkpointing period.
  std::string period = "daily";
  // Copied verbatim, unparsed. Absent or empty: the current time.
  std::optional<std::string> issued_at = std::nullopt;
  // The current time for a default `issued_at`; default the UTC clock.
  std::optional<Instant> now = std::nullopt;
};

// Checks, in order: chain_digest ("chain_digest must be a sha256 digest"),
// period ("period must be a non-empty string"), notary_kid ("notary_kid
// must be a non-empty string"), the signer's key id equal to notary_kid
// ("notary_kid must match the signing key pair"; a null signer never
// matches); then builds, identifies and signs. InvalidInput before anything
// is signed; a signer's own failure propagates.
Object build_receipt_checkpoint(std::string_view chain_digest,
                                const ReceiptCheckpointOptions& options);

// The notarised chain digest. Checks, in order: the envelope; type ("wrong
// checkpoint type"); schema_version ("unsupported checkpoint version");
// notary equals the envelope's kid ("checkpoint notary does not match
// signing key"); notary in `trusted_notaries` when given ("untrusted
// notary"); chain_digest ("chain_digest must be a sha256 digest"); the
// identifier ("checkpoint identifier is inconsistent"). Every refusal is
// InvalidInput (WrongType when `checkpoint` is not an object). `period`,
// `issued_at` and other members count only through the identifier.
std::string verify_receipt_checkpoint(
    const Value& checkpoint, const std::optional<TrustedSet>& trusted_notaries = std::nullopt);

// The digest of the chain's last envelope. InvalidInput "receipt chain must
// not be empty" for an empty chain. The entries are not verified.
std::string receipt_chain_digest(std::span<const Value> entries);
std::string receipt_chain_digest(const Array& entries);

// True when `entries` passes verify_receipt_chain under `options` and one
// of its envelopes has the digest `chain_digest`: the chain is the
// notarised one or extends it. A predicate: never throws. Linear: one
// digest beyond the chain check.
bool receipt_chain_extends(std::span<const Value> entries, std::string_view chain_digest,
                           const ReceiptChainOptions& options = {}) noexcept;
bool receipt_chain_extends(const Array& entries, std::string_view chain_digest,
                           const ReceiptChainOptions& options = {}) noexcept;

}  // namespace quorvanta
