// The offline revocation list: capability ids that must no longer be
// honoured, each with an optional reason and the time it was revoked.
//
// A list is shared by reference between its owner (who revokes, for example
// a distribution step) and the gates that read it. It guards itself with a
// reader-writer lock, so `revoke` and `is_revoked` may run at the same time
// on different threads.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvanta/core/document.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/time.h"

namespace quorvanta {

// One revoked capability id (immutable).
class RevocationEntry {
 public:
  // Validates in order, each refusal InvalidInput:
  //  "capability_id must be a non-empty string" (blank refused),
  //  "reason must be a non-empty string or None" (a reason of blanks is kept).
  // `at` defaults to the current UTC time.
  explicit RevocationEntry(std::string capability_id,
                           std::optional<std::string> reason = std::nullopt,
                           std::optional<Instant> at = std::nullopt);

  const std::string& capability_id() const { return capability_id_; }
  const std::optional<std::string>& reason() const { return reason_; }
  Instant at() const { return at_; }

  // {capability_id, reason (string or null), at}.
  Object to_dict() const;
  // `capability_id` and `at` required (MissingField naming the member),
  // `reason` optional (absent is null); `at` read with parse_time (its
  // errors propagate); then the entry rules apply. WrongType when `value`
  // is not an object.
  static RevocationEntry from_dict(const Value& value);

  friend bool operator==(const RevocationEntry&, const RevocationEntry&) = default;

 private:
  std::string capability_id_;
  std::optional<std::string> reason_;
  Instant at_;
};

struct RevokeOptions {
  std::optional<std::string> reason = std::nullopt;
  std::optional<Instant> at = std::nullopt;  // default: utc_now()
};

// An ordered map from capability id to entry. The order is the order in
// which each id was first added; re-adding an id replaces its entry at the
// old position. The list only grows.
class RevocationList {
 public:
  RevocationList() = default;
  // Adds the entries in order under the replacement rule.
  explicit RevocationList(const std::vector<RevocationEntry>& entries);
  // The same, taking the entries over instead of copying them.
  explicit RevocationList(std::vector<RevocationEntry>&& entries);

  // Copying takes a consistent snapshot of `other` under its lock.
  RevocationList(const RevocationList& other);
  RevocationList& operator=(const RevocationList& other);

  // A snapshot, in order.
  std::vector<RevocationEntry> entries() const;
  std::size_t size() const;

  // Creates an entry, adds it under the replacement rule and returns it.
  // Validation failures raise InvalidInput and leave the list unchanged.
  RevocationEntry revoke(std::string capability_id, RevokeOptions options = {});
  // Adds an existing entry under the replacement rule.
  void add(const RevocationEntry& entry);
  // Adds the entry only when its id is not yet held, in one step under the
  // list's lock (a concurrent `revoke` of the same id is never overwritten).
  // True when it was added; false leaves the held entry unchanged.
  bool add_if_absent(const RevocationEntry& entry);
  // add_if_absent for each of `entries` in order, in one step under the
  // list's lock; returns how many were added. `batch` names the entries
  // (the caller guarantees that one name always stands for the same
  // entries, e.g. the content id of the document they came from): once the
  // list has taken in a batch, a later call with its name returns 0 without
  // looking anything up. That is exact because a list never loses an entry;
  // copies carry the names along with the entries they describe. Readers
  // wait while a batch is added.
  std::size_t add_batch_if_absent(std::string_view batch,
                                  const std::vector<RevocationEntry>& entries);
  // True when the list has taken in the batch of that name.
  bool holds_batch(std::string_view batch) const;

  // True when the id is held. The Value form is for ids read from
  // untrusted payloads: false for null, absent and non-string values.
  bool is_revoked(std::string_view capability_id) const;
  bool is_revoked(const std::string& capability_id) const {
    return is_revoked(std::string_view(capability_id));
  }
  bool is_revoked(const char* capability_id) const {
    return capability_id != nullptr && is_revoked(std::string_view(capability_id));
  }
  bool is_revoked(const Value& capability_id) const;
  bool is_revoked(const Value* capability_id) const;  // nullptr: absent

  // {type "quorvanta:RevocationList", schema_version "0.1", entries [...]}.
  Object to_dict() const;
  // InvalidInput "wrong revocation list type", "unsupported revocation list
  // version", "revocation entries must be an array"; entry errors propagate
  // and no list is returned. WrongType when `value` is not an object.
  static RevocationList from_dict(const Value& value);
  // digest(to_dict()).
  std::string digest() const;

 private:
  void add_locked(const RevocationEntry& entry);

  mutable std::shared_mutex mutex_;
  std::vector<RevocationEntry> entries_;
  StringMap<std::size_t> index_;
  // Names of the batches taken in whole (add_batch_if_absent).
  StringSet batches_;
};

}  // namespace quorvanta
