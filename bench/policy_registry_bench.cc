// Policy registry and fleet distribution: current() among many policies,
// one distribution against the verifications it saves, and state
// round trips at two sizes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvanta/core/envelope.h"
#include "quorvanta/distribution/policy_bundle.h"
#include "quorvanta/distribution/policy_distribution.h"
#include "quorvanta/distribution/policy_registry.h"

namespace quorvanta {
namespace {

// kNow is 60 s after kBuilt, inside the one-hour validity that bundle() gives every bundle.
const Instant kBuilt = Instant::from_utc(2026, 1, 1);
const Instant kNow = kBuilt.plus_seconds(60);

// One generated key signs every bundle, and its kid is the only trusted authority in these
// benchmarks.
const Ed25519KeyPair& key() {
  static const Ed25519KeyPair k = Ed25519KeyPair::generate();
  return k;
}

Value bundle(const std::string& policy_id, std::int64_t version) {
  // Each bundle holds a single allow rule for opening door-1, whose id is derived from the policy
  // id.
  PolicyRule rule(PolicyRuleInit{.policy_id = "urn:rule:" + policy_id,
                                 .issuer = key().kid(),
                                 .target = "urn:space:door-1",
                                 .effect = "allow",
                                 .actions = {"open"}});
  return Value(sign_policy_bundle(
      build_policy_bundle(
          policy_id, {rule}, key().kid(),
          {.version = Value(version), .issued_at = kBuilt, .not_after = kBuilt.plus_seconds(3600)}),
      key()));
}

// A registry state of `policies` policies with `versions` versions each,
// built without signing each one (payloads are stored as they are).
Object state(int policies, int versions) {
  // Only this one bundle is signed. Its payload is copied for every policy and version, so the
  // rule inside every copy keeps the id "urn:rule:urn:policy:0".
  Value one = bundle("urn:policy:0", 1);
  const Object& payload = one.at("payload").as_object();
  Object bundles;
  for (int p = 0; p < policies; ++p) {
    Object vs;
    for (int v = 1; v <= versions; ++v) {
      Object copy = payload;
      copy["policy_id"] = "urn:policy:" + std::to_string(p);
      copy["version"] = v;
      // Versions are keyed by their number written as a string, "1" through `versions`.
      vs[std::to_string(v)] = std::move(copy);
    }
    bundles["urn:policy:" + std::to_string(p)] = std::move(vs);
  }
  Object s;
  s["type"] = kPolicyRegistryStateType;
  s["schema_version"] = kPolicyRegistryStateVersion;
  s["bundles"] = std::move(bundles);
  s["revocations"] = Object();
  return s;
}

void BM_RegistryCurrent(benchmark::State& st) {
  const int policies = static_cast<int>(st.range(0));
  // Three versions of each policy. The looked-up policy is the middle one: "urn:policy:5000" at
  // 10000 policies and "urn:policy:0" at one.
  PolicyRegistry r = PolicyRegistry::from_dict(Value(state(policies, 3)));
  const std::string target = "urn:policy:" + std::to_string(policies / 2);
  // Loading the registry and building the id happen before the loop, so only current() is timed.
  for (auto _ : st) benchmark::DoNotOptimize(r.current(target, kNow));
}
BENCHMARK(BM_RegistryCurrent)->Arg(1)->Arg(10000);

void BM_DistributeToEmptyRegistries(benchmark::State& st) {
  const TrustedSet trusted{key().kid()};
  Value b = bundle("urn:policy:fleet", 1);
  PolicyDistributor d(trusted);
  for (auto _ : st) {
    // A fleet of 1000 fresh registries is rebuilt each iteration with timing paused, so every
    // timed distribution meets empty registries.
    st.PauseTiming();
    PolicyRegistries fleet;
    for (int i = 0; i < 1000; ++i)
      fleet["gate-" + std::to_string(i)] = std::make_shared<PolicyRegistry>(trusted);
    st.ResumeTiming();
    benchmark::DoNotOptimize(d.distribute(b, fleet, kNow));
  }
}
BENCHMARK(BM_DistributeToEmptyRegistries)->Unit(benchmark::kMillisecond);

void BM_VerifyPolicyBundle1000Times(benchmark::State& st) {
  const TrustedSet trusted{key().kid()};
  Value b = bundle("urn:policy:fleet", 1);
  // The comparison for the distribution above: 1000 separate verifications of the same bundle, one
  // per registry in that fleet.
  for (auto _ : st)
    for (int i = 0; i < 1000; ++i)
      benchmark::DoNotOptimize(
          verify_policy_bundle(b, {.trusted_authorities = trusted, .now = kNow}));
}
BENCHMARK(BM_VerifyPolicyBundle1000Times)->Unit(benchmark::kMillisecond);

void BM_RegistryStateRoundTrip(benchmark::State& st) {
  // One version per policy, so the state holds range(0) payloads in total.
  Value s(state(static_cast<int>(st.range(0)), 1));
  for (auto _ : st) {
    // Each iteration times both loading and serialising; the two benchmarks below time each half
    // alone.
    PolicyRegistry r = PolicyRegistry::from_dict(s);
    benchmark::DoNotOptimize(r.to_dict());
  }
}
BENCHMARK(BM_RegistryStateRoundTrip)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvanta

namespace quorvanta {
namespace {
void BM_RegistryFromDictOnly(benchmark::State& st) {
  Value s(state(static_cast<int>(st.range(0)), 1));
  for (auto _ : st) benchmark::DoNotOptimize(PolicyRegistry::from_dict(s));
}
BENCHMARK(BM_RegistryFromDictOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
void BM_RegistryToDictOnly(benchmark::State& st) {
  // The registry is loaded before the loop, so only to_dict() is timed.
  PolicyRegistry r = PolicyRegistry::from_dict(Value(state(static_cast<int>(st.range(0)), 1)));
  for (auto _ : st) benchmark::DoNotOptimize(r.to_dict());
}
BENCHMARK(BM_RegistryToDictOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
}  // namespace
}  // namespace quorvanta
