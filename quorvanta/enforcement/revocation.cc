/*
 * Implements the revocation entry and the lock-guarded revocation list. Entries are checked when
 * they are built, kept in a vector in first-added order, and indexed by an id-to-position map that
 * is kept in step with the vector. Each locking mutator takes the exclusive lock and passes the
 * work to add_locked, which either overwrites the entry at the id's old position or appends it and
 * records the new position; readers take the shared lock. Batch names sit in a third structure
 * that records which batch calls have finished, so a repeated name skips every lookup.
 * Serialisation works on a copied snapshot, and the digest is taken over the serialised object.
 */
#include "quorvanta/enforcement/revocation.h"

#include <mutex>
#include <new>
#include <utility>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

namespace {

// The type and schema_version that to_dict writes and from_dict demands exactly; any other text in
// either member is refused.
constexpr std::string_view kListType = "quorvanta:RevocationList";
constexpr std::string_view kListVersion = "0.1";

// Throws MissingField with the printable name when the member is absent; a member that is present
// but null counts as present and is returned.
const Value& required_member(const Object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end()) throw MissingField(printable(name));
  return it->value();
}

}  // namespace

RevocationEntry::RevocationEntry(std::string capability_id, std::optional<std::string> reason,
                                 std::optional<Instant> at)
    : capability_id_(std::move(capability_id)), reason_(std::move(reason)) {
  // The id is checked before the reason, so an entry with both a blank id and an empty reason
  // reports the id.
  if (is_blank(capability_id_)) throw InvalidInput("capability_id must be a non-empty string");
  // A reason made only of blanks is kept as given; only the empty text is
  // refused.
  if (reason_ && reason_->empty()) throw InvalidInput("reason must be a non-empty string or None");
  // The time is resolved only after both checks pass, so a refused entry never reads the clock; a
  // given time is passed in from outside.
  at_ = resolve_now(at);
}

// The shape is fixed: reason is always written, as null when absent, and from_dict reads that null
// back as no reason, so an entry survives the round trip unchanged.
Object RevocationEntry::to_dict() const {
  Object o;
  o.reserve(3);
  o.emplace("capability_id", capability_id_);
  if (reason_) {
    o.emplace("reason", *reason_);
  } else {
    o.emplace("reason", nullptr);
  }
  o.emplace("at", isoformat(at_));
  return o;
}

// The checks run in this order: object, capability_id present, at present, at parsed, id is a
// string. An entry missing both members therefore reports capability_id, and an unparsable at is
// reported before a non-string id.
RevocationEntry RevocationEntry::from_dict(const Value& value) {
  if (!value.is_object()) throw WrongType("revocation entry must be an object");
  const Object& o = value.get_object();
  const Value& id = required_member(o, "capability_id");
  const Value& at = required_member(o, "at");
  const Instant when = parse_time(at);
  // Only the type is checked here; the constructor then refuses an empty or blank id with the same
  // message.
  if (!id.is_string()) throw InvalidInput("capability_id must be a non-empty string");
  std::optional<std::string> reason;
  // An absent reason and a null reason both give no reason.
  if (const Value* r = find_member(value, "reason"); r && !r->is_null()) {
    if (!r->is_string()) throw InvalidInput("reason must be a non-empty string or None");
    reason = std::string(r->get_string());
  }
  // Going through the constructor makes a parsed entry obey the same rules as a new one, and
  // passing the parsed time keeps the clock from being read.
  return RevocationEntry(std::string(id.get_string()), std::move(reason), when);
}

// No lock is taken, because no other thread can see an object that is still being built. A
// repeated id overwrites in place: [A(r1), B, A(r2)] gives [A(r2), B].
RevocationList::RevocationList(const std::vector<RevocationEntry>& entries) {
  for (const auto& e : entries) add_locked(e);
}

// Both containers are reserved for the full input, so duplicates only leave spare room and no
// push_back reallocates.
RevocationList::RevocationList(std::vector<RevocationEntry>&& entries) {
  entries_.reserve(entries.size());
  index_.reserve(entries.size());
  for (auto& e : entries) {
    // One lookup per entry; the vector has room, so push_back cannot fail.
    const auto [it, added] = index_.try_emplace(e.capability_id(), entries_.size());
    if (added) {
      entries_.push_back(std::move(e));
    } else {
      // A duplicate replaces the entry at its first position. The index already points there, so
      // it is left alone: [A1, B, A2] gives entries [A2, B] with A→0 and B→1.
      entries_[it->second] = std::move(e);
    }
  }
}

// Only other is locked, since this object is not yet shared. Batch names are copied with the
// entries, so the copy skips exactly the batches whose entries it also holds.
RevocationList::RevocationList(const RevocationList& other) {
  std::shared_lock lock(other.mutex_);
  entries_ = other.entries_;
  index_ = other.index_;
  batches_ = other.batches_;
}

// Self-assignment returns at once. Otherwise other is copied into locals under its shared lock,
// which is released before this list's exclusive lock is taken, so the two locks are never held
// together.
RevocationList& RevocationList::operator=(const RevocationList& other) {
  if (this == &other) return *this;
  std::vector<RevocationEntry> entries;
  decltype(index_) index;
  decltype(batches_) batches;
  {
    std::shared_lock lock(other.mutex_);
    entries = other.entries_;
    index = other.index_;
    batches = other.batches_;
  }
  // If any copy above threw, this list is untouched, because nothing has been moved into it yet.
  std::unique_lock lock(mutex_);
  entries_ = std::move(entries);
  index_ = std::move(index);
  batches_ = std::move(batches);
  return *this;
}

