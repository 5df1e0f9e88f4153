// The three core records: ActionRequest, PolicyRule, Decision.
//
// Thread-safety: records are immutable values; every const member may be
// used from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/core/time.h"
#include "quorvanta/core/types.h"

namespace quorvanta {

struct ActionRequestInit {
  std::string request_id;
  std::string agent;
  std::string target;
  std::string action;
  std::string purpose;
  std::optional<Instant> issued_at = std::nullopt;  // default: utc_now()
  Value context = Object();                         // must be an object
};

class ActionRequest {
 public:
  // Validates in order: the five texts, then context. Throws InvalidInput.
  explicit ActionRequest(ActionRequestInit init);

  const std::string& request_id() const { return request_id_; }
  const std::string& agent() const { return agent_; }
  const std::string& target() const { return target_; }
  const std::string& action() const { return action_; }
  const std::string& purpose() const { return purpose_; }
  Instant issued_at() const { return issued_at_; }
  const Object& context() const { return context_.get_object(); }

  // type, version, request_id, agent, target, action, purpose, issued_at,
  // context.
  Object to_dict() const;
  // digest(to_dict()). Computed once, on construction; a request whose
  // context cannot be canonicalised raises its error on each call instead.
  const std::string& digest() const;

  friend bool operator==(const ActionRequest&, const ActionRequest&) = default;

 private:
  std::string request_id_, agent_, target_, action_, purpose_;
  Instant issued_at_;
  Value context_;       // always an object; kept as a value so digest() needs no copy
  std::string digest_;  // empty when the context cannot be canonicalised

  std::string compute_digest() const;
};

struct PolicyRuleInit {
  std::string policy_id;
  std::string issuer;
  std::string target;
  std::string effect;  // "allow" or "deny"
  std::vector<std::string> actions;
  std::vector<std::string> subjects = {"*"};
  std::vector<std::string> purposes = {"*"};
  Value constraints = Object();  // must be an object
  std::vector<std::string> obligations = {};
  Int priority = 0;
  Value source = Object();  // must be an object
};

class PolicyRule {
 public:
  // Validates in the record's order. Throws InvalidInput.
  explicit PolicyRule(PolicyRuleInit init);

  // Reads a rule back from its JSON form (the members of to_dict):
  // policy_id, issuer, target, effect and actions are required; subjects,
  // purposes, constraints, obligations, priority and source take their
  // defaults when absent; any other member is ignored. Kinds are checked as
  // they stand and never converted: a boolean or 1.0 is no priority, a text
  // is no list, null is no value. Throws InvalidInput "each policy rule must
  // be an object", or "invalid policy rule: <detail>" where the detail is a
  // missing member's quoted name ('effect'), the wrong form of a member, or
  // the constructor's own message.
  static PolicyRule from_dict(const Value& value);
  // The same checks, with the same errors, without building the rule.
  static void check_dict(const Value& value);

  const std::string& policy_id() const { return policy_id_; }
  const std::string& issuer() const { return issuer_; }
  const std::string& target() const { return target_; }
  const std::string& effect() const { return effect_; }
  bool is_allow() const { return effect_ == "allow"; }
  const std::vector<std::string>& actions() const { return actions_; }
  const std::vector<std::string>& subjects() const { return subjects_; }
  const std::vector<std::string>& purposes() const { return purposes_; }
  const Object& constraints() const { return constraints_; }
  const std::vector<std::string>& obligations() const { return obligations_; }
  std::int64_t priority() const { return priority_; }
  const Object& source() const { return source_; }

  // policy_id, issuer, target, effect, actions, subjects, purposes,
  // constraints, obligations, priority, source.
  Object to_dict() const;

  friend bool operator==(const PolicyRule&, const PolicyRule&) = default;

 private:
  std::string policy_id_, issuer_, target_, effect_;
  std::vector<std::string> actions_, subjects_, purposes_;
  Object constraints_;
  std::vector<std::string> obligations_;
  std::int64_t priority_ = 0;
  Object source_;
};

// Not validated: only the policy engine makes one.
struct Decision {
  bool allowed = false;
  std::string reason;
  std::string request_digest;
  std::string policy_digest;
  std::vector<std::string> matched_policy_ids = {};
  std::vector<std::string> obligations = {};
  std::int64_t required_approval_tier = 0;

  // allowed, reason, request_digest, policy_digest, matched_policy_ids,
  // obligations, required_approval_tier.
  Object to_dict() const;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// Obligation names, a closed set.
inline const std::vector<std::string>& known_obligations() {
  static const std::vector<std::string> k = {"logAuditEvent", "preserveEvidence",
                                             "emitActionReceipt"};
  return k;
}
bool is_known_obligation(std::string_view name);

}  // namespace quorvanta
