// Fleet distribution of one signed policy bundle to the policy registries
// of many gates, with a report anyone holding the bundle can verify later.
//
// Distribution is fail-closed and all-or-nothing: the bundle is verified
// once under the distributor's trusted authorities, then every registry
// that would take it is checked (its own trusted set, a different payload
// already held for the version) before any registry changes; the first
// refusal, in gate order, raises and leaves the whole fleet as it was. A
// registry already running a version at least as new is left alone, so a
// repeated distribution is a no-op and a downgrade is never applied.
//
// Thread-safety: no locks. The registries are changed in place; nothing
// else may use them during a distribution. verify_policy_distribution_report
// is a pure function.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quorvanta/core/document.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/time.h"
#include "quorvanta/distribution/policy_registry.h"

namespace quorvanta {

inline constexpr std::string_view kPolicyDistributionReportType =
    "quorvanta:PolicyDistributionReport";
inline constexpr std::string_view kPolicyDistributionReportVersion = "0.1";
inline constexpr std::string_view kPolicyActivatedDetail = "policy bundle activated";
inline constexpr std::string_view kPolicyAlreadyCurrentDetail = "already at a current version";

class GatePolicyAck {
 public:
  GatePolicyAck(std::string gate_id, std::string policy_id, std::string bundle_id, bool applied,
                std::optional<std::int64_t> current_before,
                std::optional<std::int64_t> current_after, std::optional<std::string> detail);

  const std::string& gate_id() const { return gate_id_; }
  const std::string& policy_id() const { return policy_id_; }
  const std::string& bundle_id() const { return bundle_id_; }
  bool applied() const { return applied_; }
  std::optional<std::int64_t> current_before() const { return current_before_; }
  std::optional<std::int64_t> current_after() const { return current_after_; }
  const std::optional<std::string>& detail() const { return detail_; }

  // {gate_id, policy_id, bundle_id, applied, current_before, current_after, detail}.
  Object to_dict() const;

 private:
  std::string gate_id_, policy_id_, bundle_id_;
  bool applied_;
  std::optional<std::int64_t> current_before_, current_after_;
  std::optional<std::string> detail_;
};

// Gate id to registry; std::map keeps gate ids in code-point order.
using PolicyRegistries = std::map<std::string, std::shared_ptr<PolicyRegistry>>;

class PolicyDistributor {
 public:
  // The set is always passed to verification: an empty one refuses every
  // bundle.
  explicit PolicyDistributor(TrustedSet trusted_authorities = {});

  // Applies `bundle` to every registry at one instant (`now`, else the
  // current UTC time read once) and returns the report {type,
  // schema_version, policy_id, bundle_id, bundle_version, overall_result,
  // summary, acks}. Verification and registry refusals raise with their
  // messages, and no registry changes; a verified payload without
  // bundle_id is MissingField. A null registry is InvalidInput.
  Object distribute(const Value& bundle, const PolicyRegistries& registries,
                    std::optional<Instant> now = std::nullopt) const;

 private:
  TrustedSet trusted_;
};

struct VerifyPolicyDistributionReportOptions {
  // Absent: no authority test; an empty set trusts nobody.
  std::optional<TrustedSet> trusted_authorities = std::nullopt;
  std::optional<Instant> now = std::nullopt;
};

// The report, unchanged, when it is consistent with the bundle (which must
// verify at `now`). InvalidInput at the first failed check.
Object verify_policy_distribution_report(const Value& report, const Value& bundle,
                                         const VerifyPolicyDistributionReportOptions& options = {});

}  // namespace quorvanta
