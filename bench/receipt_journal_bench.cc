// The receipt journal at scale: resident memory per receipt held by a gate
// after it started on a journal of 100,000 receipts, and receipts persisted
// per second with 1 and with 8 concurrent writers.
//
// Each is measured two ways in the same run:
//   indexed: the journal as the gate uses it (the chain checked once at
//            start, then only the last receipt and a line index in memory;
//            concurrent receipts share a sync);
//   held:    the same journal behind a store that hands the whole chain to
//            the gate, which then holds every parsed receipt and appends one
//            receipt per write and sync under its receipt lock (how the gate
//            kept a journal before it read receipts back).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "quorvanta/core/json.h"
#include "quorvanta/service/gate_service.h"
#include "quorvanta/service/receipt_store.h"

namespace {

using namespace quorvanta;
namespace fs = std::filesystem;

constexpr std::size_t kChain = 100000;

Value demo_request() {
  return parse_json(
      R"({"agent":"urn:robot:delivery-1","target":"urn:space:demo:door-7","action":"open",)"
      R"("purpose":"delivery","context":{"risk_tier":1}})");
}

// The journal, handed to the gate whole: load reads it back completely and
// the gate holds the chain and appends receipt by receipt.
class HeldJournal final : public ReceiptStore {
 public:
  explicit HeldJournal(fs::path path) : journal_(std::move(path)) {}
  LoadedReceiptChain load(ReceiptChainVerifier& verifier) override {
    LoadedReceiptChain chain = journal_.load(verifier);
    chain.entries = journal_.read(0, chain.count);
    return chain;
  }
  void append(std::span<const Value> added, std::size_t position) override {
    journal_.append(added, position);
  }

 private:
  JournalReceiptStore journal_;
};

GateServiceOptions options_for(const Ed25519KeyPair& issuer, const Ed25519KeyPair& executor) {
  return GateServiceOptions{.issuer_key = issuer,
                            .executor_key = executor,
                            .trusted_policy_issuers = {"urn:person:space-owner"}};
}

struct Fixture {
  Ed25519KeyPair issuer = Ed25519KeyPair::generate();
  Ed25519KeyPair executor = Ed25519KeyPair::generate();
  fs::path dir;
  fs::path journal;

  Fixture() {
    dir = fs::temp_directory_path() / ("qv-journal-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    journal = dir / "receipt-journal.jsonl";
    // Made in memory, written as the journal writes its lines.
    GateService maker(options_for(issuer, executor));
    for (std::size_t i = 0; i < kChain; ++i) maker.run(demo_request());
    std::ofstream out(journal, std::ios::binary | std::ios::trunc);
    for (const Value& e : maker.receipt_entries()) out << to_compact_json(e) << '\n';
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

long resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// In a child process, so that each start begins from the same heap: the
// growth of resident memory from before the gate is built to after its
// start, with the allocator's free memory given back first.
double resident_per_receipt(bool held) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  Fixture& f = fixture();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::malloc_trim(0);
    const long before = resident_bytes();
    std::shared_ptr<ReceiptStore> store;
    if (held)
      store = std::make_shared<HeldJournal>(f.journal);
    else
      store = std::make_shared<JournalReceiptStore>(f.journal);
    GateServiceOptions o = options_for(f.issuer, f.executor);
    o.receipt_store = store;
    GateService svc(std::move(o));
    bool ok = svc.list_receipts(1)["chain_valid"].as_bool() &&
              svc.health()["receipt_count"].as_int64() == static_cast<std::int64_t>(kChain);
    ::malloc_trim(0);
    double per = ok ? static_cast<double>(resident_bytes() - before) / kChain : -1;
    (void)!::write(fds[1], &per, sizeof per);
    ::_exit(0);
  }
  ::close(fds[1]);
  double per = -1;
  if (::read(fds[0], &per, sizeof per) != sizeof per) per = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return per;
}

void BM_JournalResidentPerReceipt(benchmark::State& state, bool held) {
  fixture();
  double per = 0;
  for (auto _ : state) per = resident_per_receipt(held);
  if (per < 0) state.SkipWithError("the gate did not start on the journal");
  state.counters["receipts"] = static_cast<double>(kChain);
  state.counters["resident_bytes_per_receipt"] = per;
}
BENCHMARK_CAPTURE(BM_JournalResidentPerReceipt, indexed, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JournalResidentPerReceipt, held, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Persisted /run calls from state.threads() writers on one gate over a
// journal that starts empty.
std::unique_ptr<GateService> g_service;
fs::path g_dir;

void BM_JournalRunThroughput(benchmark::State& state, bool held) {
  static Ed25519KeyPair issuer = Ed25519KeyPair::generate();
  static Ed25519KeyPair executor = Ed25519KeyPair::generate();
  if (state.thread_index() == 0) {
    g_dir = fs::temp_directory_path() / ("qv-journal-throughput-" + std::to_string(::getpid()));
    fs::remove_all(g_dir);
    fs::create_directories(g_dir);
    GateServiceOptions o = options_for(issuer, executor);
    if (held)
      o.receipt_store = std::make_shared<HeldJournal>(g_dir / "j.jsonl");
    else
      o.receipt_store = std::make_shared<JournalReceiptStore>(g_dir / "j.jsonl");
    g_service = std::make_unique<GateService>(std::move(o));
  }
  Value request = demo_request();
  for (auto _ : state) benchmark::DoNotOptimize(g_service->run(request));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    if (!g_service->list_receipts(1)["chain_valid"].as_bool())
      state.SkipWithError("chain did not verify");
    g_service.reset();
    fs::remove_all(g_dir);
  }
}
BENCHMARK_CAPTURE(BM_JournalRunThroughput, indexed, false)
    ->Threads(1)
    ->Threads(8)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_JournalRunThroughput, held, true)
    ->Threads(1)
    ->Threads(8)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
