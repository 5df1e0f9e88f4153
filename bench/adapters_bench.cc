// Device request adapters and the terms adapter on the command path: each
// request builder followed by evaluate over 100 rules, beside evaluate of
// the same request built once in advance (the builder path should keep at
// least 90% of that rate); and myterms_to_rules of a 100-term document
// beside building the same 100 PolicyRules directly (at most 1.5x).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quorvanta/adapters/device_requests.h"
#include "quorvanta/adapters/myterms.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/policy/engine.h"

namespace quorvanta {
namespace {

// Count of terms in terms_document and the per-iteration item count in both MyTerms benchmarks, so
// their items-per-second rates are per rule.
constexpr int kRules = 100;

// 100 terms, a quarter for each adapter's targets, with a few deny terms.
Value terms_document() {
  Array terms;
  // Every four consecutive terms share one index n = i / 4 and cycle through the four adapters by
  // i % 4. For example, i = 45 gives n = 11 and case 1, the OPC UA term for plc-11. The requests
  // below all name index 11, so they are written against terms 44 to 47.
  for (int i = 0; i < kRules; ++i) {
    const std::string n = std::to_string(i / 4);
    Object t;
    // Terms i = 9, 19, …, 99 deny, which makes ten deny terms. None of them is among terms 44 to
    // 47, so every term written for the benchmark requests allows.
    t["effect"] = i % 10 == 9 ? "deny" : "allow";
    switch (i % 4) {
      case 0:
        t["action"] = "toggle";
        // For n = 11 this has the same form as the target matter:11:1:OnOff that
        // BM_MatterRecordDirect writes out by hand, with the cluster left as a wildcard.
        t["target"] = "matter:" + n + ":1:*";
        t["agents"] = Array{"urn:fabric:home"};
        t["purposes"] = Array{"comfort"};
        // Asks for transport "matter" in the request context. context() has no such key;
        // BM_MatterRecordDirect adds it next to the caller's keys, as the builder does. So this
        // term concerns matter_bare as much as matter.
        t["constraints"] = Object{{"required_context", Object{{"transport", "matter"}}}};
        break;
      case 1:
        t["action"] = "open";
        // The server URI appears percent-encoded here (%3A for ':'). opcua() passes the same URI,
        // urn:plant:plc-11, unencoded.
        t["target"] = "opcua:urn%3Aplant%3Aplc-" + n + ":*";
        t["agents"] = Array{"urn:session:op-1"};
        t["purposes"] = Array{"maintenance"};
        break;
      case 2:
        t["action"] = "navigate";
        t["target"] = "urn:site:dock-" + n;
        t["agents"] = Array{"urn:ros:nav"};
        t["purposes"] = Array{"delivery"};
        // context() supplies velocity_mps 0.5, below this 1.5 bound.
        t["constraints"] = Object{{"max_velocity_mps", 1.5}};
        break;
      default:
        t["action"] = "open";
        t["target"] = "urn:thing:" + n;
        // Only robot-1 is used by wot(); the second agent just lengthens the subject list the
        // engine carries.
        t["agents"] = Array{"robot-1", "robot-2"};
        t["purposes"] = Array{"delivery"};
        t["obligations"] = Array{"emitActionReceipt"};
        break;
    }
    terms.push_back(std::move(t));
  }
  // The document's issuer must equal the one listed in engine()'s trusted_policy_issuers.
  Object d;
  d["id"] = "urn:terms:bench";
  d["subject"] = "person:alice";
  d["issuer"] = "urn:issuer:alice";
  d["profile"] = "urn:quorvanta:myterms:v1";
  d["terms"] = std::move(terms);
  return d;
}

// Built on first call and shared by every benchmark, so translating the terms and building the
// engine stay outside all timed loops.
const PolicyEngine& engine() {
  static const PolicyEngine e(myterms::myterms_to_rules(terms_document()),
                              {.trusted_policy_issuers = {"urn:issuer:alice"}});
  return e;
}

// One shared caller context. Every builder except matter_bare receives it, so all requests carry
// the same three keys before the adapters add their own.
const Value& context() {
  static const Value c = Object{{"risk_tier", 1}, {"zone", "hall"}, {"velocity_mps", 0.5}};
  return c;
}

// Node 11, endpoint 1 pairs with term 44 (matter:11:1:*) and its fabric agent and comfort purpose.
ActionRequest matter() {
  return devices::matter_command_request({.fabric_identity = "urn:fabric:home",
                                          .node_id = 11,
                                          .endpoint = 1,
                                          .cluster = "OnOff",
                                          .command = "toggle",
                                          .purpose = "comfort",
                                          .request_id = "urn:req:bench",
                                          .context = context()});
}
ActionRequest opcua() {
  return devices::opcua_method_request({.session_identity = "urn:session:op-1",
                                        .server_uri = "urn:plant:plc-11",
                                        .node_id = "ns=2;s=Line 1/Valve",
                                        .method = "open",
                                        .purpose = "maintenance",
                                        .request_id = "urn:req:bench",
                                        .context = context()});
}
// Action, target dock-11, agent and purpose pair with term 46 and its velocity bound.
ActionRequest ros() {
  return devices::ros_action_request({.node_identity = "urn:ros:nav",
                                      .action_name = "navigate",
                                      .physical_target = "urn:site:dock-11",
                                      .purpose = "delivery",
                                      .request_id = "urn:req:bench",
                                      .ros_namespace = "/fleet/nav",
                                      .context = context()});
}
// The same Matter command without a caller context.
ActionRequest matter_bare() {
  return devices::matter_command_request({.fabric_identity = "urn:fabric:home",
                                          .node_id = 11,
                                          .endpoint = 1,
                                          .cluster = "OnOff",
                                          .command = "toggle",
                                          .purpose = "comfort",
                                          .request_id = "urn:req:bench"});
}
// Parsed once on first call. The Thing has id urn:thing:11, matching term 47, and three actions;
// wot() asks for "open", the one with an input schema and an explicit op.
const Value& thing() {
  static const Value td = parse_json(R"({"@context":"https://www.w3.org/2022/wot/td/v1.1",
    "id":"urn:thing:11","title":"Dock door","securityDefinitions":{"bearer_sc":{"scheme":"bearer"}},
    "security":"bearer_sc","actions":{
      "close":{"title":"Close","forms":[{"href":"https://door.example/close"}]},
      "lock":{"title":"Lock","idempotent":true,"forms":[{"href":"https://door.example/lock"}]},
      "open":{"title":"Open","input":{"type":"object","properties":{"holdSeconds":{"type":"integer"}}},
              "forms":[{"href":"https://door.example/open","op":"invokeaction"}]}}})");
  return td;
}
ActionRequest wot() {
  return devices::wot_action_request(thing(), {.action_name = "open",
                                               .agent = "robot-1",
                                               .purpose = "delivery",
                                               .request_id = "urn:req:bench",
                                               .context = context()});
}

// The builder is a template argument, so each adapter gets its own instantiation and no call
// through a runtime pointer is timed.
template <ActionRequest (*Build)()>
void BM_EvaluatePrebuilt(benchmark::State& state) {
  const PolicyEngine& e = engine();
  // Built once outside the loop, so only evaluate is timed.
  const ActionRequest request = Build();
  // A denied request would time a different decision path, so the run is marked as an error
  // instead of reporting a misleading rate.
  if (!e.evaluate(request).allowed) state.SkipWithError("request not allowed");
  for (auto _ : state) benchmark::DoNotOptimize(e.evaluate(request));
}

// Builds a fresh request in every iteration, so the difference from BM_EvaluatePrebuilt of the
// same Build is the builder's cost on top of evaluate. This one does not check the decision.
template <ActionRequest (*Build)()>
void BM_BuildAndEvaluate(benchmark::State& state) {
  const PolicyEngine& e = engine();
  for (auto _ : state) benchmark::DoNotOptimize(e.evaluate(Build()));
}

// The builders alone, and for reference the same Matter request record
// built directly with its context merged by hand: what any request with
// this context costs.
template <ActionRequest (*Build)()>
void BM_BuildOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Build());
}
void BM_MatterRecordDirect(benchmark::State& state) {
  for (auto _ : state) {
    // The shared context is copied in every iteration, as any request that carries it must be.
    // That is why this is the reference cost for the builders.
    Object c = context().get_object();
    // These two keys stand for what the Matter builder adds to the caller's context.
    c.emplace("transport", "matter");
    c.emplace("adapter_profile", "matter-command-v0.1");
    benchmark::DoNotOptimize(ActionRequest({.request_id = "urn:req:bench",
                                            .agent = "urn:fabric:home",
                                            .target = "matter:11:1:OnOff",
                                            .action = "toggle",
                                            .purpose = "comfort",
                                            .context = std::move(c)}));
  }
}
// Names group by adapter with the measured step after the slash, so the builder and reference rows
// sit side by side in the output.
BENCHMARK(BM_MatterRecordDirect)->Name("Matter/RecordDirect");
BENCHMARK(BM_BuildOnly<matter>)->Name("Matter/BuildOnly");
BENCHMARK(BM_BuildOnly<opcua>)->Name("OpcUa/BuildOnly");
BENCHMARK(BM_BuildOnly<ros>)->Name("Ros2/BuildOnly");
BENCHMARK(BM_BuildOnly<wot>)->Name("Wot/BuildOnly");

