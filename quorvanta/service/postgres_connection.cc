/*
 * Implements the pool and the statement runner declared beside it. PostgresPool checks its options
 * once, opens each connection asynchronously with PQconnectStartParams and PQconnectPoll, and
 * hands out idle connections before it opens new ones, up to pool_size. In this file every wait on
 * a socket goes through wait_socket against one absolute steady-clock deadline, so connecting,
 * flushing and reading all draw on the caller's single time budget. postgres_collect runs after a
 * statement was sent on a non-blocking connection. It turns a lost connection, a time-out or a
 * server error into a PostgresFailure, with driver text passed through postgres_one_line.
 */
#include "quorvanta/service/postgres_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "quorvanta/core/errors.h"
#include "quorvanta/enforcement/replay_store.h"

namespace quorvanta {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Installed as each connection's notice processor so server notices are dropped instead of going
// to libpq's default output.
void quiet_notices(void*, const char*) {}

// yes when poll reports any event, including an error or hang-up, which the caller's next libpq
// call then reports; failed when there is no socket or poll itself fails.
enum class Ready { yes, timed_out, failed };

// Waits until `fd` is ready for `events` or the deadline passes.
Ready wait_socket(int fd, short events, SteadyClock::time_point deadline) {
  // PQsocket gives a negative descriptor when libpq has no open socket, so callers report this as
  // a lost connection.
  if (fd < 0) return Ready::failed;
  for (;;) {
    // The time left is rounded up, so 0.4 ms left becomes a 1 ms poll instead of an immediate
    // time-out. It is recomputed on each pass, so a retry after EINTR waits only for what remains.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return Ready::timed_out;
    pollfd p{fd, events, 0};
    // Clamped because poll takes an int time-out.
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    if (r > 0) return Ready::yes;
    // EINTR loops, and so does r == 0; the next pass then finds the deadline passed and reports
    // timed_out.
    if (r < 0 && errno != EINTR) return Ready::failed;
  }
}

}  // namespace

// One line, without the password should it ever appear in a driver text.
std::string postgres_one_line(std::string text, const std::string& secret) {
  // An empty secret is skipped because find of an empty string matches at every position.
  if (!secret.empty()) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "***");
  }
  // Line breaks and tabs become spaces and only the ends are trimmed, so interior spaces stay:
  // "a\nb \n" becomes "a b  " and then "a b".
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Text that is empty or all spaces gives an empty string.
  std::size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : text.substr(start);
}

