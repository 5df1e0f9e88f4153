// The two assurance suites beside the raw signature work they cannot avoid.
//
// One red-team suite (built and run, as the program does): 2 key
// generations (the authority, RT-011's executor), 8 signatures (seven
// version "0.1" capabilities and RT-008's scoped root) and 10
// verifications (the gate: two in RT-001, one each in RT-002, 003, 005,
// 006, 007 and 011; RT-008's parent; RT-011's compliance check).
//
// One boundary check: 9 key generations (two per fixture, scenario 4's
// executor), 11 signatures (two capabilities per fixture, the receipts of
// scenarios 1, 5 and 6) and 11 verifications (gate, compliance's
// capability check and the new receipt in scenarios 1, 5 and 6; the gate in
// scenario 3; the revocation stage in scenario 4).
//
// One conformance run_all with both siblings unavailable (the artefacts are
// still made and written), counted once by breaking on the primitives in
// a debugger: 20 Ed25519 key generations, 36 signatures and 39
// verifications, and one ML-DSA-65 key generation, signature and
// verification.
//
// The siblings' five calls each, cold and warm: the JavaScript one alone
// on the search path, then the Go one alone, each with the Go build cache
// in a fresh directory for the cold run and a warmed one after.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "quorvanta/assurance/boundary_check.h"
#include "quorvanta/assurance/conformance.h"
#include "quorvanta/assurance/independent_verification.h"
#include "quorvanta/assurance/red_team.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/process.h"
#include "quorvanta/core/random.h"
#include "quorvanta/core/records.h"
#include "quorvanta/enforcement/issuer.h"

namespace qv = quorvanta;

namespace {

void BM_RedTeamSuiteRun(benchmark::State& state) {
  bool all_passed = true;
  for (auto _ : state) {
    qv::RedTeamSuite suite;
    const qv::Object report = suite.run();
    all_passed = all_passed && report.at("overall_result") == "PASS";
  }
  if (!all_passed) state.SkipWithError("the red-team report was not PASS");
}
BENCHMARK(BM_RedTeamSuiteRun)->Unit(benchmark::kMicrosecond);

void BM_GatekeeperBoundaryCheck(benchmark::State& state) {
  bool all_passed = true;
  for (auto _ : state) {
    const qv::Object report = qv::check_gatekeeper_boundary();
    all_passed = all_passed && report.at("overall_result") == "PASS";
  }
  if (!all_passed) state.SkipWithError("the boundary report was not PASS");
}
BENCHMARK(BM_GatekeeperBoundaryCheck)->Unit(benchmark::kMicrosecond);

// `keys` generations, `signs` signatures and `verifies` verifications over
// capability-sized bytes.
class CryptoFloor {
 public:
  CryptoFloor() {
    const qv::ActionRequest request({.request_id = "urn:quorvanta:redteam:request:1",
                                     .agent = "urn:quorvanta:redteam:agent:1",
                                     .target = "urn:quorvanta:redteam:target:door-7",
                                     .action = "open",
                                     .purpose = "delivery"});
    const qv::Decision decision{.allowed = true,
                                .reason = "explicit_allow",
                                .request_digest = request.digest(),
                                .policy_digest = "sha256:" + std::string(64, 'a'),
                                .matched_policy_ids = {"urn:quorvanta:redteam:policy:allow"},
                                .obligations = {"emitActionReceipt"}};
    const qv::Object cap = qv::CapabilityIssuer(key_).issue(request, decision, 30);
    bytes_ = qv::envelope_signed_bytes(cap.at("alg").as_string(), cap.at("kid").as_string(),
                                       cap.at("payload").as_object());
    sig_ = key_.sign(bytes_);
  }
  void run(int keys, int signs, int verifies) const {
    for (int i = 0; i < keys; ++i) benchmark::DoNotOptimize(qv::Ed25519KeyPair::generate());
    for (int i = 0; i < signs; ++i) benchmark::DoNotOptimize(key_.sign(bytes_));
    bool ok = true;
    for (int i = 0; i < verifies; ++i) ok = qv::verify_signature(pub_, bytes_, sig_) && ok;
    benchmark::DoNotOptimize(ok);
  }

