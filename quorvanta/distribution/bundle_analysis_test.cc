/*
 * Tests the static analysis, request-space coverage and multi-bundle audit of signed policy
 * bundles by comparing whole reports, their member order and exact error texts. The analysis is
 * checked for pattern overlap, conflicts, duplicates and per-rule checks, and for the order in
 * which it lists findings. Coverage is checked for its summary, its rule stats and the errors it
 * raises instead of reporting. The audit is checked for ordering entries by label, recording some
 * per-bundle failures while other errors abort it, and totalling findings. Bundles come from the
 * qvtest bundle helpers and are signed with key() unless a test uses other_key().
 */
#include "quorvanta/distribution/bundle_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/bundles.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

using namespace qvtest::bundles;

// Bundles from signed_bundle are verified at kBuilt through this option, so analysis results don't
// depend on when the test runs.
const VerifyPolicyBundleOptions kAtBuild{.now = kBuilt};

// Issues the rule under key()'s kid, so signer and issuer agree and no rule_issuer_mismatch
// finding appears. Actions default to open, and purposes take PolicyRuleInit's own default.
PolicyRule allow(std::string id, std::string target, std::vector<std::string> actions = {"open"},
                 std::vector<std::string> purposes = PolicyRuleInit{}.purposes) {
  return rule(std::move(id), key().kid(), std::move(target), "allow", std::move(actions),
              std::move(purposes));
}
// Same as allow but with the deny effect. Pairing the two on overlapping scopes is what produces
// the conflicting_effect findings below.
PolicyRule deny(std::string id, std::string target, std::vector<std::string> actions = {"open"},
                std::vector<std::string> purposes = PolicyRuleInit{}.purposes) {
  return rule(std::move(id), key().kid(), std::move(target), "deny", std::move(actions),
              std::move(purposes));
}

// A bundle valid around the current time, for the audit (which verifies
// at the current time).
Value live_bundle(const EnvelopeSigner& signer, const std::vector<PolicyRule>& rules) {
  // The window opens a minute before now, so the audit's own later reading of the clock still
  // falls inside it.
  const Instant now = utc_now();
  return signed_bundle(signer, rules,
                       {.issued_at = now.plus_seconds(-60), .not_after = now.plus_seconds(3600)});
}

// Builds one finding with members in the order the reports write them: severity, code, rule_ids,
// message.
Value finding(const char* severity, const char* code, Array ids, std::string message) {
  return Object{
      {"severity", severity}, {"code", code}, {"rule_ids", std::move(ids)}, {"message", message}};
}

