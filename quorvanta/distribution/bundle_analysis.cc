/*
 * Builds JSON reports on verified policy bundles: a static analysis of the rules, a coverage run
 * through the bounded model check, and an audit across many labelled bundles. Each public entry
 * point verifies with verify_policy_bundle_rules and hands the VerifiedPolicyBundle to analysis_of
 * or coverage_of, which both begin their report with put_header. analysis_of runs per-rule checks
 * and then a pairwise overlap scan backed by ScopeTable, which precomputes interned targets,
 * sorted action and purpose ids, and content digests. audit_policy_bundles runs both reports on
 * each bundle and folds their counts into one summary.
 */
#include "quorvanta/distribution/bundle_analysis.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/report.h"
#include "quorvanta/core/text.h"
#include "quorvanta/policy/engine.h"
#include "quorvanta/policy/model_check.h"

namespace quorvanta {
namespace {

// The wildcard. A pattern or list element exactly equal to it matches everything.
constexpr std::string_view kAny = "*";

bool has_star(std::string_view s) { return s.find('*') != std::string_view::npos; }

// True only for the exact element "*"; an element such as "op*" does not count.
bool holds_any(const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), kAny) != list.end();
}

bool is_supported_constraint(std::string_view name) {
  for (std::string_view s : kSupportedPolicyConstraints) {
    if (s == name) return true;
  }
  return false;
}

// A missing member becomes JSON null, so every report header carries all its keys.
Value payload_member(const Object& payload, std::string_view name) {
  const Value* v = find_member(payload, name);
  return v ? *v : Value(nullptr);
}

// What the pair scan needs of one rule, worked out once: the scan is
// quadratic, so a pair compares small integers and flags, allocates
// nothing and never serialises a rule.
struct RuleScope {
  // Equal target strings get equal ids within one ScopeTable, so the common case of target
  // equality is an integer compare.
  std::uint32_t target = 0;  // interned text
  bool target_any = false;   // exactly "*"
  bool target_glob = false;  // contains "*"
  bool actions_any = false;
  bool purposes_any = false;
  bool allow = false;
  // Sorted, distinct interned elements, as ranges of `ScopeTable::ids`.
  std::uint32_t actions_begin = 0, actions_end = 0;
  std::uint32_t purposes_begin = 0, purposes_end = 0;
  // Only the duplicate check uses this digest: two rules with equal digests count as identical
  // content.
  std::string form;  // digest of the rule's JSON form
};

// Scopes are built in rule order, so index i of the table matches rules[i]. Targets, actions and
// purposes share one intern table and one id pool. The table keeps a reference to the rules
// vector, which must outlive it.
class ScopeTable {
 public:
  explicit ScopeTable(const std::vector<PolicyRule>& rules) : rules_(rules) {
    scopes_.reserve(rules.size());
    for (const auto& r : rules) {
      RuleScope s;
      s.target = intern(r.target());
      s.target_any = r.target() == kAny;
      s.target_glob = has_star(r.target());
      s.actions_any = holds_any(r.actions());
      s.purposes_any = holds_any(r.purposes());
      s.allow = r.is_allow();
      list(r.actions(), s.actions_begin, s.actions_end);
      list(r.purposes(), s.purposes_begin, s.purposes_end);
      // Hashing each rule's JSON form once keeps serialisation out of the quadratic pair loop.
      s.form = digest(Value(r.to_dict()));
      scopes_.push_back(std::move(s));
    }
  }

  const RuleScope& operator[](std::size_t i) const { return scopes_[i]; }

  bool overlap(std::size_t i, std::size_t j) const {
    const RuleScope& a = scopes_[i];
    const RuleScope& b = scopes_[j];
    if (!(a.target_any || b.target_any || a.target == b.target)) {
      if (!(a.target_glob || b.target_glob)) return false;
      const std::string& ta = rules_[i].target();
      const std::string& tb = rules_[j].target();
      if (!glob_match(ta, tb) && !glob_match(tb, ta)) return false;
    }
    // Both lists must overlap. A list overlaps when either side holds "*" or the two sorted id
    // ranges share an id. Because interning maps equal strings to equal ids, this gives the same
    // answer as policy_scopes_overlap on the raw strings.
    return (a.actions_any || b.actions_any ||
            share(a.actions_begin, a.actions_end, b.actions_begin, b.actions_end)) &&
           (a.purposes_any || b.purposes_any ||
            share(a.purposes_begin, a.purposes_end, b.purposes_begin, b.purposes_end));
  }

 private:
  std::uint32_t intern(const std::string& s) {
    // try_emplace keeps the first id of a repeated string, and a new string gets the current map
    // size. Ids are therefore dense from 0: "a"→0, "b"→1, "a"→0 again.
    auto [it, inserted] = names_.try_emplace(s, static_cast<std::uint32_t>(names_.size()));
    return it->second;
  }

  // Appends one list's ids, then sorts and dedupes only that new tail, so each rule owns a sorted,
  // distinct slice of ids_. For example, ids 3,2,3 become [2,3]. An empty list gives begin == end,
  // which share treats as having no element.
  void list(const std::vector<std::string>& items, std::uint32_t& begin, std::uint32_t& end) {
    const std::size_t start = ids_.size();
    for (const auto& s : items) ids_.push_back(intern(s));
    std::sort(ids_.begin() + static_cast<std::ptrdiff_t>(start), ids_.end());
    ids_.erase(std::unique(ids_.begin() + static_cast<std::ptrdiff_t>(start), ids_.end()),
               ids_.end());
    begin = static_cast<std::uint32_t>(start);
    end = static_cast<std::uint32_t>(ids_.size());
  }

  // Whether two sorted ranges share an element: one merge pass.
  bool share(std::uint32_t a, std::uint32_t a_end, std::uint32_t b, std::uint32_t b_end) const {
    // Advances the side with the smaller id, which takes time linear in both lengths. For example,
    // [1,4] against [2,4] steps past 1, then past 2, then finds 4.
    while (a < a_end && b < b_end) {
      const std::uint32_t x = ids_[a], y = ids_[b];
      if (x == y) return true;
      if (x < y)
        ++a;
      else
        ++b;
    }
    return false;
  }

  // A reference, because overlap reads the original target text for glob matching.
  const std::vector<PolicyRule>& rules_;
  std::vector<RuleScope> scopes_;
  StringMap<std::uint32_t> names_;
  std::vector<std::uint32_t> ids_;
};

// Every finding has these four keys, in the order severity, code, rule_ids, message.
Object finding(std::string_view severity, std::string_view code, Array rule_ids,
               std::string message) {
  Object f;
  f.reserve(4);
  f.emplace("severity", json::string_view(severity.data(), severity.size()));
  f.emplace("code", json::string_view(code.data(), code.size()));
  f.emplace("rule_ids", std::move(rule_ids));
  f.emplace("message", std::move(message));
  return f;
}

// rule_ids holds policy ids; for a pair, the earlier rule comes first.
Array ids_of(const PolicyRule& a) { return Array{Value(a.policy_id())}; }
Array ids_of(const PolicyRule& a, const PolicyRule& b) {
  return Array{Value(a.policy_id()), Value(b.policy_id())};
}

// The members every report starts with after its type and version.
void put_header(Object& report, std::string_view type, const Object& payload) {
  report.emplace("type", json::string_view(type.data(), type.size()));
  report.emplace("schema_version", "0.1");
  report.emplace("policy_id", payload_member(payload, "policy_id"));
  report.emplace("bundle_id", payload_member(payload, "bundle_id"));
  report.emplace("bundle_version", payload_member(payload, "version"));
}

// The payload's issuer is the signer that every rule's own issuer must equal.
Object analysis_of(const VerifiedPolicyBundle& bundle) {
  const std::vector<PolicyRule>& rules = bundle.rules;
  const auto& signer_value = bundle.payload->at("issuer").get_string();
  const std::string_view signer(signer_value.data(), signer_value.size());

  Array findings;
  std::int64_t errors = 0, warnings = 0;
  // Every finding goes through add, so the error and warning counts always agree with the findings
  // array. Any error makes the overall result FAIL.
  auto add = [&](bool error, std::string_view code, Array ids, std::string message) {
    (error ? errors : warnings) += 1;
    findings.emplace_back(
        finding(error ? "error" : "warning", code, std::move(ids), std::move(message)));
  };

  for (const auto& r : rules) {
    if (r.issuer() != signer) {
      add(true, kFindingRuleIssuerMismatch, ids_of(r),
          "rule issuer " + r.issuer() + " differs from the bundle signer " + std::string(signer));
    }
    std::vector<std::string> unknown;
    // Constraint keys that are not in kSupportedPolicyConstraints are collected into one finding
    // per rule, with the names joined in sorted order.
    for (const auto& kv : r.constraints()) {
      const std::string_view k = text_view(kv.key());
      if (!is_supported_constraint(k)) unknown.emplace_back(k);
    }
    if (!unknown.empty()) {
      add(true, kFindingUnknownConstraint, ids_of(r),
          "unsupported policy constraints: " + join_sorted_names(std::move(unknown)));
    }
    std::vector<std::string> unknown_obligations;
    // Unknown obligations are deduplicated before joining, so an obligation repeated within one
    // rule is named once.
    for (const auto& o : r.obligations()) {
      if (!is_known_obligation(o) &&
          std::find(unknown_obligations.begin(), unknown_obligations.end(), o) ==
              unknown_obligations.end()) {
        unknown_obligations.push_back(o);
      }
    }
    if (!unknown_obligations.empty()) {
      add(true, kFindingUnknownObligation, ids_of(r),
          "unsupported policy obligations: " + join_sorted_names(std::move(unknown_obligations)));
    }
    // Only a constraint-free allow whose target is "*" and whose lists are each exactly ["*"] is
    // flagged. "*" alongside other entries, or a glob target, is not. This finding is a warning,
    // not an error.
    auto only_any = [](const std::vector<std::string>& l) { return l.size() == 1 && l[0] == kAny; };
    if (r.is_allow() && r.target() == kAny && only_any(r.actions()) && only_any(r.purposes()) &&
        r.constraints().empty()) {
      add(false, kFindingBroadAllow, ids_of(r), "unconditional allow rule covering all targets");
    }
  }

  // Each unordered pair is visited once, with i < j. Overlapping rules with opposite effects are
  // an error, and same-effect rules with equal digests are a warning. Overlapping same-effect
  // rules with different content produce no finding.
  const ScopeTable table(rules);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    for (std::size_t j = i + 1; j < rules.size(); ++j) {
      if (!table.overlap(i, j)) continue;
      if (table[i].allow != table[j].allow) {
        add(true, kFindingConflictingEffect, ids_of(rules[i], rules[j]),
            "overlapping " + rules[i].effect() + " and " + rules[j].effect() +
                " rules; deny-overrides semantics apply");
      } else if (table[i].form == table[j].form) {
        add(false, kFindingDuplicateRule, ids_of(rules[i], rules[j]),
            "duplicate rules with identical content");
      }
    }
  }

  Object report;
  report.reserve(9);
  put_header(report, "quorvanta:PolicyBundleAnalysis", *bundle.payload);
  report.emplace("overall_result", errors == 0 ? "PASS" : "FAIL");
  Object summary;
  summary.reserve(4);
  summary.emplace("findings", static_cast<std::int64_t>(findings.size()));
  summary.emplace("errors", errors);
  summary.emplace("warnings", warnings);
  // The info count is always 0, because no info finding is ever emitted.
  summary.emplace("info", 0);
  report.emplace("summary", std::move(summary));
  report.emplace("findings", std::move(findings));
  return report;
}

// The members are references, so a RequestSpace must not outlive the options vectors it was built
// from.
struct RequestSpace {
  const std::vector<std::string>& agents;
  const std::vector<std::string>& targets;
  const std::vector<std::string>& actions;
  const std::vector<std::string>& purposes;
  Int max_requests;
};

