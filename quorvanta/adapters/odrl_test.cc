// The ODRL adapter: the mappings, every refusal with its exact message, and
// the round trip through rules_to_odrl.
#include "quorvanta/adapters/odrl.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/odrl.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/policy/engine.h"

namespace quorvanta::odrl {
namespace {

using qvtest::odrl::doc;
using qvtest::odrl::kQvp;

// A policy with one permission statement, without / with the profile.
std::string plain(const std::string& statement) {
  // There is no profile member, so extension constraints are refused. The uid and assigner make
  // rule ids come out as "urn:p#permission-0" and the issuer "urn:a", unless a statement sets its
  // own assigner.
  return R"({"uid":"urn:p","assigner":"urn:a","permission":[)" + statement + "]}";
}
// The same document with the profile, which odrl_to_rules requires before it maps maxForceNewtons,
// maxVelocityMps, allowedZones or minApprovalTier.
std::string qvp(const std::string& statement) {
  return R"({"uid":"urn:p","profile":"$QVP","assigner":"urn:a","permission":[)" + statement + "]}";
}
// A statement that is valid apart from the given constraint(s).
std::string with_constraint(const std::string& constraints) {
  // The constraint text is spliced in raw, so a caller can pass a list, a single object, or a
  // non-object such as 5 to reach the type checks.
  return R"({"target":"t","assignee":"*","action":"open","constraint":)" + constraints + "}";
}
std::string with_duty(const std::string& duty) {
  // The duty is spliced in raw as well; passing a bare string is how the refusal cases reach "ODRL
  // duties must be objects".
  return R"({"target":"t","assignee":"*","action":"open","duty":)" + duty + "}";
}
// A profiled policy holding the given combination list.
std::string combos(const std::string& list) {
  // There is no uid, assigner or statement, so only the combination member matters and combination
  // ids fall back to their position-based default.
  return R"({"profile":"$QVP","qv:prohibitedCombination":)" + list + "}";
}

// Expected values are compared as compact JSON, so member order and number kind are part of every
// comparison.
std::string compact(const Value& v) { return to_compact_json(v); }

// The demo policy the gate service runs without a deployment directory.
const char* const kDemoPolicy = R"({
  "@context": "http://www.w3.org/ns/odrl.jsonld",
  "uid": "urn:quorvanta:policy:delivery-door",
  "assigner": "urn:person:space-owner",
  "permission": [{
    "target": "urn:space:demo:door-7",
    "assignee": "urn:robot:delivery-1",
    "action": "open",
    "constraint": [
      {"leftOperand": "purpose", "operator": "eq", "rightOperand": "delivery"},
      {"leftOperand": "risk_tier", "operator": "eq", "rightOperand": 1}
    ],
    "duty": {"action": "emitActionReceipt"}
  }],
  "prohibition": [{
    "target": "urn:space:demo:door-7",
    "assignee": "*",
    "action": ["record", "train_on_data"]
  }]
})";

// standard is emplaced before profile. Object keeps insertion order, as the compact comparison
// after the demo rules checks. The profile is null for a document with no profile member.
Value odrl_source(Value profile) {
  Object s;
  s.emplace("standard", "W3C ODRL 2.2");
  s.emplace("profile", std::move(profile));
  return s;
}

TEST(OdrlToRules, DemoPolicyMapsToExactlyTheTwoStatedRules) {
  const auto rules = odrl_to_rules(doc(kDemoPolicy));
  // The permission's purpose eq constraint becomes purposes, its risk_tier eq constraint becomes a
  // required_context entry, and its single duty object becomes the one obligation. The prohibition
  // names only "*" as assignee and has no constraint, so it gets the wildcard subject and the
  // wildcard purpose "*". Each id is the document uid plus "#<member>-<position>".
  const std::vector<PolicyRule> expected = {
      PolicyRule({.policy_id = "urn:quorvanta:policy:delivery-door#permission-0",
                  .issuer = "urn:person:space-owner",
                  .target = "urn:space:demo:door-7",
                  .effect = "allow",
                  .actions = {"open"},
                  .subjects = {"urn:robot:delivery-1"},
                  .purposes = {"delivery"},
                  .constraints = parse_json(R"({"required_context":{"risk_tier":1}})"),
                  .obligations = {"emitActionReceipt"},
                  .source = odrl_source(nullptr)}),
      PolicyRule({.policy_id = "urn:quorvanta:policy:delivery-door#prohibition-0",
                  .issuer = "urn:person:space-owner",
                  .target = "urn:space:demo:door-7",
                  .effect = "deny",
                  .actions = {"record", "train_on_data"},
                  .subjects = {"*"},
                  .purposes = {"*"},
                  .source = odrl_source(nullptr)}),
  };
  // The rules are compared whole, so any extra, missing or differing field fails here.
  EXPECT_EQ(rules, expected);
  // The source member order is part of the policy digest.
  EXPECT_EQ(compact(rules[0].to_dict().at("source")),
            R"({"standard":"W3C ODRL 2.2","profile":null})");

  // What the two rules mean to the engine.
  const PolicyEngine engine(rules, {.trusted_policy_issuers = {"urn:person:space-owner"}});
  // One fixed instant is both the issue time and the evaluation time, so no clock difference
  // enters the decisions.
  const Instant now = Instant::from_utc(2026, 1, 1, 12);
  struct Case {
    const char* action;
    const char* context;
    bool allowed;
    const char* reason;
  };
  // "record" is refused explicitly by the prohibition. The last two cases match no permission,
  // because required_context demands risk_tier 1 exactly, so they fall to the default deny rather
  // than an explicit one.
  for (const Case& c : std::vector<Case>{{"open", R"({"risk_tier":1})", true, "explicit_allow"},
                                         {"record", R"({"risk_tier":1})", false, "explicit_deny"},
                                         {"open", R"({"risk_tier":2})", false, "default_deny"},
                                         {"open", "{}", false, "default_deny"}}) {
    SCOPED_TRACE(std::string(c.action) + " " + c.context);
    // The engine trusts only urn:person:space-owner, the document assigner that both rules carry
    // as issuer. Agent, target and purpose match the permission in every case; only action and
    // context vary.
    const Decision d = engine.evaluate(ActionRequest({.request_id = "req-1",
                                                      .agent = "urn:robot:delivery-1",
                                                      .target = "urn:space:demo:door-7",
                                                      .action = c.action,
                                                      .purpose = "delivery",
                                                      .issued_at = now,
                                                      .context = parse_json(c.context)}),
                                       now);
    EXPECT_EQ(d.allowed, c.allowed);
    EXPECT_EQ(d.reason, c.reason);
    // Matched ids and obligations are checked only when allowed; the single obligation comes from
    // the permission's duty.
    if (c.allowed) {
      EXPECT_EQ(d.matched_policy_ids,
                std::vector<std::string>{"urn:quorvanta:policy:delivery-door#permission-0"});
      EXPECT_EQ(d.obligations, std::vector<std::string>{"emitActionReceipt"});
    }
  }
}

// One mapped value: rule `index` of `document`, its to_dict() member
// `member`, written compactly.
struct MappingCase {
  const char* name;
  std::string document;
  // The position of the rule in the returned list, where all permissions come before all
  // prohibitions.
  std::size_t index;
  const char* member;
  // Compact JSON of the expected member value.
  std::string expected;
};

