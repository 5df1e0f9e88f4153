// The receipt chains of a fleet in PostgreSQL: one table, one chain per
// executor key, so a gate host lost for good is replaced by a new host with
// the same keys and the same database, which continues the same chain.
//
//   auto store = std::make_shared<PostgresReceiptStore>(PostgresReceiptStoreOptions{
//       .url = "postgresql://gate@db.site:5432/quorvanta?sslmode=verify-full",
//       .password = read_store_password(dir / "receipt-db.password", "receipt store"),
//       .tls_ca_file = dir / "db-ca.pem",
//       .executor_kid = executor_key.kid()});
//
// Table (created when absent):
//   receipts (executor_kid text, seq bigint, receipt_id text UNIQUE,
//             envelope text NOT NULL, entry_digest text NOT NULL,
//             PRIMARY KEY (executor_kid, seq))
// `seq` counts an executor's receipts from 1; `envelope` is the compact JSON
// of the receipt envelope, `entry_digest` its digest.
//
// Appending receipt n inserts seq n in one transaction. When another
// process has appended for the same executor meanwhile, seq n is taken and
// the insert fails: the receipt is not stored (StorageError, so the gate
// answers 500) and the chain never forks. Loading reads the executor's rows
// in seq order and checks them once (numbering, digests, receipt ids and the
// chain itself); anything that does not read or verify stops start-up.
//
// The connection rules are the fleet replay store's (postgres_connection.h):
// password only as its own parameter, verify-full by default, bound
// parameters, synchronous_commit on, every call bounded by the time-out.
// An append whose reply never came is not retried. It is settled instead:
// the server session that ran it is ended (so it can no longer commit) and
// the row is looked for: found, the append succeeded; not found, it failed
// and nothing was stored. When the database cannot be asked either, the
// append fails, and the next append first removes that row should it have
// been committed meanwhile (only while no row follows it), so a receipt
// answered with an error never stays in the chain. Only a gate that stops
// before it can settle leaves the row for its successor to load.
//
// After start the store keeps only what appending needs; `read` queries the
// table by seq.
//
// Thread-safety: ReceiptStore's: load and append one call at a time, read
// and read_chain also beside an append (each call takes a pooled
// connection of its own).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvanta/core/json.h"
#include "quorvanta/service/receipt_store.h"

namespace quorvanta {

class PostgresPool;

struct PostgresReceiptStoreOptions {
  // The database, as parse_postgres_url reads it.
  std::string url;
  // Sent only as libpq's "password" parameter. Empty: none.
  std::string password = {};
  // Required with sslmode "verify-ca" and "verify-full".
  std::optional<std::filesystem::path> tls_ca_file = std::nullopt;
  // The most one call may take, connecting and the statements together.
  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000);
  // Whose chain: the executor key id of the gate (non-empty).
  std::string executor_kid;
};

class PostgresReceiptStore final : public ReceiptStore {
 public:
  static constexpr std::string_view kCreateTable =
      "CREATE TABLE IF NOT EXISTS receipts (executor_kid text, seq bigint, receipt_id text "
      "UNIQUE, envelope text NOT NULL, entry_digest text NOT NULL, PRIMARY KEY (executor_kid, "
      "seq))";

  // Validates the options (InvalidInput), connects and creates the table
  // when absent (StorageError when that fails).
  explicit PostgresReceiptStore(PostgresReceiptStoreOptions options);
  ~PostgresReceiptStore() override;
  PostgresReceiptStore(const PostgresReceiptStore&) = delete;
  PostgresReceiptStore& operator=(const PostgresReceiptStore&) = delete;

  // The executor's chain, checked once; StartUpError naming the seq of the
  // first row that does not read or verify, StorageError when the database
  // cannot be read.
  LoadedReceiptChain load(ReceiptChainVerifier& verifier) override;
  // Inserts seq position+1, ... (several in one transaction). StorageError
  // on any failure, a taken seq included.
  void append(std::span<const Value> added, std::size_t position) override;
  bool reads_back() const override { return true; }
  // The rows seq from+1 to `to`, parsed. StorageError when they cannot be
  // read or are not JSON objects.
  Array read(std::size_t from, std::size_t to) override;

  // The executor's rows in seq order, parsed, unverified (for export).
  // StorageError when the database cannot be read, InvalidInput for a row
  // that is not a JSON object.
  Array read_chain();

  // The database URL without userinfo, for logs.
  const std::string& location() const;

 private:
  enum class Settled { stored, not_stored, unknown };
  // An append whose answer was lost.
  struct Unsettled {
    int backend;  // the server session that ran it
    std::int64_t seq;
    std::string receipt_id;  // of the row at `seq`
  };
  // Ends the session of the unsettled append, then reads whether its row is
  // stored, or (`cut_back`) removes it when nothing follows it.
  Settled settle(bool cut_back);

  std::unique_ptr<PostgresPool> pool_;
  std::string executor_kid_;
  std::optional<Unsettled> unsettled_;
};

// The receipt store a deployment's config.json asks for, from its
// "receipt_store_*" members (url, password_file, tls_ca_file, timeout_ms):
// null when "receipt_store_url" is absent or null. Paths are taken relative
// to `deployment_dir`. InvalidInput for an unknown "receipt_store_*" member
// and the other faults of postgres_store_settings; StorageError when the
// database cannot be reached.
std::shared_ptr<PostgresReceiptStore> receipt_store_from_config(
    const Object& config, const std::filesystem::path& deployment_dir,
    const std::string& executor_kid);

}  // namespace quorvanta
