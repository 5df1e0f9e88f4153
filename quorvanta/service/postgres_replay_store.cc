#include "quorvanta/service/postgres_replay_store.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kScheme = "postgresql://";
constexpr const char* kConsumeStatement = "quorvanta_consume";
constexpr const char* kConsumeSql =
    "INSERT INTO consumed_capabilities (capability_id, expires_at) VALUES ($1, $2) "
    "ON CONFLICT (capability_id) DO NOTHING";
// Serialises schema creation between gates starting at the same moment
// (concurrent CREATE ... IF NOT EXISTS can collide in the catalogue).
constexpr const char* kSchemaLockKey = "7451238905271304561";
constexpr Oid kTextOid = 25;
constexpr Oid kTimestamptzOid = 1184;

constexpr std::int64_t kMaxTimeoutMs = 3'600'000;
constexpr std::int64_t kMaxPoolSize = 1024;

void quiet_notices(void*, const char*) {}

// A URL component, decoded. Its faults are reported in reading order: a
// control character before a malformed escape is reported first.
std::string url_decode(std::string_view s, std::string_view what) {
  const std::size_t malformed = first_malformed_escape(s);
  std::string out = percent_decode(s.substr(0, malformed));
  for (char c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw InvalidInput("replay store URL " + std::string(what) + " holds a control character");
  }
  if (malformed != std::string_view::npos)
    throw InvalidInput("replay store URL " + std::string(what) +
                       " has an invalid percent-encoding");
  return out;
}

// One line, without the password should it ever appear in a driver text.
std::string one_line(std::string text, const std::string& secret) {
  if (!secret.empty()) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "***");
  }
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : text.substr(start);
}

enum class Ready { yes, timed_out, failed };

// Waits until `fd` is ready for `events` or the deadline passes.
Ready wait_socket(int fd, short events, SteadyClock::time_point deadline) {
  if (fd < 0) return Ready::failed;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return Ready::timed_out;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    if (r > 0) return Ready::yes;
    if (r < 0 && errno != EINTR) return Ready::failed;
  }
}

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// One batch of ids whose retention has passed on the database's clock and
// whose expiry is earlier than the parameter, an evaluation time (null: no
// bound of its own; LEAST ignores a null).
const std::string& purge_sql() {
  static const std::string sql =
      "DELETE FROM consumed_capabilities WHERE capability_id IN (SELECT capability_id FROM "
      "consumed_capabilities WHERE expires_at < LEAST(now() - interval '" +
      std::to_string(PostgresReplayStore::kRetentionAllowance.count()) +
      " seconds', $1::timestamptz) ORDER BY expires_at LIMIT " +
      std::to_string(PostgresReplayStore::kPurgeBatch) + " FOR UPDATE SKIP LOCKED)";
  return sql;
}

// Sends one purge batch, bounded by `evaluated_at` when there is one.
bool send_purge(PGconn* conn, std::optional<Instant> evaluated_at) {
  const std::string bound = evaluated_at ? isoformat(*evaluated_at) : std::string();
  const char* values[1] = {evaluated_at ? bound.c_str() : nullptr};
  const Oid types[1] = {kTimestamptzOid};
  return PQsendQueryParams(conn, purge_sql().c_str(), 1, types, values, nullptr, nullptr, 0) != 0;
}

// The expiry as stored: rounded up to the millisecond.
std::string stored_expiry(Instant expires_at) {
  std::int64_t ms = expires_at.micros() / 1000;
  if (expires_at.micros() % 1000 > 0) ++ms;
  return isoformat(Instant::from_micros(ms * 1000));
}

}  // namespace

// ---------------------------------------------------------------------------
// URL and password file

std::string PostgresUrl::redacted() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(kScheme) + h + ":" + port + "/" + dbname + "?sslmode=" + sslmode;
}

