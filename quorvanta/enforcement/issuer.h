// Capability issuance: the issuer turns an allowed decision for one request
// into a signed, short-lived, single-use capability envelope.
//
// Two payload forms:
//  * version "0.1" (issue): exactly one agent, target, action and purpose;
//  * version "0.2" / "1.0" (issue_scoped): a target pattern, action and
//    purpose lists, constraints, an approval tier and delegation settings;
//    the root of attenuation and delegation chains (enforcement/attenuation.h).
//
// Every capability id is capability_content_id of its payload
// (enforcement/capability.h). Every failure is raised before anything is
// signed.
//
// Thread-safety: one issuer may issue from any number of threads at once
// (the gate service signs from every HTTP thread): it is immutable after
// construction, and its EnvelopeSigner is safe for concurrent signing
// (core/envelope.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/core/types.h"
#include "quorvanta/enforcement/attenuation.h"
#include "quorvanta/enforcement/capability.h"

namespace quorvanta {

// TTL bounds of every capability, in seconds.
inline constexpr double kMinCapabilityTtl = 1;
inline constexpr double kMaxCapabilityTtl = 300;

struct IssueOptions {
  // 1 to 300 seconds inclusive; a fraction is carried into `expires_at`.
  Seconds ttl_seconds = 30;
  // The issuance instant: overrides the clock (utc_now) for this call. For
  // simulators and deterministic tests.
  std::optional<Instant> now = std::nullopt;
};

struct IssueScopedOptions {
  Seconds ttl_seconds = 30;
  // Absent or empty: the request's action alone.
  std::optional<std::vector<std::string>> actions = std::nullopt;
  // Absent or empty: the request's purpose alone.
  std::optional<std::vector<std::string>> purposes = std::nullopt;
  // A glob pattern or a literal. Absent or empty: the request's target.
  std::optional<std::string> target = std::nullopt;
  // 0 (automatic), 1 (operator approval) or 2 (human present).
  Int approval_tier = 0;
  bool delegation_allowed = false;
  // 0 to 3.
  Int max_delegation_depth = 0;
  // Absent: null in the payload. An empty list stays an empty list.
  std::optional<std::vector<std::string>> delegate_allowlist = std::nullopt;
  // "0.2" or "1.0".
  std::string wire_version = "0.2";
  // The issuance instant: overrides the clock (utc_now) for this call.
  std::optional<Instant> now = std::nullopt;
};

class CapabilityIssuer {
 public:
  // InvalidInput when `signer` is null.
  explicit CapabilityIssuer(std::shared_ptr<const EnvelopeSigner> signer);
  // Copies a concrete signer (the key pairs share their key material).
  template <typename Signer>
  requires(std::is_base_of_v<EnvelopeSigner, Signer> &&
           !std::is_same_v<std::remove_cvref_t<Signer>,
                           EnvelopeSigner>) explicit CapabilityIssuer(Signer signer)
      : CapabilityIssuer(std::shared_ptr<const EnvelopeSigner>(
            std::make_shared<const Signer>(std::move(signer)))) {}

  // A version "0.1" capability envelope. PermissionDenied for a denied
  // decision or an unknown obligation; InvalidInput otherwise.
  Object issue(const ActionRequest& request, const Decision& decision,
               const IssueOptions& options = {}) const;
  Object issue(const ActionRequest& request, const Decision& decision, Seconds ttl_seconds) const {
    return issue(request, decision, IssueOptions{.ttl_seconds = ttl_seconds});
  }

  // A version "0.2" (or "1.0") root capability envelope. PermissionDenied
  // for a denied decision; InvalidInput otherwise.
  Object issue_scoped(const ActionRequest& request, const Decision& decision,
                      const IssueScopedOptions& options = {}) const;

  // Verifies a parent envelope signed by this issuer's key, derives the
  // child with attenuate_capability(parent, options) and signs it.
  // Envelope failures propagate unchanged; every other refusal is
  // InvalidInput.
  Object issue_attenuated(const Value& parent_envelope,
                          const AttenuationOptions& options = {}) const;

  // The signer of every capability issued here.
  const std::shared_ptr<const EnvelopeSigner>& signer() const { return signer_; }
  // The signer's key id (read once at construction).
  const std::string& kid() const { return kid_; }

 private:
  std::shared_ptr<const EnvelopeSigner> signer_;
  std::string kid_;
};

}  // namespace quorvanta
