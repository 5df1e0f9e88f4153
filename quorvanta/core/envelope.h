// Signed envelopes, key ids and the two software key pairs.
//
// An envelope is {"alg", "kid", "payload", "signature"}; the signature
// covers the domain tag followed by the canonical JSON of {alg, kid,
// payload}.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quorvanta/core/json.h"

namespace quorvanta {

inline constexpr std::string_view kAlgEdDSA = "EdDSA";
inline constexpr std::string_view kAlgMLDSA65 = "ML-DSA-65";
inline constexpr std::string_view kEd25519KidPrefix = "quorvanta:key:ed25519:";
inline constexpr std::string_view kMLDSA65KidPrefix = "quorvanta:key:mldsa65:";

// The 29-byte domain tag (28 ASCII bytes and a zero byte).
std::string_view domain_tag();
// domain_tag() + canonical_json({alg, kid, payload}). Copies `payload` once;
// append_envelope_signed_bytes avoids that for a payload held as a Value.
std::string envelope_signed_bytes(std::string_view alg, std::string_view kid,
                                  const Object& payload);
// The same bytes appended to `out`, for a payload already held as a Value
// (no copy of the payload is made). Canonical JSON errors propagate.
void append_envelope_signed_bytes(std::string& out, std::string_view alg, std::string_view kid,
                                  const Value& payload);
// Builds {alg, kid, payload, signature}: `sign` receives the signed bytes
// and returns the raw signature, written as unpadded base64url. Errors of
// `sign` propagate unchanged.
Object build_signed_envelope(std::string_view alg, std::string_view kid, const Object& payload,
                             const std::function<std::string(std::string_view)>& sign);

// Anything that signs envelopes: the key pairs and BackedKeyPair.
// Thread-safety: kid and sign_envelope may be called from any number of
// threads at once. The key pairs below hold immutable key material shared
// between copies; Ed25519 takes its reusable signing contexts from a pool
// under a lock, ML-DSA-65 makes a fresh context per signature, and
// BackedKeyPair is as safe as its backend's sign.
class EnvelopeSigner {
 public:
  virtual ~EnvelopeSigner() = default;
  virtual std::string kid() const = 0;
  // {alg, kid, payload, signature} over a copy of `payload`. Canonical JSON
  // errors propagate.
  virtual Object sign_envelope(const Object& payload) const = 0;
};

enum class KeyAlgorithm { Ed25519, MLDSA65 };

struct PublicKey {
  KeyAlgorithm algorithm;
  std::string raw;  // 32 bytes (Ed25519) or 1952 bytes (ML-DSA-65)
};

class Ed25519KeyPair final : public EnvelopeSigner {
 public:
  static Ed25519KeyPair generate();
  // Wraps an existing private key given as its 32-byte seed (InvalidInput
  // "invalid Ed25519 private key length" otherwise). The key bytes are wiped
  // when the last copy of the pair is destroyed.
  static Ed25519KeyPair from_private_bytes(std::string_view seed32);
  // Reads / writes unencrypted PEM PKCS#8. from_pem throws InvalidInput when
  // the text is not an Ed25519 private key (an encrypted key is refused, it
  // never prompts). to_pem returns key material: the caller must protect it.
  static Ed25519KeyPair from_pem(std::string_view pem);
  std::string to_pem() const;

  std::string kid() const override;
  const std::string& public_key() const;  // raw 32 bytes
  Object sign_envelope(const Object& payload) const override;
  // Raw Ed25519 signature (64 bytes) over exactly `data`.
  std::string sign(std::string_view data) const;

  struct Impl;

 private:
  explicit Ed25519KeyPair(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

class MLDSA65KeyPair final : public EnvelopeSigner {
 public:
  static MLDSA65KeyPair generate();
  // Reads / writes unencrypted PEM PKCS#8 (algorithm id-ml-dsa-65). to_pem
  // writes the private key with its 32-byte seed, from which the whole key
  // is derived (the seed alone, or with the expanded key where OpenSSL holds
  // the key); from_pem reads the seed form and the form that carries the
  // seed with the expanded key (which must be the seed's). It
  // throws InvalidInput "not an unencrypted ML-DSA-65 private key in PEM
  // PKCS#8 form" for anything else (an encrypted key is refused, it never
  // prompts); where the key is held without a library that expands keys, a
  // key given only in expanded form is refused as well, since its public
  // key cannot be recovered. to_pem returns key material: the caller must
  // protect it.
  static MLDSA65KeyPair from_pem(std::string_view pem);
  std::string to_pem() const;
  std::string kid() const override;
  const std::string& public_key() const;  // raw 1952 bytes
  Object sign_envelope(const Object& payload) const override;
  // Raw ML-DSA-65 signature (3309 bytes) over `data`, empty context.
  std::string sign(std::string_view data) const;

  struct Impl;

 private:
  explicit MLDSA65KeyPair(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The Ed25519 key id of a raw 32-byte public key.
std::string key_id(std::string_view ed25519_public_key);
// The key a key id names. InvalidInput with the detailed messages; an
// Ed25519 key of small order (the identity or another of the eight torsion
// points, in any encoding), under which forged signatures verify, is
// "key id names a small-order Ed25519 key".
PublicKey public_key_from_id(std::string_view kid);

// Raw verification beneath verify_envelope (no domain tag added). True only
// for a valid signature of the key's algorithm with the exact lengths; never
// throws. `context` is the ML-DSA-65 context string (at most 255 bytes); a
// non-empty context never verifies for Ed25519 (pure Ed25519 has none),
// and nothing verifies under a small-order Ed25519 key.
bool verify_signature(const PublicKey& key, std::string_view message, std::string_view signature,
                      std::string_view context = {});

// Verifies and returns a reference to the envelope's own payload object.
// Safe from any number of threads (per-thread verification contexts).
// WrongType when `envelope` is not an object; InvalidInput otherwise.
const Object& verify_envelope(const Value& envelope);
// As verify_envelope; on success `canonical_payload` also receives the
// canonical JSON of the payload, exactly the bytes the signature covered,
// so a caller that digests the payload need not canonicalise it again.
const Object& verify_envelope(const Value& envelope, std::string& canonical_payload);
// As verify_envelope, for a payload that carries its own content id in the
// top-level member `id_member`: `id_bytes` is replaced by the canonical
// bytes of the payload without that member (what the id covers; the whole
// payload when it lacks the member), cut from the same canonicalisation as
// the signed bytes. Its content is unspecified when verification fails.
const Object& verify_envelope(const Value& envelope, std::string_view id_member,
                              std::string& id_bytes);
// The payload lives in the envelope: a temporary envelope is refused at
// compile time (`verify_envelope(Value(e))` does not compile).
const Object& verify_envelope(Value&& envelope) = delete;
const Object& verify_envelope(Value&& envelope, std::string& canonical_payload) = delete;
const Object& verify_envelope(Value&& envelope, std::string_view id_member,
                              std::string& id_bytes) = delete;

}  // namespace quorvanta
