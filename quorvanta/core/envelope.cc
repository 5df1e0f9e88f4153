/*
 * Signs and verifies JSON envelopes holding alg, kid, payload and signature. Ed25519 runs through
 * OpenSSL, and ML-DSA-65 through either OpenSSL or PQClean, chosen at build time. Signing and
 * verification cover the same bytes: the domain tag followed by the canonical JSON of {alg, kid,
 * payload}. A kid carries the public key itself after an algorithm prefix, so verification
 * rebuilds the key from the kid with no key store. Verification reports shape problems with
 * specific errors, then folds every signature failure into one "invalid signature". Key pairs hold
 * a shared immutable Impl, and each pair's sign_envelope goes through build_signed_envelope.
 */
#include "quorvanta/core/envelope.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvanta/core/base64url.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"

#if defined(QV_MLDSA_OPENSSL)
#if OPENSSL_VERSION_NUMBER < 0x30500000L
#error "QV_MLDSA_OPENSSL needs OpenSSL 3.5 or newer"
#endif
#include <openssl/core_names.h>
#include <openssl/params.h>
#elif defined(QV_MLDSA_PQCLEAN)
extern "C" {
#include "qv_pqclean_mldsa65.h"
// Reports whether the random source failed. Callers call it once before an operation to clear the
// flag and once after to check it.
int qv_pqclean_random_failed(void);
// Makes the next key generation take this seed as its random input, which is what
// mldsa65_from_seed depends on.
void qv_pqclean_use_seed(const uint8_t* seed);
}
#else
#error "no ML-DSA-65 implementation configured (cmake/MLDSA.cmake)"
#endif

namespace quorvanta {
namespace {

constexpr std::size_t kEd25519PublicKeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;
constexpr std::size_t kMLDSA65PublicKeyBytes = 1952;
// The PQClean build checks both ML-DSA-65 sizes against the library's own constants.
constexpr std::size_t kMLDSA65SignatureBytes = 3309;
// Context strings longer than 255 bytes make verification return false rather than throw.
constexpr std::size_t kMLDSA65MaxContext = 255;

// Every signed byte string starts with this tag, so changing any of its bytes breaks every
// existing signature.
constexpr char kDomainTag[] = "GEYVEKVLT-GDYGZN-ZOACXHWL-O3";  // + the terminating zero byte
static_assert(sizeof(kDomainTag) == 29);

// Views text bytes as unsigned for OpenSSL and PQClean calls, without copying.
const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// These deleters let unique_ptr release OpenSSL objects on every exit path, throws included.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// One EVP_MD_CTX per thread, reused for every Ed25519 verification.
EVP_MD_CTX* thread_md_ctx() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  // The context lives as long as its thread. If allocation failed, ctx stays nullptr and every
  // call raises bad_alloc.
  thread_local Holder holder;
  if (holder.ctx == nullptr) throw std::bad_alloc();
  // Reset clears any state left by an earlier verification on this thread.
  EVP_MD_CTX_reset(holder.ctx);
  return holder.ctx;
}

// Verification keys are immutable, so the EVP_PKEY built from a raw Ed25519
// public key is cached (bounded, oldest out first) and shared between
// threads; EVP_PKEY is safe for concurrent use in verification.
class Ed25519KeyCache {
 public:
  // Each returned PkeyPtr owns its own reference, so a caller's key stays usable after eviction
  // drops the cache's reference. Lookup and insert lock separately, so the OpenSSL parse runs
  // unlocked. If another thread inserted the same key meanwhile, its entry stays and this fresh
  // key is returned without being cached.
  PkeyPtr get(std::string_view raw) {
    std::string key(raw);
    {
      std::lock_guard lock(mu_);
      auto it = map_.find(key);
      if (it != map_.end()) {
        EVP_PKEY_up_ref(it->second.get());
        // Adds a reference before wrapping, because the wrapper will free one.
        return PkeyPtr(it->second.get());
      }
    }
    // Encodings that OpenSSL rejects fail here and are never cached.
    PkeyPtr fresh(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(raw), raw.size()));
    if (!fresh) {
      ERR_clear_error();
      return nullptr;
    }
    std::lock_guard lock(mu_);
    // order_ records insertion, not use. With 256 keys cached, inserting a 257th evicts the first
    // one inserted, even if it was looked up most recently.
    auto [it, inserted] = map_.try_emplace(key, nullptr);
    if (inserted) {
      EVP_PKEY_up_ref(fresh.get());
      it->second.reset(fresh.get());
      order_.push_back(key);
      if (order_.size() > kCapacity) {
        map_.erase(order_.front());
        order_.pop_front();
      }
    }
    return fresh;
  }

 private:
  static constexpr std::size_t kCapacity = 256;
  std::mutex mu_;
  std::unordered_map<std::string, PkeyPtr> map_;
  std::deque<std::string> order_;
};

