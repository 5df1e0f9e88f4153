/*
 * Keeps one executor's receipt chain in a PostgreSQL receipts table, one row per receipt keyed by
 * executor_kid and seq, with seq counting from 1. The constructor creates the table under an
 * advisory lock. select_rows reads rows in bounded batches for read_chain, read and load, and load
 * also checks each row against its stored digest, its receipt id and the chain verifier. append
 * inserts through a statement prepared once per connection. When a failed insert may still have
 * committed, its last row is kept in unsettled_, and settle decides whether it landed, first
 * inside the failing append and again before the next one.
 */
#include "quorvanta/service/postgres_receipt_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"
#include "quorvanta/enforcement/replay_store.h"
#include "quorvanta/service/deployment.h"
#include "quorvanta/service/postgres_connection.h"
#include "quorvanta/service/postgres_replay_store.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Names the store in the pool's messages, and is passed to parse_postgres_url and
// postgres_store_settings.
constexpr std::string_view kStore = "receipt store";
// Prepared statements belong to one session, so a connection records this name in its prepared
// list only after PQsendPrepare succeeded on it.
constexpr const char* kInsertStatement = "quorvanta_receipt_insert";
constexpr const char* kInsertSql =
    "INSERT INTO receipts (executor_kid, seq, receipt_id, envelope, entry_digest) "
    "VALUES ($1, $2, $3, $4, $5)";
// One batch of an executor's rows after a seq: each batch is one call,
// bounded by the time-out, so a long chain loads in any number of them.
constexpr const char* kSelectSql =
    "SELECT seq, receipt_id, envelope, entry_digest FROM receipts WHERE executor_kid = $1 "
    "AND seq > $2 ORDER BY seq LIMIT $3";
// Rows per batch: a chain of 12000 receipts loads as batches of 5000, 5000 and 2000.
constexpr int kLoadBatch = 5000;
// Serialises table creation between gates starting at the same moment.
constexpr const char* kSchemaLockKey = "7451238905271304562";
// Parameter types declared to the server. Values are sent as text, and seq and limit are read as
// 64-bit integers rather than having their types inferred.
constexpr Oid kTextOid = 25;
constexpr Oid kInt8Oid = 20;
// Searched for in the message text postgres_collect builds, which ends in "(SQLSTATE ...)".
constexpr const char* kUniqueViolation = "23505";

// Sends a statement without parameters and runs it to its end.
PostgresResult run_simple(PostgresPool& pool, PostgresConnection& c, const std::string& sql,
                          SteadyClock::time_point deadline) {
  // PQsendQuery uses the simple protocol, which lets sql hold several statements; the constructor
  // sends its whole BEGIN ... COMMIT setup as one string. A send that fails is reported with sent
  // = false.
  if (!PQsendQuery(c.conn, sql.c_str()))
    throw PostgresFailure{"connection lost: " + pool.scrub(PQerrorMessage(c.conn)), false};
  return postgres_collect(c.conn, deadline, pool.timeout(), pool.password());
}

// Returns empty when there is no string payload.receipt_id. append then stores an empty
// receipt_id, and load expects an empty one back.
std::string receipt_id_of(const Value& entry) {
  if (!entry.is_object()) return {};
  const Value* payload = find_member(entry.get_object(), "payload");
  if (payload == nullptr || !payload->is_object()) return {};
  const Value* id = find_member(payload->get_object(), "receipt_id");
  return id != nullptr && id->is_string() ? std::string(id->get_string()) : std::string();
}

}  // namespace