TEST(OdrlToRules, MapsDocumentsStatementsActionsAndConstraints) {
  // A minimal statement that passes every statement check, with the wildcard assignee spelled out.
  const std::string open_any = R"({"target":"t","assignee":"*","action":"open"})";
  // These cases fix the identifier rules. A uid that holds an identifier is used. An empty uid
  // falls back to @id, but a uid that is no identifier at all (5) gives "odrl:anonymous" without
  // looking at @id. In an identifier object, an empty uid is skipped in favour of @id or id.
  // Positions count within each member: with two permissions and a prohibition, the third rule is
  // "p#prohibition-0". A statement assigner replaces the document's one unless it holds no
  // identifier.
  const std::vector<MappingCase> cases = {
      // Policy identifier, default issuer, statement positions.
      {"single permission object", R"({"uid":"urn:p","permission":)" + open_any + "}", 0,
       "policy_id", R"("urn:p#permission-0")"},
      {"no uid and no @id", R"({"permission":[)" + open_any + "]}", 0, "policy_id",
       R"("odrl:anonymous#permission-0")"},
      {"no assigner", R"({"permission":[)" + open_any + "]}", 0, "issuer",
       R"("odrl:unknown-assigner")"},
      {"empty uid falls back to @id", R"({"uid":"","@id":"urn:x","permission":)" + open_any + "}",
       0, "policy_id", R"("urn:x#permission-0")"},
      {"uid object", R"({"uid":{"@id":"urn:y"},"permission":)" + open_any + "}", 0, "policy_id",
       R"("urn:y#permission-0")"},
      {"uid that is no identifier", R"({"uid":5,"@id":"urn:z","permission":)" + open_any + "}", 0,
       "policy_id", R"("odrl:anonymous#permission-0")"},
      {"assigner object", R"({"assigner":{"uid":"","id":"urn:o"},"permission":)" + open_any + "}",
       0, "issuer", R"("urn:o")"},
      {"positions count per member",
       R"({"uid":"p","permission":[)" + open_any + "," + open_any + R"(],"prohibition":)" +
           open_any + "}",
       2, "policy_id", R"("p#prohibition-0")"},
      {"prohibition is deny", R"({"prohibition":)" + open_any + "}", 0, "effect", R"("deny")"},
      {"statement assigner wins",
       plain(R"({"target":"t","assignee":"*","action":"open","assigner":"urn:s"})"), 0, "issuer",
       R"("urn:s")"},
      {"statement assigner without identifier",
       plain(R"({"target":"t","assignee":"*","action":"open","assigner":7})"), 0, "issuer",
       R"("urn:a")"},
      {"target object", plain(R"({"target":{"uid":"","@id":"urn:t"},"assignee":"*","action":"x"})"),
       0, "target", R"("urn:t")"},
      {"subjects one or many",
       plain(R"({"target":"t","assignee":["urn:r1",{"uid":"urn:r2"}],"action":"x"})"), 0,
       "subjects", R"(["urn:r1","urn:r2"])"},
      {"explicit wildcard subject", plain(open_any), 0, "subjects", R"(["*"])"},
      {"profile copied into source", R"({"profile":["a"],"permission":)" + open_any + "}", 0,
       "source", R"({"standard":"W3C ODRL 2.2","profile":["a"]})"},
      {"profiled source", qvp(open_any), 0, "source",
       R"({"standard":"W3C ODRL 2.2","profile":")" + kQvp + R"("})"},
      {"priority", plain(open_any), 0, "priority", "0"},
      // Actions.
      {"action aliases and last segments", plain(R"({"target":"t","assignee":"*","action":[
           "http://www.w3.org/ns/odrl/2/read","read","http://www.w3.org/ns/odrl/2/reproduce",
           "reproduce",{"@id":"http://www.w3.org/ns/odrl/2/use"},"https://example.org/acts/open",
           "odrl:use","*","qv.action.move"]})"),
       0, "actions",
       R"(["observe","observe","record","record","use","open","odrl:use","*","qv.action.move"])"},
      // Purposes.
      {"purpose without operator",
       plain(with_constraint(R"([{"leftOperand":"purpose","rightOperand":"delivery"}])")), 0,
       "purposes", R"(["delivery"])"},
      {"purposes accumulate in order", plain(with_constraint(R"([
           {"leftOperand":"purpose","operator":"eq","rightOperand":["a","b"]},
           {"leftOperand":{"@id":"http://www.w3.org/ns/odrl/2/purpose"},
            "operator":"http://www.w3.org/ns/odrl/2/isA","rightOperand":"c"},
           {"leftOperand":"purpose","rightOperand":[7,-2]}])")),
       0, "purposes", R"(["a","b","c","7","-2"])"},
      {"no purpose is the wildcard", plain(open_any), 0, "purposes", R"(["*"])"},
      // Context and time constraints.
      {"required_context entry",
       plain(with_constraint(R"([{"leftOperand":"risk_tier","operator":"eq","rightOperand":1}])")),
       0, "constraints", R"({"required_context":{"risk_tier":1}})"},
      {"dateTime eq is a context entry",
       plain(with_constraint(
           R"([{"leftOperand":"dateTime","operator":"eq","rightOperand":"2025-01-01T00:00:00Z"}])")),
       0, "constraints", R"({"required_context":{"dateTime":"2025-01-01T00:00:00Z"}})"},
      {"qv: prefixed name is a context entry",
       plain(with_constraint(R"([{"leftOperand":"qv:maxForceNewtons","rightOperand":5}])")), 0,
       "constraints", R"({"required_context":{"qv:maxForceNewtons":5}})"},
      {"time bounds, later overwrites, context last", plain(with_constraint(R"([
           {"leftOperand":"mode","rightOperand":["a","b"]},
           {"leftOperand":"dateTime","operator":"lteq","rightOperand":"2025-01-01T00:00:00Z"},
           {"leftOperand":"dateTime","operator":"gteq","rightOperand":"2024-01-01T00:00:00Z"},
           {"leftOperand":"zone_hint","rightOperand":{"k":null}},
           {"leftOperand":"http://www.w3.org/ns/odrl/2/dateTime","operator":"lt","rightOperand":"2026"},
           {"leftOperand":"mode","rightOperand":"c"},
           {"leftOperand":"dateTime","operator":"gt","rightOperand":17}])")),
       0, "constraints",
       R"({"not_after":"2026","not_before":17,"required_context":{"mode":"c","zone_hint":{"k":null}}})"},
      // Profile terms.
      {"physical terms with the profile", qvp(with_constraint(R"([
           {"leftOperand":"maxForceNewtons","operator":"eq","rightOperand":50},
           {"leftOperand":"https://quorvanta.dev/terms/maxVelocityMps","operator":"lteq","rightOperand":0.5},
           {"leftOperand":"allowedZones","rightOperand":"bay-*"},
           {"leftOperand":"minApprovalTier","operator":"eq","rightOperand":2},
           {"leftOperand":"maxForceNewtons","operator":"lteq","rightOperand":0}])")),
       0, "constraints",
       R"({"max_force_newtons":0,"max_velocity_mps":0.5,"allowed_zones":["bay-*"],"min_approval_tier":2})"},
      {"allowed zones list",
       qvp(with_constraint(
           R"([{"leftOperand":"allowedZones","operator":"eq","rightOperand":["a","b"]}])")),
       0, "constraints", R"({"allowed_zones":["a","b"]})"},
      // Duties.
      {"duties in order, duplicates kept, IRIs reduced", plain(with_duty(R"([
           {"action":"https://example.org/duties/emitActionReceipt"},
           {"action":{"@id":"logAuditEvent"}},{"action":"emitActionReceipt"}])")),
       0, "obligations", R"(["emitActionReceipt","logAuditEvent","emitActionReceipt"])"},
      {"single duty object", plain(with_duty(R"({"action":"preserveEvidence"})")), 0, "obligations",
       R"(["preserveEvidence"])"},
  };
  // These cases also fix the action mapping. ODRL read becomes observe and reproduce becomes
  // record, whether written short or as the ODRL IRI. Other IRIs keep their last "/" segment.
  // "odrl:use", "*" and dotted names stay as written. Purposes from several constraints are
  // appended in order, and integers become text, so [7,-2] gives "7","-2".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An Error ends only the current case and is reported with its written form; any other
    // exception leaves the loop and fails the test.
    try {
      // How the time-bound case comes out: lteq and lt set not_after, gteq and gt set not_before,
      // and a later bound overwrites an earlier one in its original place. So not_after ends as
      // "2026" and not_before as 17, a number kept as given. Context entries are overwritten the
      // same way (mode ends as "c"). The required_context member comes last, although its first
      // entry came first.
      const auto rules = odrl_to_rules(doc(c.document));
      // ASSERT_LT leaves the whole test on failure, so the cases after a missing rule are not run.
      ASSERT_LT(c.index, rules.size());
      // Profile terms follow the same overwrite rule: the second maxForceNewtons bound, 0,
      // replaces 50 in the first position. Both eq and lteq count for force and velocity, and a
      // single zone text becomes a one-element list. Duties keep document order and duplicates,
      // with IRI actions cut to their last segment.
      EXPECT_EQ(compact(rules[c.index].to_dict().at(c.member)), c.expected);
    } catch (const Error& e) {
      ADD_FAILURE() << e.written();
    }
  }
}

// An empty identifier takes the default where a missing one does: the
// document's and a statement's assigner, a constraint's operator and a
// combination's uid.
TEST(OdrlAdapter, EmptyIdentifiersFallBackToTheirDefaults) {
  const std::string open_any = R"({"target":"t","assignee":"*","action":"open"})";
  const std::vector<MappingCase> cases = {
      {"empty document assigner", R"({"uid":"urn:p","assigner":"","permission":)" + open_any + "}",
       0, "issuer", R"("odrl:unknown-assigner")"},
      {"empty assigner id",
       R"({"uid":"urn:p","assigner":{"uid":"","@id":"","id":""},"permission":)" + open_any + "}", 0,
       "issuer", R"("odrl:unknown-assigner")"},
      {"empty statement assigner",
       plain(R"({"target":"t","assignee":"*","action":"open","assigner":""})"), 0, "issuer",
       R"("urn:a")"},
      {"empty operator is eq",
       plain(with_constraint(
           R"([{"leftOperand":"purpose","operator":"","rightOperand":"delivery"}])")),
       0, "purposes", R"(["delivery"])"},
      {"empty operator id is eq",
       plain(with_constraint(
           R"([{"leftOperand":"risk_tier","operator":{"@id":""},"rightOperand":1}])")),
       0, "constraints", R"({"required_context":{"risk_tier":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // qvtest::written returns "no error" when the lambda runs through, and the error kind with its
    // message otherwise, as the blank-assigner check below shows. ASSERT_LT inside the lambda
    // leaves only the lambda, so the loop goes on.
    EXPECT_EQ(qvtest::written([&] {
                const auto rules = odrl_to_rules(doc(c.document));
                ASSERT_LT(c.index, rules.size());
                EXPECT_EQ(compact(rules[c.index].to_dict().at(c.member)), c.expected);
              }),
              "no error");
  }
  // A blank assigner is an identifier: the rule's own check refuses it.
  EXPECT_EQ(
      qvtest::written([] {
        // The adapter takes " " as a present assigner because it is not empty. The rule's own
        // check then refuses it as blank, so the message has no ODRL prefix.
        odrl_to_rules(
            doc(R"({"assigner":" ","permission":{"target":"t","assignee":"*","action":"open"}})"));
      }),
      "InvalidInput: issuer must be a non-empty string");
  // Neither entry has a usable uid; the second's uid object holds only an empty uid. Each default
  // id ends in the entry's position in the list, 0 and 1.
  const auto combos_got = odrl_forbidden_combinations(doc(combos(R"([
      {"uid":"","patterns":[{"action":"a","target":"b"}]},
      {"uid":{"uid":""},"patterns":[{"action":"a","target":"b"}]}])")));
  ASSERT_EQ(combos_got.size(), 2u);
  EXPECT_EQ(combos_got[0].combination_id(), "odrl:prohibited-combination:0");
  EXPECT_EQ(combos_got[1].combination_id(), "odrl:prohibited-combination:1");
}

TEST(OdrlToRules, EmptyPolicyYieldsNoRules) {
  EXPECT_TRUE(odrl_to_rules(doc("{}")).empty());
  // A null member and an empty list both mean no statements.
  EXPECT_TRUE(odrl_to_rules(doc(R"({"permission":null,"prohibition":[]})")).empty());
  // With the profile, odrl_to_rules only checks that combinations are
  // allowed; it does not read them.
  EXPECT_TRUE(odrl_to_rules(doc(combos(R"([{"bogus":1}])"))).empty());
}

// All three readers refuse a non-object document with WrongType rather than InvalidInput,
// including an array that holds an object.
TEST(OdrlAdapter, DocumentThatIsNotAnObjectIsWrongType) {
  for (const char* text : {"null", "[]", "\"policy\"", "5", "true", "[{}]"}) {
    SCOPED_TRACE(text);
    const Value v = parse_json(text);
    EXPECT_THROW(odrl_to_rules(v), WrongType);
    EXPECT_THROW(odrl_forbidden_combinations(v), WrongType);
    EXPECT_THROW(odrl_to_sequence_policy(v), WrongType);
  }
}

// Selects which of the three readers a refusal case calls.
enum class Reader { kRules, kCombinations, kSequence };

struct RefusalCase {
  const char* name;
  Reader reader;
  std::string document;
  std::string message;
};

// A case passes only if the reader throws InvalidInput whose what() equals the message exactly.
// Returning normally, or throwing any other std::exception, records a failure, and the loop moves
// on to the next case either way.
void run_refusals(const std::vector<RefusalCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value d = doc(c.document);
    try {
      switch (c.reader) {
        case Reader::kRules:
          odrl_to_rules(d);
          break;
        case Reader::kCombinations:
          odrl_forbidden_combinations(d);
          break;
        case Reader::kSequence:
          odrl_to_sequence_policy(d);
          break;
      }
      // Reached only when the reader returned normally.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& e) {
      // what() holds only the message, without the kind prefix that qvtest::written adds.
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::exception& e) {
      ADD_FAILURE() << written_failure(e);
    }
  }
}

// The shared tail of every profile refusal; for example, the combination member gets
// "qv:prohibitedCombination requires the Quorvanta profile " followed by kQvp.
const std::string kProfileSuffix = " requires the Quorvanta profile " + kQvp;

// These cases fix the order of checks. Unknown policy members come first, sorted by byte order
// ("@graph" before "Zeta" before "zeta"), before a bad permission value is even looked at. The
// combination member needs the profile even when empty, and a profile given inside a list does not
// count. Messages starting with "ODRL" come from the adapter. The others, such as those for a
// blank target or an empty assignee list, come from the rule's own checks after the adapter let
// the value through.
TEST(OdrlToRules, RefusesPolicyAndStatementFaultsWithExactMessages) {
  const auto R = Reader::kRules;
  run_refusals({
      {"unknown policy members, sorted", R, R"({"uid":"p","zeta":1,"Zeta":2,"@graph":[]})",
       "unsupported ODRL policy fields: @graph, Zeta, zeta"},
      {"policy members are checked first", R, R"({"x":1,"permission":5})",
       "unsupported ODRL policy fields: x"},
      {"combinations without the profile, even empty", R, R"({"qv:prohibitedCombination":[]})",
       "qv:prohibitedCombination" + kProfileSuffix},
      {"profile inside an array does not count", R,
       R"({"profile":["$QVP"],"qv:prohibitedCombination":{}})",
       "qv:prohibitedCombination" + kProfileSuffix},
      {"statement not an object", R, R"({"permission":"open"})",
       "ODRL permission statements must be objects"},
      {"prohibition statement not an object", R,
       R"({"prohibition":[{"target":"t","assignee":"*","action":"x"},[]]})",
       "ODRL prohibition statements must be objects"},
      {"unknown statement members", R,
       R"({"prohibition":{"target":"t","assignee":"*","action":"x","refinement":[],"Action":"y"}})",
       "unsupported ODRL prohibition fields: Action, refinement"},
      {"missing target", R, plain(R"({"assignee":"*","action":"open"})"),
       "ODRL target must contain an identifier"},
      {"empty target", R, plain(R"({"target":"","assignee":"*","action":"open"})"),
       "ODRL target must contain an identifier"},
      {"target object whose id is no text", R,
       plain(R"({"target":{"id":5},"assignee":"*","action":"open"})"),
       "ODRL target must contain an identifier"},
      {"blank target reaches the rule", R,
       plain(R"({"target":"  ","assignee":"*","action":"open"})"),
       "target must be a non-empty string"},
      {"missing assignee", R, plain(R"({"target":"t","action":"open"})"),
       "ODRL assignee must be explicit; use '*' intentionally for a wildcard"},
      {"null assignee", R, plain(R"({"target":"t","assignee":null,"action":"open"})"),
       "ODRL assignee must be explicit; use '*' intentionally for a wildcard"},
      {"empty assignee text", R, plain(R"({"target":"t","assignee":["r",""],"action":"open"})"),
       "ODRL assignee must contain an identifier"},
      {"assignee false", R, plain(R"({"target":"t","assignee":false,"action":"open"})"),
       "ODRL assignee must contain an identifier"},
      {"assignee empty list reaches the rule", R,
       plain(R"({"target":"t","assignee":[],"action":"open"})"),
       "subjects must contain non-empty strings"},
      {"missing action", R, plain(R"({"target":"t","assignee":"*"})"), "ODRL action is required"},
      {"empty action list", R, plain(R"({"target":"t","assignee":"*","action":[]})"),
       "ODRL action is required"},
      {"action object without identifier is never the wildcard", R,
       plain(R"({"target":"t","assignee":"*","action":{"refinement":[{"leftOperand":"count"}]}})"),
       "ODRL action must contain an identifier"},
      {"action number", R, plain(R"({"target":"t","assignee":"*","action":["open",3]})"),
       "ODRL action must contain an identifier"},
      {"action IRI ending in a slash", R,
       plain(R"({"target":"t","assignee":"*","action":"https://example.org/acts/"})"),
       "actions must contain non-empty strings"},
      // An empty assigner takes the default; a blank one reaches the rule.
      {"document assigner blank", R,
       R"({"assigner":" ","permission":{"target":"t","assignee":"*","action":"x"}})",
       "issuer must be a non-empty string"},
  });
}

TEST(OdrlToRules, RefusesConstraintFaultsWithExactMessages) {
  const auto R = Reader::kRules;
  // Wraps one constraint in a list inside a policy without the profile.
  const auto c = [](const std::string& constraint) {
    return plain(with_constraint("[" + constraint + "]"));
  };
  // The same, inside a policy with the profile.
  const auto q = [](const std::string& constraint) {
    return qvp(with_constraint("[" + constraint + "]"));
  };
  // Each extension term has one message for every kind of bad value, so the cases below vary only
  // the value.
  const std::string force_message = "ODRL qv:maxForceNewtons must be a non-negative number";
  const std::string velocity_message = "ODRL qv:maxVelocityMps must be a non-negative number";
  const std::string zones_message = "ODRL qv:allowedZones must be a non-empty list of strings";
  const std::string tier_message = "ODRL qv:minApprovalTier must be an integer between 0 and 2";
  // An empty purpose list counts as a missing rightOperand, and a missing leftOperand is shown as
  // <missing>. Operator IRIs are cut to their last segment before the message is built. A
  // qv:-prefixed name is an ordinary context key, so it allows only eq. The four extension terms,
  // by short name or IRI, need the profile text exactly. Using a term with an operator outside its
  // accepted set gets the same profile message even when the profile is present. minApprovalTier
  // takes only the integers 0, 1 or 2, so 1.0, 1e0 and a number beyond int64 are refused.
  run_refusals({
      {"constraint not an object", R, c(R"("purpose")"), "ODRL constraints must be objects"},
      {"single constraint not an object", R, plain(with_constraint("5")),
       "ODRL constraints must be objects"},
      {"unknown constraint members", R,
       c(R"({"leftOperand":"purpose","rightOperand":"x","unit":"m","dataType":"s"})"),
       "unsupported ODRL constraint fields: dataType, unit"},
      {"missing rightOperand", R, c(R"({"leftOperand":"purpose","operator":"eq"})"),
       "ODRL constraint rightOperand is required"},
      {"null rightOperand", R, c(R"({"leftOperand":"risk_tier","rightOperand":null})"),
       "ODRL constraint rightOperand is required"},
      {"empty purpose list", R, c(R"({"leftOperand":"purpose","rightOperand":[]})"),
       "ODRL constraint rightOperand is required"},
      {"purpose with lt", R, c(R"({"leftOperand":"purpose","operator":"lt","rightOperand":"x"})"),
       "unsupported ODRL constraint: purpose lt"},
      {"no leftOperand with gt", R, c(R"({"operator":"gt","rightOperand":1})"),
       "unsupported ODRL constraint: <missing> gt"},
      {"operator IRI is reduced", R,
       c(R"({"leftOperand":"count","operator":"http://www.w3.org/ns/odrl/2/neq","rightOperand":1})"),
       "unsupported ODRL constraint: count neq"},
      {"dateTime neq", R, c(R"({"leftOperand":"dateTime","operator":"neq","rightOperand":"x"})"),
       "unsupported ODRL constraint: dateTime neq"},
      {"qv: prefixed name with lt", R,
       c(R"({"leftOperand":"qv:maxForceNewtons","operator":"lt","rightOperand":5})"),
       "unsupported ODRL constraint: qv:maxForceNewtons lt"},
      {"purpose value with a fraction", R, c(R"({"leftOperand":"purpose","rightOperand":[1.5]})"),
       "ODRL purpose values must be strings or integers"},
      {"purpose value boolean", R, c(R"({"leftOperand":"purpose","rightOperand":true})"),
       "ODRL purpose values must be strings or integers"},
      {"empty purpose text reaches the rule", R,
       c(R"({"leftOperand":"purpose","rightOperand":""})"),
       "purposes must contain non-empty strings"},
      // Extension terms without the profile or with an unlisted operator.
      {"force without the profile", R,
       c(R"({"leftOperand":"maxForceNewtons","operator":"eq","rightOperand":50})"),
       "ODRL constraint qv:maxForceNewtons" + kProfileSuffix},
      {"velocity IRI without the profile", R,
       c(R"({"leftOperand":"https://quorvanta.dev/terms/maxVelocityMps","rightOperand":1})"),
       "ODRL constraint qv:maxVelocityMps" + kProfileSuffix},
      {"zones without the profile", R, c(R"({"leftOperand":"allowedZones","rightOperand":"a"})"),
       "ODRL constraint qv:allowedZones" + kProfileSuffix},
      {"tier without the profile", R, c(R"({"leftOperand":"minApprovalTier","rightOperand":1})"),
       "ODRL constraint qv:minApprovalTier" + kProfileSuffix},
      {"force with lt and the profile", R,
       q(R"({"leftOperand":"maxForceNewtons","operator":"lt","rightOperand":50})"),
       "ODRL constraint qv:maxForceNewtons" + kProfileSuffix},
      {"zones with lteq and the profile", R,
       q(R"({"leftOperand":"allowedZones","operator":"lteq","rightOperand":"a"})"),
       "ODRL constraint qv:allowedZones" + kProfileSuffix},
      {"tier with lteq and the profile", R,
       q(R"({"leftOperand":"minApprovalTier","operator":"lteq","rightOperand":1})"),
       "ODRL constraint qv:minApprovalTier" + kProfileSuffix},
      {"profile differing in case", R,
       R"({"profile":"HTTPS://quorvanta.dev/profiles/odrl/qvp-v0.2","permission":)" +
           with_constraint(R"([{"leftOperand":"maxForceNewtons","rightOperand":1}])") + "}",
       "ODRL constraint qv:maxForceNewtons" + kProfileSuffix},
      // Extension term values.
      {"negative force", R, q(R"({"leftOperand":"maxForceNewtons","rightOperand":-1})"),
       force_message},
      {"negative fractional force", R,
       q(R"({"leftOperand":"maxForceNewtons","rightOperand":-0.5})"), force_message},
      {"boolean force", R, q(R"({"leftOperand":"maxForceNewtons","rightOperand":true})"),
       force_message},
      {"text force", R, q(R"({"leftOperand":"maxForceNewtons","rightOperand":"50"})"),
       force_message},
      {"list force", R, q(R"({"leftOperand":"maxForceNewtons","rightOperand":[50]})"),
       force_message},
      {"boolean velocity", R,
       q(R"({"leftOperand":"maxVelocityMps","operator":"lteq","rightOperand":false})"),
       velocity_message},
      {"empty zones", R, q(R"({"leftOperand":"allowedZones","rightOperand":[]})"), zones_message},
      {"blank zone", R, q(R"({"leftOperand":"allowedZones","rightOperand":["a"," "]})"),
       zones_message},
      {"zone not a text", R, q(R"({"leftOperand":"allowedZones","rightOperand":["a",3]})"),
       zones_message},
      {"zones object", R, q(R"({"leftOperand":"allowedZones","rightOperand":{"a":1}})"),
       zones_message},
      {"tier 3", R, q(R"({"leftOperand":"minApprovalTier","rightOperand":3})"), tier_message},
      {"tier -1", R, q(R"({"leftOperand":"minApprovalTier","rightOperand":-1})"), tier_message},
      {"tier true", R, q(R"({"leftOperand":"minApprovalTier","rightOperand":true})"), tier_message},
      {"tier 1.0", R, q(R"({"leftOperand":"minApprovalTier","rightOperand":1.0})"), tier_message},
      {"tier 1e0", R, q(R"({"leftOperand":"minApprovalTier","rightOperand":1e0})"), tier_message},
      {"tier text", R, q(R"({"leftOperand":"minApprovalTier","rightOperand":"1"})"), tier_message},
      {"tier beyond int64", R,
       q(R"({"leftOperand":"minApprovalTier","rightOperand":18446744073709551615})"), tier_message},
  });
}

TEST(OdrlToRules, RefusesDutyFaultsWithExactMessages) {
  const auto R = Reader::kRules;
  // A duty must be an object with only an action member, and that action must be one the adapter
  // knows, matched case-sensitively. An action without an identifier is reported as "*", and an
  // IRI ending in "/" as the empty text after its last "/".
  run_refusals({
      {"duty text", R, plain(with_duty(R"("emitActionReceipt")")), "ODRL duties must be objects"},
      {"duty in list not an object", R, plain(with_duty(R"([{"action":"logAuditEvent"},null])")),
       "ODRL duties must be objects"},
      {"unknown duty members", R,
       plain(with_duty(R"({"action":"logAuditEvent","constraint":[],"target":"t"})")),
       "unsupported ODRL duty fields: constraint, target"},
      {"duty without action", R, plain(with_duty("{}")), "ODRL duty action is required"},
      {"duty with null action", R, plain(with_duty(R"({"action":null})")),
       "ODRL duty action is required"},
      {"unknown duty action", R, plain(with_duty(R"({"action":"notify"})")),
       "unsupported ODRL duty action: notify"},
      {"duty action in other case", R, plain(with_duty(R"({"action":"EmitActionReceipt"})")),
       "unsupported ODRL duty action: EmitActionReceipt"},
      {"duty action without identifier", R, plain(with_duty(R"({"action":5})")),
       "unsupported ODRL duty action: *"},
      {"duty action object without identifier", R,
       plain(with_duty(R"({"action":{"refinement":1}})")), "unsupported ODRL duty action: *"},
      {"duty action ending in a slash", R, plain(with_duty(R"({"action":"https://x.org/"})")),
       "unsupported ODRL duty action: "},
  });
}

TEST(OdrlForbiddenCombinations, MapsEntriesInDocumentOrder) {
  // Pattern actions and targets are taken as identifiers, from text or from an object's @id or
  // uid, and are otherwise kept as globs. A null windowSeconds or trigger reads as if it were left
  // out. The second entry has no uid, so its default id uses its position, 1.
  const auto got = odrl_forbidden_combinations(doc(combos(R"([
      {"uid":"urn:c:1","patterns":[{"action":"record","target":"urn:t:*"},
                                   {"action":{"@id":"open"},"target":{"uid":"door-*"}}],
       "windowSeconds":3600,"trigger":{"action":"train_on_data","target":"*"}},
      {"patterns":[{"action":"http://www.w3.org/ns/odrl/2/read","target":"t"}],
       "windowSeconds":null,"trigger":null},
      {"uid":{"@id":"urn:c:3"},"patterns":[{"action":"a","target":"b"}],
       "windowSeconds":18446744073709551615}])")));
  const std::vector<ForbiddenCombination> expected = {
      ForbiddenCombination({.combination_id = "urn:c:1",
                            .patterns = {{"record", "urn:t:*"}, {"open", "door-*"}},
                            .window_seconds = 3600,
                            .trigger = ActionTargetPattern{"train_on_data", "*"}}),
      // Patterns are globs taken verbatim: no action aliases or segments.
      ForbiddenCombination({.combination_id = "odrl:prohibited-combination:1",
                            .patterns = {{"http://www.w3.org/ns/odrl/2/read", "t"}}}),
      // A window beyond every representable span covers the whole journal.
      ForbiddenCombination({.combination_id = "urn:c:3",
                            .patterns = {{"a", "b"}},
                            .window_seconds = std::numeric_limits<std::int64_t>::max()}),
  };
  // The whole list is compared, so order, ids, windows and triggers must all match.
  EXPECT_EQ(got, expected);

  // A single combination object is one entry; its default id uses position 0.
  const auto one =
      odrl_forbidden_combinations(doc(combos(R"({"patterns":[{"action":"a","target":"b"}]})")));
  ASSERT_EQ(one.size(), 1u);
  // Position 0 because the single object is read as a one-element list.
  EXPECT_EQ(one[0].combination_id(), "odrl:prohibited-combination:0");

  // The sequence policy holds them in the same order.
  EXPECT_EQ(odrl_to_sequence_policy(doc(combos(R"([
      {"uid":"a","patterns":[{"action":"x","target":"y"}]},
      {"uid":"b","patterns":[{"action":"x","target":"y"}]}])")))
                .combinations()
                .size(),
            2u);
}

TEST(OdrlForbiddenCombinations, WithoutCombinationsYieldsNone) {
  // An absent combination member, an empty list and null are all accepted without the profile and
  // yield nothing. In contrast, odrl_to_rules refuses even an empty list without the profile.
  for (const char* text :
       {"{}", R"({"qv:prohibitedCombination":[]})", R"({"qv:prohibitedCombination":null})",
        R"({"profile":"$QVP","qv:prohibitedCombination":[]})"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(odrl_forbidden_combinations(doc(text)).empty());
    // The sequence policy built from the same document holds no combination either.
    EXPECT_TRUE(odrl_to_sequence_policy(doc(text)).combinations().empty());
  }
  // Statements are not read here, only the policy members.
  EXPECT_TRUE(odrl_forbidden_combinations(doc(R"({"permission":"junk"})")).empty());
}

TEST(OdrlForbiddenCombinations, RefusesFaultsWithExactMessages) {
  const auto C = Reader::kCombinations;
  // Wraps a single entry in a list inside a profiled document.
  const auto one = [](const std::string& entry) { return combos("[" + entry + "]"); };
  // A valid one-pattern list, so the window and trigger cases fail only on those members.
  const std::string ab = R"([{"action":"a","target":"b"}])";
  // windowSeconds takes only a positive integer or null, so 0, true, 3600.5, 60.0, -60 and "60"
  // all get this message.
  const std::string window_message = "windowSeconds must be a positive integer or null";
  // Unknown policy members are reported even when the entries are junk. false needs the profile
  // like any other present value, unlike an empty list or null. Patterns and the trigger may hold
  // only action and target, each an identifier. A blank one passes the reader but is refused by
  // the combination itself, as is a blank uid. One bad entry refuses the whole document. Duplicate
  // ids are refused only when the sequence policy is built.
  run_refusals({
      {"unknown policy members first", C, R"({"qv:prohibitedCombination":[1],"Uid":1})",
       "unsupported ODRL policy fields: Uid"},
      {"entries without the profile", C, R"({"qv:prohibitedCombination":[{"patterns":[]}]})",
       "qv:prohibitedCombination" + kProfileSuffix},
      {"false entry without the profile", C, R"({"qv:prohibitedCombination":false})",
       "qv:prohibitedCombination" + kProfileSuffix},
      {"entry not an object", C, combos(R"(["no-train"])"),
       "qv:prohibitedCombination entries must be objects"},
      {"unknown entry members", C,
       one(R"({"patterns":)" + ab + R"(,"windowseconds":5,"agent":"x"})"),
       "unsupported qv:prohibitedCombination fields: agent, windowseconds"},
      {"missing patterns", C, one(R"({"uid":"c"})"),
       "qv:prohibitedCombination patterns must be a non-empty list"},
      {"patterns as one object", C, one(R"({"patterns":{"action":"a","target":"b"}})"),
       "qv:prohibitedCombination patterns must be a non-empty list"},
      {"empty patterns", C, one(R"({"patterns":[]})"),
       "qv:prohibitedCombination patterns must be a non-empty list"},
      {"pattern not an object", C, one(R"({"patterns":[{"action":"a","target":"b"},"c"]})"),
       "combination patterns must be objects"},
      {"unknown pattern members", C,
       one(R"({"patterns":[{"action":"a","target":"b","agent":"r"}]})"),
       "unsupported combination pattern fields: agent"},
      {"pattern without target", C, one(R"({"patterns":[{"action":"a"}]})"),
       "combination pattern requires action and target"},
      {"pattern with empty action", C, one(R"({"patterns":[{"action":"","target":"b"}]})"),
       "combination pattern requires action and target"},
      {"pattern action without identifier", C, one(R"({"patterns":[{"action":1,"target":"b"}]})"),
       "combination pattern requires action and target"},
      {"blank pattern reaches the combination", C,
       one(R"({"patterns":[{"action":" ","target":"b"}]})"),
       "action patterns must be non-empty strings"},
      {"window 0", C, one(R"({"patterns":)" + ab + R"(,"windowSeconds":0})"), window_message},
      {"window true", C, one(R"({"patterns":)" + ab + R"(,"windowSeconds":true})"), window_message},
      {"window 3600.5", C, one(R"({"patterns":)" + ab + R"(,"windowSeconds":3600.5})"),
       window_message},
      {"window 60.0", C, one(R"({"patterns":)" + ab + R"(,"windowSeconds":60.0})"), window_message},
      {"window negative", C, one(R"({"patterns":)" + ab + R"(,"windowSeconds":-60})"),
       window_message},
      {"window text", C, one(R"({"patterns":)" + ab + R"(,"windowSeconds":"60"})"), window_message},
      {"trigger text", C, one(R"({"patterns":)" + ab + R"(,"trigger":"train"})"),
       "combination trigger must be an object"},
      {"trigger list", C,
       one(R"({"patterns":)" + ab + R"(,"trigger":[{"action":"a","target":"b"}]})"),
       "combination trigger must be an object"},
      {"unknown trigger members", C,
       one(R"({"patterns":)" + ab + R"(,"trigger":{"action":"a","target":"b","purpose":"p"}})"),
       "unsupported combination trigger fields: purpose"},
      {"trigger without target", C, one(R"({"patterns":)" + ab + R"(,"trigger":{"action":"a"}})"),
       "combination trigger requires action and target"},
      // An empty uid takes the default id; a blank one reaches the combination.
      {"blank uid reaches the combination", C, one(R"({"uid":" ","patterns":)" + ab + "}"),
       "combination_id must be a non-empty string"},
      {"a later entry fails the whole document", C,
       combos(R"([{"patterns":[{"action":"a","target":"b"}]},{"patterns":[]}])"),
       "qv:prohibitedCombination patterns must be a non-empty list"},
      {"duplicate ids pass the reader but not the sequence policy", Reader::kSequence,
       combos(R"([{"uid":"c","patterns":[{"action":"a","target":"b"}]},
                  {"uid":"c","patterns":[{"action":"x","target":"y"}]}])"),
       "combination_id values must be unique"},
  });
  // Duplicate ids themselves are accepted by the reader.
  EXPECT_EQ(odrl_forbidden_combinations(doc(combos(R"([{"uid":"c","patterns":)" + ab +
                                                   R"(},{"uid":"c","patterns":)" + ab + "}]")))
                .size(),
            2u);
}

// --- rules_to_odrl ----------------------------------------------------------

using qvtest::rule;

TEST(RulesToOdrl, WithoutRulesWritesOnlyTheHeader) {
  // Only the header is written, in this member order: there is no permission, prohibition or
  // combination member when it would be empty.
  const Object d = rules_to_odrl({}, "urn:p", "urn:a");
  EXPECT_EQ(
      compact(d),
      R"({"@context":"http://www.w3.org/ns/odrl/2/","@type":"Offer","uid":"urn:p","profile":")" +
          kQvp + R"(","assigner":"urn:a"})");
  // The profile option replaces the default kQvp in the header.
  EXPECT_EQ(compact(rules_to_odrl({}, "p", "a", {.profile = "urn:other"}).at("profile")),
            R"("urn:other")");
}

TEST(RulesToOdrl, WritesStatementsAndCombinationsInTheirMemberOrder) {
  // The deny rule comes first in the input but is written under prohibition, after all
  // permissions.
  const std::vector<PolicyRule> rules = {
      rule({.policy_id = "d",
            .issuer = "i",
            .target = "t1",
            .effect = "deny",
            .actions = {"record"}}),
      rule(
          {.policy_id = "a",
           .issuer = "other",
           .target = "t2",
           .effect = "allow",
           .actions = {"open", "move"},
           .subjects = {"r1", "r2"},
           .purposes = {"delivery", "*"},
           .constraints = parse_json(
               R"({"required_context":{"mode":"x","n":[1,2]},"not_after":"2030-01-01T00:00:00Z","max_force_newtons":5})"),
           .obligations = {"logAuditEvent", "logAuditEvent"},
           .priority = 9}),
  };
  const std::vector<ForbiddenCombination> fcs = {
      ForbiddenCombination({.combination_id = "c1", .patterns = {{"record", "*"}, {"open", "d*"}}}),
      ForbiddenCombination({.combination_id = "c2",
                            .patterns = {{"a", "b"}},
                            .window_seconds = 60,
                            .trigger = ActionTargetPattern{"train_on_data", "*"}}),
  };
  const Object d = rules_to_odrl(rules, "urn:p", "urn:a", {.forbidden_combinations = fcs});
  // policy_id, the rule's own issuer "other" and priority 9 are not written. Subjects and actions
  // become lists, and purposes become one purpose eq constraint. Each required_context entry
  // becomes an eq constraint in its order, followed by not_after as dateTime lt and
  // max_force_newtons as maxForceNewtons eq. Duplicate obligations stay. The deny rule, given no
  // subjects, is written with ["*"] and no constraint member. c1 has no window or trigger, so
  // those members are left out.
  EXPECT_EQ(
      compact(d),
      R"({"@context":"http://www.w3.org/ns/odrl/2/","@type":"Offer","uid":"urn:p",)"
      R"("profile":")" +
          kQvp +
          R"(","assigner":"urn:a",)"
          R"("permission":[{"target":"t2","assignee":["r1","r2"],"action":["open","move"],)"
          R"("constraint":[{"leftOperand":"purpose","operator":"eq","rightOperand":["delivery","*"]},)"
          R"({"leftOperand":"mode","operator":"eq","rightOperand":"x"},)"
          R"({"leftOperand":"n","operator":"eq","rightOperand":[1,2]},)"
          R"({"leftOperand":"dateTime","operator":"lt","rightOperand":"2030-01-01T00:00:00Z"},)"
          R"({"leftOperand":"maxForceNewtons","operator":"eq","rightOperand":5}],)"
          R"("duty":[{"action":"logAuditEvent"},{"action":"logAuditEvent"}]}],)"
          R"("prohibition":[{"target":"t1","assignee":["*"],"action":["record"]}],)"
          R"("qv:prohibitedCombination":[)"
          R"({"uid":"c1","patterns":[{"action":"record","target":"*"},{"action":"open","target":"d*"}]},)"
          R"({"uid":"c2","patterns":[{"action":"a","target":"b"}],"windowSeconds":60,)"
          R"("trigger":{"action":"train_on_data","target":"*"}}]})");
}

TEST(RulesToOdrl, RefusesWhatHasNoOdrlForm) {
  // Builds one allow rule whose only varying part is its constraints.
  const auto with_constraints = [](const char* json) {
    return std::vector<PolicyRule>{rule({.policy_id = "r",
                                         .issuer = "i",
                                         .target = "t",
                                         .effect = "allow",
                                         .actions = {"open"},
                                         .constraints = parse_json(json)})};
  };
  const std::vector<PolicyRule> open = with_constraints("{}");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // Blank includes a tab and the ideographic space U+3000, not only ASCII space. The constraint
  // cases name keys that have no ODRL form, including required_context when it is not an object.
  // An obligation outside the known duty actions is refused by name.
  const std::vector<Case> cases = {
      {"blank uid", [&] { rules_to_odrl(open, " \t", "a"); },
       "policy_uid must be a non-empty string"},
      {"empty uid", [&] { rules_to_odrl(open, "", ""); }, "policy_uid must be a non-empty string"},
      {"blank assigner", [&] { rules_to_odrl(open, "p", "\u3000"); },
       "assigner must be a non-empty string"},
      {"requires_human_present",
       [&] {
         rules_to_odrl(with_constraints(R"({"not_before":"x","requires_human_present":true})"), "p",
                       "a");
       },
       "cannot serialize unknown Quorvanta constraint: requires_human_present"},
      {"max_risk_tier",
       [&] { rules_to_odrl(with_constraints(R"({"max_risk_tier":2})"), "p", "a"); },
       "cannot serialize unknown Quorvanta constraint: max_risk_tier"},
      {"required_context not an object",
       [&] { rules_to_odrl(with_constraints(R"({"required_context":[1]})"), "p", "a"); },
       "cannot serialize unknown Quorvanta constraint: required_context"},
      {"unknown obligation",
       [&] {
         rules_to_odrl({rule({.policy_id = "r",
                              .issuer = "i",
                              .target = "t",
                              .effect = "deny",
                              .actions = {"x"},
                              .obligations = {"emitActionReceipt", "notify"}})},
                       "p", "a");
       },
       "cannot serialize unknown obligation: notify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only InvalidInput is caught, so any other exception leaves the loop and fails the test.
    try {
      c.call();
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(RulesToOdrl, RoundTripKeepsScopesConstraintsObligationsAndCombinations) {
  // This source differs from the one odrl_to_rules writes, so the round trip is expected to
  // replace it.
  const Value source = parse_json(R"({"standard":"elsewhere"})");
  const std::vector<PolicyRule> rules = {
      rule({.policy_id = "x1",
            .issuer = "urn:issuer:1",
            .target = "urn:space:dock-*",
            .effect = "allow",
            .actions = {"qv.action.move", "open"},
            .subjects = {"urn:robot:1", "urn:robot:2"},
            .purposes = {"delivery"},
            .constraints = parse_json(R"({
              "not_before":"2025-01-01T00:00:00Z","not_after":"2025-12-31T23:59:59.500000Z",
              "max_force_newtons":50,"max_velocity_mps":0.75,"allowed_zones":["bay-1","bay-[2-4]"],
              "min_approval_tier":1,"required_context":{"risk_tier":1,"mode":["day","dusk"],"shift":{"n":2}}})"),
            .obligations = {"emitActionReceipt", "logAuditEvent", "preserveEvidence"},
            .priority = 7,
            .source = source}),
      rule({.policy_id = "x2",
            .issuer = "urn:issuer:2",
            .target = "urn:space:dock-3",
            .effect = "deny",
            .actions = {"train_on_data"},
            .constraints = parse_json(R"({"max_force_newtons":0.0,"allowed_zones":["x"]})")}),
      rule({.policy_id = "x3",
            .issuer = "urn:issuer:1",
            .target = "*",
            .effect = "allow",
            .actions = {"*"},
            .purposes = {"audit", "inspection"}}),
  };
  const std::vector<ForbiddenCombination> fcs = {
      ForbiddenCombination({.combination_id = "urn:combo:1",
                            .patterns = {{"record", "urn:space:*"}, {"open", "urn:space:dock-?"}},
                            .window_seconds = 3600,
                            .trigger = ActionTargetPattern{"train_on_data", "*"}}),
      ForbiddenCombination(
          {.combination_id = "urn:combo:2", .patterns = {{"enter", "cage"}}, .window_seconds = 1}),
      ForbiddenCombination({.combination_id = "urn:combo:3",
                            .patterns = {{"grasp", "*"}},
                            .trigger = ActionTargetPattern{"move", "urn:space:[!a]*"}}),
  };
  const Object written =
      rules_to_odrl(rules, "urn:policy:rt", "urn:person:owner", {.forbidden_combinations = fcs});
  // Through its text form, as a deployment would store it.
  const Value reread = parse_json(to_compact_json(written));
  // The document is read back from its text form, as a deployment would store it.
  const auto back = odrl_to_rules(reread);

  // Permissions are written before prohibitions, so x3 comes back as the second permission and x2
  // as the only prohibition.
  const std::vector<std::string> ids = {"urn:policy:rt#permission-0", "urn:policy:rt#permission-1",
                                        "urn:policy:rt#prohibition-0"};
  // Pairs each reread rule with the rule it came from: x1, x3, x2.
  const std::vector<const PolicyRule*> originals = {&rules[0], &rules[2], &rules[1]};
  ASSERT_EQ(back.size(), 3u);
  for (std::size_t i = 0; i < back.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const PolicyRule& o = *originals[i];
    const PolicyRule& b = back[i];
    EXPECT_EQ(b.policy_id(), ids[i]);
    // Every issuer becomes the assigner passed to rules_to_odrl, priority drops to 0, and source
    // becomes the ODRL source with the default profile. Targets, effects, actions, subjects,
    // purposes and obligations must survive unchanged.
    EXPECT_EQ(b.issuer(), "urn:person:owner");
    EXPECT_EQ(b.target(), o.target());
    EXPECT_EQ(b.effect(), o.effect());
    EXPECT_EQ(b.actions(), o.actions());
    EXPECT_EQ(b.subjects(), o.subjects());
    EXPECT_EQ(b.purposes(), o.purposes());
    EXPECT_EQ(b.obligations(), o.obligations());
    EXPECT_EQ(b.priority(), 0);
    EXPECT_EQ(compact(b.source()), R"({"standard":"W3C ODRL 2.2","profile":")" + kQvp + R"("})");
    // Same keys and values; the context entry moves behind the other keys.
    EXPECT_EQ(Value(b.constraints()), Value(o.constraints()));
  }
  // The full text also checks key order and number form, such as the fractional second and 0.75.
  EXPECT_EQ(
      compact(back[0].constraints()),
      R"({"not_before":"2025-01-01T00:00:00Z","not_after":"2025-12-31T23:59:59.500000Z",)"
      R"("max_force_newtons":50,"max_velocity_mps":0.75,"allowed_zones":["bay-1","bay-[2-4]"],)"
      R"("min_approval_tier":1,"required_context":{"risk_tier":1,"mode":["day","dusk"],"shift":{"n":2}}})");
  // Kinds survive: 0.0 stays a floating-point number.
  EXPECT_TRUE(back[2].constraints().at("max_force_newtons").is_double());

  // Combinations survive with their patterns, windows and triggers.
  EXPECT_EQ(odrl_forbidden_combinations(reread), fcs);
  // The sequence policy holds them in the same order.
  EXPECT_EQ(odrl_to_sequence_policy(reread).combinations(), fcs);
  // Writing the rules read back gives the same document again.
  EXPECT_EQ(compact(rules_to_odrl(back, "urn:policy:rt", "urn:person:owner",
                                  {.forbidden_combinations = fcs})),
            compact(written));
}

TEST(RulesToOdrl, RoundTripLimitsFollowFromTheMappings) {
  // "read" comes back as "observe", a "/" action as its last segment, a
  // context key that names a profile term as that term.
  const auto back = odrl_to_rules(rules_to_odrl(
      {rule({.policy_id = "r",
             .issuer = "i",
             .target = "t",
             .effect = "allow",
             .actions = {"read", "reproduce", "https://example.org/a/b"},
             .constraints = parse_json(R"({"required_context":{"maxForceNewtons":3}})")})},
      "p", "a"));
  ASSERT_EQ(back.size(), 1u);
  // read becomes observe, reproduce becomes record, and the IRI keeps its last segment "b".
  EXPECT_EQ(back[0].actions(), (std::vector<std::string>{"observe", "record", "b"}));
  // The context key maxForceNewtons is written as a maxForceNewtons eq constraint. Because the
  // written profile is kQvp, it is read back as the profile term max_force_newtons rather than as
  // a context entry.
  EXPECT_EQ(compact(back[0].constraints()), R"({"max_force_newtons":3})");

  // A null context value is written but refused on reading.
  const Object written =
      rules_to_odrl({rule({.policy_id = "r",
                           .issuer = "i",
                           .target = "t",
                           .effect = "allow",
                           .actions = {"x"},
                           .constraints = parse_json(R"({"required_context":{"k":null}})")})},
                    "p", "a");
  // The null is written as a null rightOperand, which the reader refuses as a missing operand.
  EXPECT_THROW(odrl_to_rules(written), InvalidInput);
}

}  // namespace
}  // namespace quorvanta::odrl
