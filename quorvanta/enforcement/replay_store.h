// Replay stores: remember consumed capability ids until they expire, so a
// capability is accepted exactly once.
//
//  * InMemoryReplayStore: process-local, one lock around purge, test and
//    insert; forgets everything when the process ends.
//  * SQLiteReplayStore: persistent across restarts and shared between
//    processes through one database file. Every consumption is one
//    "BEGIN IMMEDIATE" transaction that is committed before true is
//    returned. Within a process, callers queue on the store's own mutex
//    and reuse one connection (discarded after any error); between
//    processes SQLite's write lock serialises them. The busy time-out
//    bounds the whole call: the wait for the mutex and the wait for the
//    write lock share one deadline, so every consume_once returns or
//    raises within the time-out (plus the time of one transaction), or by
//    the calling thread's StoreDeadlineScope when that comes first.
//
// Thread-safety: consume_once of both stores may be called from any number
// of threads at once (and, for the SQLite store, from other processes).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvanta/core/document.h"
#include "quorvanta/core/time.h"

namespace quorvanta {

// A failure of a persistent store (lock not obtained in time, unreadable,
// unwritable or full database). Deliberately not a quorvanta::Error: it is
// none of the system's refusal kinds, and nothing was consumed.
class StorageError : public std::runtime_error {
 public:
  StorageError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  // The SQLite result code (extended when available).
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The latest moment the store calls of the calling thread may wait until,
// for the life of this object: a request with a deadline of its own (a
// gate answering over HTTP) sets it, and every persistent store ends its
// waits by then, whatever its own per-call bound. Nested scopes keep the
// earlier deadline. A call that finds the deadline passed fails at once.
//
// Thread-safety: the deadline belongs to the calling thread; a scope is
// created and destroyed on one thread.
class StoreDeadlineScope {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // nullopt: the enclosing deadline (if any) stays.
  explicit StoreDeadlineScope(std::optional<TimePoint> deadline);
  ~StoreDeadlineScope();
  StoreDeadlineScope(const StoreDeadlineScope&) = delete;
  StoreDeadlineScope& operator=(const StoreDeadlineScope&) = delete;

  // The calling thread's deadline, if any.
  static std::optional<TimePoint> current();
  // The end of a store call that may take `per_call`: now plus that, or
  // the calling thread's deadline when it comes first.
  static TimePoint bound(std::chrono::milliseconds per_call);

 private:
  std::optional<TimePoint> previous_;
};

class ReplayStore {
 public:
  virtual ~ReplayStore() = default;
  // True the first time `capability_id` is presented while the store
  // retains it, false every later time. Test and record are one atomic
  // step. `expires_at` is the capability's expiry: the id is retained until
  // the store's clock has passed it.
  virtual bool consume_once(std::string_view capability_id, Instant expires_at) = 0;
  // The same, for a caller that judged the capability valid at
  // `evaluated_at` (a gate's verification time, which need not be the
  // store's clock): ids are then retained until both the store's clock and
  // `evaluated_at` have passed their expiry, so a gate evaluating behind
  // the store's clock is never handed back an id it could still accept.
  // The gate uses this form.
  virtual bool consume_once(std::string_view capability_id, Instant expires_at,
                            Instant evaluated_at) = 0;
};

struct InMemoryReplayStoreOptions {
  // The clock the store purges by; empty: utc_now.
  Clock clock = nullptr;
};

class InMemoryReplayStore final : public ReplayStore {
 public:
  explicit InMemoryReplayStore(InMemoryReplayStoreOptions options = {});
  bool consume_once(std::string_view capability_id, Instant expires_at) override;
  bool consume_once(std::string_view capability_id, Instant expires_at,
                    Instant evaluated_at) override;
  // Number of ids currently retained (expired ones not yet purged included).
  std::size_t size() const;

 private:
  using HeapItem = std::pair<std::int64_t, std::string>;  // (expiry micros, id)

  // Purges the ids whose expiry is earlier than `horizon`, then consumes.
  bool consume(std::string_view capability_id, Instant expires_at, Instant horizon);

  Clock clock_;
  mutable std::mutex mutex_;
  StringMap<std::int64_t> ids_;
  // Earliest expiry on top: the purge removes exactly the entries whose
  // expiry is earlier than now without scanning the others.
  std::priority_queue<HeapItem, std::vector<HeapItem>, std::greater<>> by_expiry_;
};

struct SQLiteReplayStoreOptions {
  // How long a consumption may wait in all: for the other callers of this
  // process and for another process's write lock.
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
  // The clock the store purges by; empty: utc_now.
  Clock clock = nullptr;
};

class SQLiteReplayStore final : public ReplayStore {
 public:
  // InvalidInput "SQLiteReplayStore requires a filesystem path" for
  // ":memory:" (and the empty path, which SQLite would make a private
  // temporary database). Creates the file when absent, sets write-ahead
  // logging, creates the table and the expiry index when absent.
  // StorageError when the database cannot be set up.
  explicit SQLiteReplayStore(std::string path, SQLiteReplayStoreOptions options = {});
  ~SQLiteReplayStore() override;
  SQLiteReplayStore(const SQLiteReplayStore&) = delete;
  SQLiteReplayStore& operator=(const SQLiteReplayStore&) = delete;

  // StorageError on any failure; the transaction is rolled back and nothing
  // is consumed.
  bool consume_once(std::string_view capability_id, Instant expires_at) override;
  bool consume_once(std::string_view capability_id, Instant expires_at,
                    Instant evaluated_at) override;

  const std::string& path() const { return path_; }

  // The exact table statement of the store's schema.
  static constexpr std::string_view kCreateTable =
      "CREATE TABLE IF NOT EXISTS consumed_capabilities (capability_id TEXT PRIMARY KEY, "
      "expires_at REAL NOT NULL)";

 private:
  struct Connection;
  std::unique_ptr<Connection> open_connection() const;
  // Purges the rows whose expiry is earlier than `horizon`, then consumes.
  bool consume(std::string_view capability_id, Instant expires_at, Instant horizon);

  std::string path_;
  std::string open_path_;
  SQLiteReplayStoreOptions options_;
  std::timed_mutex mutex_;
  std::unique_ptr<Connection> connection_;  // guarded by mutex_
};

}  // namespace quorvanta