Ed25519KeyCache& ed25519_key_cache() {
  static Ed25519KeyCache* cache = new Ed25519KeyCache();  // never destroyed: usable during exit
  return *cache;
}

// Whether a 32-byte Ed25519 point encoding names one of the eight points of
// small order (the identity and the other seven torsion points). Under such
// a key, RFC 8032 verification accepts signatures nobody made (R the
// identity, S zero), so such a key names no signer. The sign bit is ignored
// and y is compared modulo p, so the non-canonical encodings of these points
// (y + p for y of 0 and 1) are caught as well.
bool ed25519_small_order(std::string_view pub) {
  using Y = std::array<unsigned char, kEd25519PublicKeyBytes>;
  // y little-endian, 64 hexadecimal digits.
  static constexpr auto y_of = [](std::string_view hex) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    Y y{};
    for (std::size_t i = 0; i < y.size(); ++i)
      y[i] = static_cast<unsigned char>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
    return y;
  };
  static constexpr Y kSmallOrderY[] = {
      // 0: the two points of order 4
      y_of("0000000000000000000000000000000000000000000000000000000000000000"),
      // 1: the identity
      y_of("0100000000000000000000000000000000000000000000000000000000000000"),
      // p - 1: the point of order 2
      y_of("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      // p and p + 1: other names of 0 and 1
      y_of("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      y_of("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      // the four points of order 8: two values of y, each with both signs of x
      y_of("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
      y_of("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
  };
  // A wrong length gives false here, so callers check length on their own.
  if (pub.size() != kEd25519PublicKeyBytes) return false;
  Y y;
  std::memcpy(y.data(), pub.data(), y.size());
  // For example, the identity encoded with the sign bit set, 01 followed by zeros and a last byte
  // of 80, becomes the table's identity entry and matches.
  y[31] &= 0x7f;  // drop the sign of x
  for (const Y& small : kSmallOrderY) {
    if (y == small) return true;
  }
  return false;
}

// Checks lengths first, then refuses small-order keys before OpenSSL sees them, then verifies the
// whole message in one call. Any OpenSSL error is cleared so it does not linger in this thread's
// error queue.
bool ed25519_verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  if (pub.size() != kEd25519PublicKeyBytes || sig.size() != kEd25519SignatureBytes) return false;
  if (ed25519_small_order(pub)) return false;
  PkeyPtr pkey = ed25519_key_cache().get(pub);
  if (!pkey) return false;
  EVP_MD_CTX* ctx = thread_md_ctx();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx, u8(sig), sig.size(), u8(msg), msg.size()) == 1;
  EVP_MD_CTX_reset(ctx);
  if (!ok) ERR_clear_error();
  return ok;
}

// Clears the OpenSSL error queue before throwing, so stale errors do not show up in later,
// unrelated calls.
[[noreturn]] void openssl_failure(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(what);
}

// --- ML-DSA-65 primitives ---------------------------------------------------

#if defined(QV_MLDSA_OPENSSL)

constexpr char kMLDSA65Name[] = "ML-DSA-65";

// Builds a new key and context on every call, with no cache. The context string goes in as a
// parameter, and the whole message is verified in one call.
bool mldsa65_verify(std::string_view pub, std::string_view msg, std::string_view sig,
                    std::string_view ctx) {
  if (pub.size() != kMLDSA65PublicKeyBytes || sig.size() != kMLDSA65SignatureBytes ||
      ctx.size() > kMLDSA65MaxContext)
    return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key_ex(nullptr, kMLDSA65Name, nullptr, u8(pub), pub.size()));
  if (!pkey) {
    ERR_clear_error();
    return false;
  }
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr);
  EVP_SIGNATURE* alg = EVP_SIGNATURE_fetch(nullptr, kMLDSA65Name, nullptr);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_SIGNATURE_PARAM_CONTEXT_STRING,
                                        const_cast<char*>(ctx.data()), ctx.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = pctx != nullptr && alg != nullptr &&
                  EVP_PKEY_verify_message_init(pctx, alg, params) == 1 &&
                  EVP_PKEY_verify(pctx, u8(sig), sig.size(), u8(msg), msg.size()) == 1;
  // These frees run whether or not setup succeeded, and both accept nullptr.
  EVP_SIGNATURE_free(alg);
  EVP_PKEY_CTX_free(pctx);
  if (!ok) ERR_clear_error();
  return ok;
}

#else  // PQClean

// Returns true only when PQClean reports 0 for verification bound to the context string.
bool mldsa65_verify(std::string_view pub, std::string_view msg, std::string_view sig,
                    std::string_view ctx) {
  if (pub.size() != kMLDSA65PublicKeyBytes || sig.size() != kMLDSA65SignatureBytes ||
      ctx.size() > kMLDSA65MaxContext)
    return false;
  return PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(u8(sig), sig.size(), u8(msg), msg.size(),
                                                      u8(ctx), ctx.size(), u8(pub)) == 0;
}

