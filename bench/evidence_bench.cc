// Evidence costs against their floors, measured in one run:
//  * verify_device_attestation and verify_receipt_checkpoint against raw
//    Ed25519 verification of the same signed bytes (target: at least 80%
//    of its rate);
//  * build_device_attestation and build_receipt_checkpoint against raw
//    Ed25519 signing of the same signed bytes (target: at least 80%);
//  * TrustedClock::now against calling its source directly (target: at
//    least 50%).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "quorvanta/core/base64url.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/time.h"
#include "quorvanta/evidence/attestation.h"
#include "quorvanta/evidence/checkpoint.h"
#include "quorvanta/evidence/trusted_clock.h"

namespace quorvanta {
namespace {

// A fixed 32-byte seed, the size of an Ed25519 private key. Both key() and Raw's OpenSSL private
// key are built from it, so each raw benchmark signs and verifies with the same key as the library
// call beside it.
const std::string kSeed(32, '\x2a');

// Rebuilt from the seed on every call. The result is the same key pair each time, so a kid taken
// from one call matches envelopes signed by another.
Ed25519KeyPair key() { return Ed25519KeyPair::from_private_bytes(kSeed); }

// Gives "sha256:" followed by 64 copies of c, the shape of a hex SHA-256 digest. For example,
// digest_of('a') is 7 + 64 = 71 characters.
std::string digest_of(char c) { return "sha256:" + std::string(64, c); }

// Four measured-boot stages that share one digest, and a fixed issued_at. Every build therefore
// signs the same payload.
DeviceAttestationOptions attestation_options() {
  Array boot;
  for (const char* stage : {"rom", "bootloader", "kernel", "initramfs"})
    boot.push_back(Object{{"stage", stage}, {"digest", digest_of('b')}});
  return {.device_id = "urn:quorvanta:device:arm-controller-17",
          .firmware_digest = digest_of('a'),
          .boot_counter = 4211,
          .device_key = std::make_shared<const Ed25519KeyPair>(key()),
          .measured_boot = std::move(boot),
          .issued_at = "2026-12-15T19:30:00Z"};
}

ReceiptCheckpointOptions checkpoint_options() {
  // One shared key supplies both the notary kid and the signer, so the kid inside the checkpoint
  // names the key that signs it.
  const auto k = std::make_shared<const Ed25519KeyPair>(key());
  return {.notary_kid = k->kid(), .key_pair = k, .issued_at = "2026-12-15T19:30:00Z"};
}

// Built once per benchmark, outside the timed loop. Only the raw operation or the verify call is
// timed.
Value attestation() { return Value(build_device_attestation(attestation_options())); }
Value checkpoint() { return Value(build_receipt_checkpoint(digest_of('c'), checkpoint_options())); }

// Raw OpenSSL Ed25519 over an envelope's exact signed bytes, with the same
// key.
struct Raw {
  // Made from the seed in the constructor and released in the destructor.
  EVP_PKEY* priv = nullptr;
  EVP_PKEY* pub = nullptr;
  // Allocated once and reset before each sign or verify, so the loop does not pay for allocation.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The exact bytes the library signs for this envelope, rebuilt with envelope_signed_bytes. The
  // raw side and the library side therefore work on equal input.
  std::string bytes;
  std::string sig;

  // Reads kid, payload and signature from the envelope. The algorithm passed is the literal
  // "EdDSA", and the signature is base64url-decoded into its raw bytes.
  explicit Raw(const Value& env) {
    const Object& e = env.as_object();
    bytes = envelope_signed_bytes("EdDSA", std::string(e.at("kid").as_string()),
                                  e.at("payload").as_object());
    sig = base64url_decode(std::string(e.at("signature").as_string()));
    const Ed25519KeyPair k = key();
    priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(kSeed.data()), 32);
    // The public half comes from the key pair, not from the envelope's kid.
    pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(k.public_key().data()),
                                      32);
  }
  ~Raw() {
    EVP_PKEY_free(priv);
    EVP_PKEY_free(pub);
    EVP_MD_CTX_free(ctx);
  }

  // A one-shot Ed25519 signature with a null digest, as Ed25519 in OpenSSL requires. Init runs
  // inside each iteration, so its cost is counted just as a library call would pay it. The output
  // is 64 bytes.
  void sign(benchmark::State& state) {
    unsigned char out[64];
    std::size_t len = sizeof(out);
    EVP_MD_CTX_reset(ctx);
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, priv) != 1 ||
        EVP_DigestSign(ctx, out, &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) != 1)
      state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(out);
  }
  // The result is true only when both the verify init and EVP_DigestVerify return 1.
  void verify(benchmark::State& state) {
    EVP_MD_CTX_reset(ctx);
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    if (!ok) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
};

