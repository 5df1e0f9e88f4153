// The IEEE 7012 terms adapter: the mapping of a term to a rule, the
// defaults, reading values as text, and every refusal with its kind and
// exact message.
#include "quorvanta/adapters/myterms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/policy/engine.h"

namespace quorvanta::myterms {
namespace {

// The seed terms document of the adapter fuzz harness.
const char* const kSeed = R"({"id":"urn:quorvanta:fuzz:myterms:1","subject":"person:owner",
  "issuer":"trusted","target":"urn:quorvanta:fuzz:target:1",
  "terms":[{"effect":"allow","action":"open","agents":["robot-1"],"purposes":["delivery"]}]})";

// A document with the given terms (a JSON array text) and optional extra
// document members (a JSON members text, without braces).
std::string with_terms(const std::string& terms, const std::string& extra = "") {
  // Extra members go between subject and terms, so extra "target":"urn:doc" with terms "[]" gives
  // {"id":"urn:t","subject":"person:owner","target":"urn:doc","terms":[]}.
  return R"({"id":"urn:t","subject":"person:owner")" + (extra.empty() ? "" : "," + extra) +
         R"(,"terms":)" + terms + "}";
}
// An allow term that is valid apart from the given members.
std::string allow_term(const std::string& members) {
  // Members are appended after the five fixed ones, so passing one already present, such as
  // "target":null, gives the term that key twice; the cases that do this expect the appended value
  // to be the one read.
  return R"({"effect":"allow","action":"open","target":"urn:door","agents":"robot-1",)"
         R"("purposes":"delivery")" +
         (members.empty() ? "" : "," + members) + "}";
}

std::vector<PolicyRule> rules_of(const std::string& text) {
  return myterms_to_rules(parse_json(text));
}

// The refusal cases compare its result with "Kind: message" texts, and with "no error" when
// mapping returns; the rules themselves are discarded.
std::string written_of(const std::string& text) {
  return qvtest::written([&] { rules_of(text); });
}

TEST(MyTerms, SeedGivesOneAllowRuleWithTheMappedFields) {
  const auto rules = rules_of(kSeed);
  // ASSERT stops the test here if the count is wrong, before rules[0] is read.
  ASSERT_EQ(rules.size(), 1u);
  const PolicyRule& r = rules[0];
  EXPECT_EQ(r.policy_id(), "urn:quorvanta:fuzz:myterms:1#term-0");
  // The explicit issuer is used as given; the subject only stands in when issuer is absent or
  // null.
  EXPECT_EQ(r.issuer(), "trusted");
  EXPECT_EQ(r.target(), "urn:quorvanta:fuzz:target:1");
  EXPECT_EQ(r.effect(), "allow");
  EXPECT_EQ(r.actions(), std::vector<std::string>{"open"});
  EXPECT_EQ(r.subjects(), std::vector<std::string>{"robot-1"});
  EXPECT_EQ(r.purposes(), std::vector<std::string>{"delivery"});
  // A term without constraints yields an empty object, and one without obligations an empty list.
  EXPECT_TRUE(r.constraints().empty());
  EXPECT_TRUE(r.obligations().empty());
  EXPECT_EQ(r.priority(), 0);
  // The source members in their fixed order, profile and version null.
  EXPECT_EQ(to_compact_json(r.source()),
            R"({"standard":"IEEE 7012-2025 bridge","rights_subject":"person:owner",)"
            R"("profile":null,"version":null})");
}

