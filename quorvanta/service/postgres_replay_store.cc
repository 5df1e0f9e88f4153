/*
 * Runs a consume-once store of capability ids on PostgreSQL, plus the URL, password-file and
 * config.json parsing that the Postgres-backed stores share. parse_postgres_url,
 * read_store_password and postgres_store_settings turn config members into checked settings.
 * PostgresReplayStore builds a PostgresPool from them and creates its schema once in the
 * constructor. Each consume takes a pooled connection, prepares the insert on that connection the
 * first time, runs it, and at most once a second also sends one purge batch. On any failure the
 * connection is dropped and discarded rather than returned to the pool.
 */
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
#include "quorvanta/service/postgres_connection.h"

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

constexpr std::int64_t kMaxTimeoutMs = PostgresPool::kMaxTimeoutMs;
constexpr std::int64_t kMaxPoolSize = PostgresPool::kMaxPoolSize;

// The config.json key of a store's setting: "replay store", "password_file"
// gives "replay_store_password_file".
std::string config_key(std::string_view store, std::string_view key) {
  std::string out(store);
  for (char& c : out)
    if (c == ' ') c = '_';
  return out + "_" + std::string(key);
}

// A URL component, decoded. Its faults are reported in reading order: a
// control character before a malformed escape is reported first.
std::string url_decode(std::string_view s, std::string_view what, std::string_view store) {
  // Only the part before the first malformed escape is decoded and scanned, so "a%0Ab%zz" reports
  // the control character from %0A rather than the bad %zz.
  const std::size_t malformed = first_malformed_escape(s);
  std::string out = percent_decode(s.substr(0, malformed));
  for (char c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw InvalidInput(std::string(store) + " URL " + std::string(what) +
                         " holds a control character");
  }
  if (malformed != std::string_view::npos)
    throw InvalidInput(std::string(store) + " URL " + std::string(what) +
                       " has an invalid percent-encoding");
  return out;
}

// One batch of ids whose retention has passed on the database's clock and
// whose expiry is earlier than the parameter, an evaluation time (null: no
// bound of its own; LEAST ignores a null).
const std::string& purge_sql() {
  // Built once on first use. SKIP LOCKED lets several gates purge at the same time without waiting
  // on each other's rows, and the LIMIT keeps each batch bounded.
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
  // A null parameter value makes $1 SQL NULL, so LEAST falls back to the retention bound alone.
  const std::string bound = evaluated_at ? isoformat(*evaluated_at) : std::string();
  const char* values[1] = {evaluated_at ? bound.c_str() : nullptr};
  const Oid types[1] = {kTimestamptzOid};
  return PQsendQueryParams(conn, purge_sql().c_str(), 1, types, values, nullptr, nullptr, 0) != 0;
}

// The expiry as stored: rounded up to the millisecond.
std::string stored_expiry(Instant expires_at) {
  // Integer division truncates toward zero, so a positive remainder means rounding up, e.g.
  // 1500001 µs gives 1501 ms. A negative value is already moved later by the truncation, and its
  // remainder is never positive.
  std::int64_t ms = expires_at.micros() / 1000;
  if (expires_at.micros() % 1000 > 0) ++ms;
  return isoformat(Instant::from_micros(ms * 1000));
}

}  // namespace

// ---------------------------------------------------------------------------
// URL and password file

std::string PostgresUrl::redacted() const {
  // User and password are never part of the result. An IPv6 host, recognised by its colon, is
  // bracketed again so the port stays separable.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(kScheme) + h + ":" + port + "/" + dbname + "?sslmode=" + sslmode;
}

