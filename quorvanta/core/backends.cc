/*
 * Software signing backends and an adapter that lets any SigningBackend sign envelopes.
 * key_id_from_backend recomputes a backend's key id from its public key, so a caller can compare
 * it with the kid the backend reports.
 */
#include "quorvanta/core/backends.h"

#include <utility>

#include "quorvanta/core/base64url.h"
#include "quorvanta/core/errors.h"

namespace quorvanta {

std::string SigningBackend::public_key() const {
  throw WrongType("backend must provide public_key");
}

std::shared_ptr<SoftwareEd25519Backend> SoftwareEd25519Backend::generate() {
  return std::make_shared<SoftwareEd25519Backend>(Ed25519KeyPair::generate());
}

std::shared_ptr<SoftwareMLDSA65Backend> SoftwareMLDSA65Backend::generate() {
  return std::make_shared<SoftwareMLDSA65Backend>(MLDSA65KeyPair::generate());
}

BackedKeyPair::BackedKeyPair(std::shared_ptr<const SigningBackend> backend, std::string alg)
    : backend_(std::move(backend)), alg_(std::move(alg)) {
  // The algorithm is checked before the backend, so a null backend paired with a bad alg reports
  // the alg error.
  if (alg_ != kAlgEdDSA && alg_ != kAlgMLDSA65)
    throw InvalidInput("unsupported signature algorithm");
  if (!backend_) throw WrongType("backend must provide sign() and kid");
}

Object BackedKeyPair::sign_envelope(const Object& payload) const {
  const std::string kid = backend_->kid();
  return build_signed_envelope(alg_, kid, payload,
                               [this](std::string_view bytes) { return backend_->sign(bytes); });
}

std::string key_id_from_backend(const SigningBackend& backend) {
  const std::string kid = backend.kid();
  const std::string pub = backend.public_key();
  // The kid prefix alone picks the encoding. Any other kid falls to key_id, which rejects lengths
  // that are not Ed25519 keys.
  if (std::string_view(kid).starts_with(kMLDSA65KidPrefix)) {
    // 1952 bytes is the ML-DSA-65 public key size.
    if (pub.size() != 1952) throw InvalidInput("invalid ML-DSA-65 public key length");
    return std::string(kMLDSA65KidPrefix) + base64url_encode(pub);
  }
  return key_id(pub);
}

}  // namespace quorvanta