void BM_RawVerifyAttestationBytes(benchmark::State& state) {
  Raw raw(attestation());
  for (auto _ : state) raw.verify(state);
}
void BM_VerifyDeviceAttestation(benchmark::State& state) {
  const Value env = attestation();
  // The trusted set holds only the seed key's kid, so the envelope built above verifies against
  // it.
  const TrustedSet trusted{key().kid()};
  for (auto _ : state) benchmark::DoNotOptimize(verify_device_attestation(env, trusted));
}
void BM_RawSignAttestationBytes(benchmark::State& state) {
  Raw raw(attestation());
  for (auto _ : state) raw.sign(state);
}
void BM_BuildDeviceAttestation(benchmark::State& state) {
  // The options, including the shared device key, are built once; each iteration only builds and
  // signs.
  const DeviceAttestationOptions options = attestation_options();
  for (auto _ : state) benchmark::DoNotOptimize(build_device_attestation(options));
}

void BM_RawVerifyCheckpointBytes(benchmark::State& state) {
  Raw raw(checkpoint());
  for (auto _ : state) raw.verify(state);
}
void BM_VerifyReceiptCheckpoint(benchmark::State& state) {
  const Value env = checkpoint();
  const TrustedSet trusted{key().kid()};
  for (auto _ : state) benchmark::DoNotOptimize(verify_receipt_checkpoint(env, trusted));
}
void BM_RawSignCheckpointBytes(benchmark::State& state) {
  Raw raw(checkpoint());
  for (auto _ : state) raw.sign(state);
}
void BM_BuildReceiptCheckpoint(benchmark::State& state) {
  const ReceiptCheckpointOptions options = checkpoint_options();
  // Built outside the loop, so string construction is not timed.
  const std::string chain = digest_of('c');
  for (auto _ : state) benchmark::DoNotOptimize(build_receipt_checkpoint(chain, options));
}

// A source that steps one microsecond per reading, so every reading is
// accepted.
ClockSource stepping_source() {
  // Held through a shared_ptr, so every copy of the returned function advances one counter. Each
  // call first adds 1 µs, so the readings rise strictly: 1, 2, 3 µs past the start instant.
  auto t = std::make_shared<std::int64_t>(Instant::from_utc(2026, 12, 15).micros());
  return [t] { return ClockReading::utc(Instant::from_micros(++*t)); };
}
// Reads the wall clock on each call.
ClockSource system_source() {
  return [] { return ClockReading::utc(utc_now()); };
}

// The floor for TrustedClock::now: the bare source call with nothing wrapped around it.
void BM_SourceDirect(benchmark::State& state) {
  const ClockSource source = stepping_source();
  for (auto _ : state) benchmark::DoNotOptimize(source());
}
void BM_TrustedClockNow(benchmark::State& state) {
  TrustedClock clock({.source = stepping_source()});
  for (auto _ : state) benchmark::DoNotOptimize(clock.now());
}
void BM_SystemSourceDirect(benchmark::State& state) {
  const ClockSource source = system_source();
  for (auto _ : state) benchmark::DoNotOptimize(source());
}
void BM_TrustedClockNowSystem(benchmark::State& state) {
  TrustedClock clock({.source = system_source()});
  for (auto _ : state) benchmark::DoNotOptimize(clock.now());
}

// Each library benchmark is registered right after the raw floor it is compared with.
BENCHMARK(BM_RawVerifyAttestationBytes);
BENCHMARK(BM_VerifyDeviceAttestation);
BENCHMARK(BM_RawSignAttestationBytes);
BENCHMARK(BM_BuildDeviceAttestation);
BENCHMARK(BM_RawVerifyCheckpointBytes);
BENCHMARK(BM_VerifyReceiptCheckpoint);
BENCHMARK(BM_RawSignCheckpointBytes);
BENCHMARK(BM_BuildReceiptCheckpoint);
BENCHMARK(BM_SourceDirect);
BENCHMARK(BM_TrustedClockNow);
BENCHMARK(BM_SystemSourceDirect);
BENCHMARK(BM_TrustedClockNowSystem);

}  // namespace
}  // namespace quorvanta
