// Rotating pseudonymous identifiers: random ephemeral identifiers
// ("urn:quorvanta:ephemeral:<namespace>:<24 hex digits>") issued for static
// identifiers and translated back only while they are young enough. Kept
// in memory only; nothing is persisted.
//
// Not thread-safe: a registry holds no lock; callers sharing one between
// threads serialise their calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvanta/core/document.h"
#include "quorvanta/core/time.h"
#include "quorvanta/core/types.h"

namespace quorvanta {

inline constexpr std::string_view kEphemeralPrefix = "urn:quorvanta:ephemeral:";

struct RotatingIdentifierOptions {
  // How long an ephemeral identifier resolves after its creation, in whole
  // seconds, at least 1.
  Int lifetime_seconds = 300;
};

class RotatingIdentifierRegistry {
 public:
  // InvalidInput "lifetime_seconds must be a positive integer" below 1.
  explicit RotatingIdentifierRegistry(const RotatingIdentifierOptions& options = {});

  // A new ephemeral identifier for `static_id`, created at `now` (default
  // the current time), from 12 fresh bytes of the secure random source.
  // Earlier identifiers of the same static identifier stay active.
  // InvalidInput for a namespace off the grammar or a blank static id.
  std::string issue(std::string_view ns, std::string_view static_id,
                    std::optional<Instant> now = std::nullopt);
  // The static identifier of an active ephemeral identifier whose age at
  // `now` is at most the lifetime (a `now` before its creation resolves).
  // An expired identifier is removed by the call that finds it expired.
  std::string resolve(std::string_view ephemeral, std::optional<Instant> now = std::nullopt);
  // Withdraws every identifier of (namespace, static id), expired ones
  // included, then issues a new one. Refused arguments change nothing.
  // Costs O(identifiers of that pair), not O(registry).
  std::string rotate(std::string_view ns, std::string_view static_id,
                     std::optional<Instant> now = std::nullopt);
  // Withdraws one active identifier (no format check first).
  void revoke(std::string_view ephemeral);

  // Entries held, expired ones included until removed.
  std::size_t active_count() const { return active_.size(); }
  std::int64_t lifetime_seconds() const { return lifetime_seconds_; }

 private:
  struct Entry {
    std::string pair;  // namespace ":" static id, the key of by_static_
    std::size_t ns_size;
    Instant created;
    std::string_view static_id() const { return std::string_view(pair).substr(ns_size + 1); }
  };

  // Refuses a namespace off the grammar or a blank static id.
  static void check(std::string_view ns, std::string_view static_id);
  // Adds an entry under a freshly drawn identifier not yet held (the index
  // is the caller's to update).
  StringMap<Entry>::iterator add_fresh(std::string_view ns, std::string_view static_id,
                                       Instant created);
  void remove(StringMap<Entry>::iterator it);

  std::int64_t lifetime_seconds_;
  StringMap<Entry> active_;
  // (namespace ":" static id) -> its ephemeral identifiers. A namespace
  // holds no ":", so the key is unambiguous.
  StringMap<StringSet> by_static_;
};

}  // namespace quorvanta