PostgresReceiptStore::PostgresReceiptStore(PostgresReceiptStoreOptions options)
    : executor_kid_(std::move(options.executor_kid)) {
  // The pool is built before the executor key id is checked, so an invalid option is reported
  // first. The pool opens no connection yet.
  pool_ = std::make_unique<PostgresPool>(PostgresPoolOptions{
      .url = parse_postgres_url(options.url, kStore),
      .password = std::move(options.password),
      .ca_file = options.tls_ca_file ? std::optional<std::string>(options.tls_ca_file->string())
                                     : std::nullopt,
      .timeout = options.timeout,
      // One for appends, one for reading back beside them.
      .pool_size = 2,
      .what = std::string(kStore),
  });
  if (executor_kid_.empty()) throw InvalidInput("receipt store requires an executor key id");
  // One deadline covers both waiting for the connection and running the table setup.
  const auto deadline = SteadyClock::now() + pool_->timeout();
  auto c = pool_->acquire(deadline);
  try {
    // pg_advisory_xact_lock is released by the COMMIT at the end of the same string.
    run_simple(*pool_, *c,
               std::string("BEGIN; SELECT pg_advisory_xact_lock(") + kSchemaLockKey + "); " +
                   std::string(kCreateTable) + "; COMMIT",
               deadline);
  } catch (const PostgresFailure& f) {
    // The connection is dropped rather than returned, because its session may be left inside the
    // failed transaction.
    c.reset();
    pool_->discard();
    throw StorageError("receipt store setup failed: " + f.message, 0);
  }
  pool_->release(std::move(c));
}

PostgresReceiptStore::~PostgresReceiptStore() = default;

const std::string& PostgresReceiptStore::location() const { return pool_->location(); }

namespace {

// One row as libpq returns it in text format.
struct Row {
  std::int64_t seq;
  std::string receipt_id;
  std::string envelope;
  std::string entry_digest;
};

}  // namespace

// The executor's rows in seq order after seq `after`, at most `most`, in
// batches; `each` takes each batch.
static void select_rows(PostgresPool& pool, const std::string& executor_kid, std::int64_t after,
                        std::int64_t most, const std::function<void(std::vector<Row>&)>& each) {
  // Each batch acquires its own connection with a fresh deadline and releases it before `each`
  // runs. A slow or throwing callback therefore holds no connection, and each batch gets its own
  // time-out.
  std::vector<Row> rows;
  while (most > 0) {
    rows.clear();
    const auto deadline = SteadyClock::now() + pool.timeout();
    auto c = pool.acquire(deadline);
    const std::string after_text = std::to_string(after);
    // want never exceeds kLoadBatch; passing most as INT64_MAX means every row.
    const std::int64_t want = std::min<std::int64_t>(most, kLoadBatch);
    const std::string limit = std::to_string(want);
    int n = 0;
    try {
      const char* values[3] = {executor_kid.c_str(), after_text.c_str(), limit.c_str()};
      const Oid types[3] = {kTextOid, kInt8Oid, kInt8Oid};
      if (!PQsendQueryParams(c->conn, kSelectSql, 3, types, values, nullptr, nullptr, 0))
        throw PostgresFailure{"connection lost: " + pool.scrub(PQerrorMessage(c->conn)), false};
      PostgresResult res = postgres_collect(c->conn, deadline, pool.timeout(), pool.password());
      n = PQntuples(res.get());
      for (int i = 0; i < n; ++i) {
        Row r;
        // Columns arrive as text: seq is parsed back into a number, and the others are copied with
        // their exact lengths.
        r.seq = std::stoll(PQgetvalue(res.get(), i, 0));
        r.receipt_id.assign(PQgetvalue(res.get(), i, 1),
                            static_cast<std::size_t>(PQgetlength(res.get(), i, 1)));
        r.envelope.assign(PQgetvalue(res.get(), i, 2),
                          static_cast<std::size_t>(PQgetlength(res.get(), i, 2)));
        r.entry_digest.assign(PQgetvalue(res.get(), i, 3),
                              static_cast<std::size_t>(PQgetlength(res.get(), i, 3)));
        rows.push_back(std::move(r));
      }
    } catch (const PostgresFailure& f) {
      // On any failure the connection is discarded and the error becomes a StorageError, so no
      // part of the batch reaches `each`.
      c.reset();
      pool.discard();
      throw StorageError("receipt store read failed: " + f.message, 0);
    }
    pool.release(std::move(c));
    // An empty batch ends the read. Otherwise the next batch starts after the last seq seen.
    if (n == 0) return;
    after = rows.back().seq;
    most -= n;
    each(rows);
    // A short batch means no more rows, which saves one query: 12000 rows read without a limit
    // stop after the 2000-row batch.
    if (n < want) return;
  }
}

