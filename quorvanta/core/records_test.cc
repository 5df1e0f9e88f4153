/*
 * Tests for the three core records, each driven from a fixed valid baseline (request_init,
 * rule_init) that one case at a time breaks or changes. ActionRequest and PolicyRule cases check
 * which InvalidInput message wins when several fields are bad, which shows the order of
 * validation. They also check the member order of every to_dict and that ActionRequest::digest
 * agrees with the canonical digest of its JSON form. PolicyRule::from_dict and check_dict share
 * one case table, so the two must fail identically on each input. Errors are compared as text
 * through qvtest::written, and cases that must build expect "no error".
 */
#include "quorvanta/core/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

// A fixed instant keeps to_dict output and digests the same on every run; its sub-second part of
// 120 microseconds shows up later as the six-digit fraction ".000120".
const Instant kIssued = Instant::from_utc(2025, 6, 1, 12, 0, 0, 120);

// Returns a fully valid request; cases copy it and break one or more fields, so any error comes
// from their change alone.
ActionRequestInit request_init() {
  return {.request_id = "req-1",
          .agent = "urn:robot:delivery-1",
          .target = "urn:space:demo:door-7",
          .action = "qv.action.open",
          .purpose = "delivery",
          .issued_at = kIssued,
          .context = Object{{"zone", "lobby"}, {"risk_tier", 2}}};
}

// Sets only the members without defaults; subjects and purposes stay {"*"}, constraints and source
// stay empty objects and priority stays 0, which ToDictInFieldOrderWithDefaults relies on.
PolicyRuleInit rule_init() {
  return {.policy_id = "p-1",
          .issuer = "urn:issuer:a",
          .target = "urn:space:demo:*",
          .effect = "allow",
          .actions = {"qv.action.open"}};
}

using qvtest::written;

// Each case pairs a mutation of a fresh init with the exact message the constructor must throw, or
// "no error" when it must succeed.
TEST(ActionRequest, ValidatesFieldsInOrder) {
  struct Case {
    std::string name;
    std::function<void(ActionRequestInit&)> change;
    std::string error;
  };
  // A text made only of these characters must count as blank, so the target check has to recognise
  // multi-byte white space as well as ASCII white space.
  const std::string blank =
      " \t\n\v\f\r\x1c\x1d\x1e\x1f\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80"
      "\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80";
  // Single-field failures come first, then cases that break several fields to pin down the order,
  // then inputs that must be accepted.
  const std::vector<Case> cases = {
      {"empty request_id", [](auto& i) { i.request_id = ""; },
       "InvalidInput: request_id must be a non-empty string"},
      {"blank agent", [](auto& i) { i.agent = "   "; },
       "InvalidInput: agent must be a non-empty string"},
      {"unicode-blank target", [&](auto& i) { i.target = blank; },
       "InvalidInput: target must be a non-empty string"},
      {"blank action", [](auto& i) { i.action = "\t"; },
       "InvalidInput: action must be a non-empty string"},
      {"blank purpose", [](auto& i) { i.purpose = "\xe3\x80\x80"; },
       "InvalidInput: purpose must be a non-empty string"},
      {"array context",
       [](auto& i) {
         // An array is a valid Value but not an object, so the context check must look at the
         // kind, not just whether a value is present.
         i.context = Array{1, 2};
       },
       "InvalidInput: context must be an object"},
      {"null context", [](auto& i) { i.context = nullptr; },
       "InvalidInput: context must be an object"},
      {"text context", [](auto& i) { i.context = "{}"; },
       "InvalidInput: context must be an object"},
      // The first failure in field order wins.
      {"agent before purpose and context",
       [](auto& i) {
         // Purpose, agent and context all fail here, but agent comes earlier in field order, so
         // its message is the only one reported.
         i.purpose = "";
         i.agent = "";
         i.context = Array{};
       },
       "InvalidInput: agent must be a non-empty string"},
      {"texts before context",
       [](auto& i) {
         i.purpose = " ";
         // A number as context would fail too, yet purpose wins because the five texts are checked
         // before context.
         i.context = 5;
       },
       "InvalidInput: purpose must be a non-empty string"},
      // Texts are stored unchanged, never trimmed; a zero-width space is not
      // white space.
      {"padded agent is kept", [](auto& i) { i.agent = "  a  "; }, "no error"},
      {"zero-width space", [](auto& i) { i.agent = "\xe2\x80\x8b"; }, "no error"},
  };
  // Starting each case from request_init() keeps one case's change from leaking into the next.
  for (const auto& c : cases) {
    ActionRequestInit init = request_init();
    c.change(init);
    // The temporary is discarded at once; only whether and what its constructor throws matters.
    EXPECT_EQ(written([&] { ActionRequest{init}; }), c.error) << c.name;
  }
  // Beyond not throwing, the padded text must come back through the accessor byte for byte.
  auto init = request_init();
  init.agent = "  a  ";
  EXPECT_EQ(ActionRequest(init).agent(), "  a  ");
}

