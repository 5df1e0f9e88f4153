/*
 * Builds, signs and verifies revocation bundles. Building snapshots a list's entries into an
 * eight-member body whose last member, bundle_id, is the content id of the seven members before
 * it; the bundle digest covers the whole body. Verification runs checked_payload, which hands the
 * envelope, type, version, trust and signer checks to verify_signed_document and then applies the
 * bundle's own member rules in a fixed order. read_entries then rebuilds a RevocationList from the
 * entry objects. Both public verify functions share these two steps, so they accept and refuse the
 * same envelopes.
 */
#include "quorvanta/enforcement/revocation_bundle.h"

#include <limits>
#include <utility>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

namespace {

// Shared by the builder and the verifier, so a bad version or a bad link reads the same from
// either side.
constexpr std::string_view kBadVersion = "bundle version must be a positive integer";
constexpr std::string_view kBadPrevious = "previous_bundle_digest must be a sha256 digest or None";

// The payload's issuer member names the signer. When a trusted set is given, an issuer outside it
// is refused before the issuer-to-key match is checked, as the tests with key A naming issuer B
// show.
const SignedDocumentRules kBundleRules{
    .type = kRevocationBundleType,
    .wrong_type = "wrong revocation bundle type",
    .schema_version = kRevocationBundleSchemaVersion,
    .wrong_version = "unsupported revocation bundle version",
    .signer_member = "issuer",
    .untrusted = "untrusted revocation authority",
    .signer_mismatch = "revocation bundle issuer does not match signing key",
    .trust_before_kid = true,
};

}  // namespace

Object build_revocation_bundle(const RevocationList& revocation_list, std::string_view issuer,
                               const RevocationBundleOptions& options) {
  // The checks run in the order version, link, issuer, and the time is resolved only after them,
  // so a refused call neither reads the clock nor snapshots the list.
  if (options.version.value() < 1) throw InvalidInput(std::string(kBadVersion));
  if (options.previous_bundle_digest && !is_digest_shaped(*options.previous_bundle_digest)) {
    throw InvalidInput(std::string(kBadPrevious));
  }
  if (is_blank(issuer)) throw InvalidInput("issuer must be a non-empty string");
  const Instant issued_at = resolve_now(options.issued_at);

  // One snapshot taken under the list's lock; revokes made after this line do not reach this body.
  const std::vector<RevocationEntry> entries = revocation_list.entries();
  Array revocations;
  revocations.reserve(entries.size());
  for (const auto& e : entries) revocations.emplace_back(e.to_dict());

  // content_id hashes the body as it stands, and bundle_id is emplaced afterwards, so the id
  // covers exactly the seven members before it.
  Value body(Object{});
  Object& o = body.get_object();
  o.reserve(8);
  o.emplace("type", kRevocationBundleType);
  o.emplace("schema_version", kRevocationBundleSchemaVersion);
  o.emplace("issuer", issuer);
  o.emplace("version", options.version.value());
  if (options.previous_bundle_digest) {
    o.emplace("previous_bundle_digest", *options.previous_bundle_digest);
  } else {
    o.emplace("previous_bundle_digest", nullptr);
  }
  o.emplace("issued_at", isoformat(issued_at));
  o.emplace("revocations", std::move(revocations));
  std::string id = content_id(kRevocationBundleIdPrefix, body);
  o.emplace("bundle_id", std::move(id));
  return std::move(o);
}

// The body as given, bundle_id included. A successor's previous_bundle_digest must equal this
// value computed over its predecessor's body, not over its envelope.
std::string bundle_digest(const Object& bundle) { return digest(Value(bundle)); }

Object sign_revocation_bundle(const Object& bundle, const EnvelopeSigner& key_pair) {
  return key_pair.sign_envelope(bundle);
}

Object sign_revocation_bundle(const Object& bundle,
                              const std::shared_ptr<const EnvelopeSigner>& key_pair) {
  // An empty shared pointer is refused before any signing is attempted.
  if (key_pair == nullptr) throw InvalidInput("revocation bundle signer is missing");
  return key_pair->sign_envelope(bundle);
}