// Returns every stored envelope in seq order without checking for gaps, digests or signatures. A
// row that is not JSON throws whatever parse_json throws.
Array PostgresReceiptStore::read_chain() {
  Array out;
  select_rows(*pool_, executor_kid_, 0, INT64_MAX, [&](std::vector<Row>& rows) {
    for (Row& r : rows) {
      Value v = parse_json(r.envelope);
      if (!v.is_object())
        throw InvalidInput("receipt store seq " + std::to_string(r.seq) + " is not a JSON object");
      out.push_back(std::move(v));
    }
  });
  return out;
}

// from and to are zero-based chain positions with to exclusive, and position p is seq p + 1. For
// example, from 3 and to 5 asks for at most 2 rows after seq 3 and expects seq 4, then seq 5.
Array PostgresReceiptStore::read(std::size_t from, std::size_t to) {
  Array out;
  if (from >= to) return out;
  out.reserve(to - from);
  std::int64_t expected = static_cast<std::int64_t>(from) + 1;
  select_rows(*pool_, executor_kid_, static_cast<std::int64_t>(from),
              static_cast<std::int64_t>(to - from), [&](std::vector<Row>& rows) {
                for (Row& r : rows) {
                  auto fail = [&](const std::string& why) {
                    return StorageError(
                        "receipt store read failed: seq " + std::to_string(r.seq) + ": " + why, 0);
                  };
                  // Rows arrive in seq order, so any seq other than the expected one means a
                  // receipt is missing.
                  if (r.seq != expected++) throw fail("a receipt is missing before it");
                  Value v;
                  try {
                    v = parse_json(r.envelope);
                  } catch (const InvalidInput& e) {
                    throw fail(e.what());
                  }
                  if (!v.is_object()) throw fail("the envelope is not a JSON object");
                  out.push_back(std::move(v));
                }
              });
  // A chain shorter than `to` is an error, not a short result.
  if (out.size() != to - from)
    throw StorageError("receipt store read failed: fewer rows than the chain holds", 0);
  return out;
}

// Checks every row in order and feeds each envelope to the verifier, keeping only the newest
// kNewestReceiptsHeld envelopes while counting them all. verified is set up front because every
// failed check throws StartUpError, so any result that is returned was verified in full.
LoadedReceiptChain PostgresReceiptStore::load(ReceiptChainVerifier& verifier) {
  LoadedReceiptChain out;
  out.verified = true;
  std::int64_t expected = 1;
  std::deque<Value> newest;
  select_rows(*pool_, executor_kid_, 0, INT64_MAX, [&](std::vector<Row>& rows) {
    for (Row& r : rows) {
      auto fail = [&](const std::string& why) {
        return StartUpError("receipt store " + location() + ", executor " + executor_kid_ +
                            ", seq " + std::to_string(r.seq) + ": " + why +
                            " (it is left as it is)");
      };
      // The chain must start at seq 1 and have no gaps.
      if (r.seq != expected)
        throw fail("expected seq " + std::to_string(expected) + ": a receipt is missing");
      ++expected;
      Value v;
      try {
        v = parse_json(r.envelope);
      } catch (const InvalidInput& e) {
        throw fail(std::string("the envelope is not JSON: ") + e.what());
      }
      if (!v.is_object()) throw fail("the envelope is not a JSON object");
      // The stored digest and receipt_id must equal the values recomputed from the envelope, which
      // is how append produced them.
      if (digest(v) != r.entry_digest) throw fail("entry_digest is not the envelope's digest");
      if (receipt_id_of(v) != r.receipt_id) throw fail("receipt_id is not the envelope's");
      if (!verifier.add(v))
        throw fail("not the next receipt of this executor's chain (it does not verify)");
      newest.push_back(std::move(v));
      // Memory stays bounded for long chains, because the deque holds only a window of the latest
      // envelopes.
      if (newest.size() > kNewestReceiptsHeld) newest.pop_front();
      ++out.count;
    }
  });
  out.entries.reserve(newest.size());
  for (Value& e : newest) out.entries.push_back(std::move(e));
  return out;
}

