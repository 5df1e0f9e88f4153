// The connections of the PostgreSQL stores (the fleet replay store and the
// receipt store): a bounded pool of libpq connections opened with the
// stores' safety rules, and running one sent statement to its end under a
// deadline.
//
// Each connection is opened from keyword/value arrays (never a connection
// string, the database name never expanded), the password as its own
// parameter, sslmode as the URL gives it (verify-full by default), GSS
// encryption off, a read-write server required, UTF-8 and
// synchronous_commit on; no message holds the password.
//
// Thread-safety: acquire, release and discard may be called from any number
// of threads; one connection is used by one thread at a time.
#pragma once

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/service/postgres_replay_store.h"

namespace quorvanta {

struct PostgresConnection {
  PGconn* conn = nullptr;
  // Names of the statements prepared on this connection.
  std::vector<std::string> prepared;
  bool has_prepared(std::string_view name) const {
    for (const auto& p : prepared)
      if (p == name) return true;
    return false;
  }
  PostgresConnection() = default;
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;
  ~PostgresConnection() {
    if (conn != nullptr) PQfinish(conn);
  }

  // An idle connection that can take a statement: still open and nothing
  // arrived while it was idle (a server that is shutting down or restarted
  // sends an error and closes; anything unasked-for retires it).
  bool idle_usable() const {
    if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) return false;
    pollfd p{PQsocket(conn), POLLIN, 0};
    if (p.fd < 0) return false;
    int r = ::poll(&p, 1, 0);
    return r == 0;
  }
};

struct PostgresResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PostgresResult = std::unique_ptr<PGresult, PostgresResultFree>;

// The statement's outcome as far as the server reported it. `sent` tells
// whether the statement may have reached the server.
struct PostgresFailure {
  std::string message;
  bool sent;
};

struct PostgresPoolOptions {
  PostgresUrl url;
  std::string password = {};
  // Absent: none (refused with sslmode verify-ca and verify-full).
  std::optional<std::string> ca_file = std::nullopt;
  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000);
  std::size_t pool_size = 8;
  std::string application_name = "quorvanta-gate";
  // The store's name at the start of its messages ("replay store").
  std::string what = "replay store";
};

class PostgresPool {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr std::int64_t kMaxTimeoutMs = 3'600'000;
  static constexpr std::int64_t kMaxPoolSize = 1024;

  // InvalidInput "<what> ..." for a time-out outside 1 ms to 1 hour, a pool
  // size outside 1 to 1024, an empty CA file name, a verify-* sslmode without a
  // CA file, a password holding NUL. Opens nothing yet.
  explicit PostgresPool(PostgresPoolOptions options);

  // An idle connection that is still usable, or a new one while fewer than
  // pool_size are open; else waits for one until the deadline.
  // StorageError when connecting fails or the deadline passes.
  std::unique_ptr<PostgresConnection> acquire(Deadline deadline);
  // Returns a connection that is idle and sound to the pool.
  void release(std::unique_ptr<PostgresConnection> c);
  // Forgets a connection that was destroyed after an error.
  void discard();
  // A one-line message with the password (if it ever appeared) removed.
  std::string scrub(std::string text) const;

  const std::string& password() const { return password_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // The database URL without userinfo, for logs.
  const std::string& location() const { return location_; }
  const std::string& what() const { return what_; }

 private:
  std::unique_ptr<PostgresConnection> connect(Deadline deadline) const;

  PostgresUrl url_;
  std::string location_;
  std::string password_;
  std::string ca_file_;
  std::chrono::milliseconds timeout_;
  std::size_t pool_size_;
  std::string application_name_;
  std::string what_;

  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<PostgresConnection>> idle_;  // guarded by mutex_
  std::size_t open_ = 0;                                   // guarded by mutex_
};

// Runs a sent statement to its end: flushes, waits for every result until
// the deadline and gives the last one. PostgresFailure on a lost
// connection, a time-out or an error reply (message and SQLSTATE, with
// `secret` removed).
PostgresResult postgres_collect(PGconn* c, std::chrono::steady_clock::time_point deadline,
                                std::chrono::milliseconds timeout, const std::string& secret);

// One line, with `secret` (if it ever appeared) replaced by "***".
std::string postgres_one_line(std::string text, const std::string& secret);

}  // namespace quorvanta
