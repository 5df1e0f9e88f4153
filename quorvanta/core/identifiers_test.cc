/*
 * Exercises the identifier and wire-version functions with table-driven cases, each pairing an
 * input with the exact text that written is expected to report, and 'no error' for calls that
 * succeed. Builders, parsing, kind predicates, the identifier constructor, random ids and version
 * compatibility are checked with both text and JSON Value inputs where both overloads exist. The
 * expected messages repeat the texts in identifiers.cc, so a change to a message there needs the
 * same change here.
 */
#include "quorvanta/core/identifiers.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/text.h"

namespace quorvanta {
namespace {

// The 'InvalidInput: ' prefix followed by the message text thrown from identifiers.cc.
const std::string kNamespaceError =
    "InvalidInput: namespace must be 1-63 chars of lowercase letters, digits, '-' or '.'";
const std::string kLocalIdError =
    "InvalidInput: local_id must be 1-128 chars of lowercase letters, digits, '-', '_', '.', ':' "
    "or '#'";

using qvtest::written;

TEST(Identifiers, BuildersValidateNamespaceThenLocalId) {
  EXPECT_EQ(agent_id("vexo", "delivery-robot-07"), "urn:quorvanta:agent:vexo:delivery-robot-07");
  EXPECT_EQ(target_id("vexo", "door-7"), "urn:quorvanta:target:vexo:door-7");
  EXPECT_EQ(policy_id("vexo", "delivery-door#permission-0"),
            "urn:quorvanta:policy:vexo:delivery-door#permission-0");
  struct Case {
    std::string ns, local;
    std::string error;
  };
  // Boundaries: 63 and 128 characters pass, 64 and 129 fail. The cases also cover every allowed
  // punctuation mark, upper case, blanks, a trailing newline, a colon or underscore in a
  // namespace, and non-ASCII bytes.
  const std::vector<Case> cases = {
      {"vexo", "a", "no error"},
      {std::string(63, 'n'), std::string(128, 'l'), "no error"},
      {"a.b-9", "a-_.:#0", "no error"},
      {std::string(64, 'n'), "a", kNamespaceError},
      {"Vexo", "a", kNamespaceError},
      {"", "a", kNamespaceError},
      {"ve xo", "a", kNamespaceError},
      {"ve:xo", "a", kNamespaceError},
      {"ve_xo", "a", kNamespaceError},
      {"vexo\n", "a", kNamespaceError},
      {"v\xc3\xa9xo", "a", kNamespaceError},
      {"vexo", "", kLocalIdError},
      {"vexo", std::string(129, 'l'), kLocalIdError},
      {"vexo", "Door", kLocalIdError},
      {"vexo", "door/7", kLocalIdError},
      {"vexo", "door 7", kLocalIdError},
      {"vexo", "door-7\n", kLocalIdError},
      {"Vexo", "", kNamespaceError},  // both wrong: the namespace comes first
  };
  for (const auto& c : cases) {
    // All three builders must give the same outcome, since they differ only in the kind they pass.
    for (const auto& build : {agent_id, target_id, policy_id}) {
      EXPECT_EQ(written([&] { build(c.ns, c.local); }), c.error) << c.ns << " / " << c.local;
    }
  }
  // On success the validate functions return their input unchanged, for both text and Value.
  EXPECT_EQ(validate_namespace("vexo"), "vexo");
  EXPECT_EQ(validate_local_id(Value("a:b")), "a:b");
  // Non-string Values fail with the same message as bad text.
  EXPECT_EQ(written([] { validate_namespace(Value(7)); }), kNamespaceError);
  EXPECT_EQ(written([] { validate_local_id(Value(nullptr)); }), kLocalIdError);
}

TEST(Identifiers, ParseSplitsAtTheFourthColon) {
  // Only the first two colons after the prefix split fields, so 'a:b#c' stays whole as the local
  // id.
  const QuorvantaIdentifier id = parse_identifier("urn:quorvanta:policy:vexo:a:b#c");
  EXPECT_EQ(id.kind(), "policy");
  EXPECT_EQ(id.namespace_(), "vexo");
  EXPECT_EQ(id.local_id(), "a:b#c");
  EXPECT_EQ(id.value(), "urn:quorvanta:policy:vexo:a:b#c");
  // Equality is member-wise over kind, namespace and local id, through the defaulted operator==.
  EXPECT_EQ(id, QuorvantaIdentifier("policy", "vexo", "a:b#c"));
}

TEST(Identifiers, ParseAndPredicatesRefuseOffGrammarTexts) {
  const std::string ns63(63, 'n'), local128(128, 'l');
  // The last valid text has the local id ':', which passes because ':' is an allowed local id
  // character.
  const std::vector<std::string> valid = {
      "urn:quorvanta:agent:vexo:delivery-robot-07",
      "urn:quorvanta:target:vexo:door-7",
      "urn:quorvanta:policy:vexo:delivery-door#permission-0",
      "urn:quorvanta:agent:" + ns63 + ":" + local128,
      "urn:quorvanta:agent:vexo::",
  };
  // The last entry ends in NUL bytes that std::string keeps because the length is given; they fall
  // outside the local id grammar. Empty fields, wrong case, a foreign prefix and over-long fields
  // are refused as well.
  const std::vector<std::string> invalid = {
      "",
      "urn:quorvanta:robot:vexo:r1",
      "urn:quorvanta:agent:vexo:r1\n",
      "urn:quorvanta:Agent:vexo:r1",
      "URN:quorvanta:agent:vexo:r1",
      "urn:qv:agent:vexo:r1",
      "urn:quorvanta:agent:vexo",
      "urn:quorvanta:agent:vexo:",
      "urn:quorvanta:agent::r1",
      "urn:quorvanta:agent:Vexo:r1",
      "urn:quorvanta:agent:vexo:R1",
      " urn:quorvanta:agent:vexo:r1",
      "urn:quorvanta:agent:vexo:r 1",
      "urn:quorvanta:agent:" + std::string(64, 'n') + ":r1",
      "urn:quorvanta:agent:vexo:" + std::string(129, 'l'),
      std::string("urn:quorvanta:agent:vexo:r1\0", 28),
  };
  // Valid texts must round-trip: parsing and then calling value() reproduces the input exactly.
  for (const auto& v : valid) {
    EXPECT_TRUE(is_quorvanta_identifier(v)) << v;
    EXPECT_TRUE(is_quorvanta_identifier(Value(v))) << v;
    EXPECT_EQ(parse_identifier(v).value(), v);
  }
  for (const auto& v : invalid) {
    EXPECT_FALSE(is_quorvanta_identifier(v)) << v;
    // is_agent_id on the Value form also refuses every invalid text, including those whose kind
    // field reads 'agent'.
    EXPECT_FALSE(is_agent_id(Value(v))) << v;
    EXPECT_EQ(written([&] { parse_identifier(v); }),
              "InvalidInput: " + printable(v) + " is not a valid Quorvanta identifier")
        << v;
  }
  // printable shows this text in single quotes; the loop above builds its expected message from
  // printable instead of spelling it out.
  EXPECT_EQ(written([] { parse_identifier("urn:quorvanta:robot:vexo:r1"); }),
            "InvalidInput: 'urn:quorvanta:robot:vexo:r1' is not a valid Quorvanta identifier");
}

TEST(Identifiers, KindPredicates) {
  const std::string agent = "urn:quorvanta:agent:vexo:r1";
  const std::string target = "urn:quorvanta:target:vexo:door-7";
  const std::string policy = "urn:quorvanta:policy:vexo:p#0";
  struct Case {
    Value v;
    bool agent, target, policy;
  };
  // A Value holding an array is not a string, so it matches no predicate even when its element is
  // a valid id.
  const std::vector<Case> cases = {
      {Value(agent), true, false, false},
      {Value(target), false, true, false},
      {Value(policy), false, false, true},
      {Value("urn:quorvanta:agent:Vexo:r1"), false, false, false},
      {Value(42), false, false, false},
      {Value(nullptr), false, false, false},
      {Value(Array{agent.c_str()}), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_agent_id(c.v), c.agent) << c.v;
    EXPECT_EQ(is_target_id(c.v), c.target) << c.v;
    EXPECT_EQ(is_policy_id(c.v), c.policy) << c.v;
    // A Value that matches one kind predicate is also a generic identifier, and one that matches
    // none is not.
    EXPECT_EQ(is_quorvanta_identifier(c.v), c.agent || c.target || c.policy) << c.v;
  }
  EXPECT_FALSE(is_target_id(agent));
  EXPECT_TRUE(is_agent_id(agent));
  // A double Value is refused before any text check.
  EXPECT_FALSE(is_quorvanta_identifier(Value(0.1)));
}

TEST(Identifiers, RecordValidatesItsFields) {
  // The constructor checks kind first, then namespace, then local id.
  EXPECT_EQ(written([] { QuorvantaIdentifier("robot", "vexo", "r1"); }),
            "InvalidInput: kind must be agent, target or policy");
  EXPECT_EQ(written([] { QuorvantaIdentifier("agent", "Vexo", "r1"); }), kNamespaceError);
  EXPECT_EQ(written([] { QuorvantaIdentifier("agent", "vexo", ""); }), kLocalIdError);
}

TEST(Identifiers, RandomIdsUseTwelveRandomBytes) {
  std::set<std::string> seen;
  // Fifty rounds over three kinds make 150 ids; the set catches any local id that repeats across
  // all of them.
  for (int i = 0; i < 50; ++i) {
    for (const auto& [make, kind] :
         std::vector<std::pair<std::function<std::string(std::string_view)>, std::string>>{
             {random_agent_id, "agent"},
             {random_target_id, "target"},
             {random_policy_id, "policy"}}) {
      const std::string id = make("vexo");
      const QuorvantaIdentifier p = parse_identifier(id);
      EXPECT_EQ(p.kind(), kind);
      EXPECT_EQ(p.namespace_(), "vexo");
      // Twelve bytes give 24 hex digits; ASSERT ends the test here, so the checks below never run
      // on an id of the wrong size.
      ASSERT_EQ(p.local_id().size(), 24u) << id;
      EXPECT_EQ(p.local_id().find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      EXPECT_TRUE(seen.insert(p.local_id()).second) << id;
    }
  }
  // The random builders still check the namespace they are given.
  EXPECT_EQ(written([] { random_policy_id("Vexo"); }), kNamespaceError);
}

TEST(WireVersions, SupportAndCompatibility) {
  // The whole vector is compared, so the order of versions matters.
  EXPECT_EQ(supported_wire_versions(), (std::vector<std::string>{"0.1", "0.2", "1.0"}));
  for (const char* v : {"0.1", "0.2", "1.0"}) {
    EXPECT_TRUE(supports(v));
    EXPECT_TRUE(supports(Value(v)));
  }
  for (const Value& v :
       {Value("2.0"), Value("1"), Value("0.1 "), Value(""), Value(0.1), Value(1), Value(nullptr)}) {
    EXPECT_FALSE(supports(v)) << v;
  }
  struct Case {
    const char* required;
    const char* provided;
    bool ok;
  };
  // Compatibility needs both equality and support: '2.0'/'2.0' and ''/'' are equal but
  // unsupported, and two different supported versions fail.
  for (const auto& c : std::vector<Case>{{"0.2", "0.2", true},
                                         {"0.1", "0.1", true},
                                         {"1.0", "1.0", true},
                                         {"0.1", "0.2", false},
                                         {"0.2", "0.1", false},
                                         {"1.0", "0.2", false},
                                         {"2.0", "2.0", false},
                                         {"", "", false}}) {
    EXPECT_EQ(check_compatibility(c.required, c.provided), c.ok)
        << c.required << " / " << c.provided;
  }
}

// The same grammar as validate_namespace, but answered with a bool instead of a throw.
TEST(Identifiers, NamespacePredicateMatchesTheGrammar) {
  EXPECT_TRUE(is_valid_namespace("fleet"));
  EXPECT_TRUE(is_valid_namespace("a.b-9"));
  EXPECT_TRUE(is_valid_namespace(std::string(63, 'n')));
  EXPECT_FALSE(is_valid_namespace(std::string(64, 'n')));
  EXPECT_FALSE(is_valid_namespace(""));
  EXPECT_FALSE(is_valid_namespace("Fleet"));
  EXPECT_FALSE(is_valid_namespace("a_b"));
  EXPECT_FALSE(is_valid_namespace("a:b"));
  EXPECT_FALSE(is_valid_namespace("fleet\n"));
}

}  // namespace
}  // namespace quorvanta
