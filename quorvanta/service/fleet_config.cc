/*
 * Checks the fleet keys among config.json's own members and, once every value passes, builds the
 * policy bundle source and the revocation feed from them. refuse_unknown_fleet_keys turns a
 * misspelt key with a guarded prefix into an error; path_value, authorities and refuse_without
 * each check one kind of value. fleet_sources_from_config runs these checks in a fixed order:
 * unknown keys, then keys set without their partner, then the bundle, then the feed.
 * build_service_from_dir also calls refuse_unknown_fleet_keys and configures_policy_bundle early,
 * on a peeked config, before it requires policy.json.
 */
#include "quorvanta/service/fleet_config.h"

#include <optional>
#include <string>
#include <utility>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

// Keys of these families are the gate's own: one it does not know is a
// misspelling, never an extension.
constexpr std::string_view kGuardedPrefixes[] = {"policy_", "revocation", "trusted_"};
// trusted_policy_issuers is listed here because it is a default key that begins with "trusted_".
// Without it, every config that sets it would be refused.
constexpr std::string_view kKnownKeys[] = {
    "policy_bundle",   "trusted_policy_authorities",     "policy_id",
    "revocations_dir", "trusted_revocation_authorities", "trusted_policy_issuers",
};

}  // namespace

void refuse_unknown_fleet_keys(const Object& config) {
  for (const auto& m : config) {
    const std::string_view key = text_view(m.key());
    bool guarded = false;
    // The prefix test uses starts_with, so "policy_bundel" counts as guarded and is refused, while
    // "host" is never looked at.
    for (std::string_view p : kGuardedPrefixes) guarded = guarded || key.starts_with(p);
    if (!guarded) continue;
    bool known = false;
    for (std::string_view k : kKnownKeys) known = known || key == k;
    // Members are read in the object's order, so only the first unknown guarded key is reported.
    if (!known) throw InvalidInput("config.json has an unknown key: " + printable(key));
  }
}

namespace {

// A path named by `key`, relative to the deployment directory. Links are
// not resolved: a link that is pointed elsewhere later is followed then.
fs::path path_value(const Object& config, std::string_view key, const fs::path& directory) {
  const Value* v = find_member(config, key);
  if (!doc::is_non_blank_text(v))
    throw InvalidInput("config.json " + std::string(key) + " must be a non-empty string");
  fs::path p(std::string(text_view(*v)));
  if (p.is_relative()) p = directory / p;
  // lexically_normal folds "." and ".." as text alone, so "/srv/gate" with "../b.json" gives
  // "/srv/b.json" even where a link would lead elsewhere.
  return p.lexically_normal();
}

TrustedSet authorities(const Object& config, std::string_view key, std::string_view with) {
  const Value* v = find_member(config, key);
  const std::string required = "config.json " + std::string(key) + " is required with " +
                               std::string(with) + " (a non-empty array of key ids)";
  if (v == nullptr) throw InvalidInput(required);
  auto ids = doc::text_list(v, {.elements = doc::TextRule::NonBlank, .non_empty = true});
  // An absent key and a bad list give the same message, which also names the expected form.
  if (!ids) throw InvalidInput(required);
  return TrustedSet(ids->begin(), ids->end());
}

// A key that only counts together with `with`.
void refuse_without(const Object& config, std::string_view key, std::string_view with) {
  // Only presence is tested: a well-formed policy_id without policy_bundle is still refused.
  if (find_member(config, key) != nullptr && find_member(config, with) == nullptr) {
    throw InvalidInput("config.json " + std::string(key) + " is set but " + std::string(with) +
                       " is not");
  }
}

}  // namespace

bool configures_policy_bundle(const Object& config) {
  return find_member(config, "policy_bundle") != nullptr;
}

FleetSources fleet_sources_from_config(const Object& config, const fs::path& directory,
                                       const TrustedSet& trusted_policy_issuers) {
  refuse_unknown_fleet_keys(config);
  // These pairing checks run before any value is checked, so an orphaned key is reported ahead of
  // a malformed one.
  refuse_without(config, "trusted_policy_authorities", "policy_bundle");
  refuse_without(config, "policy_id", "policy_bundle");
  refuse_without(config, "trusted_revocation_authorities", "revocations_dir");
  // Every value is checked before any file is opened.
  std::optional<PolicyBundleSourceOptions> bundle;
  if (configures_policy_bundle(config)) {
    fs::path path = path_value(config, "policy_bundle", directory);
    TrustedSet trusted = authorities(config, "trusted_policy_authorities", "policy_bundle");
    const Value* id = find_member(config, "policy_id");
    // A missing policy_id and one that is blank or not text get separate messages.
    if (id == nullptr) throw InvalidInput("config.json policy_id is required with policy_bundle");
    if (!doc::is_non_blank_text(id))
      throw InvalidInput("config.json policy_id must be a non-empty string");
    bundle = PolicyBundleSourceOptions{
        .bundle_path = std::move(path),
        .policy_id = std::string(text_view(*id)),
        .trusted_authorities = std::move(trusted),
        .state_path = directory / kPolicyRegistryFile,
        .trusted_policy_issuers = trusted_policy_issuers,
    };
  }
  std::optional<RevocationFeedOptions> feed;
  if (find_member(config, "revocations_dir") != nullptr) {
    fs::path dir = path_value(config, "revocations_dir", directory);
    feed = RevocationFeedOptions{
        .directory = std::move(dir),
        .trusted_authorities =
            authorities(config, "trusted_revocation_authorities", "revocations_dir"),
        .state_path = directory / kRevocationStateFile,
    };
  }
  FleetSources out;
  // The bundle source is built before the feed, so its errors come first; each pointer left unset
  // stays null.
  if (bundle) out.policy_bundle = std::make_shared<PolicyBundleSource>(std::move(*bundle));
  if (feed) out.revocations = std::make_shared<RevocationFeed>(std::move(*feed));
  return out;
}

}  // namespace quorvanta