PostgresUrl parse_postgres_url(std::string_view url, std::string_view store) {
  const std::string label(store);
  if (!url.starts_with(kScheme)) throw InvalidInput(label + " URL must start with postgresql://");
  std::string_view rest = url.substr(kScheme.size());
  if (rest.find('#') != std::string_view::npos)
    throw InvalidInput(label + " URL must not have a fragment");
  std::size_t q = rest.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  std::string_view before_query = rest.substr(0, q);
  std::size_t slash = before_query.find('/');
  std::string_view authority = before_query.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view() : before_query.substr(slash + 1);

  PostgresUrl out;
  // The last '@' splits userinfo from host. A colon in userinfo means an inline password, which is
  // refused in favour of the password file.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (userinfo.find(':') != std::string_view::npos)
      throw InvalidInput(label + " URL must not carry a password (use " +
                         config_key(store, "password_file") + ")");
    out.user = url_decode(userinfo, "user", store);
    if (out.user.empty()) throw InvalidInput(label + " URL has an empty user name");
    authority = authority.substr(at + 1);
  }
  // A comma would be libpq's multi-host syntax, which this parser does not support.
  if (authority.find(',') != std::string_view::npos)
    throw InvalidInput(label + " URL must name exactly one host");
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 literal keeps its colons out of the port split, e.g. "[::1]:5433" gives host
  // "::1" and port "5433".
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      throw InvalidInput(label + " URL has an unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw InvalidInput(label + " URL has a malformed host");
      port = after.substr(1);
      if (port.empty()) throw InvalidInput(label + " URL port must be between 1 and 65535");
    }
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) throw InvalidInput(label + " URL port must be between 1 and 65535");
  }
  out.host = url_decode(host, "host", store);
  if (out.host.empty()) throw InvalidInput(label + " URL has no host");
  if (!port.empty()) {
    long value = 0;
    // At most five digits, all decimal. Re-rendering the value normalises leading zeros, so
    // "05432" is stored as "5432".
    bool ok = port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9')
        ok = false;
      else
        value = value * 10 + (c - '0');
    }
    if (!ok || value < 1 || value > 65535)
      throw InvalidInput(label + " URL port must be between 1 and 65535");
    out.port = std::to_string(value);
  }
  // A second slash would put more than a database name in the path, e.g. "db/x".
  if (path.find('/') != std::string_view::npos)
    throw InvalidInput(label + " URL path must be a single database name");
  out.dbname = url_decode(path, "database name", store);
  if (out.dbname.empty()) throw InvalidInput(label + " URL has no database name");

  bool have_sslmode = false;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs such as those in "a&&b" or from a trailing '&' are skipped. A name without '='
    // gets an empty value, which then fails the sslmode check.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name = url_decode(pair.substr(0, eq), "parameter", store);
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : url_decode(pair.substr(eq + 1), "parameter", store);
    if (name == "password")
      throw InvalidInput(label + " URL must not carry a password (use " +
                         config_key(store, "password_file") + ")");
    // sslmode is the only query parameter allowed, and it may appear only once.
    if (name != "sslmode")
      throw InvalidInput(label + " URL has an unknown parameter: " + printable(name));
    if (have_sslmode) throw InvalidInput(label + " URL repeats the parameter sslmode");
    have_sslmode = true;
    if (value != "disable" && value != "require" && value != "verify-ca" && value != "verify-full")
      throw InvalidInput(label +
                         " URL sslmode must be one of disable, require, verify-ca, verify-full");
    out.sslmode = value;
  }
  return out;
}

std::string read_store_password(const fs::path& path, std::string_view store) {
  const std::string name(store);
  const std::string where = ": " + path.string();
  // O_NONBLOCK keeps a FIFO from blocking the open; the S_ISREG check below then rejects it. The
  // Closer closes the descriptor on every throw and on return.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw InvalidInput(name + " password file cannot be read" + where);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw InvalidInput(name + " password file cannot be read" + where);
  if (!S_ISREG(st.st_mode))
    throw InvalidInput(name + " password file is not a regular file" + where);
  // Any permission bit for group or others is refused, so a file left world-readable stops
  // start-up.
  if ((st.st_mode & 077) != 0)
    throw InvalidInput(name + " password file must not be accessible to group or others" + where);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InvalidInput(name + " password file cannot be read" + where);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each read, so a file of up to 65536 bytes is accepted.
    if (text.size() > 65536) throw InvalidInput(name + " password file is too large" + where);
  }
  // One trailing line ending is stripped, "\n" or "\r\n", so "pw\r\n" yields "pw". Any newline or
  // NUL that remains is an error.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) throw InvalidInput(name + " password file is empty" + where);
  if (text.find('\0') != std::string::npos || text.find('\n') != std::string::npos)
    throw InvalidInput(name + " password file must hold one line" + where);
  return text;
}

