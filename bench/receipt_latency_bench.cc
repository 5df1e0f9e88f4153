// Latency of POST /receipt's operation at chain lengths 10, 1,000 and
// 10,000: in memory (the chain check alone) and persisted (with the
// durable rewrite of the whole log file).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/receipts.h"
#include "quorvanta/service/gate_service.h"

namespace {

using namespace quorvanta;
namespace fs = std::filesystem;

Value demo_request() {
  return parse_json(
      R"({"agent":"urn:robot:delivery-1","target":"urn:space:demo:door-7","action":"open",)"
      R"("purpose":"delivery","context":{"risk_tier":1}})");
}

// A receipt-log file holding `n` receipts by `executor` over capabilities
// of `issuer`, written the way the service writes it.
void write_chain(const fs::path& path, std::size_t n, const Ed25519KeyPair& issuer,
                 const Ed25519KeyPair& executor) {
  GateService maker(GateServiceOptions{.issuer_key = issuer,
                                       .executor_key = executor,
                                       .trusted_policy_issuers = {"urn:person:space-owner"}});
  for (std::size_t i = 0; i < n; ++i) maker.run(demo_request());
  Array entries = maker.receipt_entries();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << to_line_json(entries, false);
}

void receipt_latency(benchmark::State& state, bool persisted) {
  const auto n = static_cast<std::size_t>(state.range(0));
  fs::path dir = fs::temp_directory_path() / ("qv-receipt-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path log = dir / "receipt-log.json";
  Ed25519KeyPair issuer = Ed25519KeyPair::generate();
  Ed25519KeyPair executor = Ed25519KeyPair::generate();
  GateServiceOptions options{.issuer_key = issuer,
                             .executor_key = executor,
                             .trusted_policy_issuers = {"urn:person:space-owner"}};
  std::unique_ptr<GateService> owned;
  if (persisted) {
    // A restored chain of n receipts, rewritten durably on every receipt.
    write_chain(log, n, issuer, executor);
    options.receipt_log_path = log;
    owned = std::make_unique<GateService>(options);
  } else {
    owned = std::make_unique<GateService>(options);
    for (std::size_t i = 0; i < n; ++i) owned->run(demo_request());
  }
  GateService& target = *owned;
  // The restored prefix is verified once, before timing.
  benchmark::DoNotOptimize(target.list_receipts(1));
  Value request = demo_request();
  bool valid = true;
  for (auto _ : state) {
    state.PauseTiming();
    Object a = target.authorize(request);
    state.ResumeTiming();
    Object r = target.receipt(a["request"], a["capability"], Value("succeeded"));
    valid = valid && r["receipt_chain_valid"].as_bool();
  }
  if (!valid) state.SkipWithError("chain did not verify");
  state.counters["chain"] = static_cast<double>(target.list_receipts(1)["count"].as_int64());
  fs::remove_all(dir);
}

void BM_ReceiptInMemory(benchmark::State& state) { receipt_latency(state, false); }
void BM_ReceiptPersisted(benchmark::State& state) { receipt_latency(state, true); }

BENCHMARK(BM_ReceiptInMemory)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiptPersisted)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(30)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The operations behind GET /health and POST /authorize, without HTTP.
void BM_ServiceHealth(benchmark::State& state) {
  GateService svc(GateServiceOptions{.issuer_key = Ed25519KeyPair::generate(),
                                     .executor_key = Ed25519KeyPair::generate(),
                                     .trusted_policy_issuers = {"urn:person:space-owner"}});
  for (auto _ : state) benchmark::DoNotOptimize(to_compact_json(svc.health()));
}
void BM_ServiceAuthorize(benchmark::State& state) {
  GateService svc(GateServiceOptions{.issuer_key = Ed25519KeyPair::generate(),
                                     .executor_key = Ed25519KeyPair::generate(),
                                     .trusted_policy_issuers = {"urn:person:space-owner"}});
  Value request = demo_request();
  for (auto _ : state) benchmark::DoNotOptimize(to_compact_json(svc.authorize(request)));
}
BENCHMARK(BM_ServiceHealth)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceAuthorize)->Unit(benchmark::kMicrosecond);

}  // namespace