static_assert(PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES == kMLDSA65PublicKeyBytes);
static_assert(PQCLEAN_MLDSA65_CLEAN_CRYPTO_BYTES == kMLDSA65SignatureBytes);

#endif

// Writes s as a canonical JSON string, with the same escaping as strings inside the payload.
void append_json_text(std::string& out, std::string_view s) {
  append_canonical_json(out, Value(json::string_view(s.data(), s.size())));
}

}  // namespace

// --- signed bytes and envelopes ---------------------------------------------

std::string_view domain_tag() { return std::string_view(kDomainTag, sizeof(kDomainTag)); }

void append_envelope_signed_bytes(std::string& out, std::string_view alg, std::string_view kid,
                                  const Value& payload) {
  // The canonical form of {alg, kid, payload}: members sorted by name, which
  // is already their order here.
  out.append(domain_tag());
  out.append("{\"alg\":");
  append_json_text(out, alg);
  out.append(",\"kid\":");
  append_json_text(out, kid);
  out.append(",\"payload\":");
  // The payload goes through the canonical writer, so the input's member order and number form do
  // not change the bytes.
  append_canonical_json(out, payload);
  out.push_back('}');
}

// For example, alg A, kid K and an empty payload give the tag followed by
// {"alg":"A","kid":"K","payload":{}}.
std::string envelope_signed_bytes(std::string_view alg, std::string_view kid,
                                  const Object& payload) {
  std::string out;
  append_envelope_signed_bytes(out, alg, kid, Value(payload));
  return out;
}

// The signed bytes are built from the payload copy stored in env, so the signature covers exactly
// what is returned. sign gets those bytes, and its raw output is stored base64url-encoded. The
// reserve is only a size estimate.
Object build_signed_envelope(std::string_view alg, std::string_view kid, const Object& payload,
                             const std::function<std::string(std::string_view)>& sign) {
  Object env;
  env.reserve(4);
  env.emplace("alg", json::string_view(alg.data(), alg.size()));
  env.emplace("kid", json::string_view(kid.data(), kid.size()));
  auto payload_it = env.emplace("payload", payload).first;
  std::string bytes;
  bytes.reserve(domain_tag().size() + 64 + kid.size() + 64 * payload.size());
  append_envelope_signed_bytes(bytes, alg, kid, payload_it->value());
  const std::string signature = sign(bytes);
  env.emplace("signature", base64url_encode(signature));
  return env;
}

// --- key ids -------------------------------------------------------------------

std::string key_id(std::string_view ed25519_public_key) {
  if (ed25519_public_key.size() != kEd25519PublicKeyBytes)
    throw InvalidInput("invalid Ed25519 public key length");
  // The kid is the prefix followed by the base64url of the 32 raw bytes, which public_key_from_id
  // decodes back.
  std::string kid(kEd25519KidPrefix);
  kid += base64url_encode(ed25519_public_key);
  return kid;
}

// Picks the algorithm by prefix and checks the decoded length for it. An Ed25519 kid naming a
// small-order point is refused here too, so such a key never reaches verification.
PublicKey public_key_from_id(std::string_view kid) {
  if (kid.starts_with(kEd25519KidPrefix)) {
    std::string raw = base64url_decode(kid.substr(kEd25519KidPrefix.size()));
    if (raw.size() != kEd25519PublicKeyBytes)
      throw InvalidInput("invalid Ed25519 public key length");
    if (ed25519_small_order(raw)) throw InvalidInput("key id names a small-order Ed25519 key");
    return PublicKey{KeyAlgorithm::Ed25519, std::move(raw)};
  }
  if (kid.starts_with(kMLDSA65KidPrefix)) {
    std::string raw = base64url_decode(kid.substr(kMLDSA65KidPrefix.size()));
    if (raw.size() != kMLDSA65PublicKeyBytes)
      throw InvalidInput("invalid ML-DSA-65 public key length");
    return PublicKey{KeyAlgorithm::MLDSA65, std::move(raw)};
  }
  throw InvalidInput("unsupported key identifier");
}

// Ed25519 takes no context string here, so a non-empty context fails instead of being ignored. Any
// exception from either path becomes false.
bool verify_signature(const PublicKey& key, std::string_view message, std::string_view signature,
                      std::string_view context) {
  try {
    switch (key.algorithm) {
      case KeyAlgorithm::Ed25519:
        return context.empty() && ed25519_verify(key.raw, message, signature);
      case KeyAlgorithm::MLDSA65:
        return mldsa65_verify(key.raw, message, signature, context);
    }
  } catch (...) {
  }
  return false;
}

