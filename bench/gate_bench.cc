// Throughput of the action gate (in-memory and SQLite replay stores), beside
// raw Ed25519 verification, and of the receipt log and its chain check.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_world.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/records.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/enforcement/receipts.h"

namespace qv = quorvanta;
namespace fs = std::filesystem;

namespace {

// Built on BenchWorld, whose issuer, request, decision and keys every benchmark below uses.
struct World : qv::bench::BenchWorld {
  World() : BenchWorld("logAuditEvent") {}

  // Fresh capabilities, valid for the next five minutes.
  std::vector<qv::Value> fresh(std::size_t n) const {
    std::vector<qv::Value> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // One issue call per capability. The gate benchmarks below give each iteration its own
      // element of this vector.
      out.emplace_back(issuer.issue(request, decision, {.ttl_seconds = 300}));
    }
    return out;
  }
};

// A function-local static, built on first use and then shared by every benchmark and thread in the
// run.
World& world() {
  static World w;
  return w;
}

// The floor is Ed25519 verification over exactly a capability's signed bytes, with the same issuer
// key.
void BM_Ed25519VerifyRaw(benchmark::State& state) {
  const qv::Value env = world().fresh(1).front();
  const qv::Object& e = env.as_object();
  const std::string message = qv::envelope_signed_bytes(
      e.at("alg").as_string(), e.at("kid").as_string(), e.at("payload").as_object());
  const qv::PublicKey key = qv::public_key_from_id(std::string(e.at("kid").as_string()));
  const std::string raw_sig = world().issuer_key.sign(message);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::verify_signature(key, message, raw_sig));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyRaw)->Iterations(20000);

void BM_AuthorizeInMemory(benchmark::State& state) {
  // max_iterations is the 20000 fixed at registration. Issuing that many up front means i never
  // runs past caps and no capability is used twice.
  const std::size_t n = static_cast<std::size_t>(state.max_iterations);
  std::vector<qv::Value> caps = world().fresh(n);
  qv::ActionGate gate({.trusted_issuers = {world().issuer_key.kid()}});
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gate.authorize(caps[i++], world().request));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthorizeInMemory)->Iterations(20000);

// One SQLite file holding 100,000 unexpired ids, shared by the threads.
struct SQLiteSetup {
  std::string dir, path;
  std::shared_ptr<qv::SQLiteReplayStore> store;
  std::unique_ptr<qv::ActionGate> gate;
  std::vector<qv::Value> caps;
  // Shared by all threads. Each fetch_add hands out a distinct index.
  std::atomic<std::size_t> next{0};
};

// Set once by prepare_sqlite and read under g_sqlite_mutex. It is never freed, so the atexit
// cleanup can still reach it.
SQLiteSetup* g_sqlite = nullptr;
std::mutex g_sqlite_mutex;

void prepare_sqlite(std::size_t caps) {
  auto* s = new SQLiteSetup;
  // Named by process id, and cleared first, so a directory left behind by an earlier run with the
  // same id starts empty.
  s->dir = (fs::temp_directory_path() / ("qv-gate-bench-" + std::to_string(::getpid()))).string();
  fs::remove_all(s->dir);
  fs::create_directories(s->dir);
  s->path = s->dir + "/replay.db";
  // Opened before the raw connection below inserts rows into its consumed_capabilities table.
  s->store = std::make_shared<qv::SQLiteReplayStore>(s->path);
  sqlite3* db = nullptr;
  sqlite3_open(s->path.c_str(), &db);
  // One transaction around all 100,000 inserts, so they commit together.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO consumed_capabilities VALUES (?1, ?2)", -1, &ins, nullptr);
  // The expiry is an hour ahead, so the prefilled ids prefill-0 to prefill-99999 stay unexpired
  // during the run.
  const double later = qv::utc_now().seconds() + 3600;
  for (int i = 0; i < 100000; ++i) {
    const std::string id = "quorvanta:cap:prefill-" + std::to_string(i);
    // SQLITE_TRANSIENT makes SQLite copy id, which dies at the end of the loop body.
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(ins, 2, later);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  s->gate = std::make_unique<qv::ActionGate>(qv::ActionGateOptions{
      .trusted_issuers = {world().issuer_key.kid()}, .replay_store = s->store});
  s->caps = world().fresh(caps);
  g_sqlite = s;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_sqlite->dir, ec);
  });
}

void BM_AuthorizeSQLite(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_sqlite_mutex);
    // 4000 capabilities cover both registrations, because g_sqlite and next persist between them.
    // The 1-thread run uses indexes 0 to 1499, and the 8-thread run 8 × 250 = 2000 more, up to
    // 3499.
    if (g_sqlite == nullptr) prepare_sqlite(4000);
  }
  // Wait for the set-up by thread 0.
  while (true) {
    std::lock_guard lock(g_sqlite_mutex);
    if (g_sqlite != nullptr) break;
  }
  SQLiteSetup& s = *g_sqlite;
  for (auto _ : state) {
    const std::size_t i = s.next.fetch_add(1) % s.caps.size();
    try {
      benchmark::DoNotOptimize(s.gate->authorize(s.caps[i], world().request));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthorizeSQLite)->Threads(1)->Iterations(1500)->UseRealTime();
BENCHMARK(BM_AuthorizeSQLite)->Threads(8)->Iterations(250)->UseRealTime();

// Verified capabilities for the receipt benchmarks.
const std::vector<qv::VerifiedCapability>& verified(std::size_t n) {
  static std::vector<qv::VerifiedCapability> out;
  if (out.size() < n) {
    qv::ActionGate gate({.trusted_issuers = {world().issuer_key.kid()}});
    for (const qv::Value& cap : world().fresh(n - out.size())) {
      out.push_back(gate.authorize(cap, world().request));
    }
  }
  return out;
}

// A new log each call, so the chain holds exactly the first n verified capabilities in order.
qv::Array build_chain(std::size_t n) {
  qv::ReceiptLog log(world().executor_key);
  const auto& vcs = verified(n);
  for (std::size_t i = 0; i < n; ++i) log.append(vcs[i], "succeeded");
  return log.entries();
}

void BM_ReceiptAppend(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto& vcs = verified(n);
  for (auto _ : state) {
    // A new log per iteration, so each timing appends n receipts to an empty chain.
    qv::ReceiptLog log(world().executor_key);
    for (std::size_t i = 0; i < n; ++i) log.append(vcs[i], "succeeded");
    benchmark::DoNotOptimize(log.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ReceiptAppend)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_VerifyReceiptChain(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  // Built outside the timed loop, so only verification is measured.
  const qv::Array chain = build_chain(n);
  const qv::ReceiptChainOptions options{.trusted_executors =
                                            qv::TrustedSet{world().executor_key.kid()}};
  for (auto _ : state) {
    if (!qv::verify_receipt_chain(chain, options)) state.SkipWithError("chain did not verify");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_VerifyReceiptChain)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