BENCHMARK(BM_EvaluatePrebuilt<matter>)->Name("Matter/EvaluatePrebuilt");
BENCHMARK(BM_BuildAndEvaluate<matter>)->Name("Matter/BuildAndEvaluate");
// Without a caller context there is nothing to copy or merge. Comparing this pair with the Matter
// pair shows how much of the builder's cost comes from the context.
BENCHMARK(BM_EvaluatePrebuilt<matter_bare>)->Name("MatterNoContext/EvaluatePrebuilt");
BENCHMARK(BM_BuildAndEvaluate<matter_bare>)->Name("MatterNoContext/BuildAndEvaluate");
BENCHMARK(BM_EvaluatePrebuilt<opcua>)->Name("OpcUa/EvaluatePrebuilt");
BENCHMARK(BM_BuildAndEvaluate<opcua>)->Name("OpcUa/BuildAndEvaluate");
BENCHMARK(BM_EvaluatePrebuilt<ros>)->Name("Ros2/EvaluatePrebuilt");
BENCHMARK(BM_BuildAndEvaluate<ros>)->Name("Ros2/BuildAndEvaluate");
BENCHMARK(BM_EvaluatePrebuilt<wot>)->Name("Wot/EvaluatePrebuilt");
BENCHMARK(BM_BuildAndEvaluate<wot>)->Name("Wot/BuildAndEvaluate");

void BM_MyTermsToRules(benchmark::State& state) {
  // The document is built once, so only myterms_to_rules is timed.
  const Value d = terms_document();
  for (auto _ : state) benchmark::DoNotOptimize(myterms::myterms_to_rules(d));
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_MyTermsToRules)->Name("MyTerms/ToRules100");

// The same 100 rules built directly from their fields.
void BM_PolicyRulesDirect(benchmark::State& state) {
  // The reference rules come from the adapter itself, so the direct path builds exactly the rules
  // it would return.
  const std::vector<PolicyRule> reference = myterms::myterms_to_rules(terms_document());
  struct Fields {
    std::string id, issuer, target, effect;
    std::vector<std::string> actions, subjects, purposes, obligations;
    Value constraints, source;
  };
  std::vector<Fields> fields;
  for (const PolicyRule& r : reference) {
    // Fields are copied out of the accessors before timing. The loop then times only PolicyRule
    // construction and not reading the reference rules.
    fields.push_back({r.policy_id(), r.issuer(), r.target(), r.effect(), r.actions(), r.subjects(),
                      r.purposes(), r.obligations(), r.constraints(), r.source()});
  }
  for (auto _ : state) {
    std::vector<PolicyRule> rules;
    // Reserving avoids timing the vector's reallocations.
    rules.reserve(fields.size());
    for (const Fields& f : fields) {
      // Priority is not taken from the reference rules; each direct rule gets 0.
      rules.emplace_back(PolicyRuleInit{.policy_id = f.id,
                                        .issuer = f.issuer,
                                        .target = f.target,
                                        .effect = f.effect,
                                        .actions = f.actions,
                                        .subjects = f.subjects,
                                        .purposes = f.purposes,
                                        .constraints = f.constraints,
                                        .obligations = f.obligations,
                                        .priority = 0,
                                        .source = f.source});
    }
    // The vector is destroyed at the end of each iteration, so freeing the 100 rules is timed too,
    // as it is for the adapter's returned vector.
    benchmark::DoNotOptimize(rules);
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_PolicyRulesDirect)->Name("MyTerms/DirectRules100");

}  // namespace
}  // namespace quorvanta
