/*
 * Keeps verified policy bundle payloads by policy id and version, picks the current one, records
 * per-version revocations, and writes and reads the whole state as a JSON object; PolicyAuthority
 * builds, signs and numbers releases. Payloads sit in `policies_`, one Policy per id in the order
 * first stored, with `policy_index_` mapping each id to its position; revocations use the same
 * layout in `revoked_` and `revoked_index_`. Every path that adds a bundle (activate,
 * store_verified, from_dict) ends in `store`, which never checks for duplicates, so each caller
 * first rules out an existing (id, version) itself. Fleet callers run check_verified before
 * store_verified, because store_verified skips any stored version without comparing payloads.
 */
#include "quorvanta/distribution/policy_registry.h"

#include <algorithm>
#include <charconv>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"
#include "quorvanta/distribution/policy_bundle.h"

namespace quorvanta {

namespace {

// Both texts are raised by the PolicyRevocation constructor, so revoke and from_dict report the
// same messages for a blank id or a version below 1.
constexpr std::string_view kPolicyIdMessage = "policy_id must be a non-empty string";
constexpr std::string_view kVersionMessage = "version must be a positive integer";

// Two payloads compared as JSON values (json_values_equal member by
// member), without wrapping either in a copy.
bool payloads_equal(const Object& a, const Object& b) {
  // Member counts are compared first, so once every key of `a` is found in `b` with an equal
  // value, `b` cannot hold an extra key. Member order is never looked at, which is why a
  // re-serialised envelope with its members reversed counts as the same payload.
  if (a.size() != b.size()) return false;
  for (const auto& m : a) {
    const Value* other = b.if_contains(m.key());
    if (other == nullptr || !json_values_equal(m.value(), *other)) return false;
  }
  return true;
}
// Raised by activate and check_verified when a payload that differs is already stored under the
// same policy id and version.
constexpr std::string_view kConflictMessage =
    "a different bundle is already active for this version";
constexpr std::string_view kUntrusted = "untrusted policy authority";

// A version key: a canonical positive decimal within int64 ("1", "42"; not
// "0", "01", "+1", "-1", " 1" or 20 digits).
std::int64_t parse_version_key(std::string_view key) {
  std::int64_t v = 0;
  // The leading-digit test alone refuses "", "0", "01", "+1", "-1" and " 1". from_chars must then
  // consume the whole key: "1.0" stops at '.', and twenty nines overflow int64, which gives an
  // error code instead of a value.
  bool ok = !key.empty() && key.front() >= '1' && key.front() <= '9';
  if (ok) {
    auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
    ok = ec == std::errc() && p == key.data() + key.size() && v >= 1;
  }
  if (!ok)
    throw InvalidInput("registry state version key must be a positive decimal integer: " +
                       printable(key));
  return v;
}

// std::to_string gives the canonical form, for example 42 becomes "42", so every key that to_dict
// writes passes parse_version_key on reload.
std::string version_key(std::int64_t v) { return std::to_string(v); }

// The window of a stored payload.
std::pair<Instant, Instant> payload_window(const Object& payload) {
  // Both bounds are required, so a stored payload always has a window that current_stored can
  // test; an unreadable bound raises before anything is stored.
  return {doc::require_time(payload, "not_before", printable(std::string_view("not_before"))),
          doc::require_time(payload, "not_after", printable(std::string_view("not_after")))};
}

}  // namespace

std::int64_t policy_bundle_version(const Object& payload) {
  // Accepts only an integer from 1 to INT64_MAX; a missing member, a text, or a double such as 1.0
  // gives no value and raises.
  auto v = doc::integer_in(find_member(payload, "version"), 1, INT64_MAX);
  if (!v) throw InvalidInput("bundle version must be a positive integer");
  return *v;
}

// ---- PolicyRevocation ----

PolicyRevocation::PolicyRevocation(std::string policy_id, Int version,
                                   std::optional<std::string> reason, Instant at)
    : policy_id_(std::move(policy_id)),
      version_(version.value()),
      reason_(std::move(reason)),
      at_(at) {
  // The checks read the moved members, so a blank id such as "  " is refused, not just an empty
  // one.
  if (is_blank(policy_id_)) throw InvalidInput(std::string(kPolicyIdMessage));
  // Int is unwrapped before this test, so 0 and -1 both end here.
  if (version_ < 1) throw InvalidInput(std::string(kVersionMessage));
}

Object PolicyRevocation::to_dict() const {
  Object o;
  o["policy_id"] = policy_id_;
  o["version"] = version_;
  // An absent reason is written as JSON null rather than left out, so every record has four
  // members and from_dict can read it back with optional_text.
  if (reason_) {
    o["reason"] = *reason_;
  } else {
    o["reason"] = nullptr;
  }
  // Written as timestamp text; from_dict turns it back into an Instant with parse_time.
  o["at"] = isoformat(at_);
  return o;
}

// ---- PolicyRegistry ----

PolicyRegistry::PolicyRegistry(TrustedSet trusted_authorities)
    : trusted_(std::move(trusted_authorities)) {}

const PolicyRegistry::Stored* PolicyRegistry::find(std::string_view policy_id,
                                                   std::int64_t version) const {
  // One hash lookup and then a scan of that policy's bundles only, so the cost does not grow with
  // the number of other policies.
  auto it = policy_index_.find(policy_id);
  if (it == policy_index_.end()) return nullptr;
  for (const auto& s : policies_[it->second].bundles)
    if (s.version == version) return &s;
  return nullptr;
}

void PolicyRegistry::store(std::shared_ptr<const Object> payload, std::int64_t version,
                           Instant not_before, Instant not_after) {
  // The id is read from the payload itself; callers pass in the version and window they have
  // already read. A new id is appended and its position indexed, which keeps policies in the order
  // of their first entry for to_dict.
  const auto& id = payload->at("policy_id").get_string();
  std::string_view policy_id = text_view(id);
  auto it = policy_index_.find(policy_id);
  std::size_t index;
  if (it == policy_index_.end()) {
    index = policies_.size();
    // The Policy and the index key each own a copy of the id, so neither refers into the payload.
    policies_.push_back(Policy{.id = std::string(policy_id), .bundles = {}});
    policy_index_.emplace(std::string(policy_id), index);
  } else {
    index = it->second;
  }
  // Bundles are appended, never sorted: versions() sorts when asked, and current_stored scans all
  // of them.
  policies_[index].bundles.push_back(Stored{.version = version,
                                            .payload = std::move(payload),
                                            .not_before = not_before,
                                            .not_after = not_after});
}

void PolicyRegistry::check_verified(const Object& payload) const {
  // The trust test runs before the conflict test, so an untrusted issuer is refused even when its
  // version is not stored yet. Nothing is changed on either path.
  if (!trusted_or_unchecked(trusted_, find_member(payload, "issuer")))
    throw InvalidInput(std::string(kUntrusted));
  const auto& id = payload.at("policy_id").get_string();
  if (const Stored* s = find(text_view(id), policy_bundle_version(payload))) {
    if (!payloads_equal(*s->payload, payload)) throw InvalidInput(std::string(kConflictMessage));
  }
}

void PolicyRegistry::store_verified(std::shared_ptr<const Object> payload) {
  const auto& id = payload->at("policy_id").get_string();
  std::int64_t version = policy_bundle_version(*payload);
  // Compares nothing: it relies on check_verified having already refused a differing payload for
  // this version.
  if (find(text_view(id), version) != nullptr) return;  // identical: nothing changes
  // The window is read before `payload` is moved into store.
  auto [nb, na] = payload_window(*payload);
  store(std::move(payload), version, nb, na);
}

std::shared_ptr<const Object> PolicyRegistry::activate(const Value& envelope,
                                                       std::optional<Instant> now) {
  // The payload is read in place; only one that is stored is copied.
  const Object& verified = verify_policy_bundle_view(
      envelope, VerifyPolicyBundleOptions{.trusted_authorities = trusted_, .now = now});
  // If verification raises, the registry is untouched. Id and version come from the verified view,
  // which still refers to the caller's envelope.
  const auto& id = verified.at("policy_id").get_string();
  const std::int64_t version = policy_bundle_version(verified);
  // An identical payload returns the already stored pointer, so repeated activations return one
  // shared object and add nothing. A different one is refused.
  if (const Stored* s = find(text_view(id), version)) {
    if (!payloads_equal(*s->payload, verified)) throw InvalidInput(std::string(kConflictMessage));
    return s->payload;
  }
  auto [nb, na] = payload_window(verified);
  // Only a new payload is copied out of the view into an owned, shared Object.
  auto payload = std::make_shared<const Object>(verified);
  store(payload, version, nb, na);
  return payload;
}

const PolicyRegistry::Stored* PolicyRegistry::current_stored(std::string_view policy_id,
                                                             std::optional<Instant> now) const {
  // An unknown policy returns null without reading the clock.
  auto it = policy_index_.find(policy_id);
  if (it == policy_index_.end()) return nullptr;
  // The time is resolved once, so every bundle is tested at the same instant.
  const Instant t = resolve_now(now);
  const Stored* best = nullptr;
  for (const auto& s : policies_[it->second].bundles) {
    // The cheapest test goes first. Keeping the highest qualifying version makes the result
    // independent of the order in which bundles were stored.
    if (best != nullptr && s.version <= best->version) continue;
    // The window is half-open. For [kBuilt, kBuilt+120), time +119 qualifies but +120 does not, so
    // a lower version with a longer window becomes current.
    if (!(s.not_before <= t && t < s.not_after)) continue;
    // A revoked version is skipped, not ended, so the next lower qualifying version can still win.
    if (is_revoked(policy_id, s.version)) continue;
    best = &s;
  }
  return best;
}

std::shared_ptr<const Object> PolicyRegistry::current(std::string_view policy_id,
                                                      std::optional<Instant> now) const {
  const Stored* s = current_stored(policy_id, now);
  // A null result means no version qualifies, and the caller must fail closed.
  return s ? s->payload : nullptr;
}

std::optional<std::int64_t> PolicyRegistry::current_version(std::string_view policy_id,
                                                            std::optional<Instant> now) const {
  const Stored* s = current_stored(policy_id, now);
  if (!s) return std::nullopt;
  return s->version;
}

PolicyRevocation PolicyRegistry::revoke(std::string_view policy_id, Int version,
                                        const RevokePolicyOptions& options) {
  // The record is built first, so a blank id or a version below 1 raises before any state changes.
  // `at` defaults to the current time.
  PolicyRevocation record(std::string(policy_id), version, options.reason, resolve_now(options.at));
  auto it = revoked_index_.find(policy_id);
  // The first revocation of a policy creates its entry at the end, which keeps policies in
  // first-revoked order.
  if (it == revoked_index_.end()) {
    revoked_index_.emplace(std::string(policy_id), revoked_.size());
    revoked_.push_back(RevokedPolicy{.id = std::string(policy_id), .revocations = {record}});
    return record;
  }
  auto& list = revoked_[it->second].revocations;
  for (auto& r : list) {
    // A second revocation of the same version overwrites the record in place. Revoking 3, then 5,
    // then 3 again leaves the order 3, 5, with the newest reason on 3.
    if (r.version() == record.version()) {
      r = record;
      return record;
    }
  }
  // A new version is appended after the earlier ones.
  list.push_back(record);
  return record;
}

bool PolicyRegistry::is_revoked(std::string_view policy_id, std::int64_t version) const {
  // Does not consult stored bundles at all, so a version revoked before it was activated stays
  // revoked once it is.
  auto it = revoked_index_.find(policy_id);
  if (it == revoked_index_.end()) return false;
  for (const auto& r : revoked_[it->second].revocations)
    if (r.version() == version) return true;
  return false;
}

std::vector<std::int64_t> PolicyRegistry::versions(std::string_view policy_id) const {
  std::vector<std::int64_t> out;
  auto it = policy_index_.find(policy_id);
  if (it == policy_index_.end()) return out;
  for (const auto& s : policies_[it->second].bundles) out.push_back(s.version);
  // Sorts a copy; the stored order that to_dict writes stays untouched.
  std::sort(out.begin(), out.end());
  return out;
}

Object PolicyRegistry::to_dict() const {
  // One arena for the whole state: a state of many payloads is built with
  // a handful of allocations instead of one per JSON value.
  json::storage_ptr sp = json::make_shared_resource<json::monotonic_resource>();
  // All nested objects share `sp`, and each payload is copied into them as it is emplaced, so the
  // whole state lives in one arena that is freed together.
  Object state(sp);
  // Four members: type, schema_version, bundles and revocations.
  state.reserve(4);
  state.emplace("type", kPolicyRegistryStateType);
  state.emplace("schema_version", kPolicyRegistryStateVersion);
  Object bundles(sp);
  bundles.reserve(policies_.size());
  for (const auto& p : policies_) {
    Object versions(sp);
    versions.reserve(p.bundles.size());
    // Versions are keyed in stored order. Keys cannot repeat, because every path to store rules
    // out an existing version first.
    for (const auto& s : p.bundles) versions.emplace(version_key(s.version), *s.payload);
    bundles.emplace(p.id, std::move(versions));
  }
  state.emplace("bundles", std::move(bundles));
  Object revocations(sp);
  for (const auto& p : revoked_) {
    Object versions(sp);
    for (const auto& r : p.revocations) versions.emplace(version_key(r.version()), r.to_dict());
    revocations.emplace(p.id, std::move(versions));
  }
  state.emplace("revocations", std::move(revocations));
  return state;
}

PolicyRegistry PolicyRegistry::from_dict(const Value& state_value,
                                         const PolicyRegistryFromDictOptions& options) {
  // A non-object raises WrongType. type and schema_version must match the constants as exact text.
  const Object& state = doc::require_object(state_value, "registry state must be an object");
  if (!doc::is_text_equal(find_member(state, "type"), kPolicyRegistryStateType))
    throw InvalidInput("wrong registry state type");
  if (!doc::is_text_equal(find_member(state, "schema_version"), kPolicyRegistryStateVersion))
    throw InvalidInput("unsupported registry state version");

  // With no set given, the loaded registry serves its payloads but accepts no new activation.
  PolicyRegistry registry(options.trusted_authorities.value_or(TrustedSet{}));
  // An absent or null section reads as empty. A present one that is not an object raises WrongType
  // with the section's name in the message.
  auto section = [&](std::string_view name) -> const Object* {
    const Value* v = find_member(state, name);
    if (doc::absent_or_null(v)) return nullptr;
    return &doc::require_object(*v, "registry state " + std::string(name) + " must be an object");
  };

  if (const Object* bundles = section("bundles")) {
    for (const auto& policy : *bundles) {
      std::string_view policy_id = text_view(policy.key());
      const Object& versions = doc::require_object(
          policy.value(), "registry state bundles of a policy must be an object");
      for (const auto& entry : versions) {
        // Each key must be canonical, so "01" and "1" cannot both describe version 1.
        const std::int64_t version = parse_version_key(text_view(entry.key()));
        const Object& payload =
            doc::require_object(entry.value(), "registry state payload must be an object");
        const Value* pid = find_member(payload, "policy_id");
        auto pv = doc::integer_in(find_member(payload, "version"), 1, INT64_MAX);
        // A payload must name its own key's policy and carry an integer version equal to its key;
        // a double 1.0 is refused.
        if (!doc::is_text(pid) || text_view(pid->get_string()) != policy_id || !pv ||
            *pv != version)
          throw InvalidInput("registry state payload does not match its policy and version");
        // The payload is not verified again; it is copied into the registry's own arena, which
        // lives as long as the registry.
        auto [nb, na] = payload_window(payload);
        // Keys are unique within one object: no version repeats here.
        registry.store(std::make_shared<const Object>(payload, registry.storage_), version, nb, na);
      }
    }
  }

  if (const Object* revocations = section("revocations")) {
    for (const auto& policy : *revocations) {
      std::string_view policy_id = text_view(policy.key());
      const Object& versions = doc::require_object(
          policy.value(), "registry state revocations of a policy must be an object");
      for (const auto& entry : versions) {
        const std::int64_t version = parse_version_key(text_view(entry.key()));
        const Object& record =
            doc::require_object(entry.value(), "registry state revocation must be an object");
        // The three members are checked before any is read, so a missing one raises MissingField
        // with its name, for example 'at'.
        for (std::string_view name : {"policy_id", "version", "at"})
          if (find_member(record, name) == nullptr) throw MissingField(printable(name));
        const Value* pid = find_member(record, "policy_id");
        auto rv = doc::integer_in(find_member(record, "version"), 1, INT64_MAX);
        if (!doc::is_text(pid) || text_view(pid->get_string()) != policy_id || !rv ||
            *rv != version)
          throw InvalidInput("registry state revocation does not match its policy and version");
        // The reason may be absent, null or any string.
        auto reason =
            doc::optional_text(record, "reason", doc::TextRule::Any,
                               "registry state revocation reason must be a string or null");
        Instant at = parse_time(record.at("at"));
        // Going through revoke rebuilds the index and applies the constructor's checks; records
        // keep the state's order.
        registry.revoke(policy_id, version,
                        RevokePolicyOptions{.reason = std::move(reason), .at = at});
      }
    }
  }
  // Returned by value; the stored payloads stay in the arena held by `storage_`.
  return registry;
}

// ---- PolicyAuthority ----

PolicyAuthority::PolicyAuthority(std::shared_ptr<const EnvelopeSigner> signer,
                                 PolicyAuthorityOptions options)
    : signer_(std::move(signer)), clock_(std::move(options.clock)) {
  // A null signer is refused before its kid would be read.
  if (!signer_) throw InvalidInput("key_pair must provide kid and sign_envelope");
  // Cached once and written as the issuer of every bundle built by publish.
  kid_ = signer_->kid();
}

Object PolicyAuthority::publish(std::string_view policy_id, const std::vector<PolicyRule>& rules,
                                const PublishOptions& options) {
  // `last_` holds the last successfully published body per policy; its version and digest drive
  // the defaults below.
  const Object* last = nullptr;
  if (auto it = last_.find(policy_id); it != last_.end()) last = &it->second;

  // An explicit version wins. Otherwise the last version plus 1 is used, so after 7 comes 8. The
  // upper bound of INT64_MAX-1 keeps the +1 from overflowing; an unreadable last version restarts
  // at 1.
  std::int64_t version = 1;
  if (options.version) {
    version = options.version->value();
  } else if (last != nullptr) {
    auto v = doc::integer_in(find_member(*last, "version"), 1, INT64_MAX - 1);
    version = v ? *v + 1 : 1;
  }
  // An explicit digest wins, otherwise the last release's policy_digest is used, also with an
  // explicit version. A first release gets JSON null.
  Value previous = nullptr;
  if (options.previous_version_digest) {
    previous = Value(*options.previous_version_digest);
  } else if (last != nullptr) {
    if (const Value* d = find_member(*last, "policy_digest")) previous = *d;
  }
  // issued_at comes from the options, otherwise from the authority's clock.
  const Instant issued_at = resolve_now(options.issued_at, clock_);
  std::optional<Instant> not_after = options.not_after;
  // With issue time `at` and a ttl of 3600, not_after becomes at+3600. A ttl of 0 passes here, and
  // the equal bounds are refused when the bundle is built.
  if (!not_after) {
    if (!options.ttl_seconds) throw InvalidInput("not_after or ttl_seconds is required");
    not_after = (options.not_before ? *options.not_before : issued_at)
                    .plus_seconds(options.ttl_seconds->value());
  }
  Object body = build_policy_bundle(policy_id, rules, kid_,
                                    BuildPolicyBundleOptions{.version = Value(version),
                                                             .previous_version_digest = previous,
                                                             .issued_at = issued_at,
                                                             .not_before = options.not_before,
                                                             .not_after = not_after});
  // `last_` changes only after building and signing succeed, so a publish that raises leaves
  // numbering and linking as they were.
  Object envelope = sign_policy_bundle(Value(body), *signer_);
  last_.insert_or_assign(std::string(policy_id), std::move(body));
  return envelope;
}

PolicyRevocation PolicyAuthority::revoke_latest(PolicyRegistry& registry,
                                                std::string_view policy_id,
                                                std::optional<std::string> reason) {
  // Looks only at this authority's memory, not at the registry, and stamps the revocation with the
  // clock's time.
  auto it = last_.find(policy_id);
  if (it == last_.end()) throw InvalidInput("no published version to revoke");
  auto v = doc::integer_in(find_member(it->second, "version"), 1, INT64_MAX);
  return registry.revoke(
      policy_id, *v, RevokePolicyOptions{.reason = std::move(reason), .at = read_clock(clock_)});
}

}  // namespace quorvanta