std::string read_replay_store_password(const fs::path& path) {
  return read_store_password(path, "replay store");
}

// ---------------------------------------------------------------------------
// Connections

PostgresReplayStore::PostgresReplayStore(PostgresReplayStoreOptions options)
    : pool_(std::make_unique<PostgresPool>(PostgresPoolOptions{
          .url = parse_postgres_url(options.url),
          .password = std::move(options.password),
          .ca_file = options.tls_ca_file ? std::optional<std::string>(options.tls_ca_file->string())
                                         : std::nullopt,
          .timeout = options.timeout,
          .pool_size = options.pool_size.value() < 1 || options.pool_size.value() > kMaxPoolSize
                           ? 0
                           : static_cast<std::size_t>(options.pool_size.value()),
      })),
      timeout_(options.timeout) {
  // The schema, once, under a transaction-scoped advisory lock.
  const auto deadline = SteadyClock::now() + timeout_;
  // The advisory lock is transaction-scoped, so COMMIT, or a dropped session, releases it. Gates
  // starting together therefore create the table and index one after another.
  auto c = pool_->acquire(deadline);
  const std::string sql = std::string("BEGIN; SELECT pg_advisory_xact_lock(") + kSchemaLockKey +
                          "); " + std::string(kCreateTable) + "; " + std::string(kCreateIndex) +
                          "; COMMIT";
  try {
    if (!PQsendQuery(c->conn, sql.c_str()))
      throw PostgresFailure{"connection lost: " + pool_->scrub(PQerrorMessage(c->conn)), true};
    // A multi-statement query stops at the first error; later results are
    // drained, and any error is reported.
    PostgresResult res = postgres_collect(c->conn, deadline, timeout_, pool_->password());
    (void)res;
  } catch (const PostgresFailure& f) {
    // A failed connection is never put back. It is dropped and the pool told to discard it.
    c.reset();
    pool_->discard();
    throw StorageError("replay store setup failed: " + f.message, 0);
  }
  // Only a connection whose schema batch fully succeeded goes back to the pool.
  pool_->release(std::move(c));
}

PostgresReplayStore::~PostgresReplayStore() = default;