TEST(MyTerms, DefaultsAndWildcardsOnlyOnDenyTerms) {
  // No effect: a deny for every agent, purpose and target; no id: anonymous;
  // no issuer: the subject.
  auto rules = rules_of(R"({"subject":"person:p","terms":[{"action":"record"},
    {"effect":"deny","action":"open","target":"urn:door"}]})");
  ASSERT_EQ(rules.size(), 2u);
  // Without an id both rules fall back to myterms:anonymous and are still numbered by term index,
  // 0 then 1.
  EXPECT_EQ(rules[0].policy_id(), "myterms:anonymous#term-0");
  EXPECT_EQ(rules[1].policy_id(), "myterms:anonymous#term-1");
  EXPECT_EQ(rules[0].effect(), "deny");
  EXPECT_EQ(rules[0].issuer(), "person:p");
  // The first term is a deny with no target of its own and the document has none, so only here
  // does the wildcard "*" apply.
  EXPECT_EQ(rules[0].target(), "*");
  EXPECT_EQ(rules[0].subjects(), std::vector<std::string>{"*"});
  EXPECT_EQ(rules[0].purposes(), std::vector<std::string>{"*"});
  EXPECT_EQ(rules[1].target(), "urn:door");

  // The document target stands in for a term's own, allow or deny; a term's
  // target wins over it. Null members count as absent.
  rules = rules_of(with_terms(
      R"([{"action":"record","target":null,"agents":null,"purposes":null,"obligations":null,"effect":null},
          {"effect":"allow","action":"open","agents":"*","purposes":"*"},
          {"effect":"allow","action":"open","target":"urn:own","agents":"a","purposes":"p"}])",
      R"("target":"urn:doc","issuer":null,"profile":"urn:profile:1","version":2)"));
  ASSERT_EQ(rules.size(), 3u);
  // A null effect counts as absent, so the default deny applies.
  EXPECT_EQ(rules[0].effect(), "deny");
  EXPECT_EQ(rules[0].target(), "urn:doc");
  EXPECT_EQ(rules[0].subjects(), std::vector<std::string>{"*"});
  EXPECT_TRUE(rules[0].obligations().empty());
  // A null issuer also counts as absent, so the subject person:owner becomes the issuer.
  EXPECT_EQ(rules[0].issuer(), "person:owner");
  // The second term is an allow with no target of its own; the document's urn:doc satisfies the
  // explicit-target check and becomes its target.
  EXPECT_EQ(rules[1].target(), "urn:doc");
  EXPECT_EQ(rules[1].subjects(), std::vector<std::string>{"*"});  // the explicit wildcard
  EXPECT_EQ(rules[2].target(), "urn:own");
  // Profile and version are copied as JSON values, so version stays the number 2 rather than
  // becoming text.
  EXPECT_EQ(to_compact_json(rules[2].source()),
            R"({"standard":"IEEE 7012-2025 bridge","rights_subject":"person:owner",)"
            R"("profile":"urn:profile:1","version":2})");

  // No terms, or an empty list: no rules.
  EXPECT_TRUE(rules_of(R"({"subject":"s"})").empty());
  // An empty array passes the array check, and the loop over terms then adds nothing.
  EXPECT_TRUE(rules_of(R"({"subject":"s","terms":[]})").empty());
}

TEST(MyTerms, ValuesAreReadAsTextAndConstraintsCopied) {
  // The id 7, the subject 12, the action 5 and the agent 1 are integers, read as their decimal
  // digits.
  auto rules = rules_of(R"({"id":7,"subject":12,"issuer":"urn:iss","target":"urn:t",
    "terms":[{"effect":"allow","action":5,"agents":[1,"robot-2",18446744073709551615],
      "purposes":"delivery","obligations":"notifyMe",
      "constraints":{"max_force_newtons":50,"required_context":{"zone":"hall"},
                     "requires_human_present":true,"max_risk_tier":"nonsense"}}]})");
  ASSERT_EQ(rules.size(), 1u);
  const PolicyRule& r = rules[0];
  // The integer id 7 gives the rule id 7#term-0.
  EXPECT_EQ(r.policy_id(), "7#term-0");
  EXPECT_EQ(r.actions(), std::vector<std::string>{"5"});
  // 18446744073709551615 lies above the int64 range and comes out through the uint64 reading with
  // all its digits.
  EXPECT_EQ(r.subjects(), (std::vector<std::string>{"1", "robot-2", "18446744073709551615"}));
  EXPECT_EQ(r.obligations(), std::vector<std::string>{"notifyMe"});  // names not checked
  // The integer subject 12 is written into the source as the text "12".
  EXPECT_EQ(r.source().at("rights_subject"), "12");
  // Copied as given, values unvalidated until an engine loads them.
  EXPECT_EQ(to_compact_json(r.constraints()),
            R"({"max_force_newtons":50,"required_context":{"zone":"hall"},)"
            R"("requires_human_present":true,"max_risk_tier":"nonsense"})");
}