TEST(ActionRequest, ToDictHasFixedMemberOrder) {
  const ActionRequest r(request_init());
  const Object d = r.to_dict();
  std::vector<std::string> keys;
  // Object iterates in insertion order, so the collected keys show the order in which to_dict
  // writes members.
  for (const auto& m : d) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "version", "request_id", "agent", "target",
                                            "action", "purpose", "issued_at", "context"}));
  EXPECT_EQ(d.at("type"), "quorvanta:ActionRequest");
  EXPECT_EQ(d.at("version"), "0.1");
  // The timestamp is written in UTC with six fractional digits and a Z suffix; 120 microseconds
  // becomes ".000120".
  EXPECT_EQ(d.at("issued_at"), "2025-06-01T12:00:00.000120Z");
  EXPECT_EQ(d.at("context"), (Object{{"zone", "lobby"}, {"risk_tier", 2}}));
  EXPECT_EQ(d.at("agent"), "urn:robot:delivery-1");
}

TEST(ActionRequest, DefaultsToNowAndAnEmptyContext) {
  // Reading the clock before and after construction brackets the default issued_at, proving it is
  // taken during construction.
  const Instant before = utc_now();
  const ActionRequest r(ActionRequestInit{
      .request_id = "r", .agent = "a", .target = "t", .action = "x", .purpose = "p"});
  EXPECT_GE(r.issued_at(), before);
  EXPECT_LE(r.issued_at(), utc_now());
  EXPECT_TRUE(r.context().empty());
  EXPECT_EQ(r.to_dict().at("context"), Object{});
}