// By these cases, a pattern without '*' compares literally, so 'door-?' misses 'door-7' and '[ab]'
// misses 'a'. A pattern with '*' acts as a glob, brackets included, so 'door-[0-9]*' covers
// 'door-7x'. Two '*' patterns overlap only when one, read as text, fits the other: 'door-?' fits
// 'door-*', but 'a*' and '*b' don't.
TEST(PolicyOverlap, PatternsListsAndScopes) {
  struct Case {
    const char *a, *b;
    bool overlap;
  } cases[] = {
      {"door-*", "door-7", true},  {"door-7", "door-*", true},
      {"door-?", "door-7", false}, {"a*", "*b", false},
      {"*", "anything", true},     {"door-7", "door-7", true},
      {"[ab]", "a", false},        {"door-[0-9]*", "door-7x", true},
      {"door-?", "door-*", true},  {"door-1", "door-2", false},
      {"*x*", "y*", false},
  };
  // Each failing case is labelled with both of its patterns.
  for (const auto& c : cases)
    EXPECT_EQ(policy_patterns_overlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
  using L = std::vector<std::string>;
  // A '*' element covers any element of the other list, and one shared element is enough, as the
  // next line shows.
  EXPECT_TRUE(policy_pattern_lists_overlap(L{"*"}, L{"close"}));
  EXPECT_TRUE(policy_pattern_lists_overlap(L{"open", "close"}, L{"close"}));
  EXPECT_FALSE(policy_pattern_lists_overlap(L{"op*"}, L{"open"}));  // elements compared exactly
  EXPECT_FALSE(policy_pattern_lists_overlap(L{"open"}, L{"close"}));
  // Subjects are not considered.
  EXPECT_TRUE(policy_scopes_overlap(
      rule("a", "i", "door-*", "allow", {"open"}, {"delivery"}, Object(), {}, {"urn:robot:1"}),
      rule("b", "i", "door-7", "deny", {"*"}, {"*"}, Object(), {}, {"urn:robot:2"})));
  // Targets and actions overlap, but the purposes 'delivery' and 'cleaning' share nothing. One
  // disjoint dimension is enough to keep the scopes apart.
  EXPECT_FALSE(policy_scopes_overlap(allow("a", "door-*", {"open"}, {"delivery"}),
                                     deny("b", "door-7", {"open"}, {"cleaning"})));
}

// A rule allowing every target, action and purpose with no constraint is only a warning, so the
// overall result stays PASS.
TEST(AnalyzePolicyBundle, BroadAllowIsAPassingWarning) {
  const Value env = signed_bundle(key(), {allow("r-all", "*", {"*"}, {"*"})});
  const Object report = analyze_policy_bundle(env, kAtBuild);
  const Object& p = env.at("payload").as_object();
  // The summary counts findings by severity. One warning and no errors gives PASS.
  EXPECT_EQ(Value(report),
            Value(Object{
                {"type", "quorvanta:PolicyBundleAnalysis"},
                {"schema_version", "0.1"},
                {"policy_id", p.at("policy_id")},
                {"bundle_id", p.at("bundle_id")},
                {"bundle_version", 1},
                {"overall_result", "PASS"},
                {"summary", Object{{"findings", 1}, {"errors", 0}, {"warnings", 1}, {"info", 0}}},
                {"findings", Array{finding("warning", "broad_allow", Array{"r-all"},
                                           "unconditional allow rule covering all targets")}}}));
  // Walks the report members to pin their written order.
  std::vector<std::string> names;
  for (const auto& kv : report) names.emplace_back(kv.key());
  EXPECT_EQ(names,
            (std::vector<std::string>{"type", "schema_version", "policy_id", "bundle_id",
                                      "bundle_version", "overall_result", "summary", "findings"}));
  // Any constraint, or a narrower list, makes it no longer broad.
  const Value narrow = signed_bundle(key(), {allow("r-all", "*", {"*"}, {"delivery"}),
                                             rule("r-c", key().kid(), "*", "allow", {"*"}, {"*"},
                                                  Object{{"max_force_newtons", 1}})});
  // Neither rule counts as broad: one narrows purposes to delivery, the other carries
  // max_force_newtons, which raises no unknown_constraint. The two allows differ in content, so
  // they aren't duplicates either.
  EXPECT_EQ(analyze_policy_bundle(narrow, kAtBuild).at("summary").at("findings"), 0);
}

// Checks overlap between allow/deny pairs, rules repeated exactly, and rule sets that should stay
// silent.
TEST(AnalyzePolicyBundle, ConflictsAndDuplicates) {
  const char* conflict = "overlapping allow and deny rules; deny-overrides semantics apply";
  // An allow and a deny on the same target and action, purposes
  // ["delivery"] and ["*"]: a conflict, and the analysis fails.
  const Value env = signed_bundle(key(), {allow("r-a", "door-7", {"open"}, {"delivery"}),
                                          deny("r-d", "door-7", {"open"}, {"*"})});
  // Purpose '*' overlaps 'delivery', and target and action are equal, so the pair conflicts. That
  // one error finding turns the result to FAIL.
  Object report = analyze_policy_bundle(env, kAtBuild);
  EXPECT_EQ(report.at("overall_result"), "FAIL");
  EXPECT_EQ(report.at("findings"),
            (Array{finding("error", "conflicting_effect", Array{"r-a", "r-d"}, conflict)}));

  // The same pair for different agents still reports it; the effects are
  // written in bundle order.
  const Value agents = signed_bundle(key(), {rule("r-d", key().kid(), "door-*", "deny", {"open"},
                                                  {"*"}, Object(), {}, {"urn:robot:2"}),
                                             rule("r-a", key().kid(), "door-7", "allow", {"open"},
                                                  {"delivery"}, Object(), {}, {"urn:robot:1"})});
  // r-d comes first in the bundle, so both the ids and the message name deny before allow. door-*
  // still overlaps door-7 although the subjects differ.
  EXPECT_EQ(analyze_policy_bundle(agents, kAtBuild).at("findings"),
            (Array{finding("error", "conflicting_effect", Array{"r-d", "r-a"},
                           "overlapping deny and allow rules; deny-overrides semantics apply")}));

  // Identical JSON forms, the id included: a duplicate, a warning only.
  const PolicyRule twin = allow("r-twin", "door-*");
  // Analysis reports the repeated id only as a duplicate warning; the coverage test further down
  // refuses this kind of bundle.
  report = analyze_policy_bundle(signed_bundle(key(), {twin, twin}), kAtBuild);
  EXPECT_EQ(report.at("overall_result"), "PASS");
  EXPECT_EQ(report.at("findings"),
            (Array{finding("warning", "duplicate_rule", Array{"r-twin", "r-twin"},
                           "duplicate rules with identical content")}));
  // Same scope, other ids, or no overlap: nothing.
  for (const auto& rules : {std::vector<PolicyRule>{allow("r-1", "door-*"), allow("r-2", "door-*")},
                            std::vector<PolicyRule>{allow("r-1", "door-?"), deny("r-2", "door-7")},
                            std::vector<PolicyRule>{allow("r-1", "a*"), deny("r-2", "*b")}}) {
    // Two allows with the same scope but different ids, 'door-?' read literally against 'door-7',
    // and 'a*' against '*b' each give an empty findings array.
    EXPECT_EQ(analyze_policy_bundle(signed_bundle(key(), rules), kAtBuild).at("findings"), Array{});
  }
}

// Findings come rule by rule in bundle order, each rule's own checks together, then the
// overlapping pairs, with the earlier rule first.
TEST(AnalyzePolicyBundle, PerRuleChecksThenPairsInOrder) {
  const std::string me = key().kid(), them = other_key().kid();
  const Value env =
      signed_bundle(key(), {rule("r-1", them, "*", "allow", {"*"}, {"*"}, Object(),
                                 {"zz", "emitActionReceipt", "aa", "zz"}),
                            rule("r-2", me, "door-1", "deny", {"open"}, {"*"},
                                 Object{{"zeta", 1}, {"max_force_newtons", 3}, {"alpha", 2}}),
                            rule("r-3", me, "door-1", "deny", {"open"})});
  // r-1 is issued under other_key()'s kid while key() signs. It lists zz twice and aa beside
  // emitActionReceipt. r-2 carries zeta and alpha beside max_force_newtons, and r-2 and r-3 are
  // both denies on door-1.
  const Object report = analyze_policy_bundle(env, kAtBuild);
  const char* conflict = "overlapping allow and deny rules; deny-overrides semantics apply";
  // Unknown names appear sorted and deduplicated (aa, zz; alpha, zeta), while emitActionReceipt
  // and max_force_newtons go unmentioned. Obligations don't stop r-1 from being broad, and the two
  // denies r-2/r-3 don't conflict.
  EXPECT_EQ(report.at("findings"),
            (Array{finding("error", "rule_issuer_mismatch", Array{"r-1"},
                           "rule issuer " + them + " differs from the bundle signer " + me),
                   finding("error", "unknown_obligation", Array{"r-1"},
                           "unsupported policy obligations: aa, zz"),
                   finding("warning", "broad_allow", Array{"r-1"},
                           "unconditional allow rule covering all targets"),
                   finding("error", "unknown_constraint", Array{"r-2"},
                           "unsupported policy constraints: alpha, zeta"),
                   finding("error", "conflicting_effect", Array{"r-1", "r-2"}, conflict),
                   finding("error", "conflicting_effect", Array{"r-1", "r-3"}, conflict)}));
  // Five errors and the one broad_allow warning make six findings.
  EXPECT_EQ(report.at("summary"),
            (Object{{"findings", 6}, {"errors", 5}, {"warnings", 1}, {"info", 0}}));
  EXPECT_EQ(report.at("overall_result"), "FAIL");
  // Nothing is analysed that does not verify.
  EXPECT_EQ(qvtest::written([&] {
              // With only other_key()'s kid trusted, key()'s signature is refused before any
              // analysis, and the error is raised instead of a report being returned.
              analyze_policy_bundle(env, {.trusted_authorities = TrustedSet{them}, .now = kBuilt});
            }),
            "InvalidInput: untrusted policy authority");
}

// Checks the coverage report's members, its summary counts and shadowed allows, first over the
// default request space and then over a wider one.
TEST(PolicyBundleCoverage, ReportAndShadowedAllows) {
  const Value env = signed_bundle(
      key(), {allow("r-open", "*"), deny("r-block", "urn:quorvanta:coverage:target:*")});
  // With no agents, targets, actions or purposes given, the request space holds one request.
  const Object report = policy_bundle_coverage(env, {.now = kBuilt});
  std::vector<std::string> names;
  for (const auto& kv : report) names.emplace_back(kv.key());
  EXPECT_EQ(names, (std::vector<std::string>{"type", "schema_version", "policy_id", "bundle_id",
                                             "bundle_version", "overall_result", "summary",
                                             "shadowed_allows", "rule_stats"}));
  EXPECT_EQ(report.at("type"), "quorvanta:PolicyBundleCoverage");
  EXPECT_EQ(report.at("overall_result"), "FAIL");
  // That one request falls under both r-block's target and r-open's '*'. Deny wins, so allowed is
  // 0 and denied is 1.
  EXPECT_EQ(report.at("summary"), (Object{{"space_size", 1},
                                          {"evaluated", 1},
                                          {"allowed", 0},
                                          {"denied", 1},
                                          {"exceptions", 0},
                                          {"shadowed_allows", 1}}));
  // r-open applies but never wins, so it is listed as shadowed, and the coverage result is FAIL.
  EXPECT_EQ(report.at("shadowed_allows"), (Array{"r-open"}));
  // rule_stats follows bundle order, so index 1 is r-block, which both applied to and decided the
  // single request.
  EXPECT_EQ(report.at("rule_stats").at(1), (Object{{"policy_id", "r-block"},
                                                   {"effect", "deny"},
                                                   {"applicable_count", 1},
                                                   {"winning_count", 1},
                                                   {"reachable", true}}));

  // A wider space; allow rules of another issuer never apply.
  const Value mixed = signed_bundle(
      key(), {allow("r-open", "*"), rule("r-foreign", other_key().kid(), "*", "allow", {"close"})});
  // Two agents by two actions give space_size 4. max_requests 3 stops the evaluation after three
  // requests.
  const Object wide = policy_bundle_coverage(
      mixed,
      {.now = kBuilt, .agents = {"a1", "a2"}, .actions = {"open", "close"}, .max_requests = 3});
  EXPECT_EQ(wide.at("overall_result"), "PASS");
  // Of the three evaluated requests, two ask to open, which r-open allows. One asks to close,
  // which no applicable rule allows, so it is counted as denied.
  EXPECT_EQ(wide.at("summary"), (Object{{"space_size", 4},
                                        {"evaluated", 3},
                                        {"allowed", 2},
                                        {"denied", 1},
                                        {"exceptions", 0},
                                        {"shadowed_allows", 0}}));
  // r-foreign's issuer isn't the signer, so it applies to nothing. An allow that never applies
  // isn't counted as shadowed, so the result stays PASS.
  EXPECT_EQ(wide.at("rule_stats").at(1).at("applicable_count"), 0);
}

// Coverage raises errors for things the analysis would only list as findings, and it also
// validates its request space.
TEST(PolicyBundleCoverage, EngineAndModelCheckErrorsPropagate) {
  const Value dup = signed_bundle(key(), {allow("r-twin", "*"), allow("r-twin", "*")});
  // Repeated ids, which the analysis treats as a duplicate warning, stop coverage outright.
  EXPECT_EQ(qvtest::written([&] { policy_bundle_coverage(dup, {.now = kBuilt}); }),
            "InvalidInput: policy_id values must be unique within a policy snapshot");
  const Value odd = signed_bundle(
      key(), {rule("r-odd", key().kid(), "*", "allow", {"open"}, {"*"}, Object{{"weird", 1}})});
  EXPECT_EQ(qvtest::written([&] { policy_bundle_coverage(odd, {.now = kBuilt}); }),
            "InvalidInput: unsupported policy constraints: weird");
  const Value good = signed_bundle(key(), {allow("r-open", "*")});
  // A bound of zero is refused rather than treated as an empty run.
  EXPECT_EQ(
      qvtest::written([&] { policy_bundle_coverage(good, {.now = kBuilt, .max_requests = 0}); }),
      "InvalidInput: max_requests must be a positive integer");
  // A whitespace-only purpose counts as blank.
  EXPECT_EQ(
      qvtest::written([&] { policy_bundle_coverage(good, {.now = kBuilt, .purposes = {"\t"}}); }),
      "InvalidInput: purpose must be a non-empty string");
  // Two hours after kBuilt lies past the window signed_bundle gives, so verification fails before
  // any evaluation.
  EXPECT_EQ(
      qvtest::written([&] { policy_bundle_coverage(good, {.now = kBuilt.plus_seconds(7200)}); }),
      "InvalidInput: policy bundle is outside its validity window");
}

// Checks that entries follow label order, that trust and coverage failures are recorded per
// bundle, and how findings are totalled.
TEST(AuditPolicyBundles, LabelsInOrderFailuresRecorded) {
  const Value good = live_bundle(key(), {allow("r-open", "*")});
  const Value foreign =
      live_bundle(other_key(), {rule("r-x", other_key().kid(), "*", "allow", {"open"})});
  // The twins repeat an id, which coverage refuses, although the signature is fine.
  const Value twins = live_bundle(key(), {allow("r-twin", "door-*"), allow("r-twin", "door-*")});
  // r-odd carries the unsupported constraint weird and the obligation bogus, and it overlaps
  // r-deny.
  const Value odd = live_bundle(key(), {rule("r-odd", key().kid(), "door-1", "allow", {"open"},
                                             {"*"}, Object{{"weird", 1}}, {"bogus"}),
                                        deny("r-deny", "door-1")});
  // Given out of order: entries come by label.
  const Object report = audit_policy_bundles(Value(Object{{"west", foreign}, {"east", good}}),
                                             {.trusted_authorities = TrustedSet{key().kid()}});
  // One failed bundle makes the whole audit FAIL even though the other passes.
  EXPECT_EQ(report.at("overall_result"), "FAIL");
  // Only verified bundles feed the totals: west adds nothing, and east's one default request is
  // allowed.
  EXPECT_EQ(report.at("summary"), (Object{{"bundles_total", 2},
                                          {"verified", 1},
                                          {"failed", 1},
                                          {"analysis_failures", 0},
                                          {"coverage_failures", 0},
                                          {"findings_by_code", Object{}},
                                          {"allowed", 1},
                                          {"denied", 0},
                                          {"exceptions", 0},
                                          {"shadowed_allows", 0}}));
  const Array& entries = report.at("bundles").as_array();
  ASSERT_EQ(entries.size(), 2u);
  // A verified entry copies the policy id, the version and both results, with a null error.
  EXPECT_EQ(entries[0], (Object{{"label", "east"},
                                {"verified", true},
                                {"policy_id", kPolicy},
                                {"bundle_version", 1},
                                {"analysis_result", "PASS"},
                                {"coverage_result", "PASS"},
                                {"error_findings", Array{}},
                                {"shadowed_allows", Array{}},
                                {"error", nullptr}}));
  // A failed entry keeps its label, sets verified to false, nulls the per-bundle results, and
  // holds the raised error as kind-and-message text.
  EXPECT_EQ(entries[1], (Object{{"label", "west"},
                                {"verified", false},
                                {"policy_id", nullptr},
                                {"bundle_version", nullptr},
                                {"analysis_result", nullptr},
                                {"coverage_result", nullptr},
                                {"error_findings", Array{}},
                                {"shadowed_allows", Array{}},
                                {"error", "InvalidInput: untrusted policy authority"}}));

  // Duplicates: the analysis warns, the coverage refuses, the audit records
  // the bundle as failed. Findings are counted by code in first-occurrence
  // order, over the verified bundles only.
  const Object second = audit_policy_bundles(
      Value(Object{{"c-twins", twins}, {"b-odd", odd}, {"a-good", good}, {"d-odd", odd}}));
  // Only a-good gets through. Both odds and the twins fail in coverage even though their
  // signatures are accepted.
  EXPECT_EQ(second.at("summary").at("verified"), 1);
  EXPECT_EQ(second.at("summary").at("failed"), 3);
  // Entries are sorted by label (a-good, b-odd, c-twins, d-odd), so index 2 is c-twins and index 1
  // is b-odd.
  EXPECT_EQ(second.at("bundles").at(2).at("error"),
            "InvalidInput: policy_id values must be unique within a policy snapshot");
  EXPECT_EQ(second.at("bundles").at(1).at("error"),
            "InvalidInput: unsupported policy constraints: weird");
  // The failed bundles' analysis findings, such as the odd rules' unknown obligation, are left out
  // of the totals.
  EXPECT_EQ(second.at("summary").at("findings_by_code"), Object{});

  // A verified bundle with error findings and a shadowed allow.
  const Value shadowing = live_bundle(
      key(),
      {rule("r-bad", other_key().kid(), "door-1", "deny", {"open"}, {"*"}, Object(), {"bogus"}),
       allow("r-open", "*"), deny("r-block", "*"),
       rule("r-z", key().kid(), "door-2", "deny", {"open"}, {"*"}, Object(), {"x"})});
  // Sorted labels put g at index 0 and s at index 1.
  const Object third = audit_policy_bundles(Value(Object{{"s", shadowing}, {"g", good}}));
  EXPECT_EQ(third.at("overall_result"), "FAIL");
  // s fails analysis on its error findings and coverage on its shadowed r-open.
  EXPECT_EQ(third.at("summary").at("analysis_failures"), 1);
  EXPECT_EQ(third.at("summary").at("coverage_failures"), 1);
  EXPECT_EQ(third.at("summary").at("shadowed_allows"), 1);
  // r-bad gives the issuer mismatch and one unknown obligation, and r-z gives the other. The
  // conflicts are r-bad/r-open, r-open/r-block and r-open/r-z; deny pairs never conflict.
  EXPECT_EQ(
      third.at("summary").at("findings_by_code"),
      (Object{{"rule_issuer_mismatch", 1}, {"unknown_obligation", 2}, {"conflicting_effect", 3}}));
  // The entry lists each error finding's code in finding order, repeats kept.
  EXPECT_EQ(third.at("bundles").at(1).at("error_findings"),
            (Array{"rule_issuer_mismatch", "unknown_obligation", "unknown_obligation",
                   "conflicting_effect", "conflicting_effect", "conflicting_effect"}));
  EXPECT_EQ(third.at("bundles").at(1).at("shadowed_allows"), (Array{"r-open"}));
  // Joins the findings_by_code keys to pin their first-occurrence order.
  const std::string names_order = [&] {
    std::string s;
    for (const auto& kv : third.at("summary").at("findings_by_code").as_object())
      s += std::string(kv.key()) + ",";
    return s;
  }();
  EXPECT_EQ(names_order, "rule_issuer_mismatch,unknown_obligation,conflicting_effect,");
}

// MissingField and malformed audit input abort the whole audit, while a WrongType envelope is
// recorded in its entry.
TEST(AuditPolicyBundles, OtherErrorsEndTheAudit) {
  const Value good = live_bundle(key(), {allow("r-open", "*")});
  // Dropping not_before and re-signing keeps the signature valid, so the failure comes from the
  // missing member alone.
  Object p = good.at("payload").as_object();
  p.erase("not_before");
  const Value missing = resign(p, key());
  // The error escapes the audit even though bundle a is fine.
  EXPECT_EQ(qvtest::written([&] {
              audit_policy_bundles(Value(Object{{"a", good}, {"b", missing}}));
            }),
            "MissingField: 'not_before'");
  // An empty object, an array and null all give no labeled bundle.
  for (const Value& bad : {Value(Object{}), Value(Array{good}), Value(nullptr)}) {
    EXPECT_EQ(qvtest::written([&] { audit_policy_bundles(bad); }),
              "InvalidInput: at least one labeled bundle is required");
  }
  // A bundle that is not even an envelope is a recorded WrongType.
  const Object r = audit_policy_bundles(Value(Object{{"a", good}, {"b", "not an envelope"}}));
  // A WrongType envelope, unlike MissingField, is recorded in b's entry while a still gets its own
  // entry.
  EXPECT_EQ(r.at("bundles").at(1).at("error"), "WrongType: signed envelope must be an object");
}

// A request space the coverage run refuses fails each bundle in its own
// entry, as any other coverage failure does; the audit itself still reports.
TEST(AuditPolicyBundles, RequestSpaceFailuresAreRecordedPerBundle) {
  const Value good = live_bundle(key(), {allow("r-open", "*")});
  const Value broken = Value("not an envelope");
  const Value both = Value(Object{{"a", good}, {"b", broken}});
  // One request space fed both to the audit and to a direct coverage run, with the error both
  // should raise.
  struct Space {
    std::vector<std::string> agents, targets, actions, purposes;
    Int max_requests;
    std::string error;  // what the coverage run raises; "no error" when it runs
  };
  const std::vector<std::string> A = {"urn:a"}, T = {"urn:t"}, X = {"open"}, P = {"delivery"};
  // Each of the four lists and the bound is broken once. Blank means empty or whitespace-only
  // text.
  const std::vector<Space> spaces = {
      {A, T, X, P, 0, "InvalidInput: max_requests must be a positive integer"},
      {A, T, X, P, -5, "InvalidInput: max_requests must be a positive integer"},
      {{" "}, T, X, P, 200, "InvalidInput: agent must be a non-empty string"},
      {A, {""}, X, P, 200, "InvalidInput: target must be a non-empty string"},
      {A, T, {"open", "\n"}, P, 200, "InvalidInput: action must be a non-empty string"},
      {A, T, X, {"delivery", " "}, 200, "InvalidInput: purpose must be a non-empty string"},
      // The first blank request decides: agent 0 with target 1 comes
      // before agent 1.
      {{"urn:a", " "},
       {"urn:t", " "},
       X,
       P,
       200,
       "InvalidInput: target must be a non-empty string"},
      {{"urn:a", " "}, T, {" ", "open"}, P, 200, "InvalidInput: action must be a non-empty string"},
      // Blanks the bound never reaches, and empty lists, build no request.
      {A, T, X, {"delivery", " "}, 1, "no error"},
      {{"urn:a", ""}, T, X, P, 1, "no error"},
      {{}, T, X, {" "}, 200, "no error"},
      {A, T, X, P, 200, "no error"},
  };
  // SCOPED_TRACE names the expected error in any failure message.
  for (const auto& s : spaces) {
    SCOPED_TRACE(s.error);
    const Object audit = audit_policy_bundles(both, {.agents = s.agents,
                                                     .targets = s.targets,
                                                     .actions = s.actions,
                                                     .purposes = s.purposes,
                                                     .max_requests = s.max_requests});
    // kNoError marks the spaces that run without error.
    const bool refused = s.error != qvtest::kNoError;
    EXPECT_EQ(audit.at("overall_result"), "FAIL");  // "b" never verifies
    // A refused space fails the good bundle as well, leaving no bundle verified; otherwise only a
    // verifies.
    EXPECT_EQ(audit.at("summary").at("verified"), refused ? 0 : 1);
    EXPECT_EQ(audit.at("bundles").at(0).at("error"), refused ? Value(s.error) : Value(nullptr));
    EXPECT_EQ(audit.at("bundles").at(0).at("verified"), !refused);
    // The bundle that is no envelope fails for its own reason.
    EXPECT_EQ(audit.at("bundles").at(1).at("error"),
              "WrongType: signed envelope must be an object");
    // The coverage run of a good bundle raises exactly the same.
    const std::string coverage = qvtest::written([&] {
      // The same space given straight to coverage must raise exactly the text the audit recorded,
      // or nothing for the spaces that run.
      policy_bundle_coverage(good, {.agents = s.agents,
                                    .targets = s.targets,
                                    .actions = s.actions,
                                    .purposes = s.purposes,
                                    .max_requests = s.max_requests});
    });
    EXPECT_EQ(coverage, s.error);
  }
  // Good input: the entry is what the analysis and the coverage give.
  const Object r =
      audit_policy_bundles(Value(Object{{"a", good}}), {.agents = {"x", "y"}, .max_requests = 1});
  // With max_requests 1 only the first of the two agents' requests is evaluated, in both calls.
  const Object cov = policy_bundle_coverage(good, {.agents = {"x", "y"}, .max_requests = 1});
  EXPECT_EQ(r.at("bundles").at(0).at("coverage_result"), cov.at("overall_result"));
  EXPECT_EQ(r.at("summary").at("allowed"), cov.at("summary").at("allowed"));
  // A single bundle that verifies and passes both checks gives PASS.
  EXPECT_EQ(r.at("overall_result"), "PASS");
}

}  // namespace
}  // namespace quorvanta
