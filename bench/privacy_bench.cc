// Privacy aids and sensor evidence: Merkle proofs against the leaf digests
// they cannot avoid, signed commitment verification against raw Ed25519
// verification plus one canonicalisation, rotation in a large registry
// against a small one, and redaction checks against the document digest.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quorvanta/core/base64url.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/evidence/merkle.h"
#include "quorvanta/evidence/redaction.h"
#include "quorvanta/evidence/rotating_identifiers.h"
#include "quorvanta/evidence/sensor_evidence.h"

namespace quorvanta {
namespace {

Object make_document(std::int64_t n) {
  // Members are "member-i" mapped to "value-(7i)"; member-3, for example, holds "value-21".
  // Reserving first avoids regrowth while n members are inserted.
  Object doc;
  doc.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i)
    doc["member-" + std::to_string(i)] = "value-" + std::to_string(i * 7);
  return doc;
}

// The floor: one digest per leaf object {"field", "value"}, already built.
void BM_LeafDigests(benchmark::State& state) {
  const Object doc = make_document(state.range(0));
  std::vector<Value> leaves;
  // The leaf objects are built before the loop, so only digesting them is timed.
  for (const auto& m : doc) leaves.emplace_back(Object{{"field", m.key()}, {"value", m.value()}});
  for (auto _ : state)
    for (const Value& leaf : leaves) benchmark::DoNotOptimize(digest(leaf));
}
BENCHMARK(BM_LeafDigests)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The call itself; freeing the caller's result is timed separately below.
void BM_MerkleProofs(benchmark::State& state) {
  const Object doc = make_document(state.range(0));
  for (auto _ : state) {
    Object proofs = merkle_proofs(doc);
    benchmark::DoNotOptimize(proofs);
    state.PauseTiming();
    // Replacing the result with an empty object frees the proofs while timing is paused, keeping
    // the release out of this measurement.
    proofs = Object();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MerkleProofs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The call and the release of its result together.
void BM_MerkleProofsAndFree(benchmark::State& state) {
  const Object doc = make_document(state.range(0));
  // The temporary result is destroyed inside the timed loop, so its release is measured with the
  // call.
  for (auto _ : state) benchmark::DoNotOptimize(merkle_proofs(doc));
}
BENCHMARK(BM_MerkleProofsAndFree)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_MerkleRedactOne(benchmark::State& state) {
  const Object doc = make_document(state.range(0));
  // One member of 10000 stays visible; every other member is redacted.
  const std::vector<std::string> visible = {"member-42"};
  for (auto _ : state) benchmark::DoNotOptimize(merkle_redact(doc, visible));
}
BENCHMARK(BM_MerkleRedactOne)->Arg(10000)->Unit(benchmark::kMicrosecond);

Object make_commitment(const Ed25519KeyPair& key, std::int64_t readings) {
  std::vector<SensorReading> r;
  for (std::int64_t i = 0; i < readings; ++i)
    r.emplace_back("door_position",
                   Object{{"open", i % 2 == 0}, {"angle", static_cast<double>(i) / 3}},
                   "sensor:door-" + std::to_string(i), 0.99, "2026-08-14T00:00:00Z");
  return build_sensor_commitment(
      r, {.sensor_kid = key.kid(), .key_pair = &key, .committed_at = "2026-08-14T00:00:00Z"});
}

// The floor: the raw signature check over the envelope's signed bytes and
// one canonicalisation of the payload.
void BM_RawVerifyPlusCanonical(benchmark::State& state) {
  const Ed25519KeyPair key = Ed25519KeyPair::generate();
  const Value env = make_commitment(key, state.range(0));
  const Object& o = env.as_object();
  // The signed bytes, decoded signature and public key are prepared once, so the loop times only
  // the signature check and one canonicalisation of the payload.
  const std::string bytes = envelope_signed_bytes("EdDSA", key.kid(), o.at("payload").as_object());
  const std::string sig = base64url_decode(o.at("signature").as_string());
  const PublicKey pub = public_key_from_id(key.kid());
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify_signature(pub, bytes, sig));
    benchmark::DoNotOptimize(canonical_json(o.at("payload")));
  }
}
BENCHMARK(BM_RawVerifyPlusCanonical)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_VerifySensorCommitment(benchmark::State& state) {
  const Ed25519KeyPair key = Ed25519KeyPair::generate();
  const Value env = make_commitment(key, state.range(0));
  // Only the generating key's kid is trusted, and the set is built before the loop.
  const std::optional<TrustedSet> trusted = TrustedSet{key.kid()};
  for (auto _ : state) benchmark::DoNotOptimize(verify_sensor_commitment(env, trusted));
}
BENCHMARK(BM_VerifySensorCommitment)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_Rotate(benchmark::State& state) {
  RotatingIdentifierRegistry registry;
  const Instant now = Instant::from_utc(2026, 8, 14);
  for (std::int64_t i = 0; i < state.range(0); ++i)
    registry.issue("fleet", "urn:quorvanta:agent:vexo:robot-" + std::to_string(i), now);
  const std::string target = "urn:quorvanta:agent:vexo:robot-3";
  // Each iteration rotates the same agent at the same instant, so the timing compares registry
  // size alone.
  for (auto _ : state) benchmark::DoNotOptimize(registry.rotate("fleet", target, now));
}
BENCHMARK(BM_Rotate)->Arg(10)->Arg(100000);

// The floor: the document's digest.
void BM_DocumentDigest(benchmark::State& state) {
  const Value doc = make_document(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(digest(doc));
}
BENCHMARK(BM_DocumentDigest)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_VerifyRedaction(benchmark::State& state) {
  const Object doc = make_document(state.range(0));
  std::vector<std::string> hidden;
  // Every third member from member-0 is hidden: 334 of 1000 (indices 0, 3, …, 999).
  for (std::int64_t i = 0; i < state.range(0); i += 3)
    hidden.push_back("member-" + std::to_string(i));
  const Value redaction = redact(doc, {.hidden = hidden});
  // The full document is wrapped as a Value once, outside the timed loop.
  const Value full = doc;
  for (auto _ : state) benchmark::DoNotOptimize(verify_redaction(redaction, full));
}
BENCHMARK(BM_VerifyRedaction)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvanta
