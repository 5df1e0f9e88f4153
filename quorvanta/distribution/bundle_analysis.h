// Policy bundle analysis before roll-out: a static analysis of the rules
// (conflicting, duplicate, over-broad and ill-formed rules), a coverage run
// over a small request space with the bounded model check, and an audit of
// many labelled bundles. Every operation verifies the bundle first, fail-
// closed; nothing is analysed that does not verify. Overlaps are judged by
// a simple pattern test, so the findings are conservative.
//
//   Object report = analyze_policy_bundle(envelope, {.trusted_authorities = TrustedSet{kid}});
//   Object cover = policy_bundle_coverage(envelope, {.actions = {"open", "close"}});
//   Object audit = audit_policy_bundles(Value(Object{{"east", e}, {"west", w}}));
//
// Every operation here is a pure function of its arguments (and the clock):
// safe to call from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/document.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/types.h"
#include "quorvanta/distribution/policy_bundle.h"

namespace quorvanta {

// Finding codes.
inline constexpr std::string_view kFindingRuleIssuerMismatch = "rule_issuer_mismatch";
inline constexpr std::string_view kFindingUnknownConstraint = "unknown_constraint";
inline constexpr std::string_view kFindingUnknownObligation = "unknown_obligation";
inline constexpr std::string_view kFindingBroadAllow = "broad_allow";
inline constexpr std::string_view kFindingConflictingEffect = "conflicting_effect";
inline constexpr std::string_view kFindingDuplicateRule = "duplicate_rule";

// The overlap tests of the analysis. Two patterns overlap when either is
// exactly "*", when they are equal, or, when at least one contains "*",
// when either glob-matches the other taken as plain text ("?" and
// brackets alone are compared as plain text). Two lists overlap when
// either holds the element "*" or they share an element exactly.
bool policy_patterns_overlap(std::string_view a, std::string_view b);
bool policy_pattern_lists_overlap(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b);
// Targets, actions and purposes all overlap; subjects are not considered.
bool policy_scopes_overlap(const PolicyRule& a, const PolicyRule& b);

// The analysis report: type "quorvanta:PolicyBundleAnalysis",
// schema_version, policy_id, bundle_id, bundle_version, overall_result
// ("FAIL" when any finding is an error), summary {findings, errors,
// warnings, info}, findings. Each finding is {severity, code, rule_ids,
// message}: per rule in bundle order its issuer, constraint, obligation
// and broad-allow findings, then every overlapping pair (earlier rule
// first) as a conflict or, with equal JSON forms, a duplicate.
// Verification errors propagate.
Object analyze_policy_bundle(const Value& bundle, const VerifyPolicyBundleOptions& options = {});

struct PolicyBundleCoverageOptions {
  std::optional<TrustedSet> trusted_authorities = std::nullopt;
  std::optional<std::string> expected_policy_id = std::nullopt;
  std::optional<Instant> now = std::nullopt;  // verification time only
  std::vector<std::string> agents = {"urn:quorvanta:coverage:agent:1"};
  std::vector<std::string> targets = {"urn:quorvanta:coverage:target:1"};
  std::vector<std::string> actions = {"open"};
  std::vector<std::string> purposes = {"delivery"};
  Int max_requests = 200;  // at least 1
};

// The coverage report: type "quorvanta:PolicyBundleCoverage",
// schema_version, policy_id, bundle_id, bundle_version, overall_result (the
// model check's), summary {space_size, evaluated, allowed, denied,
// exceptions, shadowed_allows}, shadowed_allows, rule_stats. The rules run
// in an engine that trusts exactly the bundle's issuer; requests are made
// and evaluated at the current time. Verification, engine construction and
// model-check errors propagate.
Object policy_bundle_coverage(const Value& bundle, const PolicyBundleCoverageOptions& options = {});

struct AuditPolicyBundlesOptions {
  std::optional<TrustedSet> trusted_authorities = std::nullopt;
  std::vector<std::string> agents = {"urn:quorvanta:coverage:agent:1"};
  std::vector<std::string> targets = {"urn:quorvanta:coverage:target:1"};
  std::vector<std::string> actions = {"open"};
  std::vector<std::string> purposes = {"delivery"};
  Int max_requests = 200;  // at least 1
};

// The audit report of an object from label to signed bundle: type
// "quorvanta:PolicyAuditSummary", schema_version, overall_result, summary
// {bundles_total, verified, failed, analysis_failures, coverage_failures,
// findings_by_code, allowed, denied, exceptions, shadowed_allows}, bundles
// (one entry per label, in code-point order). Each bundle is verified once
// and analysed and covered at the current time; a bundle whose analysis or
// coverage raises InvalidInput or WrongType is recorded as failed, any
// other error ends the audit. A request space the coverage run refuses
// (max_requests below 1, a blank text among the requests the bound
// reaches) is such an InvalidInput, recorded for every bundle that
// verifies. Before any bundle is looked at, `bundles` must be a non-empty
// object (InvalidInput "at least one labeled bundle is required").
Object audit_policy_bundles(const Value& bundles, const AuditPolicyBundlesOptions& options = {});

}  // namespace quorvanta
