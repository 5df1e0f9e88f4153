// Signed, versioned policy bundles: how a policy reaches a gate without a
// central server. A bundle is a signed envelope whose payload names the
// policy, carries a positive version, a validity window and the rules in
// their JSON form, and binds the rules with a digest. Nothing in a bundle
// may be used before every check of verify_policy_bundle has passed.
//
//   Object body = build_policy_bundle("urn:quorvanta:policy:doors", rules, key.kid(),
//                                     {.not_after = issued.plus_seconds(3600)});
//   Object envelope = sign_policy_bundle(body, key);
//   Object payload = verify_policy_bundle(envelope, {.trusted_authorities =
//   TrustedSet{key.kid()}});
//
// Every operation here is a pure function of its arguments (and the clock
// when no time is given): safe to call from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/document.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"

namespace quorvanta {

inline constexpr std::string_view kPolicyBundleType = "quorvanta:PolicyBundle";
inline constexpr std::string_view kPolicyBundleSchemaVersion = "0.1";
inline constexpr std::string_view kPolicyBundleIdPrefix = "quorvanta:policy-bundle";

struct BuildPolicyBundleOptions {
  // An integer of at least 1, checked as it stands: true and 1.5 are
  // refused, never converted.
  Value version = 1;
  // Null (absent), or a text of "sha256:" and 64 lower-case hex digits;
  // any other kind is a WrongType error.
  Value previous_version_digest = nullptr;
  std::optional<Instant> issued_at = std::nullopt;   // default: utc_now()
  std::optional<Instant> not_before = std::nullopt;  // default: issued_at
  std::optional<Instant> not_after = std::nullopt;   // required, after not_before
};

// The unsigned payload: type, schema_version, policy_id, issuer, version,
// previous_version_digest, issued_at, not_before, not_after, rules,
// policy_digest (over {"rules": rules}) and bundle_id (a content id over
// every member before it). Checks, in order: policy_id and issuer not
// blank, version, previous digest, at least one rule, not_after given, and
// not_after later than not_before. InvalidInput (WrongType for a
// previous digest that is not text).
Object build_policy_bundle(std::string_view policy_id, const std::vector<PolicyRule>& rules,
                           std::string_view issuer, const BuildPolicyBundleOptions& options = {});

// Signs a payload made by build_policy_bundle. InvalidInput "not a policy
// bundle body" unless `body` is an object of type "quorvanta:PolicyBundle".
// The issuer is not compared with the signer: a bundle signed by another
// key fails verification.
Object sign_policy_bundle(const Value& body, const EnvelopeSigner& key_pair);
Object sign_policy_bundle(const Object& body, const EnvelopeSigner& key_pair);

struct VerifyPolicyBundleOptions {
  // Absent: the authority is tested only against the signing key. Given:
  // the issuer must be in it (an empty set trusts nobody).
  std::optional<TrustedSet> trusted_authorities = std::nullopt;
  std::optional<std::string> expected_policy_id = std::nullopt;
  // Verification time; default utc_now(). Always UTC.
  std::optional<Instant> now = std::nullopt;
};

// A verified bundle read in place: `payload` is the envelope's own payload
// (valid while the envelope lives, unchanged), `rules` its rules read back
// in bundle order.
struct VerifiedPolicyBundle {
  const Object* payload = nullptr;
  std::vector<PolicyRule> rules;
};

// Verifies a signed bundle and returns a copy of its payload (built in an
// arena of its own and released with it; it may be read and copied from
// several threads at once, like any value). Checks, in
// order, the first failure ending the call: the envelope (its messages
// unchanged), type, schema_version, the issuer against the trusted set,
// then against the envelope's kid, policy_id, the expected policy id,
// version, previous digest, rules non-empty, policy_digest over the rules,
// every rule reading back, then the window [not_before, not_after) around
// the verification time. InvalidInput, except: WrongType for a non-text
// previous digest or window member, MissingField for a missing window
// member.
Object verify_policy_bundle(const Value& envelope, const VerifyPolicyBundleOptions& options = {});

// verify_policy_bundle without the copy: the same checks and errors, and
// the envelope's own payload, valid while the envelope lives and unchanged.
// For callers that read the payload and copy only what they keep.
const Object& verify_policy_bundle_view(const Value& envelope,
                                        const VerifyPolicyBundleOptions& options = {});
// A temporary envelope would leave the view dangling.
const Object& verify_policy_bundle_view(const Value&& envelope,
                                        const VerifyPolicyBundleOptions& options = {}) = delete;

// verify_policy_bundle without the copy, keeping the rules it read back.
VerifiedPolicyBundle verify_policy_bundle_rules(const Value& envelope,
                                                const VerifyPolicyBundleOptions& options = {});

// The bundle's rules, in bundle order, after verify_policy_bundle.
std::vector<PolicyRule> rules_from_bundle(const Value& envelope,
                                          const VerifyPolicyBundleOptions& options = {});

struct BundleToOdrlOptions {
  std::optional<TrustedSet> trusted_authorities = std::nullopt;
  std::optional<std::string> expected_policy_id = std::nullopt;
  std::optional<Instant> now = std::nullopt;
  // The document's uid; absent or empty: the payload's policy_id.
  std::optional<std::string> policy_uid = std::nullopt;
  // The document's assigner; absent or empty: the payload's issuer.
  std::optional<std::string> assigner = std::nullopt;
};

// The verified bundle's rules as one ODRL document (default profile, no
// forbidden combinations), every rule attributed to the one assigner.
// Verification errors, then rules_to_odrl's ("cannot serialize unknown
// Quorvanta constraint: max_risk_tier", ...).
Object bundle_to_odrl(const Value& envelope, const BundleToOdrlOptions& options = {});

}  // namespace quorvanta
