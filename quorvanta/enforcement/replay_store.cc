#include "quorvanta/enforcement/replay_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>

#include "quorvanta/core/errors.h"

namespace quorvanta {

// ---------------------------------------------------------------------------
// InMemoryReplayStore

InMemoryReplayStore::InMemoryReplayStore(InMemoryReplayStoreOptions options)
    : clock_(std::move(options.clock)) {}

bool InMemoryReplayStore::consume_once(std::string_view capability_id, Instant expires_at) {
  return consume(capability_id, expires_at, read_clock(clock_));
}

bool InMemoryReplayStore::consume_once(std::string_view capability_id, Instant expires_at,
                                       Instant evaluated_at) {
  return consume(capability_id, expires_at, std::min(read_clock(clock_), evaluated_at));
}

bool InMemoryReplayStore::consume(std::string_view capability_id, Instant expires_at,
                                  Instant horizon) {
  const std::int64_t now = horizon.micros();
  std::lock_guard lock(mutex_);
  // Purge every id whose expiry is earlier than the horizon. Each id has
  // exactly one heap item, so the heap and the map stay in step.
  while (!by_expiry_.empty() && by_expiry_.top().first < now) {
    auto it = ids_.find(std::string_view(by_expiry_.top().second));
    if (it != ids_.end()) ids_.erase(it);
    by_expiry_.pop();
  }
  if (ids_.find(capability_id) != ids_.end()) return false;
  std::string id(capability_id);
  auto [it, inserted] = ids_.emplace(id, expires_at.micros());
  try {
    by_expiry_.emplace(expires_at.micros(), std::move(id));
  } catch (...) {
    ids_.erase(it);
    throw;
  }
  return inserted;
}

std::size_t InMemoryReplayStore::size() const {
  std::lock_guard lock(mutex_);
  return ids_.size();
}

// ---------------------------------------------------------------------------
// SQLiteReplayStore

namespace {

constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS consumed_capabilities_expires_at "
    "ON consumed_capabilities (expires_at)";

[[noreturn]] void raise_sqlite(sqlite3* db, int rc, std::string_view what) {
  int code = rc;
  std::string detail;
  if (db != nullptr) {
    code = sqlite3_extended_errcode(db);
    detail = sqlite3_errmsg(db);
  } else {
    detail = sqlite3_errstr(rc);
  }
  throw StorageError("replay store " + std::string(what) + " failed: " + detail, code);
}

void exec(sqlite3* db, std::string_view sql, std::string_view what) {
  const std::string text(sql);
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise_sqlite(db, rc, what);
}

using SteadyClock = std::chrono::steady_clock;

sqlite3* open_db(const std::string& path, std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  // No URI interpretation, no shared cache; the store serialises its own
  // use of a connection, so SQLite's per-connection mutex is not needed.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw StorageError("replay store open failed: " + detail, code);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  return db;
}

}  // namespace

struct SQLiteReplayStore::Connection {
  sqlite3* db = nullptr;
  pid_t pid = 0;
  // The end of the current call's wait; the busy handler gives up there.
  SteadyClock::time_point deadline{};

  // SQLite's busy handler: sleeps in short, growing steps until the lock is
  // free or the call's deadline has passed (then the statement fails with
  // SQLITE_BUSY).
  static int busy_wait(void* self, int attempt) {
    const auto& c = *static_cast<const Connection*>(self);
    const auto now = SteadyClock::now();
    if (now >= c.deadline) return 0;
    static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50};
    const int step =
        kSteps[std::min<std::size_t>(static_cast<std::size_t>(attempt), std::size(kSteps) - 1)];
    const auto sleep =
        std::min<SteadyClock::duration>(std::chrono::milliseconds(step), c.deadline - now);
    sqlite3_sleep(static_cast<int>(
        std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(sleep).count())));
    return 1;
  }

  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* purge = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    // A connection inherited across fork() belongs to the parent: closing it
    // here could release the parent's file locks, so it is left alone.
    if (db == nullptr || pid != ::getpid()) return;
    for (sqlite3_stmt* s : {begin, purge, insert, commit, rollback}) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }

  sqlite3_stmt* prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) raise_sqlite(db, rc, "prepare");
    return stmt;
  }

  // Runs a statement that returns no rows.
  void step(sqlite3_stmt* stmt, std::string_view what) {
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
      sqlite3_reset(stmt);
      raise_sqlite(db, rc, what);
    }
    sqlite3_reset(stmt);
  }
};

namespace {
thread_local std::optional<StoreDeadlineScope::TimePoint> t_store_deadline;
}  // namespace

StoreDeadlineScope::StoreDeadlineScope(std::optional<TimePoint> deadline)
    : previous_(t_store_deadline) {
  if (deadline && (!t_store_deadline || *deadline < *t_store_deadline)) t_store_deadline = deadline;
}