namespace {

// verify_envelope, handing back the payload's canonical bytes (the span of
// the signed bytes that holds them) when `canonical_payload` is given.
// With `id_member` given, `id_bytes` receives the canonical payload without
// that member, cut from the same pass.
const Object& verify_envelope_keeping(const Value& envelope, std::string* canonical_payload,
                                      const std::string_view* id_member = nullptr,
                                      std::string* id_bytes = nullptr) {
  // Shape checks come first, each with its own error. A non-object is WrongType, a missing or
  // unknown alg is unsupported, and any other missing or mistyped member is malformed.
  const Object* env = envelope.if_object();
  if (env == nullptr) throw WrongType("signed envelope must be an object");

  const Value* alg_v = env->if_contains("alg");
  const json::string* alg_s = alg_v ? alg_v->if_string() : nullptr;
  if (alg_s == nullptr || (*alg_s != kAlgEdDSA && *alg_s != kAlgMLDSA65))
    throw InvalidInput("unsupported signature algorithm");
  const std::string_view alg(alg_s->data(), alg_s->size());

  const Value* kid_v = env->if_contains("kid");
  const Value* payload_v = env->if_contains("payload");
  const Value* sig_v = env->if_contains("signature");
  if (kid_v == nullptr || !kid_v->is_string() || payload_v == nullptr || !payload_v->is_object() ||
      sig_v == nullptr || !sig_v->is_string())
    throw InvalidInput("malformed signed envelope");
  const std::string_view kid = text_view(*kid_v);
  const std::string_view sig_text = text_view(*sig_v);

  // Every failure from here on is the same "invalid signature": which step
  // failed is not revealed.
  bool ok = false;
  try {
    const std::string sig = base64url_decode(sig_text);
    const bool eddsa = alg == kAlgEdDSA;
    // A decoded signature of the wrong length for alg, such as 3309 bytes under EdDSA, goes
    // straight to failure without parsing the kid.
    if (sig.size() == (eddsa ? kEd25519SignatureBytes : kMLDSA65SignatureBytes)) {
      const PublicKey key = public_key_from_id(kid);
      // The key id fixes the algorithm; an alg naming the other one fails.
      if ((key.algorithm == KeyAlgorithm::Ed25519) == eddsa) {
        std::string bytes;
        bytes.reserve(domain_tag().size() + 96 + kid.size() + 64 * payload_v->get_object().size());
        // With an id member, the same signed bytes are written with the payload split, so id_bytes
        // comes out of this pass with no second canonicalisation. The full output must equal what
        // append_envelope_signed_bytes writes, or the signature would not match.
        if (id_member != nullptr) {
          bytes.append(domain_tag());
          bytes.append("{\"alg\":");
          append_json_text(bytes, alg);
          bytes.append(",\"kid\":");
          append_json_text(bytes, kid);
          bytes.append(",\"payload\":");
          // Cleared first, because the split appends.
          id_bytes->clear();
          append_canonical_json_split(bytes, *id_bytes, payload_v->get_object(), *id_member);
          bytes.push_back('}');
        } else {
          append_envelope_signed_bytes(bytes, alg, kid, *payload_v);
        }
        ok = verify_signature(key, bytes, sig);
        if (ok && canonical_payload != nullptr) {
          // The signed bytes end with `,"payload":` + payload + `}`; the
          // prefix before the payload has a fixed form.
          std::string prefix(domain_tag());
          prefix.append("{\"alg\":");
          append_json_text(prefix, alg);
          prefix.append(",\"kid\":");
          append_json_text(prefix, kid);
          prefix.append(",\"payload\":");
          // For example, with an empty payload the bytes end with the prefix, then {}, then }. The
          // span starting at prefix.size() with length size minus prefix minus 1 is exactly {}.
          canonical_payload->assign(bytes, prefix.size(), bytes.size() - prefix.size() - 1);
        }
      }
    }
  } catch (const Error&) {
    ok = false;
  }
  if (!ok) throw InvalidInput("invalid signature");
  // The returned reference points into envelope, so it is valid only while envelope lives.
  return payload_v->get_object();
}

}  // namespace

const Object& verify_envelope(const Value& envelope) {
  return verify_envelope_keeping(envelope, nullptr);
}

const Object& verify_envelope(const Value& envelope, std::string& canonical_payload) {
  return verify_envelope_keeping(envelope, &canonical_payload);
}

// id_member is passed by address and only has to live for this call.
const Object& verify_envelope(const Value& envelope, std::string_view id_member,
                              std::string& id_bytes) {
  return verify_envelope_keeping(envelope, nullptr, &id_member, &id_bytes);
}

// --- Ed25519KeyPair -------------------------------------------------------------

struct Ed25519KeyPair::Impl {
  PkeyPtr pkey;  // OpenSSL wipes the private key bytes when it frees the key
  std::string public_key;
  std::string kid;

  // Signing contexts already initialised for this key, so a signature does
  // not look the algorithm up and set up a context each time. A signer
  // takes one out, signs and puts it back; they die with the key pair, so
  // no context keeps the private key alive after it.
  static constexpr std::size_t kMaxIdleContexts = 16;
  // Guards sign_ctxs only. A context that has been taken out is used by one signer, outside the
  // lock.
  mutable std::mutex sign_mu;
  mutable std::vector<EVP_MD_CTX*> sign_ctxs;

