// Signing backends: the narrow interface of a secure element or hardware
// key (sign bytes, name the public key), and the adapter that turns any
// backend into an envelope signer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"

namespace quorvanta {

// A key held behind an interface: the private key never crosses it.
// Implementations decide whether sign() may run from several threads at once
// (the software backends may).
class SigningBackend {
 public:
  virtual ~SigningBackend() = default;
  // The raw signature over exactly `data` (no domain tag added): 64 bytes
  // for Ed25519, 3309 for ML-DSA-65. Failures are thrown and pass unchanged
  // to the caller of BackedKeyPair::sign_envelope.
  virtual std::string sign(std::string_view data) const = 0;
  // The key id of the backend's public key.
  virtual std::string kid() const = 0;
  // The raw public key, for backends that expose it (key_id_from_backend
  // needs it). The default throws WrongType "backend must provide public_key".
  virtual std::string public_key() const;
};

// Reference backend over an Ed25519KeyPair.
class SoftwareEd25519Backend final : public SigningBackend {
 public:
  explicit SoftwareEd25519Backend(Ed25519KeyPair key_pair) : key_pair_(std::move(key_pair)) {}
  static std::shared_ptr<SoftwareEd25519Backend> generate();

  std::string sign(std::string_view data) const override { return key_pair_.sign(data); }
  std::string kid() const override { return key_pair_.kid(); }
  std::string public_key() const override { return key_pair_.public_key(); }
  const Ed25519KeyPair& key_pair() const { return key_pair_; }

 private:
  Ed25519KeyPair key_pair_;
};

// Reference backend over an MLDSA65KeyPair.
class SoftwareMLDSA65Backend final : public SigningBackend {
 public:
  explicit SoftwareMLDSA65Backend(MLDSA65KeyPair key_pair) : key_pair_(std::move(key_pair)) {}
  static std::shared_ptr<SoftwareMLDSA65Backend> generate();

  std::string sign(std::string_view data) const override { return key_pair_.sign(data); }
  std::string kid() const override { return key_pair_.kid(); }
  std::string public_key() const override { return key_pair_.public_key(); }
  const MLDSA65KeyPair& key_pair() const { return key_pair_; }

 private:
  MLDSA65KeyPair key_pair_;
};

// An envelope signer whose key lives in a backend. It does not compare
// `alg` with the backend's key type: a mismatched pair produces envelopes
// that verify_envelope refuses.
class BackedKeyPair final : public EnvelopeSigner {
 public:
  // Checks, in order: `alg` is "EdDSA" or "ML-DSA-65" (InvalidInput
  // "unsupported signature algorithm"); `backend` is present (WrongType
  // "backend must provide sign() and kid").
  explicit BackedKeyPair(std::shared_ptr<const SigningBackend> backend, std::string alg = "EdDSA");

  // The backend's key id, asked each time.
  std::string kid() const override { return backend_->kid(); }
  Object sign_envelope(const Object& payload) const override;

  const std::string& alg() const { return alg_; }
  const std::shared_ptr<const SigningBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<const SigningBackend> backend_;
  std::string alg_;
};

// The key id recomputed from the backend's public key: the ML-DSA-65 form
// when the backend's kid announces an ML-DSA-65 key, the Ed25519 form
// otherwise. Throws the key-encoding error (InvalidInput "invalid ... public
// key length") when the public key does not fit.
std::string key_id_from_backend(const SigningBackend& backend);

}  // namespace quorvanta