Object coverage_of(const VerifiedPolicyBundle& bundle, std::vector<PolicyRule> rules,
                   const RequestSpace& space) {
  const auto& issuer = bundle.payload->at("issuer").get_string();
  // The engine's only trusted policy issuer is the bundle's own issuer.
  PolicyEngine engine(std::move(rules),
                      {.trusted_policy_issuers = {std::string(issuer.data(), issuer.size())}});
  Object check = bounded_model_check(engine, {.agents = space.agents,
                                              .targets = space.targets,
                                              .actions = space.actions,
                                              .purposes = space.purposes,
                                              .max_requests = space.max_requests});
  Object report;
  report.reserve(9);
  put_header(report, "quorvanta:PolicyBundleCoverage", *bundle.payload);
  report.emplace("overall_result", check.at("overall_result"));
  Object summary;
  summary.reserve(6);
  // Copies the model check's counters into the summary unchanged.
  for (const char* name : {"space_size", "evaluated", "allowed", "denied", "exceptions"}) {
    summary.emplace(name, check.at(name));
  }
  // This is a reference into check, so the size is read before the array is moved into the report;
  // swapping these steps would count an emptied array.
  Value& shadowed = check.at("shadowed_allows");
  summary.emplace("shadowed_allows", static_cast<std::int64_t>(shadowed.get_array().size()));
  report.emplace("summary", std::move(summary));
  report.emplace("shadowed_allows", std::move(shadowed));
  report.emplace("rule_stats", std::move(check.at("rules")));
  return report;
}

std::int64_t summary_count(const Object& report, const char* name) {
  return report.at("summary").at(name).as_int64();
}

}  // namespace

// Applies the same target rule as ScopeTable::overlap, but works on raw strings and needs no
// precomputation.
bool policy_patterns_overlap(std::string_view a, std::string_view b) {
  if (a == kAny || b == kAny || a == b) return true;
  if (!has_star(a) && !has_star(b)) return false;
  return glob_match(a, b) || glob_match(b, a);
}

// Elements are compared by exact equality; only the element "*" acts as a wildcard here.
bool policy_pattern_lists_overlap(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b) {
  if (holds_any(a) || holds_any(b)) return true;
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  }
  return false;
}

bool policy_scopes_overlap(const PolicyRule& a, const PolicyRule& b) {
  return policy_patterns_overlap(a.target(), b.target()) &&
         policy_pattern_lists_overlap(a.actions(), b.actions()) &&
         policy_pattern_lists_overlap(a.purposes(), b.purposes());
}

Object analyze_policy_bundle(const Value& bundle, const VerifyPolicyBundleOptions& options) {
  return analysis_of(verify_policy_bundle_rules(bundle, options));
}

Object policy_bundle_coverage(const Value& bundle, const PolicyBundleCoverageOptions& options) {
  VerifiedPolicyBundle verified =
      verify_policy_bundle_rules(bundle, {.trusted_authorities = options.trusted_authorities,
                                          .expected_policy_id = options.expected_policy_id,
                                          .now = options.now});
  // Moving the rules out empties verified.rules, but coverage_of reads only the payload from
  // verified.
  std::vector<PolicyRule> rules = std::move(verified.rules);
  return coverage_of(
      verified, std::move(rules),
      {options.agents, options.targets, options.actions, options.purposes, options.max_requests});
}

