// The policy registry a gate or fleet tool keeps, and the publisher's side.
//
// A `PolicyRegistry` stores verified policy bundle payloads by (policy id,
// version) and answers which version of a policy is current: the highest
// version that is not revoked and whose window [not_before, not_after)
// holds the time. When none qualifies there is no current version and the
// caller must fail closed. Revocation is per version, local and permanent.
//
// A `PolicyAuthority` numbers the versions it publishes per policy, links
// each release to the previous one by its policy digest, signs it, and can
// revoke its latest release in a registry. Nothing of it is persisted.
//
// Thread-safety: neither class locks. A registry or authority shared
// between threads needs its caller to serialise every call (also the const
// ones while another thread changes it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/document.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/core/types.h"

namespace quorvanta {

// The `version` of a verified bundle payload (InvalidInput "bundle version
// must be a positive integer" for anything but an integer of at least 1).
std::int64_t policy_bundle_version(const Object& payload);

inline constexpr std::string_view kPolicyRegistryStateType = "quorvanta:PolicyRegistryState";
inline constexpr std::string_view kPolicyRegistryStateVersion = "0.1";

class PolicyRevocation {
 public:
  // `version` at least 1 and `policy_id` not blank (InvalidInput otherwise,
  // with the registry's messages).
  PolicyRevocation(std::string policy_id, Int version, std::optional<std::string> reason,
                   Instant at);

  const std::string& policy_id() const { return policy_id_; }
  std::int64_t version() const { return version_; }
  const std::optional<std::string>& reason() const { return reason_; }
  Instant at() const { return at_; }

  // {policy_id, version, reason, at}, `at` in the timestamp text form.
  Object to_dict() const;

 private:
  std::string policy_id_;
  std::int64_t version_;
  std::optional<std::string> reason_;
  Instant at_;
};

struct RevokePolicyOptions {
  std::optional<std::string> reason = std::nullopt;
  // Default: the current UTC time.
  std::optional<Instant> at = std::nullopt;
};

struct PolicyRegistryFromDictOptions {
  // The set of the loaded registry's later activations; absent: nobody.
  // The stored payloads are not tested against it: they were verified when
  // they were activated, and they stay loadable after the authorities
  // change (the state file is protected like the registry itself).
  std::optional<TrustedSet> trusted_authorities = std::nullopt;
};

class PolicyRegistry {
 public:
  // An empty registry. Its set is always passed to verification: an empty
  // set accepts no bundle.
  explicit PolicyRegistry(TrustedSet trusted_authorities = {});

  const TrustedSet& trusted_authorities() const { return trusted_; }

  // Verifies the envelope under the registry's set at `now` (default the
  // current UTC time) and stores its payload. Verification errors
  // propagate; another payload already stored for the same policy and
  // version is refused with "a different bundle is already active for
  // this version". Re-activating an identical payload changes nothing.
  // Returns the stored payload.
  std::shared_ptr<const Object> activate(const Value& envelope,
                                         std::optional<Instant> now = std::nullopt);

  // The payload of the current version, or null when none qualifies. Does
  // not verify again. Constant in the number of other policies.
  std::shared_ptr<const Object> current(std::string_view policy_id,
                                        std::optional<Instant> now = std::nullopt) const;
  // The version number of current(), when there is one.
  std::optional<std::int64_t> current_version(std::string_view policy_id,
                                              std::optional<Instant> now = std::nullopt) const;

  // Stores a revocation of (policy id, version), replacing an earlier one
  // of the same pair in its first position. A version may be revoked
  // before it is ever activated.
  PolicyRevocation revoke(std::string_view policy_id, Int version,
                          const RevokePolicyOptions& options = {});
  bool is_revoked(std::string_view policy_id, std::int64_t version) const;

  // Activated versions of the policy, ascending (revoked and expired ones
  // included).
  std::vector<std::int64_t> versions(std::string_view policy_id) const;

