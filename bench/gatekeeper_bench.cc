// The one-call gatekeeper with its receipt log pre-filled to a given chain
// length (the argument), beside the raw signature work a call cannot avoid:
// one Ed25519 signature (the new receipt) and four verifications of
// same-sized bytes (the revocation stage, the gate, compliance's capability
// check and the new receipt). Compliance verifies the chain incrementally,
// so a long log must cost about what a short one does.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_world.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/records.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/gatekeeper.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/enforcement/receipts.h"
#include "quorvanta/enforcement/revocation.h"
#include "quorvanta/policy/sequence.h"

namespace qv = quorvanta;

namespace {

struct World : qv::bench::BenchWorld {
  World() : BenchWorld("emitActionReceipt") {}

  // Every capability is issued at `issued`; every call runs one second later.
  qv::Instant issued = qv::utc_now();
  qv::Instant now = issued.plus_micros(1'000'000);

  std::vector<qv::Value> fresh(std::size_t n) const {
    std::vector<qv::Value> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      out.emplace_back(issuer.issue(request, decision, {.ttl_seconds = 300, .now = issued}));
    }
    return out;
  }

  // A receipt chain of `length` entries signed by the executor key, built
  // once per length.
  const qv::Array& chain(std::size_t length) {
    auto it = chains.find(length);
    if (it != chains.end()) return it->second;
    qv::ActionGate gate({.trusted_issuers = {issuer_key.kid()}});
    qv::ReceiptLog log(executor_key);
    for (const qv::Value& cap : fresh(length)) {
      log.append(gate.authorize(cap, request, {.now = now}), "succeeded",
                 {.started_at = now, .finished_at = now});
    }
    return chains.emplace(length, log.entries()).first->second;
  }

  std::map<std::size_t, qv::Array> chains;
};

World& world() {
  static World w;
  return w;
}

void BM_GatekeeperExecute(benchmark::State& state) {
  World& w = world();
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  auto log = std::make_shared<qv::ReceiptLog>(w.executor_key);
  log->restore(w.chain(length));
  auto revoked = std::make_shared<qv::RevocationList>();
  for (int i = 0; i < 16; ++i) revoked->revoke("quorvanta:cap:unrelated-" + std::to_string(i));
  qv::Gatekeeper keeper({.gate = std::make_shared<const qv::ActionGate>(
                             qv::ActionGateOptions{.trusted_issuers = {w.issuer_key.kid()}}),
                         .sequence = std::make_shared<const qv::SequencePolicy>(),
                         .journal = std::make_shared<qv::ActionJournal>(),
                         .receipt_log = log,
                         .revocation_list = revoked});
  const qv::Actuator actuator = [](const qv::VerifiedCapability& vc) {
    benchmark::DoNotOptimize(vc.size());
  };
  // The first call verifies the restored chain once.
  if (!keeper.execute(w.fresh(1).front(), w.request, actuator, {.now = w.now}).allowed()) {
    state.SkipWithError("warm-up call was refused");
    return;
  }
  std::vector<qv::Value> caps = w.fresh(static_cast<std::size_t>(state.max_iterations));
  std::size_t i = 0;
  bool all_complete = true;
  for (auto _ : state) {
    const qv::GatekeeperOutcome out =
        keeper.execute(caps[i++], w.request, actuator, {.now = w.now});
    all_complete = all_complete && out.allowed();
  }
  if (!all_complete) state.SkipWithError("a call was refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatekeeperExecute)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One raw signature over receipt-sized bytes and four raw verifications:
// three over capability-sized bytes, one over receipt-sized bytes.
void BM_GatekeeperCryptoFloor(benchmark::State& state) {
  World& w = world();
  const qv::Value cap = w.fresh(1).front();
  const qv::Object& c = cap.as_object();
  const std::string cap_bytes = qv::envelope_signed_bytes(
      c.at("alg").as_string(), c.at("kid").as_string(), c.at("payload").as_object());
  const qv::Array& chain = w.chain(10);
  const qv::Object& r = chain.back().as_object();
  const std::string receipt_bytes = qv::envelope_signed_bytes(
      r.at("alg").as_string(), r.at("kid").as_string(), r.at("payload").as_object());
  const qv::PublicKey issuer_pub{qv::KeyAlgorithm::Ed25519, w.issuer_key.public_key()};
  const qv::PublicKey executor_pub{qv::KeyAlgorithm::Ed25519, w.executor_key.public_key()};
  const std::string cap_sig = w.issuer_key.sign(cap_bytes);
  for (auto _ : state) {
    const std::string receipt_sig = w.executor_key.sign(receipt_bytes);
    bool ok = qv::verify_signature(issuer_pub, cap_bytes, cap_sig);
    ok = qv::verify_signature(issuer_pub, cap_bytes, cap_sig) && ok;
    ok = qv::verify_signature(issuer_pub, cap_bytes, cap_sig) && ok;
    ok = qv::verify_signature(executor_pub, receipt_bytes, receipt_sig) && ok;
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatekeeperCryptoFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