// Runs a sent statement to its end: flushes, waits for every result and
// gives the last one. Throws PostgresFailure.
PostgresResult postgres_collect(PGconn* c, SteadyClock::time_point deadline,
                                std::chrono::milliseconds timeout, const std::string& secret) {
  // Time-outs and lost connections carry sent = true because the statement may already have
  // reached the server, so callers must not assume it failed.
  auto timed_out = [&]() {
    return PostgresFailure{"timed out after " + std::to_string(timeout.count()) + " ms", true};
  };
  auto lost = [&]() {
    return PostgresFailure{"connection lost: " + postgres_one_line(PQerrorMessage(c), secret),
                           true};
  };
  for (;;) {
    // On a non-blocking connection PQflush returns 1 while data is still queued. Input is consumed
    // while waiting so that a server that answers early cannot stall the send.
    int f = PQflush(c);
    if (f == 0) break;
    if (f < 0) throw lost();
    Ready r = wait_socket(PQsocket(c), POLLOUT | POLLIN, deadline);
    if (r == Ready::timed_out) throw timed_out();
    if (r == Ready::failed || !PQconsumeInput(c)) throw lost();
  }
  // The last result answers the statement (a one-statement call has only
  // one); the first refused one, if any, is the failure.
  PostgresResult last;
  PostgresResult refused;
  auto ok = [](const PGresult* r) {
    ExecStatusType st = PQresultStatus(r);
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  };
  for (;;) {
    // PQgetResult would block while PQisBusy is true, so input is read under the deadline until a
    // whole result is buffered.
    while (PQisBusy(c)) {
      Ready r = wait_socket(PQsocket(c), POLLIN, deadline);
      if (r == Ready::timed_out) throw timed_out();
      if (r == Ready::failed || !PQconsumeInput(c)) throw lost();
    }
    PGresult* res = PQgetResult(c);
    // A null result means every result of the statement has arrived.
    if (res == nullptr) break;
    // Each PGresult has exactly one owner. Later results, including further refusals, replace
    // last, and the reset frees the one before.
    if (!ok(res) && !refused)
      refused.reset(res);
    else
      last.reset(res);
  }
  // If nothing came back at all, the connection is treated as lost.
  if (!last && !refused) throw lost();
  if (refused) {
    // An error result on a connection that is no longer OK is libpq reporting the loss, not the
    // server refusing, so it counts as sent.
    if (PQstatus(c) != CONNECTION_OK) throw lost();
    const char* primary = PQresultErrorField(refused.get(), PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(refused.get(), PG_DIAG_SQLSTATE);
    std::string text = primary ? primary : PQresultErrorMessage(refused.get());
    // The SQLSTATE suffix is part of the message text. The receipt store looks for it to detect a
    // unique violation.
    if (state) text += std::string(" (SQLSTATE ") + state + ")";
    // The server answered: the statement was refused as a whole.
    throw PostgresFailure{postgres_one_line(text, secret), false};
  }
  return last;
}

// location_ is built from url_ here, which works because url_ is declared first. ca_file is copied
// rather than moved, so the check below can still tell an absent CA file from an empty one.
PostgresPool::PostgresPool(PostgresPoolOptions options)
    : url_(std::move(options.url)),
      location_(url_.redacted()),
      password_(std::move(options.password)),
      ca_file_(options.ca_file.value_or(std::string())),
      timeout_(options.timeout),
      pool_size_(options.pool_size),
      application_name_(std::move(options.application_name)),
      what_(std::move(options.what)) {
  if (timeout_.count() < 1 || timeout_.count() > kMaxTimeoutMs)
    throw InvalidInput(what_ + " timeout must be between 1 and 3600000 ms");
  if (pool_size_ < 1 || pool_size_ > static_cast<std::size_t>(kMaxPoolSize))
    throw InvalidInput(what_ + " pool size must be between 1 and 1024");
  if (options.ca_file && ca_file_.empty())
    throw InvalidInput(what_ + " CA file must be a non-empty path");
  if ((url_.sslmode == "verify-ca" || url_.sslmode == "verify-full") && ca_file_.empty())
    throw InvalidInput(what_ + " sslmode " + url_.sslmode + " requires a CA file");
  // libpq takes the password as a C string, so a NUL inside it would cut it short.
  if (password_.find('\0') != std::string::npos)
    throw InvalidInput(what_ + " password must not contain a NUL character");
}

std::string PostgresPool::scrub(std::string text) const {
  return postgres_one_line(std::move(text), password_);
}

// keys and values hold raw pointers into strings that must outlive PQconnectStartParams. Each
// points into a member of this pool or a function-local static, never a temporary.
std::unique_ptr<PostgresConnection> PostgresPool::connect(Deadline deadline) const {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  auto set = [&](const char* k, const std::string& v) {
    keys.push_back(k);
    values.push_back(v.c_str());
  };
  static const std::string kOptions = "-c synchronous_commit=on";
  static const std::string kUtf8 = "UTF8";
  static const std::string kReadWrite = "read-write";
  static const std::string kDisable = "disable";
  set("host", url_.host);
  set("port", url_.port);
  set("dbname", url_.dbname);
  if (!url_.user.empty()) set("user", url_.user);
  if (!password_.empty()) set("password", password_);
  set("sslmode", url_.sslmode);
  if (!ca_file_.empty()) set("sslrootcert", ca_file_);
  set("gssencmode", kDisable);
  set("target_session_attrs", kReadWrite);
  set("application_name", application_name_);
  set("client_encoding", kUtf8);
  set("options", kOptions);
  // libpq reads both arrays up to the first null key.
  keys.push_back(nullptr);
  values.push_back(nullptr);

  auto c = std::make_unique<PostgresConnection>();
  // expand_dbname 0: the database name is only a name, never a connection
  // string.
  c->conn = PQconnectStartParams(keys.data(), values.data(), 0);
  if (c->conn == nullptr) throw StorageError(what_ + " connection failed: out of memory", 0);
  PQsetNoticeProcessor(c->conn, quiet_notices, nullptr);
  auto fail = [&](const std::string& why) {
    return StorageError(what_ + " connection to " + location_ + " failed: " + why, 0);
  };
  // CONNECTION_BAD right after the start means libpq could not even begin the attempt.
  if (PQstatus(c->conn) == CONNECTION_BAD) throw fail(scrub(PQerrorMessage(c->conn)));
  // Polling starts as if PQconnectPoll had answered WRITING, which is how libpq requires the loop
  // to begin. Each answer then picks whether to wait for reading or for writing.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) throw fail(scrub(PQerrorMessage(c->conn)));
    Ready r =
        wait_socket(PQsocket(c->conn), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
    if (r == Ready::timed_out)
      throw fail("timed out after " + std::to_string(timeout_.count()) + " ms");
    if (r == Ready::failed) throw fail(scrub(PQerrorMessage(c->conn)));
    st = PQconnectPoll(c->conn);
  }
  // postgres_collect depends on non-blocking mode, because its PQflush loop relies on sends never
  // blocking.
  if (PQsetnonblocking(c->conn, 1) != 0) throw fail(scrub(PQerrorMessage(c->conn)));
  return c;
}

// Idle connections are taken newest first. One that fails idle_usable gives back its slot in open_
// and is destroyed with the lock released, so closing it does not hold up other callers.
std::unique_ptr<PostgresConnection> PostgresPool::acquire(Deadline deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<PostgresConnection> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->idle_usable()) return c;
      --open_;
      lock.unlock();
      c.reset();
      lock.lock();
    }
    // The slot is counted before connecting, so concurrent callers cannot exceed pool_size while
    // this one connects without the lock. A failed connect returns the slot through discard, which
    // also wakes a waiter.
    if (open_ < pool_size_) {
      ++open_;
      lock.unlock();
      try {
        return connect(deadline);
      } catch (...) {
        discard();
        throw;
      }
    }
    // Woken by release or discard. A wake-up at the deadline still retries when a connection or
    // slot has just been freed, and a spurious wake-up simply loops.
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= pool_size_) {
      throw StorageError(what_ + " timed out after " + std::to_string(timeout_.count()) +
                             " ms waiting for a connection",
                         0);
    }
  }
}

// The notify comes after the lock is released, so the woken waiter does not block on it straight
// away.
void PostgresPool::release(std::unique_ptr<PostgresConnection> c) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(c));
  }
  available_.notify_one();
}

// Each connection handed out by acquire must end in exactly one release or discard; otherwise
// open_ stays too high and waiters starve.
void PostgresPool::discard() {
  {
    std::lock_guard lock(mutex_);
    --open_;
  }
  available_.notify_one();
}

}  // namespace quorvanta