  // The registry state: {type, schema_version, bundles, revocations}, policy
  // ids in the order of their first entry, versions as decimal texts in the
  // order they were stored.
  Object to_dict() const;

  // A registry holding a state written by to_dict. WrongType for a state,
  // a payload or a revocation record that is not an object; InvalidInput
  // for a wrong type or version, a version key that is not a canonical
  // positive decimal integer, a payload or record whose policy id or
  // version differs from its keys, and an unreadable window; MissingField
  // for a record without policy_id, version or at. Payloads are not
  // verified again.
  static PolicyRegistry from_dict(const Value& state,
                                  const PolicyRegistryFromDictOptions& options = {});

  // The shared steps of activation for a payload that has already passed
  // verification at `now` (a fleet distribution verifies once): the trust
  // test under this registry's set, and the conflict test. Raises exactly
  // what activate would; changes nothing.
  void check_verified(const Object& payload) const;
  // Stores a payload that passed check_verified. Shares it: no copy.
  void store_verified(std::shared_ptr<const Object> payload);

 private:
  struct Stored {
    std::int64_t version;
    std::shared_ptr<const Object> payload;
    Instant not_before;
    Instant not_after;
  };
  struct Policy {
    std::string id;
    std::vector<Stored> bundles;  // in the order stored
  };
  struct RevokedPolicy {
    std::string id;
    std::vector<PolicyRevocation> revocations;  // in the order first revoked
  };

  const Stored* find(std::string_view policy_id, std::int64_t version) const;
  const Stored* current_stored(std::string_view policy_id, std::optional<Instant> now) const;
  void store(std::shared_ptr<const Object> payload, std::int64_t version, Instant not_before,
             Instant not_after);

  TrustedSet trusted_;
  // The arena of the payloads loaded by from_dict (they live as long as
  // the registry does anyway).
  json::storage_ptr storage_ = json::make_shared_resource<json::monotonic_resource>();
  std::vector<Policy> policies_;
  StringMap<std::size_t> policy_index_;
  std::vector<RevokedPolicy> revoked_;
  StringMap<std::size_t> revoked_index_;
};

struct PolicyAuthorityOptions {
  // The clock of revoke_latest and of publish without `issued_at`.
  Clock clock = nullptr;
};

struct PublishOptions {
  // Default: the last published version plus 1, else 1.
  std::optional<Int> version = std::nullopt;
  // Default: the last published payload's policy_digest, when there is one
  // (also with an explicit version).
  std::optional<std::string> previous_version_digest = std::nullopt;
  std::optional<Instant> issued_at = std::nullopt;
  std::optional<Instant> not_before = std::nullopt;
  // Default: (not_before, else the issue time) plus ttl_seconds; one of the
  // two is required.
  std::optional<Instant> not_after = std::nullopt;
  std::optional<Seconds> ttl_seconds = std::nullopt;
};

class PolicyAuthority {
 public:
  // InvalidInput when `signer` is null.
  explicit PolicyAuthority(std::shared_ptr<const EnvelopeSigner> signer,
                           PolicyAuthorityOptions options = {});

  // The signer's key id: the issuer of every bundle published here.
  const std::string& kid() const { return kid_; }

  // Builds, signs and remembers the next release of `policy_id`. A failure
  // leaves the last release unchanged.
  Object publish(std::string_view policy_id, const std::vector<PolicyRule>& rules,
                 const PublishOptions& options = {});

  // Revokes the last version published here for `policy_id` in `registry`
  // at the current time. InvalidInput "no published version to revoke"
  // when there is none.
  PolicyRevocation revoke_latest(PolicyRegistry& registry, std::string_view policy_id,
                                 std::optional<std::string> reason = std::nullopt);

 private:
  std::shared_ptr<const EnvelopeSigner> signer_;
  std::string kid_;
  Clock clock_;
  StringMap<Object> last_;
};

}  // namespace quorvanta
