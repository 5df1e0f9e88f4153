// The optional config.json keys of a gate in a fleet: a signed policy
// bundle instead of policy.json, and a directory of signed revocation
// bundles.
//
//   "policy_bundle": "policy-bundle.json",          (relative to the directory)
//   "trusted_policy_authorities": ["ed25519:..."],  (required with it)
//   "policy_id": "urn:quorvanta:policy:doors",      (required with it)
//   "revocations_dir": "revocations",               (relative to the directory)
//   "trusted_revocation_authorities": ["ed25519:..."]  (required with it)
//
// A key that looks like one of these but is none of them (any key
// beginning with "policy_", "revocation" or "trusted_" that the gate does
// not know) stops start-up, so a misspelling never leaves the gate on its
// old policy or without its revocations.
//
// Thread-safety: the functions hold no state.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "quorvanta/core/document.h"
#include "quorvanta/core/json.h"
#include "quorvanta/service/policy_source.h"
#include "quorvanta/service/revocation_feed.h"

namespace quorvanta {

// The files the gate keeps its fleet state in, in the deployment directory.
inline constexpr std::string_view kPolicyRegistryFile = "policy-registry.json";
inline constexpr std::string_view kRevocationStateFile = "revocation-state.json";

struct FleetSources {
  // Null without policy_bundle / revocations_dir.
  std::shared_ptr<PolicyBundleSource> policy_bundle;
  std::shared_ptr<RevocationFeed> revocations;
};

// InvalidInput "config.json has an unknown key: '<key>'" for the first key
// of config.json's own members that begins with "policy_", "revocation" or
// "trusted_" and is none of the gate's.
void refuse_unknown_fleet_keys(const Object& config);

// True when config.json's members name a policy bundle (whatever its
// value), so that policy.json is not needed.
bool configures_policy_bundle(const Object& config);

// Checks the fleet keys of config.json's own members (`config`) and opens
// what they name, in this order: the unknown-key test, the policy bundle
// (with its authorities and policy id) and the revocations directory (with
// its authorities). InvalidInput naming the key for a wrong or missing
// value; the errors of PolicyBundleSource and RevocationFeed for the files.
// `trusted_policy_issuers` goes to every engine built from a bundle.
FleetSources fleet_sources_from_config(const Object& config, const std::filesystem::path& directory,
                                       const TrustedSet& trusted_policy_issuers);

}  // namespace quorvanta
