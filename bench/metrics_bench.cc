// What counting costs a request: POST /authorize handled in process (route,
// body, decision, signed capability, and its counting), against the
// counting one such request does alone (the request's route, status and
// duration, and the decision), on one thread and on several at once (each
// thread on its own shard). The counting must stay within 3% of the call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/service/gate_http.h"
#include "quorvanta/service/gate_service.h"
#include "quorvanta/service/metrics.h"

namespace {

using namespace quorvanta;

const std::string kBody =
    R"({"agent":"urn:robot:delivery-1","target":"urn:space:demo:door-7","action":"open",)"
    R"("purpose":"delivery","context":{"risk_tier":1}})";

std::shared_ptr<GateService> demo() {
  static auto service = std::make_shared<GateService>(
      GateServiceOptions{.issuer_key = Ed25519KeyPair::generate(),
                         .executor_key = Ed25519KeyPair::generate(),
                         .trusted_policy_issuers = {"urn:person:space-owner"}});
  return service;
}

HttpRequest authorize_request() {
  HttpRequest r;
  r.method = "POST";
  r.target = r.path = "/authorize";
  r.version = "HTTP/1.1";
  r.headers = {{"Content-Type", "application/json"},
               {"Content-Length", std::to_string(kBody.size())}};
  r.content_length = std::to_string(kBody.size());
  r.read_body = [](std::size_t n) { return kBody.substr(0, n); };
  return r;
}

void BM_AuthorizeRequest(benchmark::State& state) {
  auto service = demo();
  const HttpRequest request = authorize_request();
  for (auto _ : state) {
    HttpResponse r = handle_gate_request(*service, request);
    if (r.status != 200) state.SkipWithError("not 200");
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_AuthorizeRequest)->Unit(benchmark::kMicrosecond);

void BM_CountingOfOneRequest(benchmark::State& state) {
  static GateMetrics metrics;
  std::chrono::nanoseconds elapsed(180'000);
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    metrics.count_decision(true, "explicit_allow");
    metrics.count_request("/authorize", 200, elapsed);
    elapsed = std::chrono::steady_clock::now() - started + std::chrono::nanoseconds(180'000);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CountingOfOneRequest)
    ->Unit(benchmark::kMicrosecond)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4);

}  // namespace