PostgresUrl parse_postgres_url(std::string_view url) {
  if (!url.starts_with(kScheme))
    throw InvalidInput("replay store URL must start with postgresql://");
  std::string_view rest = url.substr(kScheme.size());
  if (rest.find('#') != std::string_view::npos)
    throw InvalidInput("replay store URL must not have a fragment");
  std::size_t q = rest.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  std::string_view before_query = rest.substr(0, q);
  std::size_t slash = before_query.find('/');
  std::string_view authority = before_query.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view() : before_query.substr(slash + 1);

  PostgresUrl out;
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (userinfo.find(':') != std::string_view::npos)
      throw InvalidInput(
          "replay store URL must not carry a password (use replay_store_password_file)");
    out.user = url_decode(userinfo, "user");
    if (out.user.empty()) throw InvalidInput("replay store URL has an empty user name");
    authority = authority.substr(at + 1);
  }
  if (authority.find(',') != std::string_view::npos)
    throw InvalidInput("replay store URL must name exactly one host");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      throw InvalidInput("replay store URL has an unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw InvalidInput("replay store URL has a malformed host");
      port = after.substr(1);
      if (port.empty()) throw InvalidInput("replay store URL port must be between 1 and 65535");
    }
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) throw InvalidInput("replay store URL port must be between 1 and 65535");
  }
  out.host = url_decode(host, "host");
  if (out.host.empty()) throw InvalidInput("replay store URL has no host");
  if (!port.empty()) {
    long value = 0;
    bool ok = port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9')
        ok = false;
      else
        value = value * 10 + (c - '0');
    }
    if (!ok || value < 1 || value > 65535)
      throw InvalidInput("replay store URL port must be between 1 and 65535");
    out.port = std::to_string(value);
  }
  if (path.find('/') != std::string_view::npos)
    throw InvalidInput("replay store URL path must be a single database name");
  out.dbname = url_decode(path, "database name");
  if (out.dbname.empty()) throw InvalidInput("replay store URL has no database name");

  bool have_sslmode = false;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name = url_decode(pair.substr(0, eq), "parameter");
    std::string value =
        eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1), "parameter");
    if (name == "password")
      throw InvalidInput(
          "replay store URL must not carry a password (use replay_store_password_file)");
    if (name != "sslmode")
      throw InvalidInput("replay store URL has an unknown parameter: " + printable(name));
    if (have_sslmode) throw InvalidInput("replay store URL repeats the parameter sslmode");
    have_sslmode = true;
    if (value != "disable" && value != "require" && value != "verify-ca" && value != "verify-full")
      throw InvalidInput(
          "replay store URL sslmode must be one of disable, require, verify-ca, verify-full");
    out.sslmode = value;
  }
  return out;
}

std::string read_replay_store_password(const fs::path& path) {
  const std::string where = ": " + path.string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw InvalidInput("replay store password file cannot be read" + where);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw InvalidInput("replay store password file cannot be read" + where);
  if (!S_ISREG(st.st_mode))
    throw InvalidInput("replay store password file is not a regular file" + where);
  if ((st.st_mode & 077) != 0)
    throw InvalidInput("replay store password file must not be accessible to group or others" +
                       where);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InvalidInput("replay store password file cannot be read" + where);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 65536) throw InvalidInput("replay store password file is too large" + where);
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) throw InvalidInput("replay store password file is empty" + where);
  if (text.find('\0') != std::string::npos || text.find('\n') != std::string::npos)
    throw InvalidInput("replay store password file must hold one line" + where);
  return text;
}

// ---------------------------------------------------------------------------
// Connections