Object audit_policy_bundles(const Value& bundles, const AuditPolicyBundlesOptions& options) {
  const Object* labelled = bundles.if_object();
  // Input that is not an object, or an empty object, throws before any bundle is verified.
  if (labelled == nullptr || labelled->empty()) {
    throw InvalidInput("at least one labeled bundle is required");
  }
  // A request space the coverage run refuses fails every bundle alike; each
  // entry records it.
  const RequestSpace space{options.agents, options.targets, options.actions, options.purposes,
                           options.max_requests};

  // Pairs of label and bundle, sorted by label, so the entries come out in a stable order; for
  // example, "west" and "east" give east first.
  std::vector<std::pair<std::string_view, const Value*>> order;
  order.reserve(labelled->size());
  for (const auto& kv : *labelled) order.emplace_back(text_view(kv.key()), &kv.value());
  // Bytewise UTF-8 order is code-point order.
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::int64_t verified_count = 0, analysis_failures = 0, coverage_failures = 0;
  std::int64_t allowed = 0, denied = 0, exceptions = 0, shadowed = 0;
  Object findings_by_code;
  Array entries;
  entries.reserve(order.size());
  for (const auto& [label, envelope] : order) {
    Object entry;
    entry.reserve(9);
    entry.emplace("label", json::string_view(label.data(), label.size()));
    Object analysis, coverage;
    std::optional<std::string> error;
    // Only InvalidInput and WrongType become per-bundle errors. Any other exception leaves this
    // function and ends the whole audit.
    try {
      // Verified once; the analysis and the coverage share the result.
      VerifiedPolicyBundle b = verify_policy_bundle_rules(
          *envelope, {.trusted_authorities = options.trusted_authorities});
      analysis = analysis_of(b);
      // The analysis must run before the rules are moved out of b; the other order would analyse
      // an empty rule list.
      std::vector<PolicyRule> rules = std::move(b.rules);
      coverage = coverage_of(b, std::move(rules), space);
    } catch (const InvalidInput& e) {
      error = e.written();
    } catch (const WrongType& e) {
      error = e.written();
    }
    Array error_findings, shadowed_ids;
    // An entry counts as unverified even when verification succeeded but the analysis or coverage
    // then threw. Its policy fields become null and its arrays stay empty, so every entry has the
    // same keys.
    if (error) {
      entry.emplace("verified", false);
      for (const char* name :
           {"policy_id", "bundle_version", "analysis_result", "coverage_result"}) {
        entry.emplace(name, nullptr);
      }
    } else {
      verified_count += 1;
      entry.emplace("verified", true);
      entry.emplace("policy_id", analysis.at("policy_id"));
      entry.emplace("bundle_version", analysis.at("bundle_version"));
      entry.emplace("analysis_result", analysis.at("overall_result"));
      entry.emplace("coverage_result", coverage.at("overall_result"));
      if (analysis.at("overall_result") == "FAIL") analysis_failures += 1;
      if (coverage.at("overall_result") == "FAIL") coverage_failures += 1;
      // Only error-severity findings go into the entry and into findings_by_code, which counts
      // each code across all bundles, starting at 1.
      for (const auto& f : analysis.at("findings").get_array()) {
        const Object& fo = f.get_object();
        if (fo.at("severity") != "error") continue;
        const auto& code = fo.at("code").get_string();
        error_findings.push_back(fo.at("code"));
        auto it = findings_by_code.find(code);
        if (it == findings_by_code.end())
          findings_by_code.emplace(code, 1);
        else
          it->value() = it->value().as_int64() + 1;
      }
      allowed += summary_count(coverage, "allowed");
      denied += summary_count(coverage, "denied");
      exceptions += summary_count(coverage, "exceptions");
      shadowed += summary_count(coverage, "shadowed_allows");
      // The coverage array is moved out last; coverage is not read after this.
      shadowed_ids = std::move(coverage.at("shadowed_allows").get_array());
    }
    entry.emplace("error_findings", std::move(error_findings));
    entry.emplace("shadowed_allows", std::move(shadowed_ids));
    // The error key is always present: the message text, or null.
    if (error)
      entry.emplace("error", std::move(*error));
    else
      entry.emplace("error", nullptr);
    entries.emplace_back(std::move(entry));
  }

  const std::int64_t total = static_cast<std::int64_t>(order.size());
  // The audit passes only when every bundle verified and none had a failing analysis or coverage.
  // An empty list cannot reach here, because it throws at the start.
  const bool pass = verified_count == total && analysis_failures == 0 && coverage_failures == 0;
  Object summary;
  summary.reserve(10);
  summary.emplace("bundles_total", total);
  summary.emplace("verified", verified_count);
  summary.emplace("failed", total - verified_count);
  summary.emplace("analysis_failures", analysis_failures);
  summary.emplace("coverage_failures", coverage_failures);
  summary.emplace("findings_by_code", std::move(findings_by_code));
  summary.emplace("allowed", allowed);
  summary.emplace("denied", denied);
  summary.emplace("exceptions", exceptions);
  summary.emplace("shadowed_allows", shadowed);
  Object report = report_head("quorvanta:PolicyAuditSummary", pass, std::move(summary));
  report.emplace("bundles", std::move(entries));
  return report;
}

}  // namespace quorvanta