// A change to any single field or context member must change the digest, and the cached digest
// must always equal digest() of to_dict().
TEST(ActionRequest, DigestCoversEveryFieldAndTheWholeContext) {
  const ActionRequest base(request_init());
  // The direct digest is the digest of the JSON form.
  EXPECT_EQ(base.digest(), digest(Value(base.to_dict())));
  // Two requests built from equal inits give equal digests and compare equal; the defaulted
  // operator== compares every member, including the cached digest.
  EXPECT_EQ(base.digest(), ActionRequest(request_init()).digest());
  EXPECT_EQ(base, ActionRequest(request_init()));

  struct Case {
    std::string name;
    std::function<void(ActionRequestInit&)> change;
  };
  // One change per case, covering all six fields plus the context in several ways.
  const std::vector<Case> cases = {
      {"request_id", [](auto& i) { i.request_id = "req-2"; }},
      {"agent", [](auto& i) { i.agent += "x"; }},
      {"target", [](auto& i) { i.target += "x"; }},
      {"action", [](auto& i) { i.action = "qv.action.enter"; }},
      {"purpose", [](auto& i) { i.purpose = "inspection"; }},
      {"issued_at", [](auto& i) { i.issued_at = kIssued.plus_micros(1); }},
      {"context member value", [](auto& i) { i.context.as_object()["zone"] = "dock"; }},
      {"context member added", [](auto& i) { i.context.as_object()["human_present"] = false; }},
      {"nested context",
       [](auto& i) {
         i.context.as_object()["zone"] = Object{{"a", 1}};
       }},
      {"context number", [](auto& i) { i.context.as_object()["risk_tier"] = 2.5; }},
  };
  for (const auto& c : cases) {
    ActionRequestInit init = request_init();
    c.change(init);
    const ActionRequest changed(init);
    EXPECT_NE(changed.digest(), base.digest()) << c.name;
    EXPECT_EQ(changed.digest(), digest(Value(changed.to_dict()))) << c.name;
    EXPECT_FALSE(changed == base) << c.name;
  }
  // Texts that need escaping and non-ASCII agree with the JSON form too.
  ActionRequestInit odd = request_init();
  // Quotes, a backslash, a control byte and multi-byte characters all need escaping or careful
  // encoding; the cached digest must still match the one computed from the JSON form.
  odd.agent = "quote\" back\\slash \x01 \xe2\x80\xa8 \xf0\x9f\xa4\x96";
  odd.context = Object{{"\xc3\xa9", 1}, {"e", Array{nullptr, true, 0.5}}, {"a", "z"}};
  const ActionRequest r(odd);
  EXPECT_EQ(r.digest(), digest(Value(r.to_dict())));
  // Member order of the context does not change the digest.
  odd.context = Object{{"a", "z"}, {"e", Array{nullptr, true, 0.5}}, {"\xc3\xa9", 1}};
  EXPECT_EQ(ActionRequest(odd).digest(), r.digest());
  // A context that cannot be canonicalised still makes a request; only its
  // digest fails, on every call and on every copy.
  odd.context = Object{{"n", std::int64_t{9007199254740992}}};
  const ActionRequest big(odd);
  // The copy carries the empty cached digest, so it fails the same way instead of holding a usable
  // value.
  const ActionRequest copy = big;
  for (const ActionRequest* q : {&big, &big, &copy}) {
    // Calling twice on the same object shows the failure is raised again on every call, not only
    // the first.
    EXPECT_EQ(written([&] { q->digest(); }),
              "InvalidInput: integer 9007199254740992 is outside the RFC 8785 safe range "
              "(-9007199254740991..9007199254740991)");
  }
}

// From the cases, the order is: effect, then at least one action, then policy_id, issuer and
// target, then action, subject and purpose elements, then constraints and source.
TEST(PolicyRule, ValidatesInOrder) {
  struct Case {
    std::string name;
    std::function<void(PolicyRuleInit&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"effect permit wins over everything",
       [](auto& i) {
         i.effect = "permit";
         i.actions = {};
         i.policy_id = "";
         i.subjects = {};
         i.constraints = Array{};
       },
       "InvalidInput: effect must be allow or deny"},
      {"effect is case-sensitive", [](auto& i) { i.effect = "Allow"; },
       "InvalidInput: effect must be allow or deny"},
      {"empty actions before texts",
       [](auto& i) {
         // An empty action list is reported before a blank policy_id, so the count check runs
         // ahead of the text checks.
         i.actions = {};
         i.policy_id = " ";
       },
       "InvalidInput: a policy rule must contain at least one action"},
      {"blank policy_id", [](auto& i) { i.policy_id = " "; },
       "InvalidInput: policy_id must be a non-empty string"},
      {"blank issuer before target",
       [](auto& i) {
         i.issuer = "";
         i.target = "";
       },
       "InvalidInput: issuer must be a non-empty string"},
      {"blank target before lists",
       [](auto& i) {
         // The blank target is reported although an action element is also blank, placing target
         // before the list elements.
         i.target = "\n";
         i.actions = {""};
       },
       "InvalidInput: target must be a non-empty string"},
      {"blank action element",
       [](auto& i) {
         i.actions = {"qv.action.open", " "};
       },
       "InvalidInput: actions must contain non-empty strings"},
      {"empty subjects", [](auto& i) { i.subjects = {}; },
       "InvalidInput: subjects must contain non-empty strings"},
      {"blank subject before purposes",
       [](auto& i) {
         // Subjects are checked before purposes.
         i.subjects = {"*", ""};
         i.purposes = {};
       },
       "InvalidInput: subjects must contain non-empty strings"},
      {"empty purposes", [](auto& i) { i.purposes = {}; },
       "InvalidInput: purposes must contain non-empty strings"},
      {"lists before objects",
       [](auto& i) {
         // List checks run before constraints and source.
         i.purposes = {"\t"};
         i.source = nullptr;
       },
       "InvalidInput: purposes must contain non-empty strings"},
      {"constraints array", [](auto& i) { i.constraints = Array{}; },
       "InvalidInput: constraints and source must be objects"},
      {"source text", [](auto& i) { i.source = "odrl"; },
       "InvalidInput: constraints and source must be objects"},
      // Obligations and priority are not validated here.
      {"unknown obligation",
       [](auto& i) {
         // The constructor accepts any obligation names, even empty ones; is_known_obligation is
         // the separate test for names.
         i.obligations = {"bogus", ""};
       },
       "no error"},
      {"deny", [](auto& i) { i.effect = "deny"; }, "no error"},
  };
  for (const auto& c : cases) {
    PolicyRuleInit init = rule_init();
    c.change(init);
    EXPECT_EQ(written([&] { PolicyRule{init}; }), c.error) << c.name;
  }
}