struct PostgresReplayStore::Connection {
  PGconn* conn = nullptr;
  bool prepared = false;  // the consume statement
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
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

namespace {

// The statement's outcome as far as the server reported it. `sent` tells
// whether the statement may have reached the server.
struct Failure {
  std::string message;
  bool sent;
};

// Runs a sent statement to its end: flushes, waits for every result and
// gives the last one. Throws Failure.
Result collect(PGconn* c, SteadyClock::time_point deadline, std::chrono::milliseconds timeout,
               const std::string& secret) {
  auto timed_out = [&]() {
    return Failure{"timed out after " + std::to_string(timeout.count()) + " ms", true};
  };
  auto lost = [&]() {
    return Failure{"connection lost: " + one_line(PQerrorMessage(c), secret), true};
  };
  for (;;) {
    int f = PQflush(c);
    if (f == 0) break;
    if (f < 0) throw lost();
    Ready r = wait_socket(PQsocket(c), POLLOUT | POLLIN, deadline);
    if (r == Ready::timed_out) throw timed_out();
    if (r == Ready::failed || !PQconsumeInput(c)) throw lost();
  }
  // The last result answers the statement (a one-statement call has only
  // one); the first refused one, if any, is the failure.
  Result last;
  Result refused;
  auto ok = [](const PGresult* r) {
    ExecStatusType st = PQresultStatus(r);
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  };
  for (;;) {
    while (PQisBusy(c)) {
      Ready r = wait_socket(PQsocket(c), POLLIN, deadline);
      if (r == Ready::timed_out) throw timed_out();
      if (r == Ready::failed || !PQconsumeInput(c)) throw lost();
    }
    PGresult* res = PQgetResult(c);
    if (res == nullptr) break;
    if (!ok(res) && !refused)
      refused.reset(res);
    else
      last.reset(res);
  }
  if (!last && !refused) throw lost();
  if (refused) {
    if (PQstatus(c) != CONNECTION_OK) throw lost();
    const char* primary = PQresultErrorField(refused.get(), PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(refused.get(), PG_DIAG_SQLSTATE);
    std::string text = primary ? primary : PQresultErrorMessage(refused.get());
    if (state) text += std::string(" (SQLSTATE ") + state + ")";
    // The server answered: the statement was refused as a whole.
    throw Failure{one_line(text, secret), false};
  }
  return last;
}

}  // namespace

PostgresReplayStore::PostgresReplayStore(PostgresReplayStoreOptions options)
    : url_(parse_postgres_url(options.url)),
      location_(url_.redacted()),
      password_(std::move(options.password)),
      timeout_(options.timeout),
      pool_size_(0) {
  if (timeout_.count() < 1 || timeout_.count() > kMaxTimeoutMs)
    throw InvalidInput("replay store timeout must be between 1 and 3600000 ms");
  if (options.pool_size.value() < 1 || options.pool_size.value() > kMaxPoolSize)
    throw InvalidInput("replay store pool size must be between 1 and 1024");
  pool_size_ = static_cast<std::size_t>(options.pool_size.value());
  if (options.tls_ca_file) {
    ca_file_ = options.tls_ca_file->string();
    if (ca_file_.empty()) throw InvalidInput("replay store CA file must be a non-empty path");
  }
  if ((url_.sslmode == "verify-ca" || url_.sslmode == "verify-full") && ca_file_.empty())
    throw InvalidInput("replay store sslmode " + url_.sslmode + " requires a CA file");
  if (password_.find('\0') != std::string::npos)
    throw InvalidInput("replay store password must not contain a NUL character");

  // The schema, once, under a transaction-scoped advisory lock.
  const auto deadline = SteadyClock::now() + timeout_;
  auto c = acquire(deadline);
  const std::string sql = std::string("BEGIN; SELECT pg_advisory_xact_lock(") + kSchemaLockKey +
                          "); " + std::string(kCreateTable) + "; " + std::string(kCreateIndex) +
                          "; COMMIT";
  try {
    if (!PQsendQuery(c->conn, sql.c_str()))
      throw Failure{"connection lost: " + scrub(PQerrorMessage(c->conn)), true};
    // A multi-statement query stops at the first error; later results are
    // drained, and any error is reported.
    Result res = collect(c->conn, deadline, timeout_, password_);
    (void)res;
  } catch (const Failure& f) {
    c.reset();
    discard();
    throw StorageError("replay store setup failed: " + f.message, 0);
  }
  release(std::move(c));
}

PostgresReplayStore::~PostgresReplayStore() = default;

std::string PostgresReplayStore::scrub(std::string text) const {
  return one_line(std::move(text), password_);
}

std::unique_ptr<PostgresReplayStore::Connection> PostgresReplayStore::connect(
    Deadline deadline) const {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  auto set = [&](const char* k, const std::string& v) {
    keys.push_back(k);
    values.push_back(v.c_str());
  };
  static const std::string kOptions = "-c synchronous_commit=on";
  static const std::string kAppName = "quorvanta-gate";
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
  set("application_name", kAppName);
  set("client_encoding", kUtf8);
  set("options", kOptions);
  keys.push_back(nullptr);
  values.push_back(nullptr);

  auto c = std::make_unique<Connection>();
  // expand_dbname 0: the database name is only a name, never a connection
  // string.
  c->conn = PQconnectStartParams(keys.data(), values.data(), 0);
  if (c->conn == nullptr) throw StorageError("replay store connection failed: out of memory", 0);
  PQsetNoticeProcessor(c->conn, quiet_notices, nullptr);
  auto fail = [&](const std::string& why) {
    return StorageError("replay store connection to " + location_ + " failed: " + why, 0);
  };
  if (PQstatus(c->conn) == CONNECTION_BAD) throw fail(scrub(PQerrorMessage(c->conn)));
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
  if (PQsetnonblocking(c->conn, 1) != 0) throw fail(scrub(PQerrorMessage(c->conn)));
  return c;
}

std::unique_ptr<PostgresReplayStore::Connection> PostgresReplayStore::acquire(Deadline deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->idle_usable()) return c;
      --open_;
      lock.unlock();
      c.reset();
      lock.lock();
    }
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
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= pool_size_) {
      throw StorageError("replay store timed out after " + std::to_string(timeout_.count()) +
                             " ms waiting for a connection",
                         0);
    }
  }
}

