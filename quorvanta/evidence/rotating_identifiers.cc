/*
 * Keeps an in-memory map from random ephemeral identifiers to the namespace:static pair they stand
 * for, plus a reverse index from each pair to its identifiers. issue and rotate validate with
 * check, draw an unused identifier through add_fresh and then record it in by_static_; rotate
 * first erases every identifier listed for the pair. resolve checks shape, lookup and age,
 * removing an expired entry, while remove keeps both maps in step.
 */
#include "quorvanta/evidence/rotating_identifiers.h"

#include "quorvanta/core/errors.h"
#include "quorvanta/core/identifiers.h"
#include "quorvanta/core/random.h"
#include "quorvanta/core/text.h"

namespace quorvanta {
namespace {

constexpr std::size_t kRandomBytes = 12;
constexpr std::size_t kHexDigits = 2 * kRandomBytes;

// Example: ns "fleet" and static id "s" give "fleet:s"; a valid namespace holds no ':', so the
// first colon splits the key back.
std::string pair_key(std::string_view ns, std::string_view static_id) {
  std::string key;
  key.reserve(ns.size() + 1 + static_id.size());
  key.append(ns);
  key.push_back(':');
  key.append(static_id);
  return key;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Accepts only what issue produces: the prefix, a grammar-valid namespace, ':', then exactly
// kHexDigits lowercase hex digits.
bool is_ephemeral_identifier(std::string_view v) {
  if (!v.starts_with(kEphemeralPrefix)) return false;
  v.remove_prefix(kEphemeralPrefix.size());
  const std::size_t colon = v.find(':');
  if (colon == std::string_view::npos || !is_valid_namespace(v.substr(0, colon))) return false;
  const std::string_view hex = v.substr(colon + 1);
  if (hex.size() != kHexDigits) return false;
  for (char c : hex)
    if (!is_lower_hex(c)) return false;
  return true;
}

[[noreturn]] void not_active(std::string_view ephemeral) {
  throw InvalidInput("ephemeral identifier " + single_quoted(ephemeral) + " is not active");
}

}  // namespace

RotatingIdentifierRegistry::RotatingIdentifierRegistry(const RotatingIdentifierOptions& options)
    : lifetime_seconds_(options.lifetime_seconds.value()) {
  if (lifetime_seconds_ < 1) throw InvalidInput("lifetime_seconds must be a positive integer");
}

void RotatingIdentifierRegistry::check(std::string_view ns, std::string_view static_id) {
  if (!is_valid_namespace(ns))
    throw InvalidInput("namespace must match the Quorvanta namespace grammar");
  if (is_blank(static_id)) throw InvalidInput("static_id must be a non-empty string");
}

StringMap<RotatingIdentifierRegistry::Entry>::iterator RotatingIdentifierRegistry::add_fresh(
    std::string_view ns, std::string_view static_id, Instant created) {
  std::string pair = pair_key(ns, static_id);
  for (;;) {  // a repeat of 96 random bits is not expected, but never overwrite one
    std::string id;
    id.reserve(kEphemeralPrefix.size() + ns.size() + 1 + kHexDigits);
    id.append(kEphemeralPrefix);
    id.append(ns);
    id.push_back(':');
    id.append(to_hex(secure_random_bytes(kRandomBytes)));
    // try_emplace leaves an existing entry alone and returns added false, so a colliding draw just
    // loops for another.
    const auto [it, added] = active_.try_emplace(std::move(id), Entry{pair, ns.size(), created});
    if (added) return it;
  }
}

// Erases from the index first, while it->first is still valid, and drops an emptied set so
// by_static_ never holds empty groups.
void RotatingIdentifierRegistry::remove(StringMap<Entry>::iterator it) {
  const auto group = by_static_.find(it->second.pair);
  if (group != by_static_.end()) {
    group->second.erase(it->first);
    if (group->second.empty()) by_static_.erase(group);
  }
  active_.erase(it);
}

std::string RotatingIdentifierRegistry::issue(std::string_view ns, std::string_view static_id,
                                              std::optional<Instant> now) {
  check(ns, static_id);
  const auto it = add_fresh(ns, static_id, resolve_now(now));
  // add_fresh leaves the index to the caller; operator[] creates the pair's set on its first
  // identifier.
  by_static_[it->second.pair].insert(it->first);
  return it->first;
}

std::string RotatingIdentifierRegistry::resolve(std::string_view ephemeral,
                                                std::optional<Instant> now) {
  if (!is_ephemeral_identifier(ephemeral))
    throw InvalidInput(single_quoted(ephemeral) + " is not a valid ephemeral identifier");
  const auto it = active_.find(ephemeral);
  if (it == active_.end()) not_active(ephemeral);
  const Instant at = resolve_now(now);
  // In 128 bits: neither the age nor the lifetime in microseconds can
  // overflow.
  const __int128 age = static_cast<__int128>(at.micros()) - it->second.created.micros();
  // With a 300 s lifetime, an age of exactly 300000000 µs still resolves and 300000001 expires; a
  // negative age, now before creation, always passes.
  if (age > static_cast<__int128>(lifetime_seconds_) * 1'000'000) {
    std::string message = "ephemeral identifier " + single_quoted(ephemeral) + " has expired";
    remove(it);
    throw InvalidInput(message);
  }
  // static_id() views the entry's pair string, so the result is copied out.
  return std::string(it->second.static_id());
}

std::string RotatingIdentifierRegistry::rotate(std::string_view ns, std::string_view static_id,
                                               std::optional<Instant> now) {
  // Checked first, so a refused call changes nothing.
  check(ns, static_id);
  const auto fresh = add_fresh(ns, static_id, resolve_now(now));
  // The pair's index entry is reused: its identifiers withdrawn, the new
  // one added.
  StringSet& group = by_static_[fresh->second.pair];
  // The fresh entry is in active_ but not yet in group, so only older identifiers, expired ones
  // included, are erased.
  for (const std::string& old : group) active_.erase(old);
  group.clear();
  group.insert(fresh->first);
  return fresh->first;
}

void RotatingIdentifierRegistry::revoke(std::string_view ephemeral) {
  const auto it = active_.find(ephemeral);
  if (it == active_.end()) not_active(ephemeral);
  remove(it);
}

}  // namespace quorvanta
