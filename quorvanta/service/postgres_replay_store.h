// A fleet replay store on PostgreSQL: one consumption record shared by every
// gate that points at the same database, across hosts, gate restarts and
// database restarts.
//
//   PostgresReplayStore store(PostgresReplayStoreOptions{
//       .url = "postgresql://gate@db.site:5432/quorvanta?sslmode=verify-full",
//       .password = read_replay_store_password(dir / "replay-db.password"),
//       .tls_ca_file = dir / "db-ca.pem"});
//   bool first = store.consume_once(capability_id, expires_at);
//
// A consumption is one autocommit statement on the server
// ("INSERT ... ON CONFLICT (capability_id) DO NOTHING"), true when it added
// the row, so exactly one of any number of racing gates sees true. Every
// failure (connection refused, authentication, error reply, time-out, pool
// exhausted) raises StorageError (code 0; the message names the cause and,
// for an error reply, its SQLSTATE), so the gate refuses. A consume that was
// sent and whose reply never came is never retried: its outcome is unknown,
// the call fails closed and the id may stay consumed.
//
// Expiry is judged on the database's clock: an id is retained until its
// expiry (rounded up to the millisecond) plus kRetentionAllowance, so a gate
// whose clock runs behind the database's still finds it; a gate that passes
// its verification time keeps it also while that time is before the expiry. Expired ids are
// removed in bounded batches, at most once a second, after a consume and
// never inside it.
//
// Connections: a pool of at most `pool_size`, one per concurrent call, each
// discarded after any error; an idle connection that the server closed (for
// example across a database restart) is replaced before it is used. Each
// connection turns synchronous_commit on. Options go to libpq as
// keyword/value arrays (never a connection string), the password as its own
// parameter; no message of the store holds the password.
//
// Thread-safety: consume_once and purge_expired may be called from any
// number of threads at once, and from other processes and hosts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/core/time.h"
#include "quorvanta/core/types.h"
#include "quorvanta/enforcement/replay_store.h"

namespace quorvanta {

class PostgresPool;

// A database location read from a "postgresql://" URL:
//   postgresql://[user@]host[:port]/dbname[?sslmode=...]
// The host may be a name, an IPv4 address or a bracketed IPv6 address. The
// only parameter is sslmode: "disable", "require", "verify-ca" or
// "verify-full" (the default; "allow" and "prefer" would fall back to plain
// text silently and are refused). Components are percent-decoded.
struct PostgresUrl {
  std::string user;  // empty: the server's default for the connection
  std::string host;
  std::string port = "5432";
  std::string dbname;
  std::string sslmode = "verify-full";

  // The URL without userinfo, for logs: "postgresql://host:port/dbname?sslmode=...".
  std::string redacted() const;
};

// InvalidInput for anything but the form above: another scheme, a password
// (in the userinfo or as a "password" parameter), an unknown parameter, an
// empty host or database name, a port outside 1 to 65535, several hosts.
// No message repeats the URL's userinfo.
// `store` names the store at the start of each message.
PostgresUrl parse_postgres_url(std::string_view url, std::string_view store = "replay store");

// The password held by `path`: the whole file less one final line break.
// InvalidInput when the file is missing, unreadable, not a regular file,
// has any group or other permission bit, or holds an empty password.
std::string read_replay_store_password(const std::filesystem::path& path);
// The same for any store: `store` names it at the start of each message.
std::string read_store_password(const std::filesystem::path& path, std::string_view store);

struct PostgresReplayStoreOptions {
  // The database, as parse_postgres_url reads it.
  std::string url;
  // The password, sent only as libpq's "password" parameter. Empty: none.
  std::string password = {};
  // The CA certificates that sign the server's certificate; required with
  // sslmode "verify-ca" and "verify-full".
  std::optional<std::filesystem::path> tls_ca_file = std::nullopt;
  // The most one call may take, connecting, waiting for a pooled connection
  // and the statement together (1 ms to 1 hour).
  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000);
  // The most connections the store holds open at once (1 to 1024).
  Int pool_size = 8;
};

class PostgresReplayStore final : public ReplayStore {
 public:
  // How long past its expiry (on the database's clock) an id is retained.
  static constexpr std::chrono::seconds kRetentionAllowance{300};
  // The most ids one purge removes.
  static constexpr int kPurgeBatch = 1000;

  static constexpr std::string_view kCreateTable =
      "CREATE TABLE IF NOT EXISTS consumed_capabilities (capability_id text PRIMARY KEY, "
      "expires_at timestamptz NOT NULL)";
  static constexpr std::string_view kCreateIndex =
      "CREATE INDEX IF NOT EXISTS consumed_capabilities_expires_at "
      "ON consumed_capabilities (expires_at)";

  // Validates the options (InvalidInput), connects once and creates the
  // table and its index when absent (StorageError when that fails).
  explicit PostgresReplayStore(PostgresReplayStoreOptions options);
  ~PostgresReplayStore() override;
  PostgresReplayStore(const PostgresReplayStore&) = delete;
  PostgresReplayStore& operator=(const PostgresReplayStore&) = delete;

  // StorageError on any failure. `expires_at` is stored rounded up to the
  // millisecond. With `evaluated_at`, the purge that may follow the consume
  // also keeps every id whose expiry is not earlier than it.
  bool consume_once(std::string_view capability_id, Instant expires_at) override;
  bool consume_once(std::string_view capability_id, Instant expires_at,
                    Instant evaluated_at) override;

  // Removes one batch of ids whose retention has passed on the database's
  // clock and gives how many it removed. StorageError on failure.
  std::size_t purge_expired();

  // The database URL without userinfo, for logs.
  const std::string& location() const;

 private:
  bool consume(std::string_view capability_id, Instant expires_at,
               std::optional<Instant> evaluated_at);

  std::unique_ptr<PostgresPool> pool_;
  std::chrono::milliseconds timeout_;
  std::atomic<std::int64_t> last_purge_ms_{0};  // steady clock
};

// A PostgreSQL store's settings from a deployment's config.json: the
// members "<store>_url", "<store>_password_file", "<store>_tls_ca_file",
// "<store>_timeout_ms" (and "<store>_pool_size" when `with_pool_size`),
// `store` written with "_" for its blanks ("replay store" reads
// "replay_store_*"). Absent when the URL is absent or null. The password
// file and the CA file are taken relative to `deployment_dir`; the URL is
// checked before the password file is read. InvalidInput for an unknown
// member of the prefix, a value of the wrong kind or range, a URL the
// parser refuses, a URL without a password file, or an unusable password
// file.
struct PostgresStoreSettings {
  std::string url;
  std::string password;
  std::optional<std::filesystem::path> tls_ca_file;
  std::chrono::milliseconds timeout;
  std::int64_t pool_size;
};
std::optional<PostgresStoreSettings> postgres_store_settings(
    const Object& config, std::string_view store, bool with_pool_size,
    const std::filesystem::path& deployment_dir);

// The replay store a deployment's config.json asks for, from its
// "replay_store_*" members: null when "replay_store_url" is absent or
// null (the SQLite store at "replay_db" stays), else a PostgresReplayStore.
// The password file and the CA file are taken relative to `deployment_dir`.
// InvalidInput for an unknown "replay_store_*" member, a value of the wrong
// kind or range, a URL the parser refuses, or an unusable password file;
// StorageError when the database cannot be reached.
std::shared_ptr<PostgresReplayStore> replay_store_from_config(
    const Object& config, const std::filesystem::path& deployment_dir);

}  // namespace quorvanta