void PostgresReplayStore::release(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(c));
  }
  available_.notify_one();
}

void PostgresReplayStore::discard() {
  {
    std::lock_guard lock(mutex_);
    --open_;
  }
  available_.notify_one();
}

bool PostgresReplayStore::consume_once(std::string_view capability_id, Instant expires_at) {
  return consume(capability_id, expires_at, std::nullopt);
}

bool PostgresReplayStore::consume_once(std::string_view capability_id, Instant expires_at,
                                       Instant evaluated_at) {
  return consume(capability_id, expires_at, evaluated_at);
}

bool PostgresReplayStore::consume(std::string_view capability_id, Instant expires_at,
                                  std::optional<Instant> evaluated_at) {
  // The calling request's deadline, when it comes first, bounds the call.
  const auto started = SteadyClock::now();
  const auto deadline = StoreDeadlineScope::bound(timeout_);
  const auto allowed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - started, SteadyClock::duration::zero()));
  const std::string expiry = stored_expiry(expires_at);
  std::unique_ptr<Connection> c = acquire(deadline);
  bool added = false;
  try {
    // The id travels in binary form with its length, so the server sees
    // every byte (and refuses what is no valid text, NUL included).
    const char* values[2] = {capability_id.data(), expiry.c_str()};
    const int lengths[2] = {static_cast<int>(capability_id.size()), 0};
    const int formats[2] = {1, 0};
    if (capability_id.size() > static_cast<std::size_t>(INT_MAX))
      throw Failure{"capability id too long", false};
    if (!c->prepared) {
      const Oid types[2] = {kTextOid, kTimestamptzOid};
      if (!PQsendPrepare(c->conn, kConsumeStatement, kConsumeSql, 2, types))
        throw Failure{"connection lost: " + scrub(PQerrorMessage(c->conn)), false};
      try {
        Result prepared = collect(c->conn, deadline, allowed, password_);
      } catch (Failure& f) {
        f.sent = false;  // the consume itself was not sent
        throw;
      }
      c->prepared = true;
    }
    if (!PQsendQueryPrepared(c->conn, kConsumeStatement, 2, values, lengths, formats, 0))
      throw Failure{"connection lost: " + scrub(PQerrorMessage(c->conn)), true};
    Result res = collect(c->conn, deadline, allowed, password_);
    const std::string_view rows = PQcmdTuples(res.get());
    if (rows == "1") {
      added = true;
    } else if (rows != "0") {
      throw Failure{"unexpected reply to the consume statement", true};
    }
  } catch (const Failure& f) {
    c.reset();
    discard();
    throw StorageError(std::string("replay store consume failed") +
                           (f.sent ? " (outcome unknown, the id may stay consumed)" : "") + ": " +
                           f.message,
                       0);
  }
  // Expired ids go at most once a second, after the consume has been
  // answered; a failed purge only retires the connection.
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch())
          .count();
  std::int64_t last = last_purge_ms_.load(std::memory_order_relaxed);
  if (now_ms - last >= 1000 &&
      last_purge_ms_.compare_exchange_strong(last, now_ms, std::memory_order_relaxed)) {
    try {
      if (!send_purge(c->conn, evaluated_at)) throw Failure{"", true};
      Result res = collect(c->conn, StoreDeadlineScope::bound(timeout_), timeout_, password_);
    } catch (const Failure&) {
      c.reset();
      discard();
      return added;
    }
  }
  release(std::move(c));
  return added;
}