// rule_init leaves most members at their defaults, so the dict shows exactly what a rule holds
// when only the required members are given.
TEST(PolicyRule, ToDictInFieldOrderWithDefaults) {
  const PolicyRule r(rule_init());
  EXPECT_TRUE(r.is_allow());
  const Object d = r.to_dict();
  std::vector<std::string> keys;
  for (const auto& m : d) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"policy_id", "issuer", "target", "effect", "actions",
                                            "subjects", "purposes", "constraints", "obligations",
                                            "priority", "source"}));
  EXPECT_EQ(d.at("subjects"), (Array{"*"}));
  EXPECT_EQ(d.at("purposes"), (Array{"*"}));
  EXPECT_EQ(d.at("obligations"), Array{});
  EXPECT_EQ(d.at("constraints"), Object{});
  EXPECT_EQ(d.at("source"), Object{});
  // Priority must be written as an integer kind, not a floating-point number, so canonical output
  // stays the same.
  EXPECT_TRUE(d.at("priority").is_int64());
  EXPECT_EQ(d.at("priority"), 0);

  // Every member gets a non-default value, including a negative priority, so the whole to_dict can
  // be checked against one JSON text.
  PolicyRuleInit full = rule_init();
  full.effect = "deny";
  full.actions = {"qv.action.*", "open"};
  full.subjects = {"urn:robot:*"};
  full.purposes = {"delivery", "inspection"};
  full.constraints = Object{{"max_force_newtons", 20}};
  full.obligations = {"emitActionReceipt"};
  full.priority = -7;
  full.source = Object{{"standard", "W3C ODRL 2.2"}};
  const PolicyRule f(full);
  EXPECT_FALSE(f.is_allow());
  // Comparing parsed values makes the layout of the raw string irrelevant; only members and kinds
  // count.
  EXPECT_EQ(Value(f.to_dict()),
            parse_json(R"({"policy_id":"p-1","issuer":"urn:issuer:a","target":"urn:space:demo:*",
              "effect":"deny","actions":["qv.action.*","open"],"subjects":["urn:robot:*"],
              "purposes":["delivery","inspection"],"constraints":{"max_force_newtons":20},
              "obligations":["emitActionReceipt"],"priority":-7,
              "source":{"standard":"W3C ODRL 2.2"}})"));
  EXPECT_EQ(f.priority(), -7);
  EXPECT_EQ(f, PolicyRule(full));
  EXPECT_FALSE(f == r);
}