namespace {

// Tests 1 to 10; returns the payload (inside `envelope`).
const Object& checked_payload(const Value& envelope, const VerifyRevocationBundleOptions& options) {
  // 1-5. Envelope, type, schema version, authority, then the signing key.
  // The one canonicalisation behind the signature check also gives the
  // bytes that bundle_id covers (the payload without it).
  std::string id_bytes;
  // The returned reference points into envelope, so every value read from p is only valid while
  // envelope lives.
  const Object& p = verify_signed_document(envelope, kBundleRules, options.trusted_authorities,
                                           "bundle_id", id_bytes);

  // 6. A JSON integer of 1 or more: never a boolean, never 1.0.
  if (!doc::is_integer_in(find_member(p, "version"), 1, std::numeric_limits<std::int64_t>::max())) {
    // The range check rejects booleans and non-integers, so the later as_int64 dereference always
    // has a value.
    throw InvalidInput(std::string(kBadVersion));
  }

  // 7. Null or digest-shaped; an absent member is neither.
  const Value* previous = find_member(p, "previous_bundle_digest");
  // An absent member fails because previous is null; an explicit null passes here and is judged at
  // step 8.
  if (previous == nullptr || !(previous->is_null() || doc::is_digest_text(previous))) {
    throw InvalidInput(std::string(kBadPrevious));
  }

  // 8. The chain link, when one is demanded.
  if (options.expected_previous_digest &&
      (previous->is_null() || text_view(*previous) != *options.expected_previous_digest)) {
    // A null link fails any expectation, so the first bundle of a chain can only pass when no
    // previous digest is demanded.
    throw InvalidInput("previous bundle digest does not match the expected chain");
  }

  // 9. bundle_id is the content id of every other member.
  const Value* id = find_member(p, "bundle_id");
  // id_bytes hold every member except bundle_id, so an extra member, an edited member or an absent
  // or non-string bundle_id all fail this comparison.
  if (id == nullptr || !id->is_string() ||
      content_id_of_bytes(kRevocationBundleIdPrefix, id_bytes) != text_view(*id)) {
    throw InvalidInput("revocation bundle identifier is inconsistent");
  }

  // 10.
  const Value* revocations = find_member(p, "revocations");
  // Checked only after the id, so a non-array in a bundle whose id is wrong reports the id.
  if (revocations == nullptr || !revocations->is_array()) {
    throw InvalidInput("revocations must be an array");
  }
  return p;
}

// 11. The entries under the list's own rules: the first failing element
// stops the read, duplicates collapse to the last at the first position.
RevocationList read_entries(const Object& payload) {
  // at cannot throw here, because checked_payload has already shown revocations to be an array.
  const Array& elements = payload.at("revocations").get_array();
  std::vector<RevocationEntry> entries;
  entries.reserve(elements.size());
  // Each element goes through RevocationEntry::from_dict, whose first error ends the read with its
  // own kind.
  for (const Value& e : elements) entries.push_back(RevocationEntry::from_dict(e));
  // The moving constructor collapses duplicate ids: the last entry wins, at the first position.
  return RevocationList(std::move(entries));
}

}  // namespace

VerifiedRevocationBundle verify_revocation_bundle_contents(
    const Value& envelope, const VerifyRevocationBundleOptions& options) {
  const Object& p = checked_payload(envelope, options);
  // Step 7 has already shown that this member is present and is either null or digest-shaped.
  const Value& previous = p.at("previous_bundle_digest");
  return VerifiedRevocationBundle{
      .bundle_id = std::string(text_view(p.at("bundle_id"))),
      .version = *as_int64(p.at("version")),
      .previous_bundle_digest = previous.is_null()
                                    ? std::nullopt
                                    : std::optional<std::string>(std::string(text_view(previous))),
      .revocations = read_entries(p),
  };
}

RevocationList verify_revocation_bundle(const Value& envelope,
                                        const VerifyRevocationBundleOptions& options) {
  // The same checks as verify_revocation_bundle_contents, without copying the id, version or link
  // out.
  return read_entries(checked_payload(envelope, options));
}

}  // namespace quorvanta
