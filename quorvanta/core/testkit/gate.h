// Test-only builders of capability payloads and envelopes, so the tests of
// every unit that handles capabilities (gate, receipts, gatekeeper,
// evidence, service) can craft (and re-sign) any payload, valid or not, and
// the outcome of one enforcement call as a text. Header-only: included by
// tests that link the enforcement library; never linked into a library.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/capability.h"
#include "quorvanta/enforcement/receipts.h"
#include "quorvanta/enforcement/replay_store.h"

namespace qvtest {

using quorvanta::ActionRequest;
using quorvanta::Array;
using quorvanta::EnvelopeSigner;
using quorvanta::Instant;
using quorvanta::Object;
using quorvanta::Value;

inline const Instant kT0 = Instant::from_utc(2026, 5, 4, 10, 0, 0);
inline constexpr std::int64_t kSecond = 1'000'000;  // in microseconds
// The verification time of most tests: five seconds after issuance, far
// from the wall clock on purpose, so a test shows that every time used is
// the call's time.
inline const Instant kNow = kT0.plus_micros(5 * kSecond);
inline const std::string kPolicyDigest = "sha256:" + std::string(64, 'a');

inline ActionRequest make_request(std::string id = "req-1",
                                  std::string agent = "urn:quorvanta:agent:robot-1",
                                  std::string target = "urn:quorvanta:target:door-7",
                                  std::string action = "qv.action.open",
                                  std::string purpose = "delivery") {
  return ActionRequest({.request_id = std::move(id),
                        .agent = std::move(agent),
                        .target = std::move(target),
                        .action = std::move(action),
                        .purpose = std::move(purpose),
                        .issued_at = kT0,
                        .context = Object{{"zone", "lobby"}}});
}

// A deterministic 24-character nonce.
inline std::string nonce_for(std::uint64_t n) {
  std::string s = "nonce-" + std::to_string(n);
  s.resize(24, 'x');
  return s;
}

// capability_id over everything but the two id members; a root's
// root_capability_id follows it.
inline void reseal(Object& payload, bool root = true) {
  const std::string id = quorvanta::capability_content_id(payload);
  const bool had_root = payload.contains("root_capability_id");
  payload["capability_id"] = id;
  if (had_root && root) payload["root_capability_id"] = id;
}

struct CapabilityShape {
  Instant issued_at = kT0;
  std::int64_t ttl_micros = 60'000'000;
  std::uint64_t nonce = 1;
};

namespace detail {

// Members 1 to 4 of either form.
inline Object capability_head(const EnvelopeSigner& issuer, const ActionRequest& request,
                              std::string_view version) {
  Object p;
  p["type"] = quorvanta::kCapabilityType;
  p["version"] = version;
  p["issuer"] = issuer.kid();
  p["agent"] = request.agent();
  p["target"] = request.target();
  return p;
}

// The request binding, policy, times and nonce of either form.
inline void add_binding_and_window(Object& p, const ActionRequest& request,
                                   const CapabilityShape& shape) {
  p["request_digest"] = request.digest();
  p["policy_digest"] = kPolicyDigest;
  p["matched_policy_ids"] = Array{"rule-1"};
  p["obligations"] = Array{"logAuditEvent"};
  p["issued_at"] = quorvanta::isoformat(shape.issued_at);
  p["not_before"] = quorvanta::isoformat(shape.issued_at);
  p["expires_at"] = quorvanta::isoformat(shape.issued_at.plus_micros(shape.ttl_micros));
  p["nonce"] = nonce_for(shape.nonce);
}

}  // namespace detail

inline Object v01_payload(const EnvelopeSigner& issuer, const ActionRequest& request,
                          CapabilityShape shape = {}) {
  Object p = detail::capability_head(issuer, request, "0.1");
  p["action"] = request.action();
  p["purpose"] = request.purpose();
  detail::add_binding_and_window(p, request, shape);
  p["capability_id"] = "";
  reseal(p);
  return p;
}

// A root in the scoped form ("0.2" by default), its scope the request's.
inline Object v02_payload(const EnvelopeSigner& issuer, const ActionRequest& request,
                          CapabilityShape shape = {}, std::string version = "0.2") {
  Object p = detail::capability_head(issuer, request, version);
  p["actions"] = Array{Value(request.action())};
  p["purposes"] = Array{Value(request.purpose())};
  detail::add_binding_and_window(p, request, shape);
  p["parent_capability_id"] = nullptr;
  p["constraints"] = Object();
  p["approval_tier"] = 0;
  p["delegation_allowed"] = false;
  p["max_delegation_depth"] = 0;
  p["delegate_agent"] = nullptr;
  p["delegation_depth"] = 0;
  p["delegate_allowlist"] = nullptr;
  p["capability_id"] = "";
  p["root_capability_id"] = "";
  reseal(p);
  return p;
}

// Where a receipt keeps its content id, for resign().
inline constexpr ContentIdMember kReceiptId{"receipt_id", quorvanta::kReceiptIdPrefix};

inline Value sign(const EnvelopeSigner& key, const Object& payload) {
  return Value(key.sign_envelope(payload));
}

namespace detail {

// A replay store's failure, carried as one of the system's error kinds so
// that written() names it.
class StorageFailure final : public quorvanta::Error {
 public:
  using quorvanta::Error::Error;
  std::string_view kind() const noexcept override { return "StorageError"; }
};

}  // namespace detail

// What one call did: "ok", or the written failure of what it threw, a
// replay store's StorageError written "StorageError: <message>" (as the
// HTTP interface answers it).
template <class F>
std::string outcome(F&& f) {
  return written(
      [&] {
        try {
          std::forward<F>(f)();
        } catch (const quorvanta::StorageError& e) {
          throw detail::StorageFailure(e.what());
        }
      },
      "ok");
}

}  // namespace qvtest
