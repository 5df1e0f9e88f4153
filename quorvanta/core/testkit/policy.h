// Test-only builders of the policy tests: rules from a trusted issuer that
// match everything unless narrowed, and requests. Header-only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/time.h"

namespace qvtest::policy {

using quorvanta::ActionRequest;
using quorvanta::ActionRequestInit;
using quorvanta::Instant;
using quorvanta::Object;
using quorvanta::parse_json;
using quorvanta::PolicyRule;
using quorvanta::PolicyRuleInit;

// Issuer that rule_init puts on every rule.
inline const std::string kTrusted = "urn:issuer:trusted";
// Default issued_at of every RequestSpec, a fixed instant rather than the wall clock.
inline const Instant kNow = Instant::from_utc(2025, 6, 1, 12, 0, 0);

// Parses JSON text and takes it as an object; used for rule constraints.
inline Object obj(std::string_view json_text) { return parse_json(json_text).as_object(); }

// An allow-or-deny rule from the trusted issuer that matches everything
// unless narrowed.
inline PolicyRuleInit rule_init(std::string id, std::string effect,
                                std::string_view constraints = "{}") {
  // Target and actions are wildcards, so the rule matches every request until its constraints
  // narrow it; fields not set here keep PolicyRuleInit's defaults.
  return PolicyRuleInit{.policy_id = std::move(id),
                        .issuer = kTrusted,
                        .target = "*",
                        .effect = std::move(effect),
                        .actions = {"*"},
                        .constraints = obj(constraints)};
}

inline PolicyRule rule(std::string id, std::string effect, std::string_view constraints = "{}") {
  // Builds the PolicyRule through the general test kit's rule().
  return qvtest::rule(rule_init(std::move(id), std::move(effect), constraints));
}

// Defaults of one request; context is JSON text, parsed only when request() builds the
// ActionRequest.
struct RequestSpec {
  std::string agent = "urn:robot:r1";
  std::string target = "urn:space:door-7";
  std::string action = "qv.action.open";
  std::string purpose = "delivery";
  std::string context = "{}";
  Instant issued_at = kNow;
};

// Every request gets the same request_id, so two requests differ only in their spec fields.
inline ActionRequest request(RequestSpec s = {}) {
  return ActionRequest(ActionRequestInit{.request_id = "urn:req:1",
                                         .agent = s.agent,
                                         .target = s.target,
                                         .action = s.action,
                                         .purpose = s.purpose,
                                         .issued_at = s.issued_at,
                                         .context = parse_json(s.context)});
}

// The default request with only its context text replaced.
inline ActionRequest request_with_context(std::string_view context) {
  RequestSpec s;
  s.context = std::string(context);
  return request(s);
}

}  // namespace qvtest::policy