  // Only idle contexts are freed here. A context taken by a signer is returned or freed by that
  // signer.
  ~Impl() {
    for (EVP_MD_CTX* c : sign_ctxs) EVP_MD_CTX_free(c);
  }

  // A context ready to sign with this key; nullptr when OpenSSL fails.
  EVP_MD_CTX* take_sign_ctx() const {
    {
      // Reuses an idle context if there is one. Otherwise a new one is created and set up without
      // the lock held.
      std::lock_guard lock(sign_mu);
      if (!sign_ctxs.empty()) {
        EVP_MD_CTX* c = sign_ctxs.back();
        sign_ctxs.pop_back();
        return c;
      }
    }
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (c != nullptr && !init_sign_ctx(c)) {
      EVP_MD_CTX_free(c);
      c = nullptr;
    }
    return c;
  }

  // Reset drops any earlier state before binding this key for signing.
  bool init_sign_ctx(EVP_MD_CTX* c) const {
    EVP_MD_CTX_reset(c);
    return EVP_DigestSignInit(c, nullptr, nullptr, nullptr, pkey.get()) == 1;
  }

  void return_sign_ctx(EVP_MD_CTX* c) const {
    {
      std::lock_guard lock(sign_mu);
      // At most 16 idle contexts are kept. Extra ones left over from bursts of concurrent signing
      // are freed.
      if (sign_ctxs.size() < kMaxIdleContexts) {
        sign_ctxs.push_back(c);
        return;
      }
    }
    EVP_MD_CTX_free(c);
  }

  // Derives the public key and kid once. A failure throws, so every Impl that exists has both set.
  explicit Impl(PkeyPtr key) : pkey(std::move(key)) {
    unsigned char pub[kEd25519PublicKeyBytes];
    std::size_t len = sizeof(pub);
    if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &len) != 1 || len != sizeof(pub))
      openssl_failure("Ed25519 public key derivation failed");
    public_key.assign(reinterpret_cast<const char*>(pub), len);
    kid = key_id(public_key);
  }
};

Ed25519KeyPair Ed25519KeyPair::generate() {
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool ok =
      ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &raw) == 1;
  EVP_PKEY_CTX_free(ctx);
  // Keygen's output is owned before the check, so a partial result is freed when this throws.
  PkeyPtr key(raw);
  if (!ok || !key) openssl_failure("Ed25519 key generation failed");
  return Ed25519KeyPair(std::make_shared<const Impl>(std::move(key)));
}

// The 32 bytes are the raw private seed. Any other length is refused before OpenSSL sees it.
Ed25519KeyPair Ed25519KeyPair::from_private_bytes(std::string_view seed32) {
  if (seed32.size() != 32) throw InvalidInput("invalid Ed25519 private key length");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed32), seed32.size()));
  if (!key) openssl_failure("Ed25519 private key import failed");
  return Ed25519KeyPair(std::make_shared<const Impl>(std::move(key)));
}

Ed25519KeyPair Ed25519KeyPair::from_pem(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, so larger input is refused with the same message as a bad
  // key.
  if (pem.size() > static_cast<std::size_t>(INT32_MAX))
    throw InvalidInput("not an unencrypted Ed25519 private key in PEM PKCS#8 form");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) openssl_failure("PEM reader failed");
  // A password callback that supplies nothing: an encrypted key fails
  // instead of prompting on the terminal.
  pem_password_cb* no_password = [](char*, int, int, void*) -> int { return 0; };
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
  // Errors are cleared whether or not the read worked, so a refused PEM leaves no queued OpenSSL
  // error.
  ERR_clear_error();
  // A valid key of another algorithm is refused as well.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw InvalidInput("not an unencrypted Ed25519 private key in PEM PKCS#8 form");
  return Ed25519KeyPair(std::make_shared<const Impl>(std::move(key)));
}

std::string Ed25519KeyPair::to_pem() const {
  // Secure-heap memory BIO: its buffer is wiped when freed.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  // With no cipher given, the private key is written unencrypted in PKCS#8 form.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), impl_->pkey.get(), nullptr, nullptr, 0,
                                            nullptr, nullptr) != 1)
    openssl_failure("PEM writer failed");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || data == nullptr) openssl_failure("PEM writer failed");
  // The returned string is ordinary memory. Only the BIO's buffer is wiped.
  return std::string(data, static_cast<std::size_t>(len));
}

std::string Ed25519KeyPair::kid() const { return impl_->kid; }

const std::string& Ed25519KeyPair::public_key() const { return impl_->public_key; }