std::size_t PostgresReplayStore::purge_expired() {
  const auto deadline = SteadyClock::now() + timeout_;
  std::unique_ptr<Connection> c = acquire(deadline);
  std::size_t removed = 0;
  try {
    if (!send_purge(c->conn, std::nullopt))
      throw Failure{"connection lost: " + scrub(PQerrorMessage(c->conn)), true};
    Result res = collect(c->conn, deadline, timeout_, password_);
    removed = static_cast<std::size_t>(std::stoull(std::string("0") + PQcmdTuples(res.get())));
  } catch (const Failure& f) {
    c.reset();
    discard();
    throw StorageError("replay store purge failed: " + f.message, 0);
  }
  release(std::move(c));
  return removed;
}

// ---------------------------------------------------------------------------
// Configuration

std::shared_ptr<PostgresReplayStore> replay_store_from_config(const Object& config,
                                                              const fs::path& deployment_dir) {
  static constexpr std::string_view kKeys[] = {"replay_store_url", "replay_store_password_file",
                                               "replay_store_timeout_ms", "replay_store_pool_size",
                                               "replay_store_tls_ca_file"};
  for (const auto& m : config) {
    std::string_view key(m.key().data(), m.key().size());
    if (!key.starts_with("replay_store_")) continue;
    bool known = false;
    for (std::string_view k : kKeys) known = known || k == key;
    if (!known) throw InvalidInput("config.json has an unknown key: " + printable(key));
  }
  auto member = [&](std::string_view name) -> const Value* {
    const Value* v = find_member(config, name);
    return v == nullptr || v->is_null() ? nullptr : v;
  };
  auto path_of = [&](std::string_view name) -> std::optional<fs::path> {
    const Value* v = member(name);
    if (v == nullptr) return std::nullopt;
    if (!doc::is_non_blank_text(v))
      throw InvalidInput("config.json " + std::string(name) + " must be a non-empty string");
    fs::path p(std::string(v->get_string()));
    return p.is_relative() ? deployment_dir / p : p;
  };
  const Value* url = member("replay_store_url");
  if (url != nullptr && !doc::is_non_blank_text(url))
    throw InvalidInput("config.json replay_store_url must be a non-empty string or null");
  std::optional<fs::path> password_file = path_of("replay_store_password_file");
  std::optional<fs::path> ca_file = path_of("replay_store_tls_ca_file");
  std::int64_t timeout_ms = 5000;
  if (const Value* v = member("replay_store_timeout_ms")) {
    auto n = doc::integer_in(v, 1, kMaxTimeoutMs);
    if (!n)
      throw InvalidInput("config.json replay_store_timeout_ms must be an integer between 1 and " +
                         std::to_string(kMaxTimeoutMs));
    timeout_ms = *n;
  }
  std::int64_t pool_size = 8;
  if (const Value* v = member("replay_store_pool_size")) {
    auto n = doc::integer_in(v, 1, kMaxPoolSize);
    if (!n)
      throw InvalidInput("config.json replay_store_pool_size must be an integer between 1 and " +
                         std::to_string(kMaxPoolSize));
    pool_size = *n;
  }
  if (url == nullptr) return nullptr;
  std::string text(url->get_string());
  // The URL is checked before any file is read.
  (void)parse_postgres_url(text);
  if (!password_file)
    throw InvalidInput("config.json replay_store_password_file is required with replay_store_url");
  return std::make_shared<PostgresReplayStore>(PostgresReplayStoreOptions{
      .url = std::move(text),
      .password = read_replay_store_password(*password_file),
      .tls_ca_file = ca_file,
      .timeout = std::chrono::milliseconds(timeout_ms),
      .pool_size = pool_size,
  });
}

}  // namespace quorvanta
