// The core fuzz harness per iteration, beside the floor it cannot avoid:
// one Ed25519 key generation, one signature and one verification.
#include <benchmark/benchmark.h>

#include <string>

#include "quorvanta/assurance/fuzz.h"
#include "quorvanta/core/envelope.h"

namespace {

using namespace quorvanta;

void BM_CoreFuzzHarnessIteration(benchmark::State& state) {
  const CoreFuzzHarness harness({.seed = 1, .iterations = 50});
  for (auto _ : state) benchmark::DoNotOptimize(harness.run());
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_CoreFuzzHarnessIteration)->Unit(benchmark::kMillisecond);

// Key generation, a signature over about a capability envelope's bytes and
// its verification.
void BM_Ed25519KeySignVerifyFloor(benchmark::State& state) {
  const std::string message(900, 'x');
  for (auto _ : state) {
    const Ed25519KeyPair key = Ed25519KeyPair::generate();
    const std::string signature = key.sign(message);
    benchmark::DoNotOptimize(verify_signature(public_key_from_id(key.kid()), message, signature));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519KeySignVerifyFloor);

void BM_AdapterFuzzHarnessCase(benchmark::State& state) {
  const AdapterFuzzHarness harness({.seed = 1, .iterations = 30});
  for (auto _ : state) benchmark::DoNotOptimize(harness.run());
  state.SetItemsProcessed(state.iterations() * 120);
}
BENCHMARK(BM_AdapterFuzzHarnessCase)->Unit(benchmark::kMillisecond);

}  // namespace