std::string Ed25519KeyPair::sign(std::string_view data) const {
  // Sized to 64 bytes up front. len reports how many were written.
  std::string sig(kEd25519SignatureBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sig.data());
  EVP_MD_CTX* ctx = impl_->take_sign_ctx();
  if (ctx == nullptr) openssl_failure("Ed25519 signing failed");
  std::size_t len = sig.size();
  bool ok = EVP_DigestSign(ctx, out, &len, u8(data), data.size()) == 1;
  if (!ok) {
    // A library that allows one signature per initialisation: set the
    // context up again and sign once more (Ed25519 is deterministic, the
    // result is the same).
    ERR_clear_error();
    len = sig.size();
    ok = impl_->init_sign_ctx(ctx) && EVP_DigestSign(ctx, out, &len, u8(data), data.size()) == 1;
  }
  // A context that failed twice is freed instead of going back to the pool.
  if (!ok) {
    EVP_MD_CTX_free(ctx);
    openssl_failure("Ed25519 signing failed");
  }
  impl_->return_sign_ctx(ctx);
  // The length is checked after the context is returned, so the pool keeps it even when this
  // throws.
  if (len != kEd25519SignatureBytes) openssl_failure("Ed25519 signing failed");
  return sig;
}

// The lambda captures this and is called before build_signed_envelope returns.
Object Ed25519KeyPair::sign_envelope(const Object& payload) const {
  return build_signed_envelope(kAlgEdDSA, impl_->kid, payload,
                               [this](std::string_view bytes) { return sign(bytes); });
}

// --- MLDSA65KeyPair ---------------------------------------------------------------

#if defined(QV_MLDSA_OPENSSL)

struct MLDSA65KeyPair::Impl {
  PkeyPtr pkey;
  std::string public_key;
  std::string kid;
};

namespace {

// Exports the raw public key into a 1952-byte buffer, and any other length is a failure. The kid
// is the ML-DSA-65 prefix followed by the base64url of those bytes.
std::shared_ptr<const MLDSA65KeyPair::Impl> mldsa65_impl(PkeyPtr key) {
  std::string pub(kMLDSA65PublicKeyBytes, '\0');
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) !=
          1 ||
      len != kMLDSA65PublicKeyBytes)
    openssl_failure("ML-DSA-65 public key export failed");
  auto impl = std::make_shared<MLDSA65KeyPair::Impl>();
  impl->pkey = std::move(key);
  impl->kid = std::string(kMLDSA65KidPrefix) + base64url_encode(pub);
  impl->public_key = std::move(pub);
  return impl;
}

}  // namespace

MLDSA65KeyPair MLDSA65KeyPair::generate() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, kMLDSA65Name));
  if (!key) openssl_failure("ML-DSA-65 key generation failed");
  return MLDSA65KeyPair(mldsa65_impl(std::move(key)));
}

MLDSA65KeyPair MLDSA65KeyPair::from_pem(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT32_MAX))
    throw InvalidInput("not an unencrypted ML-DSA-65 private key in PEM PKCS#8 form");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) openssl_failure("PEM reader failed");
  pem_password_cb* no_password = [](char*, int, int, void*) -> int { return 0; };
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
  ERR_clear_error();
  // EVP_PKEY_is_a refuses keys of any other algorithm.
  if (!key || EVP_PKEY_is_a(key.get(), kMLDSA65Name) != 1)
    throw InvalidInput("not an unencrypted ML-DSA-65 private key in PEM PKCS#8 form");
  return MLDSA65KeyPair(mldsa65_impl(std::move(key)));
}

std::string MLDSA65KeyPair::to_pem() const {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), impl_->pkey.get(), nullptr, nullptr, 0,
                                            nullptr, nullptr) != 1)
    openssl_failure("PEM writer failed");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || data == nullptr) openssl_failure("PEM writer failed");
  return std::string(data, static_cast<std::size_t>(len));
}

// Fetches a new context and algorithm on each call and frees both before any throw. The signature
// must come out at exactly 3309 bytes.
std::string MLDSA65KeyPair::sign(std::string_view data) const {
  std::string sig(kMLDSA65SignatureBytes, '\0');
  std::size_t len = sig.size();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey.get(), nullptr);
  EVP_SIGNATURE* alg = EVP_SIGNATURE_fetch(nullptr, kMLDSA65Name, nullptr);
  // Empty context string; hedged signing (OpenSSL's default).
  const bool ok = pctx != nullptr && alg != nullptr &&
                  EVP_PKEY_sign_message_init(pctx, alg, nullptr) == 1 &&
                  EVP_PKEY_sign(pctx, reinterpret_cast<unsigned char*>(sig.data()), &len, u8(data),
                                data.size()) == 1;
  EVP_SIGNATURE_free(alg);
  EVP_PKEY_CTX_free(pctx);
  if (!ok || len != kMLDSA65SignatureBytes) openssl_failure("ML-DSA-65 signing failed");
  return sig;
}

#else  // PQClean