// Each document is mapped and its outcome compared with the expected kind and message; the first
// failure ends each call, so each case checks exactly one refusal.
TEST(MyTerms, RefusalsWithKindsAndMessages) {
  struct Case {
    std::string document;
    // The refusal written as its kind, ": " and its message, or "no error" when the document maps.
    std::string expected;
  };
  // Unknown names are sorted by code point, so the uppercase Terms comes before extra_1 and zeta,
  // and éclair, whose first character lies above ASCII, comes last. "terms":null is refused as not
  // an array, because only a missing terms member means no terms. An empty agents list, an empty
  // purpose, an empty target and a blank action get past the adapter's text reading and are
  // refused with messages that name the rule's fields, not the term's members.
  const std::vector<Case> cases = {
      // The document.
      {"[]", "WrongType: terms document must be a JSON object"},
      {R"("terms")", "WrongType: terms document must be a JSON object"},
      {R"({"subject":"s","zeta":1,"Terms":[],"éclair":0,"extra_1":2})",
       "InvalidInput: unsupported terms document fields: Terms, extra_1, zeta, éclair"},
      {R"({"terms":[]})", "MissingField: 'subject'"},
      {R"({"subject":null})", "MissingField: 'subject'"},
      {R"({"subject":true})", "WrongType: terms document subject must be a text or an integer"},
      {R"({"subject":1.0})", "WrongType: terms document subject must be a text or an integer"},
      {R"({"subject":"s","issuer":["i"]})",
       "WrongType: terms document issuer must be a text or an integer"},
      {R"({"subject":"s","target":{"id":"x"}})",
       "WrongType: terms document target must be a text or an integer"},
      {R"({"subject":"s","id":false})",
       "WrongType: terms document id must be a text or an integer"},
      {R"({"subject":"s","terms":null})", "InvalidInput: terms must be an array"},
      {R"({"subject":"s","terms":{"action":"open"}})", "InvalidInput: terms must be an array"},
      // Order of the document checks: subject before issuer before terms.
      {R"({"issuer":true,"terms":3})", "MissingField: 'subject'"},
      {R"({"subject":"s","issuer":true,"terms":3})",
       "WrongType: terms document issuer must be a text or an integer"},
      // Terms.
      {with_terms(R"(["open"])"), "InvalidInput: terms entries must be objects"},
      {with_terms(R"([null])"), "InvalidInput: terms entries must be objects"},
      {with_terms(R"([{"action":"open","agent":"a","Effect":"allow"}])"),
       "InvalidInput: unsupported term fields: Effect, agent"},
      {with_terms(R"([{"effect":"permit","action":"open"}])"),
       "InvalidInput: term effect must be allow or deny"},
      {with_terms(R"([{"effect":"Allow","action":"open"}])"),
       "InvalidInput: term effect must be allow or deny"},
      {with_terms(R"([{"effect":1,"action":"open"}])"),
       "InvalidInput: term effect must be allow or deny"},
      {with_terms(R"([{"effect":true,"action":"open"}])"),
       "InvalidInput: term effect must be allow or deny"},
      {with_terms(R"([{"effect":["allow"],"action":"open"}])"),
       "InvalidInput: term effect must be allow or deny"},
      {with_terms(R"([{"effect":{"allow":true},"action":"open"}])"),
       "InvalidInput: term effect must be allow or deny"},
      {with_terms(R"([{"effect":1.0,"action":"open"}])"),
       "InvalidInput: term effect must be allow or deny"},
      {with_terms(R"([{"effect":"deny"}])"), "InvalidInput: term action is required"},
      {with_terms(R"([{"action":null}])"), "InvalidInput: term action is required"},
      {with_terms(R"([{"action":["open"]}])"),
       "WrongType: term action must be a text or an integer"},
      {with_terms(R"([{"action":2.5}])"), "WrongType: term action must be a text or an integer"},
      {with_terms(R"([{"action":" "}])"), "InvalidInput: actions must contain non-empty strings"},
      // Allow terms must be explicit.
      {with_terms(R"([{"effect":"allow","action":"open","agents":"a","purposes":"p"}])"),
       "InvalidInput: allow term target must be explicit"},
      {with_terms(R"([{"effect":"allow","action":"open","agents":"a","purposes":"p"}])",
                  R"("target":null)"),
       "InvalidInput: allow term target must be explicit"},
      {with_terms("[" + allow_term(R"("agents":null)") + "]"),
       "InvalidInput: allow term agents must be explicit"},
      {with_terms(R"([{"effect":"allow","action":"open","target":"t","purposes":"p"}])"),
       "InvalidInput: allow term agents must be explicit"},
      {with_terms(R"([{"effect":"allow","action":"open","target":"t","agents":"a"}])"),
       "InvalidInput: allow term purposes must be explicit"},
      {with_terms("[" + allow_term(R"("purposes":null)") + "]"),
       "InvalidInput: allow term purposes must be explicit"},
      {with_terms("[" + allow_term(R"("agents":[])") + "]"),
       "InvalidInput: subjects must contain non-empty strings"},
      {with_terms("[" + allow_term(R"("purposes":[""])") + "]"),
       "InvalidInput: purposes must contain non-empty strings"},
      {with_terms("[" + allow_term(R"("target":"")") + "]"),
       "InvalidInput: target must be a non-empty string"},
      // Lists read as text: null inside a list is refused like any other kind.
      {with_terms("[" + allow_term(R"("agents":["robot-1",null])") + "]"),
       "WrongType: term agents must hold only texts or integers"},
      {with_terms("[" + allow_term(R"("purposes":true)") + "]"),
       "WrongType: term purposes must hold only texts or integers"},
      {with_terms("[" + allow_term(R"("obligations":[{"action":"x"}])") + "]"),
       "WrongType: term obligations must hold only texts or integers"},
      {with_terms("[" + allow_term(R"("target":["urn:a"])") + "]"),
       "WrongType: term target must be a text or an integer"},
      // Constraints.
      {with_terms("[" + allow_term(R"("constraints":null)") + "]"),
       "InvalidInput: term constraints must be an object"},
      {with_terms("[" + allow_term(R"("constraints":[])") + "]"),
       "InvalidInput: term constraints must be an object"},
      {with_terms("[" +
                  allow_term(R"("constraints":{"max_force_newtons":50,"speed":1,"Zone":"a"})") +
                  "]"),
       "InvalidInput: unsupported term constraints: Zone, speed"},
      // An invalid constraint value is the engine's business, not this one's.
      {with_terms("[" + allow_term(R"("constraints":{"max_force_newtons":-1})") + "]"), "no error"},
      // The second term fails: nothing is returned.
      {with_terms(R"([{"action":"open"},{"action":"open","extra":1}])"),
       "InvalidInput: unsupported term fields: extra"},
  };
  // Streaming the document into the failure report shows which case failed, since all cases share
  // this one loop.
  for (const Case& c : cases) EXPECT_EQ(written_of(c.document), c.expected) << c.document;
}