 private:
  qv::Ed25519KeyPair key_ = qv::Ed25519KeyPair::generate();
  qv::PublicKey pub_{qv::KeyAlgorithm::Ed25519, key_.public_key()};
  std::string bytes_;
  std::string sig_;
};

void crypto_floor(benchmark::State& state, int keys, int signs, int verifies) {
  const CryptoFloor floor;
  for (auto _ : state) floor.run(keys, signs, verifies);
}

void BM_RedTeamCryptoFloor(benchmark::State& state) { crypto_floor(state, 2, 8, 10); }
BENCHMARK(BM_RedTeamCryptoFloor)->Unit(benchmark::kMicrosecond);

void BM_BoundaryCheckCryptoFloor(benchmark::State& state) { crypto_floor(state, 9, 11, 11); }
BENCHMARK(BM_BoundaryCheckCryptoFloor)->Unit(benchmark::kMicrosecond);

// Counted once (see the top of the file).
constexpr int kConformanceKeys = 20, kConformanceSigns = 36, kConformanceVerifies = 39;

void BM_ConformanceRunAll(benchmark::State& state) {
  bool all_passed = true;
  for (auto _ : state) {
    const qv::ConformanceRunner runner({.independent = {.search_path = ""}});
    const qv::Object report = runner.run_all();
    all_passed = all_passed && report.at("overall_result") == "PASS";
  }
  if (!all_passed) state.SkipWithError("the conformance report was not PASS");
}
BENCHMARK(BM_ConformanceRunAll)->Unit(benchmark::kMicrosecond);

// The Ed25519 floor of one run_all plus its one ML-DSA-65 key, signature
// and verification.
void BM_ConformanceCryptoFloor(benchmark::State& state) {
  const qv::MLDSA65KeyPair pq = qv::MLDSA65KeyPair::generate();
  const qv::Object payload{{"a", 1}};
  const qv::Value pq_envelope(pq.sign_envelope(payload));
  const CryptoFloor floor;
  for (auto _ : state) {
    floor.run(kConformanceKeys, kConformanceSigns, kConformanceVerifies);
    benchmark::DoNotOptimize(qv::MLDSA65KeyPair::generate());
    benchmark::DoNotOptimize(pq.sign_envelope(payload));
    benchmark::DoNotOptimize(qv::verify_envelope(pq_envelope));
  }
}
BENCHMARK(BM_ConformanceCryptoFloor)->Unit(benchmark::kMicrosecond);

namespace fs = std::filesystem;

// A directory holding only `tool` (a link to the one on PATH): a search
// path on which just that sibling is available. Empty when it is missing.
std::string search_path_with_only(const std::string& tool, const fs::path& dir) {
  const char* path = std::getenv("PATH");
  const std::string found =
      qv::find_executable(tool, path != nullptr ? path : "").value_or(fs::path()).string();
  if (found.empty()) return "";
  fs::create_directories(dir);
  std::error_code ec;
  fs::create_symlink(found, dir / tool, ec);
  return dir.string();
}

// One sibling's five calls; `fresh_cache` gives the go tool an empty build
// cache for every iteration.
void sibling_calls(benchmark::State& state, const std::string& tool, bool fresh_cache) {
  const fs::path scratch =
      fs::temp_directory_path() / ("quorvanta-bench-" + qv::to_hex(qv::secure_random_bytes(6)));
  const std::string search_path = search_path_with_only(tool, scratch / "bin");
  if (search_path.empty()) {
    state.SkipWithError((tool + " is not on PATH").c_str());
    return;
  }
  const qv::ConformanceRunner runner({.independent = {.search_path = search_path}});
  int round = 0;
  auto options_for = [&](int n) {
    const fs::path cache =
        fresh_cache ? scratch / ("gocache-" + std::to_string(n)) : scratch / "gocache";
    return qv::IndependentVerificationOptions{
        .search_path = search_path,
        .environment = {{"GOCACHE", cache.string()}, {"GOPATH", (scratch / "gopath").string()}}};
  };
  if (!fresh_cache)
    (void)qv::IndependentVerification(options_for(0))
        .run(runner.authority(), runner.issuer(), runner.request());
  bool passed = true;
  for (auto _ : state) {
    const qv::Object result = qv::IndependentVerification(options_for(++round))
                                  .run(runner.authority(), runner.issuer(), runner.request());
    const qv::Array& checks = result.at("checks").as_array();
    for (const auto& c : checks)
      if (c.at("detail") != "toolchain unavailable")
        passed = passed && c.at("detail") == "cross-verified";
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (!passed) state.SkipWithError("the sibling did not cross-verify");
}

BENCHMARK_CAPTURE(sibling_calls, js_cold, std::string("node"), true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(sibling_calls, js_warm, std::string("node"), false)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(sibling_calls, go_cold, std::string("go"), true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(sibling_calls, go_warm, std::string("go"), false)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
