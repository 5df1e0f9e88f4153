// Consumptions per second of the three replay stores side by side, at 1 and
// 8 threads, 20,000 fresh ids per run: in-memory, SQLite (one file) and
// PostgreSQL (a private server on loopback, started for this run), beside
// "SELECT 1" round trips on that same server as its floor. Without the
// PostgreSQL server binaries the PostgreSQL rows are skipped with a message.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <memory>
#include <string>

#include "quorvanta/core/random.h"
#include "quorvanta/core/testkit/postgres.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/replay_store.h"
#include "quorvanta/service/postgres_replay_store.h"

namespace qv = quorvanta;

namespace {

constexpr int kIdsPerRun = 20000;

std::string run_prefix() {
  static const std::string p = "bench-" + qv::to_hex(qv::secure_random_bytes(6)) + "-";
  return p;
}

std::atomic<std::uint64_t> next_id{0};

qv::Instant expiry() { return qv::utc_now().plus_seconds(120); }

void consume_loop(benchmark::State& state, qv::ReplayStore& store) {
  const qv::Instant exp = expiry();
  const std::string prefix = run_prefix();
  std::int64_t refused = 0;
  for (auto _ : state) {
    std::string id = prefix + std::to_string(next_id.fetch_add(1, std::memory_order_relaxed));
    if (!store.consume_once(id, exp)) ++refused;
  }
  if (refused != 0) state.SkipWithError("a fresh id was refused");
  state.SetItemsProcessed(state.iterations());
}

// Durable like the SQLite store: fsync on, synchronous commits.
qvtest::PostgresServer& durable_server() {
  static qvtest::PostgresServer s(qvtest::PostgresServerOptions{.fsync = true});
  return s;
}

qvtest::PostgresServer* server() {
  qvtest::PostgresServer& s = durable_server();
  return s.available() ? &s : nullptr;
}

void BM_InMemoryStore(benchmark::State& state) {
  static qv::InMemoryReplayStore store;
  consume_loop(state, store);
}

void BM_SQLiteStore(benchmark::State& state) {
  static qvtest::ServerDir dir;
  static qv::SQLiteReplayStore store((dir.path() / "replay.sqlite3").string());
  consume_loop(state, store);
}

void BM_PostgresStore(benchmark::State& state) {
  qvtest::PostgresServer* s = server();
  if (s == nullptr) {
    state.SkipWithError(durable_server().why().c_str());
    return;
  }
  static qv::PostgresReplayStore store(
      qv::PostgresReplayStoreOptions{.url = s->url(), .password = s->password(), .pool_size = 8});
  consume_loop(state, store);
}

// One "SELECT 1" round trip per iteration on a connection of the thread's
// own: the floor under any statement on this server.
void BM_PostgresSelect1(benchmark::State& state) {
  qvtest::PostgresServer* s = server();
  if (s == nullptr) {
    state.SkipWithError(durable_server().why().c_str());
    return;
  }
  const std::string port = std::to_string(s->port());
  const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", nullptr};
  const char* values[] = {"127.0.0.1",           port.c_str(), "postgres", s->user().c_str(),
                          s->password().c_str(), "disable",    nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    PQfinish(conn);
    state.SkipWithError("cannot connect for SELECT 1");
    return;
  }
  for (auto _ : state) {
    PGresult* r = PQexec(conn, "SELECT 1");
    if (PQresultStatus(r) != PGRES_TUPLES_OK) state.SkipWithError("SELECT 1 failed");
    PQclear(r);
  }
  PQfinish(conn);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// 20,000 ids per run in all, shared out among the threads.
#define QV_PER_RUN(fn)                                                                             \
  BENCHMARK(fn)->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Iterations(kIdsPerRun); \
  BENCHMARK(fn)                                                                                    \
      ->UseRealTime()                                                                              \
      ->Unit(benchmark::kMicrosecond)                                                              \
      ->Threads(8)                                                                                 \
      ->Iterations(kIdsPerRun / 8)

QV_PER_RUN(BM_InMemoryStore);
QV_PER_RUN(BM_SQLiteStore);
QV_PER_RUN(BM_PostgresStore);
QV_PER_RUN(BM_PostgresSelect1);