// position is the number of receipts already stored, so new receipts take seq position + 1
// onwards. For example, position 7 with three receipts writes seq 8, 9 and 10, and a settlement
// would look for seq 10.
void PostgresReceiptStore::append(std::span<const Value> added, std::size_t position) {
  if (added.empty()) return;
  // Settled with cut_back, so a leftover last row is deleted rather than kept. An unknown outcome
  // refuses the new append and keeps unsettled_ for the next attempt.
  if (unsettled_) {
    // An earlier append was answered with an error while its insert may
    // have been committed: it was never answered 200, so it goes first.
    if (settle(true) == Settled::unknown)
      throw StorageError("receipt store append failed: an earlier append is still unsettled", 0);
    unsettled_.reset();
  }
  // The calling request's deadline, when it comes first, bounds the append:
  // a receipt stored after its request was answered would be one the
  // client never saw.
  const auto deadline = StoreDeadlineScope::bound(pool_->timeout());
  auto c = pool_->acquire(deadline);
  const bool several = added.size() > 1;
  std::int64_t seq = 0;
  try {
    // The insert is prepared once per connection and reused by every later append on it.
    if (!c->has_prepared(kInsertStatement)) {
      const Oid types[5] = {kTextOid, kInt8Oid, kTextOid, kTextOid, kTextOid};
      if (!PQsendPrepare(c->conn, kInsertStatement, kInsertSql, 5, types))
        throw PostgresFailure{"connection lost: " + pool_->scrub(PQerrorMessage(c->conn)), false};
      try {
        postgres_collect(c->conn, deadline, pool_->timeout(), pool_->password());
      } catch (PostgresFailure& f) {
        f.sent = false;  // no insert was sent
        throw;
      }
      c->prepared.emplace_back(kInsertStatement);
    }
    // One receipt is one autocommit statement; several share a transaction.
    if (several) run_simple(*pool_, *c, "BEGIN", deadline);
    for (std::size_t i = 0; i < added.size(); ++i) {
      seq = static_cast<std::int64_t>(position + i) + 1;
      const std::string seq_text = std::to_string(seq);
      const std::string receipt_id = receipt_id_of(added[i]);
      const std::string envelope = to_compact_json(added[i]);
      const std::string entry_digest = digest(added[i]);
      const char* values[5] = {executor_kid_.c_str(), seq_text.c_str(), receipt_id.c_str(),
                               envelope.c_str(), entry_digest.c_str()};
      // A send that fails here may have put part of the insert on the wire, so it counts as sent.
      if (!PQsendQueryPrepared(c->conn, kInsertStatement, 5, values, nullptr, nullptr, 0))
        throw PostgresFailure{"connection lost: " + pool_->scrub(PQerrorMessage(c->conn)), true};
      try {
        postgres_collect(c->conn, deadline, pool_->timeout(), pool_->password());
      } catch (const PostgresFailure& f) {
        // Only a server refusal (sent = false) carrying the unique-violation SQLSTATE is reworded,
        // since it means the seq is already taken for this executor.
        if (!f.sent &&
            f.message.find(std::string("SQLSTATE ") + kUniqueViolation) != std::string::npos) {
          throw PostgresFailure{"seq " + seq_text + " of executor " + executor_kid_ +
                                    " is already taken (another gate appends for this "
                                    "executor; restart this one to load its chain): " +
                                    f.message,
                                false};
        }
        throw;
      }
    }
    // With several receipts nothing is committed before this point. A failure earlier discards the
    // connection, and closing the session rolls back the open transaction.
    if (several) run_simple(*pool_, *c, "COMMIT", deadline);
  } catch (const PostgresFailure& f) {
    // Read before the reset, because settle terminates this backend and its PID can no longer be
    // read once the connection is closed.
    const int backend = PQbackendPID(c->conn);
    c.reset();
    pool_->discard();
    // The server refused the statement or it was never sent, so nothing was stored and there is
    // nothing to settle.
    if (!f.sent) throw StorageError("receipt store append failed: " + f.message, 0);
    // The insert may have been committed without its answer reaching us.
    // Settle it now: end the session that ran it, then look for the row.
    unsettled_ = Unsettled{backend, static_cast<std::int64_t>(position + added.size()),
                           receipt_id_of(added.back())};
    // stored turns the failure into success. not_stored is a plain failure. unknown leaves
    // unsettled_ set, so the next append settles it first.
    switch (settle(false)) {
      case Settled::stored:
        unsettled_.reset();
        return;
      case Settled::not_stored:
        unsettled_.reset();
        throw StorageError("receipt store append failed (not stored): " + f.message, 0);
      case Settled::unknown:
        throw StorageError("receipt store append failed (outcome unknown): " + f.message, 0);
    }
  }
  pool_->release(std::move(c));
}