namespace {
constexpr std::size_t kMLDSA65SeedBytes = 32;
constexpr std::size_t kMLDSA65ExpandedBytes = PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES;
static_assert(kMLDSA65ExpandedBytes == 4032);

// The two DER forms of an ML-DSA-65 PrivateKeyInfo that are read: version 0,
// AlgorithmIdentifier {id-ml-dsa-65, 2.16.840.1.101.3.4.3.18, no
// parameters}, and a privateKey OCTET STRING holding either the seed as
// [0] IMPLICIT OCTET STRING, or SEQUENCE {seed OCTET STRING, expandedKey
// OCTET STRING}. DER has one encoding of each, so a key is one of these
// prefixes followed by its bytes exactly.
constexpr unsigned char kSeedFormPrefix[] = {0x30, 0x34, 0x02, 0x01, 0x00, 0x30, 0x0b, 0x06,
                                             0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                                             0x03, 0x12, 0x04, 0x22, 0x80, 0x20};
constexpr unsigned char kBothFormPrefix[] = {
    0x30, 0x82, 0x0f, 0xfe, 0x02, 0x01, 0x00, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x03, 0x12, 0x04, 0x82, 0x0f, 0xea, 0x30, 0x82, 0x0f, 0xe6, 0x04, 0x20};
constexpr unsigned char kBothFormExpandedHeader[] = {0x04, 0x82, 0x0f, 0xc0};
// The totals are 22 + 32 = 54 bytes for the seed form and 30 + 32 + 4 + 4032 = 4098 for the form
// with both, which the static_assert ties to the prefixes.
constexpr std::size_t kSeedFormBytes = sizeof(kSeedFormPrefix) + kMLDSA65SeedBytes;
constexpr std::size_t kBothFormBytes = sizeof(kBothFormPrefix) + kMLDSA65SeedBytes +
                                       sizeof(kBothFormExpandedHeader) + kMLDSA65ExpandedBytes;
static_assert(kSeedFormBytes == 0x34 + 2 && kBothFormBytes == 0x0ffe + 4);

// Length is checked before memcmp, so a short buffer is never read past its end.
bool starts_with_bytes(const unsigned char* data, std::size_t size, const unsigned char* prefix,
                       std::size_t prefix_size) {
  return size >= prefix_size && std::memcmp(data, prefix, prefix_size) == 0;
}
}  // namespace

struct MLDSA65KeyPair::Impl {
  unsigned char seed[kMLDSA65SeedBytes];
  unsigned char secret[PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES];
  std::string public_key;
  std::string kid;
  Impl() = default;
  // Copying is deleted, so the secret bytes live in one place and are wiped once.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    OPENSSL_cleanse(seed, sizeof(seed));
    OPENSSL_cleanse(secret, sizeof(secret));
  }
};

namespace {

// The key pair FIPS 204 derives from `seed` (ML-DSA.KeyGen_internal): the
// seed is handed to key generation as its one random draw.
std::shared_ptr<const MLDSA65KeyPair::Impl> mldsa65_from_seed(const unsigned char* seed) {
  // The seed is copied into impl first, so the generator reads it from memory that is wiped along
  // with impl.
  auto impl = std::make_shared<MLDSA65KeyPair::Impl>();
  std::memcpy(impl->seed, seed, kMLDSA65SeedBytes);
  std::string pub(kMLDSA65PublicKeyBytes, '\0');
  qv_pqclean_random_failed();  // start from a clear flag
  qv_pqclean_use_seed(impl->seed);
  const int rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(
      reinterpret_cast<unsigned char*>(pub.data()), impl->secret);
  // A random-source failure reported by the flag counts even when the return code is 0.
  if (qv_pqclean_random_failed() || rc != 0)
    throw std::runtime_error("ML-DSA-65 key derivation failed");
  impl->kid = std::string(kMLDSA65KidPrefix) + base64url_encode(pub);
  impl->public_key = std::move(pub);
  return impl;
}

// Frees what PEM_read_bio allocated, wiping the key bytes.
struct PemParts {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  // The data buffer holds the DER private key, so it is wiped before being freed.
  ~PemParts() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(size));
  }
};

}  // namespace

// Draws 32 bytes from the private random generator, derives the key pair from them and wipes the
// stack copy. The copy kept in Impl is what to_pem writes.
MLDSA65KeyPair MLDSA65KeyPair::generate() {
  unsigned char seed[kMLDSA65SeedBytes];
  // The buffer is wiped on failure too, since it may be partly filled.
  if (RAND_priv_bytes(seed, sizeof(seed)) != 1) {
    OPENSSL_cleanse(seed, sizeof(seed));
    ERR_clear_error();
    throw std::runtime_error("ML-DSA-65 key generation failed: secure random source unavailable");
  }
  auto impl = mldsa65_from_seed(seed);
  OPENSSL_cleanse(seed, sizeof(seed));
  return MLDSA65KeyPair(std::move(impl));
}