// from_dict(to_dict()) must rebuild an equal rule, including a floating-point constraint and a
// negative priority.
TEST(PolicyRule, FromDictReadsRequiredMembersAndDefaults) {
  const PolicyRule full(PolicyRuleInit{.policy_id = "p-1",
                                       .issuer = "urn:issuer:a",
                                       .target = "door-*",
                                       .effect = "deny",
                                       .actions = {"open"},
                                       .subjects = {"urn:robot:*"},
                                       .purposes = {"delivery"},
                                       .constraints = Object{{"max_force_newtons", 2.5}},
                                       .obligations = {"emitActionReceipt"},
                                       .priority = -3,
                                       .source = Object{{"standard", "x"}}});
  EXPECT_EQ(PolicyRule::from_dict(full.to_dict()), full);

  // Only the required members: every default, and unknown members ignored.
  const PolicyRule minimal = PolicyRule::from_dict(parse_json(
      R"({"policy_id":"p-1","issuer":"i","target":"t","effect":"allow","actions":["open"],
          "comment":{"anything":[1,2]}})"));
  EXPECT_EQ(minimal.subjects(), (std::vector<std::string>{"*"}));
  EXPECT_EQ(minimal.purposes(), (std::vector<std::string>{"*"}));
  EXPECT_TRUE(minimal.constraints().empty());
  EXPECT_TRUE(minimal.obligations().empty());
  EXPECT_EQ(minimal.priority(), 0);
  EXPECT_TRUE(minimal.source().empty());
  EXPECT_FALSE(minimal.to_dict().contains("comment"));
}

// from_dict and check_dict must give the same message for each edited copy of a minimal valid
// rule.
TEST(PolicyRule, FromDictRefusesMissingMembersAndWrongForms) {
  const Object base =
      parse_json(
          R"({"policy_id":"p-1","issuer":"i","target":"t","effect":"allow","actions":["open"]})")
          .as_object();
  struct Case {
    const char* member;
    // A null json pointer means the member is removed instead of replaced.
    const char* json;  // nullptr: remove the member
    const char* error;
  };
  // A missing member is named in quotes; a wrong kind says what was expected; a well-formed value
  // that breaks a rule repeats the constructor's message; every one gets the "invalid policy rule:
  // " prefix.
  const std::vector<Case> cases = {
      {"policy_id", nullptr, "InvalidInput: invalid policy rule: 'policy_id'"},
      {"issuer", nullptr, "InvalidInput: invalid policy rule: 'issuer'"},
      {"target", nullptr, "InvalidInput: invalid policy rule: 'target'"},
      {"effect", nullptr, "InvalidInput: invalid policy rule: 'effect'"},
      {"actions", nullptr, "InvalidInput: invalid policy rule: 'actions'"},
      {"policy_id", "7", "InvalidInput: invalid policy rule: policy_id must be a string"},
      {"effect", "null", "InvalidInput: invalid policy rule: effect must be a string"},
      {"effect", R"("permit")", "InvalidInput: invalid policy rule: effect must be allow or deny"},
      {"target", R"("  ")", "InvalidInput: invalid policy rule: target must be a non-empty string"},
      {"actions", R"("open")",
       "InvalidInput: invalid policy rule: actions must be an array of strings"},
      {"actions", "[]",
       "InvalidInput: invalid policy rule: a policy rule must contain at least one action"},
      {"actions", R"(["open",1])",
       "InvalidInput: invalid policy rule: actions must be an array of strings"},
      {"subjects", "null",
       "InvalidInput: invalid policy rule: subjects must be an array of strings"},
      {"subjects", "[]",
       "InvalidInput: invalid policy rule: subjects must contain non-empty strings"},
      {"purposes", R"("*")",
       "InvalidInput: invalid policy rule: purposes must be an array of strings"},
      {"obligations", R"(["logAuditEvent",3])",
       "InvalidInput: invalid policy rule: obligations must be an array of strings"},
      {"obligations", R"("logAuditEvent")",
       "InvalidInput: invalid policy rule: obligations must be an array of strings"},
      {"constraints", "[]", "InvalidInput: invalid policy rule: constraints must be an object"},
      {"source", R"("odrl")", "InvalidInput: invalid policy rule: source must be an object"},
      {"priority", "true", "InvalidInput: invalid policy rule: priority must be an integer"},
      {"priority", "1.0", "InvalidInput: invalid policy rule: priority must be an integer"},
      {"priority", R"("1")", "InvalidInput: invalid policy rule: priority must be an integer"},
      {"priority", "18446744073709551615",
       "InvalidInput: invalid policy rule: priority must be an integer"},
      {"priority", "-9", "no error"},
      {"subjects", R"(["urn:robot:1", " "])",
       "InvalidInput: invalid policy rule: subjects must contain non-empty strings"},
      {"purposes", R"(["delivery"])", "no error"},
      {"source", R"({"standard": "W3C ODRL 2.2"})", "no error"},
      {"obligations", R"(["", "anything"])", "no error"},  // names are not validated here
  };
  // Each case edits its own copy of base, so only one member differs from a valid rule.
  for (const auto& c : cases) {
    Object o = base;
    if (c.json == nullptr)
      o.erase(c.member);
    else
      o[c.member] = parse_json(c.json);
    // The member and raw JSON go into the failure message so a failing case can be told apart.
    EXPECT_EQ(qvtest::written([&] { PolicyRule::from_dict(o); }), c.error)
        << c.member << " " << (c.json ? c.json : "<removed>");
    // The check without building agrees case by case.
    EXPECT_EQ(qvtest::written([&] { PolicyRule::check_dict(o); }), c.error)
        << c.member << " " << (c.json ? c.json : "<removed>");
  }
  // The first missing member in field order wins over later problems.
  EXPECT_EQ(qvtest::written([] {
              // policy_id is missing while issuer, effect and actions are all wrong; the missing
              // member earliest in field order is reported.
              PolicyRule::from_dict(parse_json(R"({"issuer":1,"effect":"permit","actions":"x"})"));
            }),
            "InvalidInput: invalid policy rule: 'policy_id'");
  // A value that is not an object gets its own message, without the "invalid policy rule: "
  // prefix.
  for (const char* not_object : {"[]", R"("rule")", "null", "1"}) {
    EXPECT_EQ(qvtest::written([&] { PolicyRule::from_dict(parse_json(not_object)); }),
              "InvalidInput: each policy rule must be an object");
    EXPECT_EQ(qvtest::written([&] { PolicyRule::check_dict(parse_json(not_object)); }),
              "InvalidInput: each policy rule must be an object");
  }
}