// Works on a fresh connection with its own deadline. Any failure to acquire or query gives unknown
// and leaves unsettled_ as it is.
PostgresReceiptStore::Settled PostgresReceiptStore::settle(bool cut_back) {
  const auto deadline = SteadyClock::now() + pool_->timeout();
  std::unique_ptr<PostgresConnection> c;
  try {
    c = pool_->acquire(deadline);
  } catch (const StorageError&) {
    return Settled::unknown;
  }
  auto query = [&](const std::string& sql) -> std::string {
    PostgresResult r = run_simple(*pool_, *c, sql, deadline);
    return PQntuples(r.get()) > 0 ? std::string(PQgetvalue(r.get(), 0, 0)) : std::string();
  };
  try {
    const std::string pid = std::to_string(unsettled_->backend);
    // A backend PID of 0 or less skips the termination and goes straight to the row check.
    if (unsettled_->backend > 0) {
      // Until that session is gone, its insert could still commit.
      query("SELECT pg_terminate_backend(" + pid + ")");
      // pg_terminate_backend only signals the session, so this polls every 10 ms until it is gone,
      // within the same deadline.
      while (query("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) != "0") {
        if (SteadyClock::now() >= deadline) throw PostgresFailure{"time-out", true};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // The rows of one append went in one transaction: the last tells for
    // all. Cutting back removes it only while nothing follows it.
    const std::string seq = std::to_string(unsettled_->seq);
    const char* values[3] = {executor_kid_.c_str(), seq.c_str(), unsettled_->receipt_id.c_str()};
    const char* sql =
        cut_back ? "DELETE FROM receipts WHERE executor_kid = $1 AND seq = $2 AND receipt_id = $3 "
                   "AND NOT EXISTS (SELECT 1 FROM receipts WHERE executor_kid = $1 AND seq > $2)"
                 : "SELECT count(*) FROM receipts WHERE executor_kid = $1 AND seq = $2 AND "
                   "receipt_id = $3";
    // No types are given, so the server infers them from the columns the parameters are compared
    // with.
    if (!PQsendQueryParams(c->conn, sql, 3, nullptr, values, nullptr, nullptr, 0))
      throw PostgresFailure{"connection lost", false};
    PostgresResult r = postgres_collect(c->conn, deadline, pool_->timeout(), pool_->password());
    // With cut_back the result is not_stored whenever the DELETE runs. Without it, only a count of
    // exactly "1" means stored.
    const bool stored = !cut_back && std::string(PQgetvalue(r.get(), 0, 0)) == "1";
    pool_->release(std::move(c));
    return stored ? Settled::stored : Settled::not_stored;
  } catch (const PostgresFailure&) {
    c.reset();
    pool_->discard();
    return Settled::unknown;
  }
}

std::shared_ptr<PostgresReceiptStore> receipt_store_from_config(const Object& config,
                                                                const fs::path& deployment_dir,
                                                                const std::string& executor_kid) {
  // Returns nullptr when postgres_store_settings finds no settings for this store. Otherwise the
  // store is created and its table set up straight away.
  std::optional<PostgresStoreSettings> settings =
      postgres_store_settings(config, kStore, false, deployment_dir);
  if (!settings) return nullptr;
  return std::make_shared<PostgresReceiptStore>(PostgresReceiptStoreOptions{
      .url = std::move(settings->url),
      .password = std::move(settings->password),
      .tls_ca_file = settings->tls_ca_file,
      .timeout = settings->timeout,
      .executor_kid = executor_kid,
  });
}

}  // namespace quorvanta