MLDSA65KeyPair MLDSA65KeyPair::from_pem(std::string_view pem) {
  const auto refused = [] {
    return InvalidInput("not an unencrypted ML-DSA-65 private key in PEM PKCS#8 form");
  };
  if (pem.size() > static_cast<std::size_t>(INT32_MAX)) throw refused();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) openssl_failure("PEM reader failed");
  PemParts parts;
  // PEM_read_bio returns the label, headers and decoded DER without parsing the key, so the
  // accepted DER forms are matched here byte for byte.
  const int read = PEM_read_bio(bio.get(), &parts.name, &parts.header, &parts.data, &parts.size);
  ERR_clear_error();
  // An encrypted key is "ENCRYPTED PRIVATE KEY", or carries a header.
  if (read != 1 || parts.size <= 0 || std::strcmp(parts.name, "PRIVATE KEY") != 0 ||
      parts.header[0] != '\0')
    throw refused();
  const auto size = static_cast<std::size_t>(parts.size);
  const unsigned char* der = parts.data;
  // For example, 54 bytes of DER that start with the 22-byte seed prefix give the key derived from
  // the 32 bytes after it.
  if (size == kSeedFormBytes &&
      starts_with_bytes(der, size, kSeedFormPrefix, sizeof(kSeedFormPrefix)))
    return MLDSA65KeyPair(mldsa65_from_seed(der + sizeof(kSeedFormPrefix)));
  if (size == kBothFormBytes &&
      starts_with_bytes(der, size, kBothFormPrefix, sizeof(kBothFormPrefix))) {
    const unsigned char* seed = der + sizeof(kBothFormPrefix);
    const unsigned char* expanded_header = seed + kMLDSA65SeedBytes;
    // The header before the expanded key must match exactly as well.
    if (std::memcmp(expanded_header, kBothFormExpandedHeader, sizeof(kBothFormExpandedHeader)) != 0)
      throw refused();
    auto impl = mldsa65_from_seed(seed);
    // The stored expanded key must equal the one derived from the seed, compared in constant time,
    // so a seed and an expanded key that disagree are refused.
    if (CRYPTO_memcmp(impl->secret, expanded_header + sizeof(kBothFormExpandedHeader),
                      kMLDSA65ExpandedBytes) != 0)
      throw InvalidInput("ML-DSA-65 private key: the expanded key is not the seed's");
    return MLDSA65KeyPair(std::move(impl));
  }
  throw refused();
}

// Always writes the 54-byte seed form and never the expanded key. from_pem reads it back through
// its seed branch.
std::string MLDSA65KeyPair::to_pem() const {
  unsigned char der[kSeedFormBytes];
  std::memcpy(der, kSeedFormPrefix, sizeof(kSeedFormPrefix));
  std::memcpy(der + sizeof(kSeedFormPrefix), impl_->seed, kMLDSA65SeedBytes);
  // Secure-heap memory BIO: its buffer is wiped when freed.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  const bool written =
      bio && PEM_write_bio(bio.get(), "PRIVATE KEY", "", der, static_cast<long>(sizeof(der))) > 0;
  // The stack copy of the DER is wiped before checking whether the write worked.
  OPENSSL_cleanse(der, sizeof(der));
  if (!written) openssl_failure("PEM writer failed");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || data == nullptr) openssl_failure("PEM writer failed");
  return std::string(data, static_cast<std::size_t>(len));
}

std::string MLDSA65KeyPair::sign(std::string_view data) const {
  // FIPS 204 ML-DSA.Sign with an empty context (the message is bound as
  // 0x00 || 0x00 || M), hedged: fresh randomness from the secure source.
  std::string sig(kMLDSA65SignatureBytes, '\0');
  std::size_t len = 0;
  // Clearing the flag first keeps an earlier failure from failing this signature.
  qv_pqclean_random_failed();
  const int rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(
      reinterpret_cast<unsigned char*>(sig.data()), &len, u8(data), data.size(), nullptr, 0,
      impl_->secret);
  // Signing fails if the flag shows a random-source failure, if the return code is non-zero, or if
  // the length is not 3309 bytes.
  if (qv_pqclean_random_failed() || rc != 0 || len != kMLDSA65SignatureBytes)
    throw std::runtime_error("ML-DSA-65 signing failed");
  return sig;
}

#endif

// Shared by both builds, since each Impl has kid and public_key fields.
std::string MLDSA65KeyPair::kid() const { return impl_->kid; }

const std::string& MLDSA65KeyPair::public_key() const { return impl_->public_key; }

// alg is fixed by the key pair type and the kid carries the matching prefix, so verification finds
// the two in agreement.
Object MLDSA65KeyPair::sign_envelope(const Object& payload) const {
  return build_signed_envelope(kAlgMLDSA65, impl_->kid, payload,
                               [this](std::string_view bytes) { return sign(bytes); });
}

}  // namespace quorvanta
