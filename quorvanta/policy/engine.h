// The policy decision point: a deterministic, default-deny evaluator with
// deny-overrides semantics. Only allow rules from trusted issuers count;
// deny rules count whoever issued them.
//
//   PolicyEngine engine(rules, {.trusted_policy_issuers = {"urn:issuer:ops"}});
//   Decision d = engine.evaluate(request);             // now = utc_now()
//   Decision e = engine.evaluate(request, some_instant);
//
// An engine is immutable between add()s. The policy digest and the rule
// index are built when the rule snapshot changes (construction and add),
// never per evaluation. The index files each rule under the literal texts or
// literal prefixes of one of its match dimensions (target, action, subject,
// purpose), so an evaluation visits only the rules whose patterns could
// match the request, in insertion order, and decides exactly as a walk over
// every rule would.
// evaluate() is const and safe to call from any number of threads at once;
// add() must be serialised by the caller against every other call.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/document.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/core/types.h"

namespace quorvanta {

// Constraint names a rule may carry; any other name is refused.
inline constexpr std::string_view kSupportedPolicyConstraints[] = {
    "not_after",         "not_before",        "allowed_zones",
    "max_risk_tier",     "max_velocity_mps",  "required_context",
    "max_force_newtons", "min_approval_tier", "requires_human_present"};

// Decision reasons.
inline constexpr std::string_view kReasonUnknownAction = "unknown_action";
inline constexpr std::string_view kReasonFutureRequest = "future_request";
inline constexpr std::string_view kReasonStaleRequest = "stale_request";
inline constexpr std::string_view kReasonExplicitDeny = "explicit_deny";
inline constexpr std::string_view kReasonDefaultDeny = "default_deny";
inline constexpr std::string_view kReasonExplicitAllow = "explicit_allow";

struct PolicyEngineOptions {
  // Issuers whose allow rules count. Always tested: an empty set (the
  // default) lets no allow rule count, so the engine then denies everything.
  TrustedSet trusted_policy_issuers = {};
  // Oldest acceptable request age; at least 1 second.
  Seconds request_max_age_seconds = 300;
  // Tolerated lead of a request's issued_at over the evaluation time; >= 0.
  Seconds clock_skew_seconds = 5;
  // Every rule action and every request action must be a vocabulary term.
  bool require_known_actions = false;
};

// Validates one rule's constraints (and, when asked, its actions) exactly as
// the engine does on construction and add. Throws InvalidInput with the
// first failure.
void validate_policy_rule(const PolicyRule& rule, bool require_known_actions);

// True when the rule's constraints hold for `request` at `now` (the rule's
// patterns are not looked at). Throws for a broken "not_before",
// "not_after" (parse_time errors) or "max_risk_tier" (InvalidInput or
// WrongType).
bool policy_constraints_hold(const PolicyRule& rule, const ActionRequest& request, Instant now);

// True when the request's target, action, agent and purpose all glob-match
// the rule's patterns.
bool policy_patterns_match(const PolicyRule& rule, const ActionRequest& request);

// JSON-value equality of required context: integers, doubles and booleans
// compare by numeric value (1 == 1.0 == true), texts by code point, arrays
// element by element, objects as member sets; null equals only null.
bool policy_json_equal(const Value& a, const Value& b);

class PolicyRuleIndex;

class PolicyEngine {
 public:
  // Validates every rule in order, then id uniqueness, then the freshness
  // settings. Throws InvalidInput (or the errors of validate_actions).
  explicit PolicyEngine(std::vector<PolicyRule> rules = {}, PolicyEngineOptions options = {});

  // A copy of the rules in insertion order.
  std::vector<PolicyRule> rules() const { return rules_; }
  std::size_t size() const { return rules_.size(); }
  const TrustedSet& trusted_policy_issuers() const { return trusted_; }
  bool require_known_actions() const { return require_known_actions_; }
  double request_max_age_seconds() const { return max_age_seconds_; }
  double clock_skew_seconds() const { return skew_seconds_; }
  // True when `issuer` is a trusted policy issuer.
  bool trusts(std::string_view issuer) const;

  // Adds rules, all or nothing: on any failure the engine is unchanged.
  void add(const std::vector<PolicyRule>& rules);
  void add(std::initializer_list<PolicyRule> rules) { add(std::vector<PolicyRule>(rules)); }
  void add(const PolicyRule& rule) { add(std::vector<PolicyRule>{rule}); }

  // The Decision for `request` at `now` (default: utc_now()). Denials are
  // decisions; throws only for malformed input: a snapshot or request that
  // cannot be canonicalised, or a broken not_before / not_after /
  // max_risk_tier of a rule the request reaches.
  Decision evaluate(const ActionRequest& request) const;
  Decision evaluate(const ActionRequest& request, Instant now) const;

  // The digest of {"rules": rules' to_dict() sorted by policy_id,
  // "trusted_policy_issuers": sorted issuers}. Cached; throws the
  // canonicalisation error when the snapshot cannot be canonicalised.
  const std::string& policy_digest() const;

 private:
  friend struct PolicyEngineInternals;

  // `linear`: walk every rule instead of the index's candidates (the
  // reference the index is checked against).
  Decision decide(const ActionRequest& request, Instant now, bool linear) const;
  void refresh_digest();

  std::vector<PolicyRule> rules_;
  // Immutable once built, so copies of the engine share it.
  std::shared_ptr<const PolicyRuleIndex> index_;
  TrustedSet trusted_;
  bool require_known_actions_ = false;
  double max_age_seconds_ = 300;
  double skew_seconds_ = 5;
  std::int64_t max_age_us_ = 300'000'000;
  std::int64_t skew_us_ = 5'000'000;
  std::string digest_;
  std::exception_ptr digest_error_;
};

}  // namespace quorvanta