// An allow term whose own target is null must not become an allow on every
// target.
TEST(MyTerms, NullTermTargetOnAnAllowTermIsNotAWildcard) {
  // With no document target, a null own target leaves the allow term without any target, so it is
  // refused instead of becoming "*".
  EXPECT_EQ(written_of(with_terms("[" + allow_term(R"("target":null)") + "]")),
            "InvalidInput: allow term target must be explicit");
  // With a document target, the same term takes urn:doc instead of a wildcard.
  auto rules =
      rules_of(with_terms("[" + allow_term(R"("target":null)") + "]", R"("target":"urn:doc")"));
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].target(), "urn:doc");
}

// "A human must be present" must never silently vanish: the engine imposes
// it only for a boolean.
TEST(MyTerms, RequiresHumanPresentMustBeABoolean) {
  // None of these is a JSON boolean, the text "true" and the number 1 included, so each is refused
  // before the constraints are copied.
  for (const char* value : {R"("true")", "1", "[true]", "{}", R"("")"}) {
    EXPECT_EQ(
        written_of(with_terms(
            "[" +
            allow_term(std::string(R"("constraints":{"requires_human_present":)") + value + "}") +
            "]")),
        "InvalidInput: term constraint requires_human_present must be a boolean")
        << value;
  }
  // Both booleans pass, and null passes because a null member counts as absent.
  for (const char* value : {"true", "false", "null"}) {
    EXPECT_EQ(
        written_of(with_terms(
            "[" +
            allow_term(std::string(R"("constraints":{"requires_human_present":)") + value + "}") +
            "]")),
        "no error")
        << value;
  }
  // The boolean reaches the engine and is imposed there.
  auto rules = rules_of(
      with_terms("[" + allow_term(R"("constraints":{"requires_human_present":true})") + "]",
                 R"("issuer":"urn:iss")"));
  // The engine is given urn:iss, the issuer set in the document, among its trusted policy issuers.
  PolicyEngine engine(rules, {.trusted_policy_issuers = {"urn:iss"}});
  // Builds a request matching the allow term's target, agent, action and purpose, so only
  // human_present differs between the two calls.
  const auto request = [](bool human) {
    Object ctx;
    ctx["human_present"] = human;
    return ActionRequest({.request_id = "urn:r",
                          .agent = "robot-1",
                          .target = "urn:door",
                          .action = "open",
                          .purpose = "delivery",
                          .context = ctx});
  };
  // The same allow term denies without a human present and allows with one, which shows the
  // constraint reached the engine.
  EXPECT_FALSE(engine.evaluate(request(false)).allowed);
  EXPECT_TRUE(engine.evaluate(request(true)).allowed);
}