StoreDeadlineScope::~StoreDeadlineScope() { t_store_deadline = previous_; }

std::optional<StoreDeadlineScope::TimePoint> StoreDeadlineScope::current() {
  return t_store_deadline;
}

StoreDeadlineScope::TimePoint StoreDeadlineScope::bound(std::chrono::milliseconds per_call) {
  const TimePoint own = std::chrono::steady_clock::now() + per_call;
  return t_store_deadline && *t_store_deadline < own ? *t_store_deadline : own;
}

SQLiteReplayStore::SQLiteReplayStore(std::string path, SQLiteReplayStoreOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  if (path_ == ":memory:" || path_.empty()) {
    throw InvalidInput("SQLiteReplayStore requires a filesystem path");
  }
  if (options_.busy_timeout.count() < 0) options_.busy_timeout = std::chrono::milliseconds(0);
  // A relative name that looks like an SQLite URI still names a file.
  open_path_ = path_.starts_with("file:") ? "./" + path_ : path_;

  sqlite3* db = open_db(open_path_, options_.busy_timeout);
  try {
    exec(db, "PRAGMA journal_mode=WAL", "setup");
    exec(db, kCreateTable, "setup");
    exec(db, kCreateIndex, "setup");
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  sqlite3_close_v2(db);
}

SQLiteReplayStore::~SQLiteReplayStore() = default;

std::unique_ptr<SQLiteReplayStore::Connection> SQLiteReplayStore::open_connection() const {
  auto c = std::make_unique<Connection>();
  c->db = open_db(open_path_, options_.busy_timeout);
  c->pid = ::getpid();
  c->deadline = SteadyClock::now() + options_.busy_timeout;
  sqlite3_busy_handler(c->db, &Connection::busy_wait, c.get());
  c->begin = c->prepare("BEGIN IMMEDIATE");
  c->purge = c->prepare("DELETE FROM consumed_capabilities WHERE expires_at < ?1");
  c->insert = c->prepare(
      "INSERT OR IGNORE INTO consumed_capabilities (capability_id, expires_at) VALUES (?1, ?2)");
  c->commit = c->prepare("COMMIT");
  c->rollback = c->prepare("ROLLBACK");
  return c;
}

bool SQLiteReplayStore::consume_once(std::string_view capability_id, Instant expires_at) {
  return consume(capability_id, expires_at, read_clock(options_.clock));
}

bool SQLiteReplayStore::consume_once(std::string_view capability_id, Instant expires_at,
                                     Instant evaluated_at) {
  return consume(capability_id, expires_at, std::min(read_clock(options_.clock), evaluated_at));
}

bool SQLiteReplayStore::consume(std::string_view capability_id, Instant expires_at,
                                Instant horizon) {
  // Writers of this process queue here instead of in SQLite's busy loop;
  // the wait here and the wait for another process's write lock share one
  // deadline, so queued callers are never held beyond the busy time-out.
  // A request's own deadline, when it comes first, ends both waits.
  const auto started = SteadyClock::now();
  const auto deadline = StoreDeadlineScope::bound(options_.busy_timeout);
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock_until(deadline)) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - started, SteadyClock::duration::zero()));
    throw StorageError("replay store begin failed: database is locked (no turn within " +
                           std::to_string(waited.count()) + " ms)",
                       SQLITE_BUSY);
  }
  if (connection_ && connection_->pid != ::getpid()) {
    // Inherited from a parent process: never touch it.
    (void)connection_.release();
  }
  if (!connection_) connection_ = open_connection();
  Connection& c = *connection_;
  c.deadline = deadline;

  try {
    c.step(c.begin, "begin");
    sqlite3_bind_double(c.purge, 1, horizon.seconds());
    c.step(c.purge, "purge");
    sqlite3_clear_bindings(c.purge);

    int rc = sqlite3_bind_text(c.insert, 1, capability_id.data(),
                               static_cast<int>(capability_id.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) raise_sqlite(c.db, rc, "bind");
    sqlite3_bind_double(c.insert, 2, expires_at.seconds());
    c.step(c.insert, "insert");
    sqlite3_clear_bindings(c.insert);
    const bool added = sqlite3_changes(c.db) == 1;

    c.step(c.commit, "commit");
    return added;
  } catch (...) {
    // Roll back when a transaction is still open, then drop the connection:
    // the next call starts from a fresh one.
    if (sqlite3_get_autocommit(c.db) == 0) {
      sqlite3_step(c.rollback);
      sqlite3_reset(c.rollback);
    }
    connection_.reset();
    throw;
  }
}

}  // namespace quorvanta