const std::string& PostgresReplayStore::location() const { return pool_->location(); }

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
  // Whatever deadline comes first, the caller's request or the store's own time-out, bounds every
  // step below, including acquiring the connection.
  const auto deadline = StoreDeadlineScope::bound(timeout_);
  // The remaining time in milliseconds, clamped at zero when the deadline has already passed.
  const auto allowed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - started, SteadyClock::duration::zero()));
  const std::string expiry = stored_expiry(expires_at);
  std::unique_ptr<PostgresConnection> c = pool_->acquire(deadline);
  bool added = false;
  try {
    // The id travels in binary form with its length, so the server sees
    // every byte (and refuses what is no valid text, NUL included).
    const char* values[2] = {capability_id.data(), expiry.c_str()};
    // The expiry is sent as text, so its length entry is not used; only the binary id needs one.
    const int lengths[2] = {static_cast<int>(capability_id.size()), 0};
    const int formats[2] = {1, 0};
    if (capability_id.size() > static_cast<std::size_t>(INT_MAX))
      throw PostgresFailure{"capability id too long", false};
    // Prepared statements belong to one server session, so each pooled connection records which it
    // has prepared and prepares this one only once.
    if (!c->has_prepared(kConsumeStatement)) {
      const Oid types[2] = {kTextOid, kTimestamptzOid};
      if (!PQsendPrepare(c->conn, kConsumeStatement, kConsumeSql, 2, types))
        throw PostgresFailure{"connection lost: " + pool_->scrub(PQerrorMessage(c->conn)), false};
      try {
        PostgresResult prepared = postgres_collect(c->conn, deadline, allowed, pool_->password());
      } catch (PostgresFailure& f) {
        // A failed prepare means the insert never reached the server, so the error does not claim
        // an unknown outcome.
        f.sent = false;  // the consume itself was not sent
        throw;
      }
      c->prepared.emplace_back(kConsumeStatement);
    }
    if (!PQsendQueryPrepared(c->conn, kConsumeStatement, 2, values, lengths, formats, 0))
      throw PostgresFailure{"connection lost: " + pool_->scrub(PQerrorMessage(c->conn)), true};
    PostgresResult res = postgres_collect(c->conn, deadline, allowed, pool_->password());
    const std::string_view rows = PQcmdTuples(res.get());
    // ON CONFLICT DO NOTHING reports 0 rows when the id was already consumed, which yields false.
    // A fresh id yields 1 and true. Any other count is treated as a failed call whose outcome is
    // unknown.
    if (rows == "1") {
      added = true;
    } else if (rows != "0") {
      throw PostgresFailure{"unexpected reply to the consume statement", true};
    }
  } catch (const PostgresFailure& f) {
    c.reset();
    pool_->discard();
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
  // The compare-exchange lets only one caller per second win the slot to purge; callers that lose
  // simply skip it.
  std::int64_t last = last_purge_ms_.load(std::memory_order_relaxed);
  if (now_ms - last >= 1000 &&
      last_purge_ms_.compare_exchange_strong(last, now_ms, std::memory_order_relaxed)) {
    try {
      // The purge runs on the same connection after the consume answer is already known. Its
      // failure is not reported: the connection is discarded and the consume result still
      // returned.
      if (!send_purge(c->conn, evaluated_at)) throw PostgresFailure{"", true};
      PostgresResult res = postgres_collect(c->conn, StoreDeadlineScope::bound(timeout_), timeout_,
                                            pool_->password());
    } catch (const PostgresFailure&) {
      c.reset();
      pool_->discard();
      return added;
    }
  }
  pool_->release(std::move(c));
  return added;
}

std::size_t PostgresReplayStore::purge_expired() {
  const auto deadline = SteadyClock::now() + timeout_;
  std::unique_ptr<PostgresConnection> c = pool_->acquire(deadline);
  std::size_t removed = 0;
  try {
    if (!send_purge(c->conn, std::nullopt))
      throw PostgresFailure{"connection lost: " + pool_->scrub(PQerrorMessage(c->conn)), true};
    PostgresResult res = postgres_collect(c->conn, deadline, timeout_, pool_->password());
    // PQcmdTuples can give an empty string, so a leading "0" keeps stoull valid: "" reads as 0 and
    // "37" as "037", which is 37.
    removed = static_cast<std::size_t>(std::stoull(std::string("0") + PQcmdTuples(res.get())));
  } catch (const PostgresFailure& f) {
    c.reset();
    pool_->discard();
    // The count of removed rows is the result of one batch only, at most kPurgeBatch rows.
    throw StorageError("replay store purge failed: " + f.message, 0);
  }
  pool_->release(std::move(c));
  return removed;
}

// ---------------------------------------------------------------------------
// Configuration

