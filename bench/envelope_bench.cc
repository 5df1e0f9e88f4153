// Signed-envelope costs for a capability-sized payload (25 members), with the
// raw OpenSSL Ed25519 operations over the same signed bytes as the baseline.
// Target: Ed25519 envelope verification at most 1.25x the raw verification.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "quorvanta/core/base64url.h"
#include "quorvanta/core/envelope.h"

namespace quorvanta {
namespace {

// A capability-shaped payload with strings, numbers, arrays, nested objects, a boolean and a null,
// so the signed bytes have capability size and variety.
Object capability_payload() {
  Object p;
  p["type"] = "quorvanta:PhysicalActionCapability";
  p["version"] = "1.0";
  p["capability_id"] =
      "quorvanta:cap:8f3a3d1e4c2b6a7f9e0d1c2b3a4f5e6d7c8b9a0f1e2d3c4b5a69788796a5b4c3";
  p["issuer"] = "quorvanta:key:ed25519:11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
  p["agent_id"] = "urn:quorvanta:agent:robot-arm-17";
  p["target_id"] = "urn:quorvanta:target:conveyor-3";
  p["action"] = "qv.action.move";
  p["purpose"] = "relocate pallet 4411 to bay C";
  p["request_digest"] = "sha256:9b74c9897bac770ffc029102a200c5de7a1b5f1e4d3c2b1a0f9e8d7c6b5a4939";
  p["policy_digest"] = "sha256:1c8aff950685c2ed4bc3174f3472287b56d9517b9c948127319a09a7a36deac8";
  p["policy_id"] = "urn:quorvanta:policy:warehouse-main";
  p["rule_ids"] = Array{"allow-move-conveyor", "allow-arm-zone-c"};
  p["obligations"] = Array{"log_action", "notify_operator"};
  p["approval_tier"] = 1;
  p["risk_tier"] = 2;
  p["issued_at"] = "2026-12-15T19:30:00Z";
  p["not_before"] = "2026-12-15T19:30:00Z";
  p["expires_at"] = "2026-12-15T19:30:30.250000Z";
  p["nonce"] = "k7Qv2mXc9Jp4Lr8sTt1wYz";
  p["max_uses"] = 1;
  p["delegable"] = false;
  p["constraints"] = Object{{"max_speed_mps", 0.25}, {"zone", "C"}, {"max_force_n", 120}};
  p["context"] = Object{{"site", "hamburg-2"}, {"shift", "night"}};
  p["audience"] = "urn:quorvanta:gate:conveyor-3";
  p["parent_id"] = nullptr;
  // Throws if an edit adds or drops a member, so the 25 members stated for these benchmarks stay
  // true.
  if (p.size() != 25) throw std::logic_error("payload must have 25 members");
  return p;
}

// Instantiated for Ed25519KeyPair and MLDSA65KeyPair below. A fresh key is generated outside the
// loop, so only signing is timed.
template <typename KeyPair>
void BM_SignEnvelope(benchmark::State& state) {
  const KeyPair kp = KeyPair::generate();
  const Object payload = capability_payload();
  for (auto _ : state) benchmark::DoNotOptimize(kp.sign_envelope(payload));
}

template <typename KeyPair>
void BM_VerifyEnvelope(benchmark::State& state) {
  const KeyPair kp = KeyPair::generate();
  const Value env = kp.sign_envelope(capability_payload());
  // DoNotOptimize is given the address of verify_envelope's result, which keeps the call from
  // being optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(&verify_envelope(env));
}

// Raw OpenSSL baseline. priv is a separate, freshly generated key, so the raw sign timing is just
// the cost of signing. pub is the envelope signer's key, so sig verifies over bytes. ctx is
// created once and reset in every iteration.
struct RawEd25519 {
  EVP_PKEY* priv = nullptr;
  EVP_PKEY* pub = nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string bytes;
  std::string sig;

  RawEd25519() {
    const auto kp = Ed25519KeyPair::generate();
    const Object env = kp.sign_envelope(capability_payload());
    // The same bytes the envelope's signature covers, rebuilt from its payload, with "EdDSA" and
    // the signer's kid.
    bytes = envelope_signed_bytes("EdDSA", kp.kid(), env.at("payload").as_object());
    // The envelope carries its signature base64url-encoded, and OpenSSL needs the raw bytes.
    sig = base64url_decode(env.at("signature").as_string());
    priv = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    // The verification key of the envelope's signer.
    pub = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(kp.public_key().data()),
        32);
  }
  // Frees the three OpenSSL handles this object owns; the OpenSSL free functions accept null.
  ~RawEd25519() {
    EVP_PKEY_free(priv);
    EVP_PKEY_free(pub);
    EVP_MD_CTX_free(ctx);
  }
};

void BM_RawEd25519Sign(benchmark::State& state) {
  RawEd25519 r;
  unsigned char out[64];
  for (auto _ : state) {
    // len is reset in every iteration because EVP_DigestSign overwrites it with the length it
    // wrote.
    std::size_t len = sizeof(out);
    // The reset and re-initialisation sit inside the timed loop, so the baseline pays the same
    // per-call setup an envelope operation would.
    EVP_MD_CTX_reset(r.ctx);
    if (EVP_DigestSignInit(r.ctx, nullptr, nullptr, nullptr, r.priv) != 1 ||
        EVP_DigestSign(r.ctx, out, &len, reinterpret_cast<const unsigned char*>(r.bytes.data()),
                       r.bytes.size()) != 1)
      state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(out);
  }
}

void BM_RawEd25519Verify(benchmark::State& state) {
  RawEd25519 r;
  for (auto _ : state) {
    EVP_MD_CTX_reset(r.ctx);
    const int ok = EVP_DigestVerifyInit(r.ctx, nullptr, nullptr, nullptr, r.pub) == 1 &&
                   EVP_DigestVerify(
                       r.ctx, reinterpret_cast<const unsigned char*>(r.sig.data()), r.sig.size(),
                       reinterpret_cast<const unsigned char*>(r.bytes.data()), r.bytes.size()) == 1;
    // A failed verification marks the run as an error rather than timing a failing path.
    if (!ok) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
}

// Everything verify_envelope adds besides the signature check itself.
void BM_SignedBytesOnly(benchmark::State& state) {
  const auto kp = Ed25519KeyPair::generate();
  // Signing happens once; the loop rebuilds only the signed bytes.
  const Value env = kp.sign_envelope(capability_payload());
  const Value& payload = env.as_object().at("payload");
  for (auto _ : state) {
    // A fresh string in every iteration, so its allocation is counted as part of building the
    // bytes.
    std::string out;
    append_envelope_signed_bytes(out, "EdDSA", kp.kid(), payload);
    benchmark::DoNotOptimize(out);
  }
}

// Raw baselines first, then both envelope key types. Dividing BM_VerifyEnvelope<Ed25519KeyPair>'s
// time by BM_RawEd25519Verify's gives the ratio the 1.25x target is about.
BENCHMARK(BM_RawEd25519Sign);
BENCHMARK(BM_RawEd25519Verify);
BENCHMARK(BM_SignedBytesOnly);
BENCHMARK_TEMPLATE(BM_SignEnvelope, Ed25519KeyPair);
BENCHMARK_TEMPLATE(BM_VerifyEnvelope, Ed25519KeyPair);
BENCHMARK_TEMPLATE(BM_SignEnvelope, MLDSA65KeyPair);
BENCHMARK_TEMPLATE(BM_VerifyEnvelope, MLDSA65KeyPair);

}  // namespace
}  // namespace quorvanta
