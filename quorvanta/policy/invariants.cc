/*
 * Runs static checks over a set of policy rules, and explains which rules applied to one request.
 * pattern_covers decides whether one glob pattern matches everything another can, giving true,
 * false or undecided, and pattern_covers_all extends this to lists. PolicyInvariants::analyze uses
 * these to flag allow rules whose issuer is not in the trusted set, allow-everything rules, and
 * allow rules that some deny rule fully covers. explain_decision sorts an engine's rules into
 * applicable and excluded for one request and pairs that with the engine's own decision.
 */
#include "quorvanta/policy/invariants.h"

#include <utility>

#include "quorvanta/core/document.h"
#include "quorvanta/core/text.h"

namespace quorvanta {
namespace {

bool has_wildcard(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Only a list of exactly one "*" counts, so ["*", "x"] is not treated as match-all.
bool is_single_star(const std::vector<std::string>& v) { return v.size() == 1 && v[0] == "*"; }

bool definitely(Containment c) { return c == Containment::kTrue; }

Object applicable_entry(const PolicyRule& r) {
  Object o;
  o.emplace("policy_id", r.policy_id());
  o.emplace("effect", r.effect());
  o.emplace("priority", r.priority());
  return o;
}

Object excluded_entry(const PolicyRule& r, std::string_view reason) {
  Object o;
  o.emplace("policy_id", r.policy_id());
  o.emplace("reason", reason);
  return o;
}

}  // namespace

RuleInvariant::RuleInvariant(std::string check, std::optional<std::string> rule_id, bool passes,
                             std::string detail)
    : check_(std::move(check)),
      rule_id_(std::move(rule_id)),
      passes_(passes),
      detail_(std::move(detail)) {}

// A missing rule_id is written as null, so every dict has the same four keys.
Object RuleInvariant::to_dict() const {
  Object o;
  o.emplace("check", check_);
  if (rule_id_) {
    o.emplace("rule_id", *rule_id_);
  } else {
    o.emplace("rule_id", nullptr);
  }
  o.emplace("passes", passes_);
  o.emplace("detail", detail_);
  return o;
}

Containment pattern_covers(std::string_view pattern, std::string_view candidate) {
  if (pattern == "*" || pattern == candidate) return Containment::kTrue;
  if (candidate == "*") return Containment::kFalse;
  if (!has_wildcard(pattern)) return Containment::kFalse;
  if (!has_wildcard(candidate)) {
    return glob_match(pattern, candidate) ? Containment::kTrue : Containment::kFalse;
  }
  return Containment::kUndecided;
}

// The first candidate that no pattern covers decides the result: undecided if any pattern was
// undecided for it, otherwise false. An empty candidate list yields true.
Containment pattern_covers_all(const std::vector<std::string>& patterns,
                               const std::vector<std::string>& candidates) {
  for (const auto& p : patterns) {
    if (p == "*") return Containment::kTrue;
  }
  for (const auto& c : candidates) {
    bool covered = false;
    bool undecided = false;
    for (const auto& p : patterns) {
      Containment r = pattern_covers(p, c);
      if (r == Containment::kTrue) {
        covered = true;
        break;
      }
      if (r == Containment::kUndecided) undecided = true;
    }
    if (!covered) return undecided ? Containment::kUndecided : Containment::kFalse;
  }
  return Containment::kTrue;
}

PolicyInvariants::PolicyInvariants(std::vector<PolicyRule> rules, PolicyInvariantsOptions options)
    : rules_(std::move(rules)), trusted_(std::move(options.trusted_policy_issuers)) {}

// Every finding is reported with passes set to false; an empty rule set yields only the
// empty_policy finding.
std::vector<RuleInvariant> PolicyInvariants::analyze() const {
  std::vector<RuleInvariant> findings;
  if (rules_.empty()) {
    findings.emplace_back("empty_policy", std::nullopt, false, "policy has no rules");
    return findings;
  }
  for (const auto& r : rules_) {
    if (!r.is_allow()) continue;
    if (trusted_.find(r.issuer()) == trusted_.end()) {
      findings.emplace_back("untrusted_allow", r.policy_id(), false,
                            "allow rule issuer is not trusted; the rule can never grant");
    }
    if (is_single_star(r.actions()) && is_single_star(r.subjects()) &&
        is_single_star(r.purposes()) && r.target() == "*") {
      findings.emplace_back("allow_all", r.policy_id(), false,
                            "rule allows every action, subject, purpose, and target");
    }
  }
  for (const auto& allow : rules_) {
    if (!allow.is_allow()) continue;
    for (const auto& deny : rules_) {
      // A deny rule sharing the allow's policy_id is never compared with it.
      if (deny.is_allow() || deny.policy_id() == allow.policy_id()) continue;
      // All four dimensions must be definitely covered, so any undecided result suppresses the
      // finding. Rule constraints are not compared here.
      if (definitely(pattern_covers(deny.target(), allow.target())) &&
          definitely(pattern_covers_all(deny.actions(), allow.actions())) &&
          definitely(pattern_covers_all(deny.subjects(), allow.subjects())) &&
          definitely(pattern_covers_all(deny.purposes(), allow.purposes()))) {
        findings.emplace_back("deny_shadows_allow", allow.policy_id(), false,
                              "allow can never win: deny rule " + deny.policy_id() +
                                  " applies on every matching request");
      }
    }
  }
  return findings;
}

Object explain_decision(const PolicyEngine& engine, const ActionRequest& request,
                        const ExplainOptions& options) {
  // The time is resolved once, so the constraint checks and engine.evaluate both use the same
  // instant.
  const Instant now = resolve_now(options.now);
  Array applicable;
  Array excluded;
  for (const auto& r : engine.rules()) {
    validate_policy_rule(r, false);
    std::string_view reason;
    // The checks run in this order and only the first failure is reported, so a rule failing both
    // target and action shows target_mismatch. Deny rules skip the issuer check.
    if (r.is_allow() && !engine.trusts(r.issuer())) {
      reason = "untrusted_issuer";
    } else if (!glob_match(r.target(), request.target())) {
      reason = "target_mismatch";
    } else if (!matches_any(r.actions(), request.action())) {
      reason = "action_mismatch";
    } else if (!matches_any(r.subjects(), request.agent())) {
      reason = "subject_mismatch";
    } else if (!matches_any(r.purposes(), request.purpose())) {
      reason = "purpose_mismatch";
    } else if (!policy_constraints_hold(r, request, now)) {
      reason = "constraints_not_met";
    }
    // An empty reason means every check passed.
    if (reason.empty()) {
      applicable.emplace_back(applicable_entry(r));
    } else {
      excluded.emplace_back(excluded_entry(r, reason));
    }
  }
  Object out;
  out.emplace("decision", engine.evaluate(request, now).to_dict());
  out.emplace("applicable_rules", std::move(applicable));
  out.emplace("excluded_rules", std::move(excluded));
  return out;
}

}  // namespace quorvanta
