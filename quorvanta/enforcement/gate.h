// The action gate: the last check before an actuator moves. It verifies a
// signed capability against the request being executed now, fail-closed,
// and only when every test passes consumes the capability id exactly once in
// its replay store.
//
// Refusals: a failed envelope verification stays InvalidInput (WrongType
// when the envelope is not an object); every other refusal is
// PermissionDenied with the reason as message; a failing store raises its
// StorageError unchanged. Nothing is consumed unless everything else passed.
//
// Thread-safety: authorize may be called from any number of threads at once
// on one gate; consumption is atomic in the replay store.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvanta/core/document.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/replay_store.h"
#include "quorvanta/enforcement/revocation.h"

namespace quorvanta {

class ActionGate;

// The claims of a capability that a gate verified and consumed, with the
// verification time. A read-only map over the claims. Only a gate makes
// one, which is what lets the receipt log accept it as proof.
class VerifiedCapability {
 public:
  const Object& claims() const { return claims_; }
  Instant authorized_at() const { return authorized_at_; }

  // MissingField (naming the member) when absent.
  const Value& operator[](std::string_view name) const;
  const Value& at(std::string_view name) const { return (*this)[name]; }
  // nullptr when absent.
  const Value* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return claims_.size(); }
  // Iteration over the members in payload order (key() / value()).
  Object::const_iterator begin() const { return claims_.begin(); }
  Object::const_iterator end() const { return claims_.end(); }

 private:
  friend class ActionGate;
  VerifiedCapability(Object claims, Instant authorized_at)
      : claims_(std::move(claims)), authorized_at_(authorized_at) {}

  Object claims_;
  Instant authorized_at_;
};

struct ActionGateOptions {
  // Key ids whose capabilities are honoured. Always tested: the gate is the
  // last check before an actuator moves, so an empty set (the default)
  // trusts nobody and refuses every capability as untrusted.
  TrustedSet trusted_issuers = {};
  // Null: the gate makes an InMemoryReplayStore of its own. Several gates
  // may share one store.
  std::shared_ptr<ReplayStore> replay_store = nullptr;
  // The owner's list, read (never copied) on every authorize, so a
  // revocation made after the gate was built applies to the next call.
  // Null: no revocation test.
  std::shared_ptr<const RevocationList> revocation_list = nullptr;
};

struct AuthorizeOptions {
  // The verification time: overrides the clock (utc_now) for this call.
  std::optional<Instant> now = std::nullopt;
  // The signed envelope of the capability's parent, when presented. Must
  // outlive the call.
  const Value* parent_capability = nullptr;
};

class ActionGate {
 public:
  // The maximum lifetime of a capability, and the shortest nonce.
  static constexpr std::int64_t kMaxLifetimeSeconds = 300;
  static constexpr std::size_t kMinNonceLength = 20;

  explicit ActionGate(ActionGateOptions options = {});

  // Runs every test in order and raises at the first failure; returns the
  // verified claims. Safe to call from many threads at once.
  VerifiedCapability authorize(const Value& capability, const ActionRequest& request,
                               const AuthorizeOptions& options = {}) const;

  const std::shared_ptr<ReplayStore>& replay_store() const { return replay_store_; }
  const std::shared_ptr<const RevocationList>& revocation_list() const { return revocation_list_; }
  bool trusts(std::string_view kid) const;

 private:
  TrustedSet trusted_issuers_;
  std::shared_ptr<ReplayStore> replay_store_;
  std::shared_ptr<const RevocationList> revocation_list_;
};

}  // namespace quorvanta
