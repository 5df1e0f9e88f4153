// Static analysis aids over a rule snapshot: invariant findings and a
// per-rule explanation of one decision. Neither changes the engine and
// neither is a formal proof.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/document.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/policy/engine.h"

namespace quorvanta {

// One finding. Immutable.
class RuleInvariant {
 public:
  RuleInvariant(std::string check, std::optional<std::string> rule_id, bool passes,
                std::string detail);
  const std::string& check() const { return check_; }
  const std::optional<std::string>& rule_id() const { return rule_id_; }
  bool passes() const { return passes_; }
  const std::string& detail() const { return detail_; }
  // check, rule_id (null for the whole policy), passes, detail.
  Object to_dict() const;
  friend bool operator==(const RuleInvariant&, const RuleInvariant&) = default;

 private:
  std::string check_;
  std::optional<std::string> rule_id_;
  bool passes_;
  std::string detail_;
};

// Three-valued containment answer.
enum class Containment { kFalse, kTrue, kUndecided };

// Whether every text the glob `candidate` can match is matched by `pattern`
// (conservative: undecided when both hold wildcards and differ).
Containment pattern_covers(std::string_view pattern, std::string_view candidate);
// Whether the patterns together cover every candidate; the first uncovered
// candidate decides between false and undecided.
Containment pattern_covers_all(const std::vector<std::string>& patterns,
                               const std::vector<std::string>& candidates);

struct PolicyInvariantsOptions {
  // Issuers whose allow rules count. Always tested: with an empty set (the
  // default) every allow rule is reported as untrusted.
  TrustedSet trusted_policy_issuers = {};
};

class PolicyInvariants {
 public:
  // Nothing is validated; duplicate ids are allowed.
  explicit PolicyInvariants(std::vector<PolicyRule> rules, PolicyInvariantsOptions options = {});

  const std::vector<PolicyRule>& rules() const { return rules_; }
  const TrustedSet& trusted_policy_issuers() const { return trusted_; }

  // Findings in order: per rule "untrusted_allow" then "allow_all", then
  // "deny_shadows_allow" per allow rule and deny rule; or the single
  // "empty_policy". Empty when no invariant is broken.
  std::vector<RuleInvariant> analyze() const;

 private:
  std::vector<PolicyRule> rules_;
  TrustedSet trusted_;
};

struct ExplainOptions {
  std::optional<Instant> now = std::nullopt;  // default: utc_now(), taken once
};

// {"decision": engine's Decision JSON, "applicable_rules": [{policy_id,
// effect, priority}...], "excluded_rules": [{policy_id, reason}...]}, both
// lists in insertion order. The rule walk ignores freshness and known-action
// gates. Raises what the engine raises.
Object explain_decision(const PolicyEngine& engine, const ActionRequest& request,
                        const ExplainOptions& options = {});

}  // namespace quorvanta