TEST(MyTerms, RulesLoadIntoTheEngineAndDenyBeatsAllow) {
  // Term 0 allows open for robot-1 and robot-2, term 1 denies open for robot-2 on any purpose, and
  // term 2 is a default deny of record for every agent; all three take the document target
  // urn:home:door-*.
  auto rules =
      rules_of(R"({"id":"urn:terms:home","subject":"person:alice","target":"urn:home:door-*",
    "terms":[{"effect":"allow","action":"open","agents":["robot-1","robot-2"],"purposes":["delivery"]},
             {"effect":"deny","action":"open","agents":"robot-2"},
             {"action":"record"}]})");
  // With no issuer member, the subject person:alice becomes every rule's issuer, so she is the one
  // the engine must trust.
  PolicyEngine engine(rules, {.trusted_policy_issuers = {"person:alice"}});
  const auto decide = [&](const char* agent, const char* action) {
    return engine.evaluate(ActionRequest({.request_id = "urn:r",
                                          .agent = agent,
                                          .target = "urn:home:door-1",
                                          .action = action,
                                          .purpose = "delivery"}));
  };
  // Only term 0 matches robot-1 opening, so it alone is listed.
  Decision d = decide("robot-1", "open");
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.matched_policy_ids, std::vector<std::string>{"urn:terms:home#term-0"});
  // robot-2 matches both the allow of term 0 and the deny of term 1; the deny wins, with the
  // reason explicit_deny.
  d = decide("robot-2", "open");
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "explicit_deny");
  // No allow term names record and term 2 denies it, so robot-1 is refused.
  EXPECT_FALSE(decide("robot-1", "record").allowed);
}

}  // namespace
}  // namespace quorvanta::myterms
