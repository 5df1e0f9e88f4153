// Decision-point and sequence-check throughput.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/policy/engine.h"
#include "quorvanta/policy/engine_internal.h"
#include "quorvanta/policy/sequence.h"

namespace quorvanta {
namespace {

// A fixed instant serves as both the request's issue time and the evaluation time, so results do
// not depend on the wall clock.
const Instant kNow = Instant::from_utc(2025, 6, 1, 12, 0, 0);

// Heap bytes in use (the allocator's own count), for the memory an engine
// holds per rule.
long long live_heap_bytes() {
  // uordblks counts bytes in allocated heap chunks and hblkhd counts bytes in mmap-ed blocks;
  // their sum covers both small and large allocations.
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
}

// n rules, of which exactly one (in the middle) matches the request; every
// target is distinct.
std::vector<PolicyRule> exact_rules(int n) {
  std::vector<PolicyRule> rules;
  rules.reserve(n);
  for (int i = 0; i < n; ++i) {
    // With n = 10 the matching rule is i = 5, and with n = 100000 it is i = 50000. In all three
    // sizes used, that index satisfies i % 4 != 3, so the match is an allow.
    const bool match = i == n / 2;
    Object constraints;
    // Non-matching rules vary in shape: every third gets a force limit between 40 and 46, and
    // every fifth gets a zone list.
    if (i % 3 == 0) constraints["max_force_newtons"] = 40 + i % 7;
    if (i % 5 == 0) constraints["allowed_zones"] = Array{"bay-*", "dock"};
    // Other targets start at site-2 (i + 2), so only the middle rule's pattern covers the
    // request's site-1 door. Every fourth rule is a deny, and priorities cycle through 0 to 9.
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
  return rules;
}

// n rules whose targets are all "*" (only their actions differ): all but
// one fail on their actions.
std::vector<PolicyRule> wildcard_rules(int n) {
  std::vector<PolicyRule> rules;
  rules.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Rules set no subjects or purposes, so actions alone separate them. Only the middle rule's
    // "qv.action.o*" covers "qv.action.open"; every other rule's pattern starts with
    // "qv.action.m".
    rules.emplace_back(PolicyRuleInit{
        .policy_id = "rule-" + std::to_string(i),
        .issuer = "urn:issuer:ops",
        .target = "*",
        .effect = "allow",
        .actions = {i == n / 2 ? "qv.action.o*" : "qv.action.m*" + std::to_string(i)},
    });
  }
  return rules;
}

PolicyEngine make_engine(std::vector<PolicyRule> rules) {
  // Every rule built here names "urn:issuer:ops" as issuer, the one issuer this engine trusts.
  return PolicyEngine(std::move(rules), {.trusted_policy_issuers = {"urn:issuer:ops"}});
}

// One engine per rule set and size, built once for the whole run.
const PolicyEngine& cached_engine(bool wildcard, int n) {
  // The static map keeps each engine alive for the whole process, so the six benchmark
  // configurations build at most one engine each.
  static std::map<std::pair<bool, int>, std::unique_ptr<PolicyEngine>> engines;
  // operator[] inserts an empty pointer on the first lookup of a key, and the check below fills
  // it.
  auto& e = engines[{wildcard, n}];
  if (!e) {
    e = std::make_unique<PolicyEngine>(make_engine(wildcard ? wildcard_rules(n) : exact_rules(n)));
  }
  return *e;
}

ActionRequest make_request() {
  // The context fits the middle exact rule: force 12.5 is under its limit of 50, and zone bay-3
  // falls under bay-*.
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

void evaluate_loop(benchmark::State& state, const PolicyEngine& engine) {
  const int n = static_cast<int>(state.range(0));
  ActionRequest request = make_request();
  // One untimed evaluation first confirms an allow, so a rule set that stopped matching is
  // reported instead of timing a deny.
  if (!engine.evaluate(request, kNow).allowed) state.SkipWithError("expected an allow");
  for (auto _ : state) {
    Decision d = engine.evaluate(request, kNow);
    benchmark::DoNotOptimize(d);
  }
  state.counters["rules"] = n;
}

void BM_PolicyEvaluateExact(benchmark::State& state) {
  evaluate_loop(state, cached_engine(false, static_cast<int>(state.range(0))));
}
BENCHMARK(BM_PolicyEvaluateExact)->Arg(10)->Arg(1000)->Arg(100000);

void BM_PolicyEvaluateWildcardTargets(benchmark::State& state) {
  evaluate_loop(state, cached_engine(true, static_cast<int>(state.range(0))));
}
BENCHMARK(BM_PolicyEvaluateWildcardTargets)->Arg(10)->Arg(1000)->Arg(100000);

// Building an engine: validation, the index and the one policy digest of
// the snapshot. Reports the heap the engine holds per rule (its own copy of
// the rules included) and the index's share of it.
void build_loop(benchmark::State& state, bool wildcard) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<PolicyRule> rules = wildcard ? wildcard_rules(n) : exact_rules(n);
  double engine_bytes = 0;
  double index_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The baseline is read before the copy is made, so the copied rules, once moved into the
    // engine, count toward engine_bytes.
    const long long before = live_heap_bytes();
    std::vector<PolicyRule> copy = rules;
    state.ResumeTiming();
    {
      PolicyEngine e = make_engine(std::move(copy));
      state.PauseTiming();
      // Both sizes are read while the engine is still alive, and each iteration overwrites them,
      // so the counters report the last build.
      engine_bytes = static_cast<double>(live_heap_bytes() - before);
      index_bytes = static_cast<double>(PolicyEngineInternals::index(e).memory_bytes());
      benchmark::DoNotOptimize(e);
    }
    state.ResumeTiming();
  }
  state.counters["engine_bytes_per_rule"] = engine_bytes / n;
  state.counters["index_bytes_per_rule"] = index_bytes / n;
}

void BM_PolicyEngineBuildExact(benchmark::State& state) { build_loop(state, false); }
BENCHMARK(BM_PolicyEngineBuildExact)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_PolicyEngineBuildWildcardTargets(benchmark::State& state) { build_loop(state, true); }
BENCHMARK(BM_PolicyEngineBuildWildcardTargets)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// 10 combinations over a 1,000-entry journal; only the last entry completes
// the last combination, so every combination scans the whole journal.
void BM_SequenceEvaluate(benchmark::State& state) {
  std::vector<ForbiddenCombination> combos;
  for (int c = 0; c < 10; ++c) {
    // Combination c needs a record in cell-c and then an open anywhere under urn:space, within a
    // day, before train_on_data on any target.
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
    // Entry i lies 1000 - i seconds before kNow (i = 0 at -1000 s, i = 998 at -2 s), well inside
    // the 86400 s window, and each one matches every combination's open pattern.
    journal.record("qv.action.open", "urn:space:dock:door-" + std::to_string(i),
                   kNow.plus_micros(-1000000LL * (1000 - i)));
  }
  // The target "urn:space:cell-9:cam" fits only combo-9's record pattern, "urn:space:cell-9:*".
  journal.record("qv.action.record", "urn:space:cell-9:cam", kNow);
  ActionRequest request(ActionRequestInit{.request_id = "urn:req:seq",
                                          .agent = "urn:robot:1",
                                          .target = "urn:space:cell-9",
                                          .action = "qv.action.train_on_data",
                                          .purpose = "training",
                                          .issued_at = kNow});
  // One untimed evaluation confirms the denial before the loop times it.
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
