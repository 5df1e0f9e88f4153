// Decision-point and sequence-check throughput.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/policy/engine.h"
#include "quorvanta/policy/sequence.h"

namespace quorvanta {
namespace {

const Instant kNow = Instant::from_utc(2025, 6, 1, 12, 0, 0);

// n rules, of which exactly one (in the middle) matches the request.
PolicyEngine make_engine(int n) {
  std::vector<PolicyRule> rules;
  rules.reserve(n);
  for (int i = 0; i < n; ++i) {
    const bool match = i == n / 2;
    Object constraints;
    if (i % 3 == 0) constraints["max_force_newtons"] = 40 + i % 7;
    if (i % 5 == 0) constraints["allowed_zones"] = Array{"bay-*", "dock"};
    rules.emplace_back(PolicyRuleInit{
        .policy_id = "urn:quorvanta:policy:rule-" + std::to_string(i),
        .issuer = "urn:issuer:ops",
        .target =
            match ? "urn:space:site-1:door-*" : "urn:space:site-" + std::to_string(i + 2) + ":*",
        .effect = i % 4 == 3 ? "deny" : "allow",
        .actions = {"qv.action.open", "qv.action.move"},
        .subjects = {"urn:robot:*"},
        .purposes = {"delivery", "maintenance"},
        .constraints = match ? Object{{"max_force_newtons", 50}, {"allowed_zones", Array{"bay-*"}}}
                             : constraints,
        .obligations = {"emitActionReceipt"},
        .priority = i % 10,
        .source = Object{{"standard", "W3C ODRL 2.2"}},
    });
  }
  return PolicyEngine(rules, {.trusted_policy_issuers = {"urn:issuer:ops"}});
}

ActionRequest make_request() {
  return ActionRequest(ActionRequestInit{
      .request_id = "urn:req:bench",
      .agent = "urn:robot:delivery-1",
      .target = "urn:space:site-1:door-7",
      .action = "qv.action.open",
      .purpose = "delivery",
      .issued_at = kNow,
      .context = Object{{"force_newtons", 12.5}, {"zone", "bay-3"}, {"risk_tier", 2}},
  });
}

void BM_PolicyEvaluate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  PolicyEngine engine = make_engine(n);
  ActionRequest request = make_request();
  if (!engine.evaluate(request, kNow).allowed) state.SkipWithError("expected an allow");
  for (auto _ : state) {
    Decision d = engine.evaluate(request, kNow);
    benchmark::DoNotOptimize(d);
  }
  state.counters["rules"] = n;
  state.counters["per_rule"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PolicyEvaluate)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// Every rule's target is "*", so no rule is rejected before the glob
// matches; all but one fail on their actions.
void BM_PolicyEvaluateWildcardTargets(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<PolicyRule> rules;
  for (int i = 0; i < n; ++i) {
    rules.emplace_back(PolicyRuleInit{
        .policy_id = "rule-" + std::to_string(i),
        .issuer = "urn:issuer:ops",
        .target = "*",
        .effect = "allow",
        .actions = {i == n / 2 ? "qv.action.o*" : "qv.action.m*" + std::to_string(i)},
    });
  }
  PolicyEngine engine(rules, {.trusted_policy_issuers = {"urn:issuer:ops"}});
  ActionRequest request = make_request();
  if (!engine.evaluate(request, kNow).allowed) state.SkipWithError("expected an allow");
  for (auto _ : state) {
    Decision d = engine.evaluate(request, kNow);
    benchmark::DoNotOptimize(d);
  }
  state.counters["per_rule"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PolicyEvaluateWildcardTargets)->Arg(1000);

// Building an engine includes the one policy digest of the snapshot.
void BM_PolicyEngineBuild(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  PolicyEngine engine = make_engine(n);
  std::vector<PolicyRule> rules = engine.rules();
  for (auto _ : state) {
    PolicyEngine e(rules, {.trusted_policy_issuers = {"urn:issuer:ops"}});
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_PolicyEngineBuild)->Arg(1000);

// 10 combinations over a 1,000-entry journal; only the last entry completes
// the last combination, so every combination scans the whole journal.
void BM_SequenceEvaluate(benchmark::State& state) {
  std::vector<ForbiddenCombination> combos;
  for (int c = 0; c < 10; ++c) {
    combos.emplace_back(ForbiddenCombinationInit{
        .combination_id = "combo-" + std::to_string(c),
        .patterns = {{"qv.action.record", "urn:space:cell-" + std::to_string(c) + ":*"},
                     {"qv.action.open", "urn:space:*"}},
        .window_seconds = 86400,
        .trigger = ActionTargetPattern{"qv.action.train_on_data", "*"},
    });
  }
  SequencePolicy policy(combos);
  ActionJournal journal;
  for (int i = 0; i < 999; ++i) {
    journal.record("qv.action.open", "urn:space:dock:door-" + std::to_string(i),
                   kNow.plus_micros(-1000000LL * (1000 - i)));
  }
  journal.record("qv.action.record", "urn:space:cell-9:cam", kNow);
  ActionRequest request(ActionRequestInit{.request_id = "urn:req:seq",
                                          .agent = "urn:robot:1",
                                          .target = "urn:space:cell-9",
                                          .action = "qv.action.train_on_data",
                                          .purpose = "training",
                                          .issued_at = kNow});
  if (policy.evaluate(request, journal, kNow).allowed()) state.SkipWithError("expected a denial");
  for (auto _ : state) {
    SequenceVerdict v = policy.evaluate(request, journal, kNow);
    benchmark::DoNotOptimize(v);
  }
  state.counters["entries"] = 1000;
  state.counters["combinations"] = 10;
}
BENCHMARK(BM_SequenceEvaluate);

}  // namespace
}  // namespace quorvanta
