// ODRL adapter throughput: mapping the demo policy and a large profiled
// policy to rules, reading combinations, and writing rules back.
#include <benchmark/benchmark.h>

#include <string>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/json.h"

namespace quorvanta {
namespace {

// Both benchmarks that read this text parse it before their timed loop. It holds one permission
// with two equality constraints and a receipt duty, and one prohibition for assignee "*" that
// lists two actions.
const char* const kDemoPolicy = R"({
  "@context": "http://www.w3.org/ns/odrl.jsonld",
  "uid": "urn:quorvanta:policy:delivery-door",
  "assigner": "urn:person:space-owner",
  "permission": [{"target": "urn:space:demo:door-7", "assignee": "urn:robot:delivery-1",
    "action": "open",
    "constraint": [{"leftOperand": "purpose", "operator": "eq", "rightOperand": "delivery"},
                   {"leftOperand": "risk_tier", "operator": "eq", "rightOperand": 1}],
    "duty": {"action": "emitActionReceipt"}}],
  "prohibition": [{"target": "urn:space:demo:door-7", "assignee": "*",
    "action": ["record", "train_on_data"]}]
})";

// A profiled policy with `n` permissions and `n` prohibitions, each with
// every constraint kind, and `n` combinations.
Value large_policy(int n) {
  Object d;
  d["@context"] = "http://www.w3.org/ns/odrl/2/";
  d["uid"] = "urn:policy:large";
  d["profile"] = odrl::kQvpProfileIri;
  d["assigner"] = "urn:person:owner";
  Array perms, prohibs, combos;
  for (int i = 0; i < n; ++i) {
    const std::string s = std::to_string(i);
    // Only the target and the first assignee carry the index, so every statement is scoped to its
    // own dock while sharing all constraints, duties and actions.
    Value st =
        parse_json(R"({"target":"urn:space:dock-)" + s + R"(","assignee":["urn:robot:)" + s +
                   R"(","urn:robot:spare"],"action":["http://www.w3.org/ns/odrl/2/read","move"],
      "constraint":[{"leftOperand":"purpose","operator":"eq","rightOperand":["delivery","audit"]},
        {"leftOperand":"dateTime","operator":"gteq","rightOperand":"2025-01-01T00:00:00Z"},
        {"leftOperand":"dateTime","operator":"lt","rightOperand":"2030-01-01T00:00:00Z"},
        {"leftOperand":"maxForceNewtons","operator":"lteq","rightOperand":50},
        {"leftOperand":"maxVelocityMps","operator":"eq","rightOperand":0.5},
        {"leftOperand":"allowedZones","operator":"eq","rightOperand":["bay-*","dock-1"]},
        {"leftOperand":"minApprovalTier","operator":"eq","rightOperand":1},
        {"leftOperand":"risk_tier","operator":"eq","rightOperand":[1,2]}],
      "duty":[{"action":"emitActionReceipt"},{"action":"logAuditEvent"}]})");
    perms.push_back(st);
    // The same parsed statement is also pushed as a prohibition, so each index contributes one
    // permission and one prohibition with identical scope.
    prohibs.push_back(st);
    // Only the uid varies with the index; the patterns, window and trigger are the same in all n
    // combinations.
    combos.push_back(parse_json(
        R"({"uid":"urn:combo:)" + s +
        R"(","patterns":[{"action":"record","target":"*"},{"action":"open","target":"door-*"}],
      "windowSeconds":3600,"trigger":{"action":"train_on_data","target":"*"}})"));
  }
  d["permission"] = std::move(perms);
  d["prohibition"] = std::move(prohibs);
  d["qv:prohibitedCombination"] = std::move(combos);
  return d;
}

// The demo document is parsed once, so each iteration times only the mapping to rules.
void BM_OdrlToRulesDemo(benchmark::State& state) {
  const Value d = parse_json(kDemoPolicy);
  for (auto _ : state) benchmark::DoNotOptimize(odrl::odrl_to_rules(d));
}
BENCHMARK(BM_OdrlToRulesDemo);

void BM_OdrlToRulesLarge(benchmark::State& state) {
  // Building and parsing the large document happens before the loop, which keeps the n parse_json
  // calls out of the timing.
  const Value d = large_policy(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(odrl::odrl_to_rules(d));
  // Items counted are statements: n permissions plus n prohibitions per iteration, so range 1000
  // reports 2000 items each time.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_OdrlToRulesLarge)->Arg(100)->Arg(1000);

void BM_OdrlToSequencePolicyLarge(benchmark::State& state) {
  const Value d = large_policy(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(odrl::odrl_to_sequence_policy(d));
  // Here items are the n combinations, not the statements.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OdrlToSequencePolicyLarge)->Arg(100);

void BM_RulesToOdrlLarge(benchmark::State& state) {
  const Value d = large_policy(static_cast<int>(state.range(0)));
  // Rules and combinations are read once before the loop, so the loop times only writing them back
  // under the same uid and assigner as large_policy.
  const auto rules = odrl::odrl_to_rules(d);
  const auto combos = odrl::odrl_forbidden_combinations(d);
  for (auto _ : state) {
    benchmark::DoNotOptimize(odrl::rules_to_odrl(rules, "urn:policy:large", "urn:person:owner",
                                                 {.forbidden_combinations = combos}));
  }
  // The item count comes from the mapped rules rather than from n, since one statement may map to
  // more than one rule.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rules.size()));
}
BENCHMARK(BM_RulesToOdrlLarge)->Arg(100);

}  // namespace
}  // namespace quorvanta
