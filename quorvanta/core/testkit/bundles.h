// Test-only helpers of the distribution tests: the bundle keys, rules, a
// fixed build time, signed bundles and re-signing a changed payload.
// Header-only: included by tests that link the distribution library.
#pragma once

#include <string>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/time.h"
#include "quorvanta/distribution/policy_bundle.h"

namespace qvtest::bundles {

using quorvanta::BuildPolicyBundleOptions;
using quorvanta::Ed25519KeyPair;
using quorvanta::EnvelopeSigner;
using quorvanta::Instant;
using quorvanta::Object;
using quorvanta::PolicyRule;
using quorvanta::PolicyRuleInit;
using quorvanta::Value;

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

// A rule of `effect` on `target` by `issuer`; what is not given keeps
// PolicyRuleInit's defaults.
inline PolicyRule rule(std::string id, std::string issuer, std::string target, std::string effect,
                       std::vector<std::string> actions = {"open"},
                       std::vector<std::string> purposes = PolicyRuleInit{}.purposes,
                       Value constraints = PolicyRuleInit{}.constraints,
                       std::vector<std::string> obligations = PolicyRuleInit{}.obligations,
                       std::vector<std::string> subjects = PolicyRuleInit{}.subjects) {
  return qvtest::rule({.policy_id = std::move(id),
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
  return Value(quorvanta::sign_policy_bundle(
      quorvanta::build_policy_bundle(kPolicy, rules, key.kid(), options), key));
}

// The digest a payload's rules need: of {"rules": rules}.
inline std::string rules_digest(const Value& rules) {
  return quorvanta::digest(Value(Object{{"rules", rules}}));
}

// A bundle payload changed by a test, signed again by `key`; with
// `fix_digest`, its policy_digest first follows its rules.
inline Value resign(Object payload, const EnvelopeSigner& key, bool fix_digest = false) {
  if (fix_digest) payload["policy_digest"] = rules_digest(payload.at("rules"));
  return qvtest::resign(std::move(payload), key);
}

}  // namespace qvtest::bundles