// Returns a copy made under the shared lock, so the caller can iterate over it while writers go
// on.
std::vector<RevocationEntry> RevocationList::entries() const {
  std::shared_lock lock(mutex_);
  return entries_;
}

std::size_t RevocationList::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

// The caller must hold the exclusive lock or be the only owner. A known id overwrites its entry
// and leaves the order and the index unchanged; a new id is appended and indexed at the last
// position.
void RevocationList::add_locked(const RevocationEntry& entry) {
  auto it = index_.find(std::string_view(entry.capability_id()));
  if (it != index_.end()) {
    entries_[it->second] = entry;
    return;
  }
  entries_.push_back(entry);
  // If indexing throws, the appended entry is removed, so every index value still points to the
  // entry with its id and no entry is left unindexed.
  try {
    index_.emplace(entry.capability_id(), entries_.size() - 1);
  } catch (...) {
    entries_.pop_back();
    throw;
  }
}

RevocationEntry RevocationList::revoke(std::string capability_id, RevokeOptions options) {
  // Validate (and read the clock) before taking the lock.
  RevocationEntry entry(std::move(capability_id), std::move(options.reason), options.at);
  std::unique_lock lock(mutex_);
  add_locked(entry);
  // The returned entry carries the resolved time, which is the same value that was stored.
  return entry;
}

void RevocationList::add(const RevocationEntry& entry) {
  std::unique_lock lock(mutex_);
  add_locked(entry);
}

// The presence check and the add happen under one exclusive lock, so add_locked here always takes
// its append path.
bool RevocationList::add_if_absent(const RevocationEntry& entry) {
  std::unique_lock lock(mutex_);
  if (index_.find(std::string_view(entry.capability_id())) != index_.end()) return false;
  add_locked(entry);
  return true;
}

// The first check, under the shared lock, lets a repeated batch return 0 without blocking readers.
std::size_t RevocationList::add_batch_if_absent(std::string_view batch,
                                                const std::vector<RevocationEntry>& entries) {
  {
    std::shared_lock lock(mutex_);
    if (batches_.find(batch) != batches_.end()) return 0;
  }
  std::unique_lock lock(mutex_);
  // Checked again under the exclusive lock, because another thread may have taken in the same
  // batch between the two locks.
  if (batches_.find(batch) != batches_.end()) return 0;
  std::size_t added = 0;
  for (const auto& e : entries) {
    // try_emplace reserves the position the entry is about to take. An id already held, or seen
    // earlier in this same batch, is skipped, so here the first occurrence wins, unlike add: [A,
    // B, A] on an empty list returns 2.
    const auto [it, fresh] = index_.try_emplace(e.capability_id(), entries_.size());
    if (!fresh) continue;
    try {
      entries_.push_back(e);
    } catch (...) {
      // Removing the index entry again keeps the index in step with entries_; entries added
      // earlier in the loop stay, and the batch name is not recorded.
      index_.erase(it);
      throw;
    }
    ++added;
  }
  // The name is only a shortcut: without it a later call looks the ids up
  // again, so failing to record it must not fail the adds already made.
  try {
    batches_.emplace(batch);
  } catch (const std::bad_alloc&) {
  }
  // Counts only ids that were new, so a batch whose ids were all held returns 0 yet still records
  // its name.
  return added;
}

bool RevocationList::holds_batch(std::string_view batch) const {
  std::shared_lock lock(mutex_);
  return batches_.find(batch) != batches_.end();
}

// Only the index is read, under the shared lock.
bool RevocationList::is_revoked(std::string_view capability_id) const {
  std::shared_lock lock(mutex_);
  return index_.find(capability_id) != index_.end();
}

// Every stored id is a string, so a number, boolean or null can never match.
bool RevocationList::is_revoked(const Value& capability_id) const {
  if (!capability_id.is_string()) return false;
  return is_revoked(std::string_view(capability_id.get_string()));
}

bool RevocationList::is_revoked(const Value* capability_id) const {
  return capability_id != nullptr && is_revoked(*capability_id);
}

Object RevocationList::to_dict() const {
  // Format outside the lock so a writer is never held up by it.
  const std::vector<RevocationEntry> snapshot = this->entries();
  Array entries;
  entries.reserve(snapshot.size());
  for (const auto& e : snapshot) entries.emplace_back(e.to_dict());
  Object o;
  o.reserve(3);
  o.emplace("type", kListType);
  o.emplace("schema_version", kListVersion);
  o.emplace("entries", std::move(entries));
  return o;
}

// The type and version must match exactly before any entry is read. An absent entries member gives
// an empty list, while a present non-array is refused.
RevocationList RevocationList::from_dict(const Value& value) {
  if (!value.is_object()) throw WrongType("revocation list must be an object");
  const Value* type = find_member(value, "type");
  if (!type || !type->is_string() || type->get_string() != kListType) {
    throw InvalidInput("wrong revocation list type");
  }
  const Value* version = find_member(value, "schema_version");
  if (!version || !version->is_string() || version->get_string() != kListVersion) {
    throw InvalidInput("unsupported revocation list version");
  }
  RevocationList list;
  const Value* entries = find_member(value, "entries");
  if (!entries) return list;
  if (!entries->is_array()) throw InvalidInput("revocation entries must be an array");
  // No lock is needed because the list is still local. Duplicates collapse to the last entry at
  // the first position, and the first failing entry throws, so no partial list is returned.
  for (const Value& e : entries->get_array()) list.add_locked(RevocationEntry::from_dict(e));
  return list;
}

// Batch names are not part of to_dict, so two lists with the same entries in the same order have
// the same digest whatever batches they took in.
std::string RevocationList::digest() const { return quorvanta::digest(Value(to_dict())); }

}  // namespace quorvanta
