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
#include <benchmark/benchmark.h>

#include <string>

#include "assurance/boundary_check.h"
#include "assurance/red_team.h"
#include "core/envelope.h"
#include "core/records.h"
#include "enforcement/issuer.h"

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
void crypto_floor(benchmark::State& state, int keys, int signs, int verifies) {
  const qv::Ed25519KeyPair key = qv::Ed25519KeyPair::generate();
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
  const qv::Object cap = qv::CapabilityIssuer(key).issue(request, decision, 30);
  const std::string bytes = qv::envelope_signed_bytes(
      cap.at("alg").as_string(), cap.at("kid").as_string(), cap.at("payload").as_object());
  const qv::PublicKey pub{qv::KeyAlgorithm::Ed25519, key.public_key()};
  const std::string sig = key.sign(bytes);
  for (auto _ : state) {
    for (int i = 0; i < keys; ++i) benchmark::DoNotOptimize(qv::Ed25519KeyPair::generate());
    for (int i = 0; i < signs; ++i) benchmark::DoNotOptimize(key.sign(bytes));
    bool ok = true;
    for (int i = 0; i < verifies; ++i) ok = qv::verify_signature(pub, bytes, sig) && ok;
    benchmark::DoNotOptimize(ok);
  }
}

void BM_RedTeamCryptoFloor(benchmark::State& state) { crypto_floor(state, 2, 8, 10); }
BENCHMARK(BM_RedTeamCryptoFloor)->Unit(benchmark::kMicrosecond);

void BM_BoundaryCheckCryptoFloor(benchmark::State& state) { crypto_floor(state, 9, 11, 11); }
BENCHMARK(BM_BoundaryCheckCryptoFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
