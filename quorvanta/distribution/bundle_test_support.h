// Test-only helpers shared by the distribution tests: rules, a fixed build
// time, and re-signing a changed payload.
#pragma once

#include <string>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/distribution/policy_bundle.h"

namespace quorvanta::bundletest {

// The authority key of the bundle tests, and a second key trusted by no one.
inline const Ed25519KeyPair& key() {
  static const Ed25519KeyPair k = Ed25519KeyPair::generate();
  return k;
}
inline const Ed25519KeyPair& other_key() {
  static const Ed25519KeyPair k = Ed25519KeyPair::generate();
  return k;
}

inline const Instant kBuilt = Instant::from_utc(2025, 6, 1, 12, 0, 0);
inline const Instant kHourLater = kBuilt.plus_seconds(3600);
inline constexpr char kPolicy[] = "urn:quorvanta:policy:doors";

inline PolicyRule rule(std::string id, std::string issuer, std::string target, std::string effect,
                       std::vector<std::string> actions = {"open"},
                       std::vector<std::string> purposes = {"*"}, Value constraints = Object(),
                       std::vector<std::string> obligations = {},
                       std::vector<std::string> subjects = {"*"}) {
  return PolicyRule(PolicyRuleInit{.policy_id = std::move(id),
                                   .issuer = std::move(issuer),
                                   .target = std::move(target),
                                   .effect = std::move(effect),
                                   .actions = std::move(actions),
                                   .subjects = std::move(subjects),
                                   .purposes = std::move(purposes),
                                   .constraints = std::move(constraints),
                                   .obligations = std::move(obligations)});
}

// A signed bundle of `rules` by `key`, valid for an hour from kBuilt.
inline Value signed_bundle(const EnvelopeSigner& key, const std::vector<PolicyRule>& rules,
                           BuildPolicyBundleOptions options = {}) {
  if (!options.issued_at) options.issued_at = kBuilt;
  if (!options.not_after) options.not_after = kHourLater;
  return Value(sign_policy_bundle(build_policy_bundle(kPolicy, rules, key.kid(), options), key));
}

// The digest a payload's rules need: of {"rules": rules}.
inline std::string rules_digest(const Value& rules) {
  return digest(Value(Object{{"rules", rules}}));
}

// Signs `payload` again, optionally fixing its policy_digest first.
inline Value resign(Object payload, const EnvelopeSigner& key, bool fix_digest = false) {
  if (fix_digest) payload["policy_digest"] = rules_digest(payload.at("rules"));
  return Value(key.sign_envelope(payload));
}

}  // namespace quorvanta::bundletest