std::optional<PostgresStoreSettings> postgres_store_settings(const Object& config,
                                                             std::string_view store,
                                                             bool with_pool_size,
                                                             const fs::path& deployment_dir) {
  // Every config member beginning with this prefix must be one of the known keys, even when the
  // URL is absent, so a misspelt member fails instead of being ignored.
  const std::string prefix = config_key(store, "");
  std::vector<std::string> keys = {config_key(store, "url"), config_key(store, "password_file"),
                                   config_key(store, "timeout_ms")};
  // Only stores that take a pool size accept this member; for the others it counts as unknown.
  if (with_pool_size) keys.push_back(config_key(store, "pool_size"));
  keys.push_back(config_key(store, "tls_ca_file"));
  for (const auto& m : config) {
    std::string_view key(m.key().data(), m.key().size());
    if (!key.starts_with(prefix)) continue;
    bool known = false;
    for (const std::string& k : keys) known = known || k == key;
    if (!known) throw InvalidInput("config.json has an unknown key: " + printable(key));
  }
  auto member = [&](std::string_view name) -> const Value* {
    const Value* v = find_member(config, config_key(store, name));
    // A JSON null counts as absent for every member.
    return v == nullptr || v->is_null() ? nullptr : v;
  };
  auto path_of = [&](std::string_view name) -> std::optional<fs::path> {
    const Value* v = member(name);
    if (v == nullptr) return std::nullopt;
    if (!doc::is_non_blank_text(v))
      throw InvalidInput("config.json " + config_key(store, name) + " must be a non-empty string");
    fs::path p(std::string(v->get_string()));
    // Relative paths are resolved against the deployment directory, not the process's working
    // directory.
    return p.is_relative() ? deployment_dir / p : p;
  };
  const Value* url = member("url");
  if (url != nullptr && !doc::is_non_blank_text(url))
    throw InvalidInput("config.json " + config_key(store, "url") +
                       " must be a non-empty string or null");
  std::optional<fs::path> password_file = path_of("password_file");
  std::optional<fs::path> ca_file = path_of("tls_ca_file");
  // Defaults to 5000 ms; an explicit value must lie between 1 and kMaxTimeoutMs.
  std::int64_t timeout_ms = 5000;
  if (const Value* v = member("timeout_ms")) {
    auto n = doc::integer_in(v, 1, kMaxTimeoutMs);
    if (!n)
      throw InvalidInput("config.json " + config_key(store, "timeout_ms") +
                         " must be an integer between 1 and " + std::to_string(kMaxTimeoutMs));
    timeout_ms = *n;
  }
  // Defaults to 8 connections when the member is absent or null.
  std::int64_t pool_size = 8;
  if (const Value* v = with_pool_size ? member("pool_size") : nullptr) {
    auto n = doc::integer_in(v, 1, kMaxPoolSize);
    if (!n)
      throw InvalidInput("config.json " + config_key(store, "pool_size") +
                         " must be an integer between 1 and " + std::to_string(kMaxPoolSize));
    pool_size = *n;
  }
  // All present members have been validated by this point, so a bad timeout_ms fails even when no
  // URL is configured.
  if (url == nullptr) return std::nullopt;
  std::string text(url->get_string());
  // The URL is checked before any file is read.
  (void)parse_postgres_url(text, store);
  // A URL requires a password file; both are read only after the URL has parsed.
  if (!password_file)
    throw InvalidInput("config.json " + config_key(store, "password_file") + " is required with " +
                       config_key(store, "url"));
  // The URL is kept as given, so the store's constructor parses it again.
  return PostgresStoreSettings{
      .url = std::move(text),
      .password = read_store_password(*password_file, store),
      .tls_ca_file = ca_file,
      .timeout = std::chrono::milliseconds(timeout_ms),
      .pool_size = pool_size,
  };
}

std::shared_ptr<PostgresReplayStore> replay_store_from_config(const Object& config,
                                                              const fs::path& deployment_dir) {
  std::optional<PostgresStoreSettings> settings =
      postgres_store_settings(config, "replay store", true, deployment_dir);
  // No URL means no replay store, reported as null rather than an error.
  if (!settings) return nullptr;
  return std::make_shared<PostgresReplayStore>(PostgresReplayStoreOptions{
      .url = std::move(settings->url),
      .password = std::move(settings->password),
      .tls_ca_file = settings->tls_ca_file,
      .timeout = settings->timeout,
      .pool_size = settings->pool_size,
  });
}

}  // namespace quorvanta
