// Capability issuance throughput with Ed25519, beside the raw signature the
// issuer cannot avoid.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/attenuation.h"
#include "quorvanta/enforcement/issuer.h"

namespace {

using namespace quorvanta;

// One key and an issuer built on it. parent is a scoped, delegable capability that the attenuation
// benchmarks derive children from.
struct Fixture {
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  // key is declared first, so it is constructed before the issuer that takes it.
  CapabilityIssuer issuer{key};
  ActionRequest request{{.request_id = "req-1",
                         .agent = "urn:quorvanta:agent:robot-1",
                         .target = "urn:quorvanta:target:door-7",
                         .action = "qv.action.open",
                         .purpose = "delivery"}};
  // request_digest is taken from request, which is declared earlier and so is already built.
  Decision decision{.allowed = true,
                    .reason = "allowed",
                    .request_digest = request.digest(),
                    .policy_digest = "sha256:" + std::string(64, 'a'),
                    .matched_policy_ids = {"rule-1"},
                    .obligations = {"logAuditEvent", "emitActionReceipt"}};
  ActionRequest delegate_request{{.request_id = "req-2",
                                  .agent = "urn:quorvanta:agent:robot-2",
                                  .target = "urn:quorvanta:target:door-7",
                                  .action = "qv.action.open",
                                  .purpose = "delivery"}};
  // Allows open and close on any door matching door-*, with delegation one level deep. The
  // children below narrow it to door-7.
  Value parent = Value(
      issuer.issue_scoped(request, decision,
                          {.ttl_seconds = 300,
                           .actions = std::vector<std::string>{"qv.action.open", "qv.action.close"},
                           .target = "urn:quorvanta:target:door-*",
                           .delegation_allowed = true,
                           .max_delegation_depth = 1}));
};

// Built once on first use. The key generation and parent issuance are not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RawEd25519Sign(benchmark::State& state) {
  Fixture& f = fixture();
  // About the size of a signed capability envelope's bytes.
  const std::string message(900, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(f.key.sign(message));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEd25519Sign);

void BM_Issue(benchmark::State& state) {
  Fixture& f = fixture();
  // Uses default issue options.
  for (auto _ : state) benchmark::DoNotOptimize(f.issuer.issue(f.request, f.decision));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Issue);

void BM_IssueScoped(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.issuer.issue_scoped(f.request, f.decision));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IssueScoped);

// Verifies the parent, derives a delegated child and signs it.
void BM_IssueAttenuated(benchmark::State& state) {
  Fixture& f = fixture();
  // Narrows the parent: one door, a ttl of 30 s against the parent's 300, a force limit, and
  // delegation to robot-2 with that agent's own request.
  const AttenuationOptions options{.target = "urn:quorvanta:target:door-7",
                                   .ttl_seconds = 30,
                                   .max_force_newtons = 20,
                                   .delegate_agent = "urn:quorvanta:agent:robot-2",
                                   .delegate_request = f.delegate_request};
  for (auto _ : state) benchmark::DoNotOptimize(f.issuer.issue_attenuated(f.parent, options));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IssueAttenuated);

// The unsigned derivation alone, and the check a gate runs on it.
void BM_AttenuateAndVerify(benchmark::State& state) {
  Fixture& f = fixture();
  // The parent's unsigned payload. No signing or signature check runs in this loop.
  const Object& parent = f.parent.at("payload").as_object();
  for (auto _ : state) {
    const Object child =
        attenuate_capability(parent, {.target = "urn:quorvanta:target:door-7", .ttl_seconds = 30});
    benchmark::DoNotOptimize(verify_attenuation(child, parent));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttenuateAndVerify);

}  // namespace