// Decision has no validation, so only its to_dict order and value kinds are checked, through the
// compact serialized text.
TEST(Decision, ToDictInFieldOrder) {
  const Decision d{.allowed = true,
                   .reason = "allowed by policy",
                   .request_digest = "sha256:aa",
                   .policy_digest = "sha256:bb",
                   .matched_policy_ids = {"p-1", "p-2"},
                   .obligations = {"logAuditEvent"},
                   .required_approval_tier = 1};
  EXPECT_EQ(serialize(Value(d.to_dict())),
            R"({"allowed":true,"reason":"allowed by policy","request_digest":"sha256:aa",)"
            R"("policy_digest":"sha256:bb","matched_policy_ids":["p-1","p-2"],)"
            R"("obligations":["logAuditEvent"],"required_approval_tier":1})");
  // Members left at their defaults are still written: two empty arrays and a tier of 0.
  const Decision deny{
      .allowed = false, .reason = "default deny", .request_digest = "r", .policy_digest = "p"};
  EXPECT_EQ(serialize(Value(deny.to_dict())),
            R"({"allowed":false,"reason":"default deny","request_digest":"r","policy_digest":"p",)"
            R"("matched_policy_ids":[],"obligations":[],"required_approval_tier":0})");
}

// Names must match exactly: case, trailing spaces and the empty string all fail, and only the
// three listed names pass.
TEST(Obligations, ClosedSetOfThreeNames) {
  EXPECT_EQ(known_obligations(),
            (std::vector<std::string>{"logAuditEvent", "preserveEvidence", "emitActionReceipt"}));
  for (const auto& n : known_obligations()) EXPECT_TRUE(is_known_obligation(n)) << n;
  for (const char* n : {"", "logauditevent", "emitActionReceipt ", "deleteData"}) {
    EXPECT_FALSE(is_known_obligation(n)) << n;
  }
}

}  // namespace
}  // namespace quorvanta
