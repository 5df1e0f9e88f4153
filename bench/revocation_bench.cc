// Revocation bundles: verifying a 10,000-entry bundle beside the floor of
// canonical JSON plus SHA-256 over the same payload (target: at most 4x the
// floor), and redelivering it to ten gates that already hold it beside one
// verification (target: at most 1.5x). Compare CPU times; on a shared
// machine the minimum over repetitions is the steadiest figure.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/revocation.h"
#include "quorvanta/enforcement/revocation_bundle.h"
#include "quorvanta/enforcement/revocation_distribution.h"

namespace qv = quorvanta;

namespace {

constexpr int kEntries = 10'000;
constexpr int kGates = 10;

struct World {
  qv::Ed25519KeyPair authority = qv::Ed25519KeyPair::generate();
  qv::Value envelope;
  qv::RevocationDistributor distributor{{.trusted_authorities = {authority.kid()}}};
  qv::GateRevocationLists gates;

  World() {
    qv::RevocationList list;
    const qv::Instant t0 = qv::Instant::from_utc(2026, 6, 1, 9, 0, 0);
    for (int i = 0; i < kEntries; ++i) {
      // Capability ids are content ids: 64 hex digits of a SHA-256.
      list.revoke(
          "quorvanta:cap:" + qv::sha256_hex(std::to_string(i)),
          {.reason = (i % 3 == 0) ? std::optional<std::string>("key compromised") : std::nullopt,
           .at = t0.plus_micros(i)});
    }
    envelope = qv::Value(qv::sign_revocation_bundle(
        qv::build_revocation_bundle(list, authority.kid(), {.issued_at = t0}), authority));
    for (int g = 0; g < kGates; ++g) {
      gates["gate-" + std::to_string(g)] = std::make_shared<qv::RevocationList>();
    }
    distributor.distribute(envelope, gates);  // every gate now holds every id
  }
};

World& world() {
  static World w;
  return w;
}

void BM_CanonicalSha256Floor(benchmark::State& state) {
  const qv::Value& payload = world().envelope.at("payload");
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::sha256_digest_of_bytes(qv::canonical_json(payload)));
  }
}
BENCHMARK(BM_CanonicalSha256Floor)->Unit(benchmark::kMillisecond);

void BM_VerifyRevocationBundle(benchmark::State& state) {
  World& w = world();
  const qv::VerifyRevocationBundleOptions options{.trusted_authorities =
                                                      qv::TrustedSet{w.authority.kid()}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::verify_revocation_bundle(w.envelope, options));
  }
}
BENCHMARK(BM_VerifyRevocationBundle)->Unit(benchmark::kMillisecond);

void BM_RedeliverToTenGates(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const auto report = w.distributor.distribute(w.envelope, w.gates);
    if (report.added_total() != 0) state.SkipWithError("a gate lacked an id");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_RedeliverToTenGates)->Unit(benchmark::kMillisecond);

}  // namespace
