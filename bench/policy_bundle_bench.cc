// Policy bundle costs.
//
// Verification of 10- and 1,000-rule bundles beside a floor measured in
// the same run: the canonical JSON of the signed bytes, SHA-256 of them
// and one Ed25519 verification. Targets at 1,000 rules: verification that
// reads the payload in place (verify_policy_bundle_view) at most 1.3 times
// the floor; verify_policy_bundle, which adds the copy of the payload, at
// most 1.6 times.
//
// Analysis of 2,000 rules whose scopes all overlap (same effect, distinct
// ids, so every pair is compared in full and none is reported) against
// 2,000 rules that overlap nowhere. Target: at most 3 times.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quorvanta/core/base64url.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/distribution/bundle_analysis.h"
#include "quorvanta/distribution/policy_bundle.h"

namespace quorvanta {
namespace {

const Instant kBuilt = Instant::from_utc(2026, 12, 15, 12, 0, 0);

const Ed25519KeyPair& authority() {
  static const Ed25519KeyPair k = Ed25519KeyPair::generate();
  return k;
}

// Rules the way a fleet policy looks: per-door allows with a purpose,
// a force limit and a receipt duty; every tenth a deny.
std::vector<PolicyRule> fleet_rules(int n) {
  std::vector<PolicyRule> rules;
  rules.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const bool deny = i % 10 == 9;
    rules.emplace_back(PolicyRuleInit{
        .policy_id = "urn:quorvanta:policy:site-7:rule-" + std::to_string(i),
        .issuer = authority().kid(),
        .target = "urn:quorvanta:target:site-7:door-" + std::to_string(i),
        .effect = deny ? "deny" : "allow",
        .actions = {"qv.action.open", "qv.action.enter"},
        .subjects = {"urn:quorvanta:agent:delivery-*"},
        .purposes = {"delivery"},
        .constraints = deny ? Object() : Object{{"max_force_newtons", 40}},
        .obligations =
            deny ? std::vector<std::string>{} : std::vector<std::string>{"emitActionReceipt"},
    });
  }
  return rules;
}

Value bundle_of(const std::vector<PolicyRule>& rules) {
  return Value(sign_policy_bundle(
      build_policy_bundle("urn:quorvanta:policy:site-7", rules, authority().kid(),
                          {.issued_at = kBuilt, .not_after = kBuilt.plus_seconds(3600)}),
      authority()));
}

void BM_VerifyPolicyBundle(benchmark::State& state) {
  const Value env = bundle_of(fleet_rules(static_cast<int>(state.range(0))));
  const VerifyPolicyBundleOptions options{.trusted_authorities = TrustedSet{authority().kid()},
                                          .now = kBuilt};
  for (auto _ : state) benchmark::DoNotOptimize(verify_policy_bundle(env, options));
}
BENCHMARK(BM_VerifyPolicyBundle)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same checks, reading the payload in place instead of copying it.
void BM_VerifyPolicyBundleView(benchmark::State& state) {
  const Value env = bundle_of(fleet_rules(static_cast<int>(state.range(0))));
  const VerifyPolicyBundleOptions options{.trusted_authorities = TrustedSet{authority().kid()},
                                          .now = kBuilt};
  for (auto _ : state) benchmark::DoNotOptimize(&verify_policy_bundle_view(env, options));
}
BENCHMARK(BM_VerifyPolicyBundleView)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The floor: what any verifier of the signed bytes must do.
void BM_VerifyFloor(benchmark::State& state) {
  const Value env = bundle_of(fleet_rules(static_cast<int>(state.range(0))));
  const std::string kid(env.at("kid").as_string());
  const std::string alg(env.at("alg").as_string());
  const PublicKey key = public_key_from_id(kid);
  const std::string signature = base64url_decode(std::string_view(env.at("signature").as_string()));
  for (auto _ : state) {
    std::string bytes;
    append_envelope_signed_bytes(bytes, alg, kid, env.at("payload"));
    benchmark::DoNotOptimize(sha256_digest_of_bytes(bytes));
    if (!verify_signature(key, bytes, signature)) state.SkipWithError("signature did not verify");
  }
}
BENCHMARK(BM_VerifyFloor)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

std::vector<PolicyRule> analysis_rules(int n, bool overlapping) {
  std::vector<PolicyRule> rules;
  rules.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    rules.emplace_back(PolicyRuleInit{
        .policy_id = "urn:quorvanta:policy:site-7:rule-" + id,
        .issuer = authority().kid(),
        // Overlapping: every target pattern covers the site; disjoint:
        // one literal door each.
        .target = overlapping ? "urn:quorvanta:target:site-7:*"
                              : "urn:quorvanta:target:site-7:door-" + id,
        .effect = "allow",
        .actions = {"qv.action.open", "qv.action.enter"},
        .purposes = {"delivery", "maintenance"},
    });
  }
  return rules;
}

void BM_AnalyzePolicyBundle(benchmark::State& state) {
  const bool overlapping = state.range(1) != 0;
  const Value env = bundle_of(analysis_rules(static_cast<int>(state.range(0)), overlapping));
  for (auto _ : state) {
    Object report = analyze_policy_bundle(env, {.now = kBuilt});
    if (report.at("summary").at("findings") != 0) state.SkipWithError("unexpected findings");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_AnalyzePolicyBundle)
    ->ArgNames({"rules", "overlapping"})
    ->Args({2000, 1})
    ->Args({2000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvanta
