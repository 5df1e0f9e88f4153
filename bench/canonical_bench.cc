// Canonical JSON + SHA-256 against SHA-256 of the same bytes alone, on a
// capability-sized payload and a 100-rule policy snapshot. The target is
// canonicalising + hashing at most three times the cost of hashing.
#include <benchmark/benchmark.h>

#include <string>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/json.h"

namespace {

using quorvanta::Value;
namespace json = boost::json;

// The payload mixes strings, integers, a fractional number (30.5), booleans, a null, nested arrays
// and objects, and non-ASCII text including a code point above U+FFFF. Canonicalisation therefore
// has number formatting and string escaping to do, not just copying.
Value capability_payload() {
  json::object o;
  o["type"] = "quorvanta:PhysicalActionCapability";
  o["version"] = "1.0";
  o["capability_id"] =
      "quorvanta:cap:5f1c0a2e9b7d4c3a8e6f1b2d3c4a5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d";
  o["issuer"] = "ed25519:9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  o["subject"] = "urn:quorvanta:agent:delivery-robot-17";
  o["agent"] = "urn:robot:delivery-1";
  o["target"] = "urn:space:demo:door-7";
  o["action"] = "qv.action.open";
  o["purpose"] = "deliver parcel 4711 to the reception desk";
  o["request_digest"] = "sha256:51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d";
  o["policy_digest"] = "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
  o["issued_at"] = "2026-06-01T12:00:00.123456Z";
  o["not_before"] = "2026-06-01T12:00:00.123456Z";
  o["expires_at"] = "2026-06-01T12:00:30.123456Z";
  o["nonce"] = "b3JkZXItNDcxMS1jYXBhYmlsaXR5LW5vbmNl";
  o["approval_tier"] = 1;
  o["max_uses"] = 1;
  o["ttl_seconds"] = 30.5;
  o["obligations"] = json::array{"log_receipt", "notify_operator"};
  o["matched_rules"] = json::array{"rule-door-open-business-hours", "rule-delivery-agents"};
  o["context"] =
      json::object{{"zone", "lobby"}, {"speed_limit_mps", 0.5}, {"operator_present", true}};
  o["delegable"] = false;
  o["parent_capability_id"] = nullptr;
  o["wire_version"] = "1.0";
  o["note"] = "T\u00fcr \u00f6ffnen \U0001F6AA";
  return o;
}

// 100 generated rules. i % 7 == 0 makes every seventh rule deny (i = 0, 7, …, 98). i % 13 spreads
// the targets over 13 doors. 0.25 * (i % 4 + 1) cycles max_speed_mps through 0.25, 0.5, 0.75 and
// 1.0; for example, i = 3 gives 1.0.
Value policy_snapshot() {
  json::array rules;
  for (int i = 0; i < 100; ++i) {
    json::object r;
    r["rule_id"] = "rule-" + std::to_string(i);
    r["effect"] = i % 7 == 0 ? "deny" : "allow";
    r["agents"] = json::array{"urn:robot:delivery-*", "urn:robot:cleaner-" + std::to_string(i)};
    r["actions"] = json::array{"qv.action.open", "qv.action.move"};
    r["targets"] = json::array{"urn:space:demo:door-" + std::to_string(i % 13)};
    r["purposes"] = json::array{"delivery", "maintenance"};
    r["issuer"] = "ed25519:9f8e7d6c5b4a39281706f5e4d3c2b1a0";
    r["obligations"] = json::array{"log_receipt"};
    r["approval_tier"] = i % 3;
    r["max_ttl_seconds"] = 30;
    r["conditions"] = json::object{{"zone", "lobby"}, {"max_speed_mps", 0.25 * (i % 4 + 1)}};
    rules.push_back(std::move(r));
  }
  return rules;
}

void canonical_and_digest(benchmark::State& state, const Value& v) {
  // The canonical size is measured once, outside the loop. The bytes-per-second figure is then in
  // canonical bytes, the same unit hash_only reports.
  const std::size_t bytes = quorvanta::canonical_json(v).size();
  // digest does both steps, canonicalising and hashing, in every iteration.
  for (auto _ : state) benchmark::DoNotOptimize(quorvanta::digest(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void canonical_only(benchmark::State& state, const Value& v) {
  // Canonicalisation alone. Its time plus hash_only's should roughly account for
  // canonical_and_digest.
  for (auto _ : state) benchmark::DoNotOptimize(quorvanta::canonical_json(v));
}

void hash_only(benchmark::State& state, const Value& v) {
  // Canonicalised once, so only SHA-256 is timed. Dividing canonical_and_digest's time by this
  // one's gives the ratio the three-times target is about.
  const std::string bytes = quorvanta::canonical_json(v);
  for (auto _ : state) benchmark::DoNotOptimize(quorvanta::sha256_digest_of_bytes(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Capability_CanonicalDigest(benchmark::State& s) {
  // The payload is built each time the benchmark function is called, but always before the timed
  // loop.
  canonical_and_digest(s, capability_payload());
}
void BM_Capability_CanonicalOnly(benchmark::State& s) { canonical_only(s, capability_payload()); }
void BM_Capability_Sha256Only(benchmark::State& s) { hash_only(s, capability_payload()); }
void BM_Policy100_CanonicalDigest(benchmark::State& s) {
  canonical_and_digest(s, policy_snapshot());
}
void BM_Policy100_CanonicalOnly(benchmark::State& s) { canonical_only(s, policy_snapshot()); }
void BM_Policy100_Sha256Only(benchmark::State& s) { hash_only(s, policy_snapshot()); }

void BM_ParseCapability(benchmark::State& state) {
  // The compact JSON of the same payload, so parsing is measured on the document that the other
  // capability benchmarks hash.
  const std::string text = quorvanta::to_compact_json(capability_payload());
  for (auto _ : state) benchmark::DoNotOptimize(quorvanta::parse_json(text));
}

BENCHMARK(BM_Capability_CanonicalDigest);
BENCHMARK(BM_Capability_CanonicalOnly);
BENCHMARK(BM_Capability_Sha256Only);
BENCHMARK(BM_Policy100_CanonicalDigest);
BENCHMARK(BM_Policy100_CanonicalOnly);
BENCHMARK(BM_Policy100_Sha256Only);
BENCHMARK(BM_ParseCapability);

}  // namespace
