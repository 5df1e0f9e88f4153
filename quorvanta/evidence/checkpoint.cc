/*
 * Builds and verifies receipt checkpoints, and tests whether a receipt chain contains a notarised
 * digest. The builder validates its options in a fixed order before signing, so a refusal never
 * produces a signature. It emits the payload members in a fixed order and computes the id over
 * them before appending it. The verifier uses the shared signed-document rules for envelope, type,
 * version, notary and trust. It then checks the chain digest, and last the identifier against the
 * id bytes that verify_signed_document returns.
 */
#include "quorvanta/evidence/checkpoint.h"

#include <string>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

namespace {

constexpr std::string_view kIdMember = "checkpoint_id";

// trust_before_kid false makes the notary-versus-kid check run before the trust lookup.
constexpr SignedDocumentRules kRules{
    .type = kReceiptCheckpointType,
    .wrong_type = "wrong checkpoint type",
    .schema_version = kReceiptCheckpointVersion,
    .wrong_version = "unsupported checkpoint version",
    .signer_member = "notary",
    .untrusted = "untrusted notary",
    .signer_mismatch = "checkpoint notary does not match signing key",
    // The notary must be the signing key before it is looked up.
    .trust_before_kid = false,
};

[[noreturn]] void refuse(const char* message) { throw InvalidInput(message); }

}  // namespace

Object build_receipt_checkpoint(std::string_view chain_digest,
                                const ReceiptCheckpointOptions& options) {
  if (!is_digest_shaped(chain_digest)) refuse("chain_digest must be a sha256 digest");
  if (is_blank(options.period)) refuse("period must be a non-empty string");
  if (is_blank(options.notary_kid)) refuse("notary_kid must be a non-empty string");
  // A null key_pair is refused with the same mismatch message as a wrong kid.
  if (!options.key_pair || options.key_pair->kid() != options.notary_kid)
    refuse("notary_kid must match the signing key pair");

  Value payload_value(Object{});
  Object& payload = payload_value.as_object();
  // Seven slots, one per member including the id.
  payload.reserve(7);
  payload.emplace("type", kReceiptCheckpointType);
  payload.emplace("schema_version", kReceiptCheckpointVersion);
  payload.emplace("notary", options.notary_kid);
  payload.emplace("chain_digest", chain_digest);
  payload.emplace("period", options.period);
  if (options.issued_at && !options.issued_at->empty())
    payload.emplace("issued_at", *options.issued_at);
  else
    payload.emplace("issued_at", isoformat(resolve_now(options.now)));
  // Computed before the id member is added, so it covers the six members already present.
  std::string id = content_id(kReceiptCheckpointIdPrefix, payload_value);
  payload.emplace(kIdMember, std::move(id));
  // The only signing step. Every refusal above happens before it.
  return options.key_pair->sign_envelope(payload);
}

std::string verify_receipt_checkpoint(const Value& checkpoint,
                                      const std::optional<TrustedSet>& trusted_notaries) {
  // Filled by verify_signed_document with the bytes the identifier is recomputed from.
  std::string id_bytes;
  const Object& payload =
      verify_signed_document(checkpoint, kRules, trusted_notaries, kIdMember, id_bytes);
  const Value* chain_digest = find_member(payload, "chain_digest");
  // The digest is checked before the identifier, so a malformed digest reports its own message
  // even when the id is also wrong.
  if (!doc::is_digest_text(chain_digest)) refuse("chain_digest must be a sha256 digest");
  // An absent id never matches; any other member counts through it.
  const Value* id = find_member(payload, kIdMember);
  if (id == nullptr || !id->is_string() ||
      text_view(*id) != content_id_of_bytes(kReceiptCheckpointIdPrefix, id_bytes))
    refuse("checkpoint identifier is inconsistent");
  return std::string(text_view(*chain_digest));
}

std::string receipt_chain_digest(std::span<const Value> entries) {
  // An empty chain has no last envelope to digest.
  if (entries.empty()) throw InvalidInput("receipt chain must not be empty");
  return digest(entries.back());
}

std::string receipt_chain_digest(const Array& entries) {
  return receipt_chain_digest(std::span<const Value>(entries.data(), entries.size()));
}

bool receipt_chain_extends(std::span<const Value> entries, std::string_view chain_digest,
                           const ReceiptChainOptions& options) noexcept {
  try {
    // A chain that fails verification is never an extension. Any exception below also yields
    // false, keeping the function noexcept.
    if (entries.empty() || !verify_receipt_chain(entries, options)) return false;
    // In a verified chain each entry's previous_receipt_hash is the digest
    // of the entry before it, so only the last envelope needs digesting.
    for (std::size_t i = 1; i < entries.size(); ++i) {
      // For a four-entry chain notarised after two entries, the third entry's link equals that
      // digest and the loop returns true.
      const Value* previous = find_member(entries[i].at("payload"), "previous_receipt_hash");
      if (previous != nullptr && previous->is_string() && text_view(*previous) == chain_digest)
        return true;
    }
    // The notarised digest may be the last envelope's own, which no entry links to yet.
    return digest(entries.back()) == chain_digest;
  } catch (...) {
    return false;
  }
}

bool receipt_chain_extends(const Array& entries, std::string_view chain_digest,
                           const ReceiptChainOptions& options) noexcept {
  return receipt_chain_extends(std::span<const Value>(entries.data(), entries.size()), chain_digest,
                               options);
}

}  // namespace quorvanta
