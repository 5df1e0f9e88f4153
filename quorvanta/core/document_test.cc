/*
 * Tests the document-reading helpers, JSON value equality, the JSON writer options and
 * signed-document verification, which is built on envelopes. Most predicate tests parse small JSON
 * texts through j and check each helper against a table of expected results, so a new case is one
 * more row. The SignedDocument fixture makes fresh Ed25519 keys for each test, and its cases fix
 * the order in which verify_signed_document refuses a document. The canonical split and
 * line-writer tests compare against canonicalising or writing the whole value, so they hold
 * without spelling out every byte.
 */
#include "quorvanta/core/document.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <utility>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

// Readers that return a reference into their argument refuse a temporary at
// compile time.
template <class V>
concept ReadsObject = requires(V&& v) {
  doc::require_object(std::forward<V>(v), "m");
};
template <class O>
concept ReadsText = requires(O&& o) {
  doc::require_text(std::forward<O>(o), "n", doc::TextRule::Any, "m");
};
template <class O>
concept ReadsMember = requires(O&& o) {
  doc::require_member(std::forward<O>(o), "n", "m");
};
template <class V>
concept VerifiesDocument = requires(V&& v, const SignedDocumentRules& rules) {
  verify_signed_document(std::forward<V>(v), rules, std::nullopt);
};
// Each pair checks that an lvalue argument compiles and an rvalue of the same type does not, so a
// reader that returns a reference into its argument cannot be given a value that dies at the end
// of the full expression.
static_assert(ReadsObject<const Value&> && !ReadsObject<Value>);
static_assert(ReadsText<const Object&> && !ReadsText<Object>);
static_assert(ReadsMember<const Object&> && !ReadsMember<Object>);
static_assert(VerifiesDocument<const Value&> && !VerifiesDocument<Value>);

using doc::TextRule;

// Short parser so that table rows can hold plain JSON text.
Value j(std::string_view text) { return parse_json(text); }

TEST(DocumentPredicates, TextKinds) {
  struct Case {
    const char* json;
    bool text, non_zero_length, non_blank;
  } cases[] = {
      {R"("a")", true, true, true},      {R"("")", true, false, false},
      {R"("   ")", true, true, false},   {R"("\u3000")", true, true, false},
      {R"(" a ")", true, true, true},    {"null", false, false, false},
      {"1", false, false, false},        {"true", false, false, false},
      {R"(["a"])", false, false, false},
  };
  for (const auto& c : cases) {
    Value v = j(c.json);
    EXPECT_EQ(doc::is_text(&v), c.text) << c.json;
    EXPECT_EQ(doc::is_non_zero_length_text(&v), c.non_zero_length) << c.json;
    EXPECT_EQ(doc::is_non_blank_text(&v), c.non_blank) << c.json;
  }
  EXPECT_FALSE(doc::is_text(nullptr));
  EXPECT_FALSE(doc::is_non_blank_text(nullptr));
}

// Comparison is exact: a trailing space, a change of case or an array holding the text is a
// mismatch.
TEST(DocumentPredicates, TextEqualIsExact) {
  struct Case {
    const char* json;
    bool equal;
  } cases[] = {
      {R"("door")", true}, {R"("door ")", false},  {R"("Door")", false}, {R"("")", false},
      {"null", false},     {R"(["door"])", false}, {"1", false},
  };
  for (const auto& c : cases) {
    Value v = j(c.json);
    EXPECT_EQ(doc::is_text_equal(&v, "door"), c.equal) << c.json;
  }
  // The empty text equals the empty string, but a null pointer matches nothing, not even "".
  Value empty = j(R"("")");
  EXPECT_TRUE(doc::is_text_equal(&empty, ""));
  EXPECT_FALSE(doc::is_text_equal(nullptr, ""));
  // Bytes, not a prefix: an embedded NUL counts.
  Value nul = Value(json::string_view("door\0x", 6));
  EXPECT_FALSE(doc::is_text_equal(&nul, "door"));
}

// -0.0 is accepted, and 18446744073709551615 comes back as a double instead of being refused, so
// the test is on the numeric value and not the integer type. Booleans and numeric strings are not
// numbers here.
TEST(DocumentPredicates, NonNegativeNumbers) {
  struct Case {
    const char* json;
    std::optional<double> want;
  } cases[] = {
      {"0", 0.0},
      {"7", 7.0},
      {"0.5", 0.5},
      {"-0.0", -0.0},
      {"-1", std::nullopt},
      {"-0.5", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {R"("1")", std::nullopt},
      {"null", std::nullopt},
      {"18446744073709551615", 18446744073709551615.0},
  };
  for (const auto& c : cases) {
    Value v = j(c.json);
    EXPECT_EQ(doc::non_negative_number(&v), c.want) << c.json;
    EXPECT_EQ(doc::is_non_negative_number(&v), c.want.has_value()) << c.json;
  }
  // NaN fails even though it is not below zero.
  Value nan = Value(std::nan(""));
  EXPECT_FALSE(doc::is_non_negative_number(&nan));
  EXPECT_FALSE(doc::is_non_negative_number(nullptr));
}

// integer_in uses the inclusive range [0, 2]. 3 fails on range, but 1.0 and 1e0 fail although they
// equal 1, so the JSON form counts and not just the value. The unsigned 64-bit maximum is refused
// as well.
TEST(DocumentPredicates, IntegersNeverBooleansOrFractions) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"2", 2},
      {"3", std::nullopt},  // above the range
      {"-1", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"1.0", std::nullopt},
      {"1e0", std::nullopt},
      {R"("1")", std::nullopt},
      {"null", std::nullopt},
      {"18446744073709551615", std::nullopt},
  };
  for (const auto& c : cases) {
    Value v = j(c.json);
    EXPECT_EQ(doc::integer_in(&v, 0, 2), c.want) << c.json;
  }
  EXPECT_EQ(doc::integer_in(nullptr, 0, 2), std::nullopt);
  // INT64_MAX as both bound and value shows that the upper bound is inclusive at the very top of
  // the range.
  Value big = j("9223372036854775807");
  EXPECT_EQ(doc::integer_in(&big, 1, INT64_MAX), INT64_MAX);
}

// Unlike integer_in, finite_number takes integer and fractional numbers alike and turns 3 into
// 3.0, but still refuses true and the text "1".
TEST(DocumentPredicates, FiniteNumbers) {
  Value t = j("true"), i = j("3"), d = j("2.5"), s = j(R"("1")");
  EXPECT_EQ(doc::finite_number(&t), std::nullopt);
  EXPECT_EQ(doc::finite_number(&i), 3.0);
  EXPECT_EQ(doc::finite_number(&d), 2.5);
  EXPECT_EQ(doc::finite_number(&s), std::nullopt);
}

// With the default rule, elements must be non-blank and an empty list passes. non_empty and
// elements tighten or loosen this, but a non-string element or a non-array value fails even under
// TextRule::Any.
TEST(DocumentPredicates, TextLists) {
  using R = doc::TextListRule;
  struct Case {
    const char* json;
    R rule;
    bool ok;
  } cases[] = {
      {R"(["a","b"])", {}, true},
      {R"([])", {}, true},
      {R"([])", {.non_empty = true}, false},
      {R"(["a"," "])", {}, false},
      {R"(["a"," "])", {.elements = TextRule::NonZeroLength}, true},
      {R"(["a",""])", {.elements = TextRule::NonZeroLength}, false},
      {R"(["a",""])", {.elements = TextRule::Any}, true},
      {R"(["a",1])", {.elements = TextRule::Any}, false},
      {R"(["a",null])", {.elements = TextRule::Any}, false},
      {R"("a")", {}, false},
      {"null", {}, false},
  };
  for (const auto& c : cases) {
    Value v = j(c.json);
    EXPECT_EQ(doc::text_list(&v, c.rule).has_value(), c.ok) << c.json;
    EXPECT_EQ(doc::is_text_list(&v, c.rule), c.ok) << c.json;
  }
  EXPECT_FALSE(doc::is_text_list(nullptr));
  // With no rule argument, text_list returns copies of the elements in list order.
  Value v = j(R"(["x","y"])");
  EXPECT_EQ(*doc::text_list(&v), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(doc::text_list(nullptr).has_value());
}

// absent_or_null treats a missing member and an explicit null alike, while 0 counts as present.
// optional_text follows it, giving nullopt for both and raising with the caller's message only
// when a present value is not text.
TEST(DocumentPredicates, AbsentVersusNull) {
  Object o = j(R"({"a":null,"b":0})").as_object();
  EXPECT_TRUE(doc::absent_or_null(find_member(o, "a")));
  EXPECT_TRUE(doc::absent_or_null(find_member(o, "missing")));
  EXPECT_FALSE(doc::absent_or_null(find_member(o, "b")));
  EXPECT_EQ(doc::optional_text(o, "a", TextRule::NonBlank, "m"), std::nullopt);
  EXPECT_EQ(doc::optional_text(o, "missing", TextRule::NonBlank, "m"), std::nullopt);
  EXPECT_RAISES(InvalidInput, doc::optional_text(o, "b", TextRule::NonBlank, "b must be text"),
                "b must be text");
}

// Unknown names come back sorted by code point (B, then z, then é), not in document order. The
// refusal message is the prefix followed by that list joined with ", ".
TEST(DocumentMembers, ExactSetsAndMessages) {
  Object o = j(R"({"z":1,"type":2,"\u00e9":3,"B":4,"a":5})").as_object();
  EXPECT_EQ(doc::unknown_members(o, {"type", "a"}), (std::vector<std::string>{"B", "z", "\u00e9"}));
  EXPECT_RAISES(InvalidInput, doc::refuse_unknown_members(o, {"type", "a"}, "unsupported fields: "),
                "unsupported fields: B, z, \u00e9");
  EXPECT_NO_THROW(doc::refuse_unknown_members(o, {"type", "a", "z", "B", "\u00e9"}, "x"));
  // A fixed member table (an array) reads the same as a braced list.
  static constexpr std::array<std::string_view, 2> kAllowed = {"type", "a"};
  EXPECT_EQ(doc::unknown_members(o, kAllowed), (std::vector<std::string>{"B", "z", "\u00e9"}));
  // The template argument picks the exception type that the refusal raises.
  EXPECT_RAISES(PermissionDenied,
                doc::refuse_unknown_members<PermissionDenied>(o, kAllowed, "unknown: "),
                "unknown: B, z, \u00e9");
  // first_missing and missing_members follow the order of the required list, not the object's
  // order.
  EXPECT_EQ(doc::first_missing(o, {"type", "q", "r"}), "q");
  EXPECT_EQ(doc::missing_members(o, {"r", "type", "q"}), (std::vector<std::string>{"r", "q"}));
  EXPECT_RAISES(MissingField, doc::require_members(o, {"type", "q"}, "missing "), "missing q");
  // has_exact_members needs set equality, so leaving one of the object's members out of the list
  // makes it false.
  EXPECT_TRUE(doc::has_exact_members(o, {"a", "B", "type", "z", "\u00e9"}));
  EXPECT_FALSE(doc::has_exact_members(o, {"a", "B", "type", "z"}));
}

TEST(DocumentMembers, Readers) {
  Object o = j(R"({"s":"  ","n":7,"b":true,"t":"2026-01-01T00:00:00Z","u":"2026-01-01T00:00:00",
                   "l":["a","b"],"x":5})")
                 .as_object();
  // NonZeroLength accepts whitespace-only text, which NonBlank refuses with the caller's message.
  EXPECT_EQ(doc::require_text(o, "s", TextRule::NonZeroLength, "m"), "  ");
  EXPECT_RAISES(InvalidInput,
                doc::require_text(o, "s", TextRule::NonBlank, "s must be a non-empty string"),
                "s must be a non-empty string");
  // A value of the wrong type raises the exception type chosen by the template argument, carrying
  // the given message.
  EXPECT_RAISES(WrongType, doc::require_text<WrongType>(o, "n", TextRule::Any, "n"), "n");
  EXPECT_EQ(doc::require_integer(o, "n", 0, 10, "m"), 7);
  EXPECT_RAISES(InvalidInput, doc::require_integer(o, "b", 0, 10, "b must be an integer"),
                "b must be an integer");
  EXPECT_EQ(doc::require_text_list(o, "l", {}, "m").size(), 2u);
  EXPECT_RAISES(InvalidInput, doc::require_text_list(o, "x", {}, "x must be a list"),
                "x must be a list");
  // A timestamp ending in Z parses to that instant. A missing member raises MissingField with the
  // given message. A timestamp without a zone raises its own fixed message whatever message was
  // passed. A non-string value raises WrongType.
  EXPECT_EQ(doc::require_time(o, "t", "missing t"), Instant::from_utc(2026, 1, 1));
  EXPECT_RAISES(MissingField, doc::require_time(o, "q", "missing q"), "missing q");
  EXPECT_RAISES(InvalidInput, doc::require_time(o, "u", "m"), "timestamps must include a timezone");
  EXPECT_THROW(doc::require_time(o, "n", "m"), WrongType);
  // optional_time gives nullopt for a missing member instead of raising.
  EXPECT_EQ(doc::optional_time(o, "q"), std::nullopt);
  const Value array = Array{};
  EXPECT_RAISES(WrongType, doc::require_object(array, "must be an object"), "must be an object");
}

// join_sorted_names sorts by code point, so U+FF61 comes before U+1F600, the same order as their
// UTF-8 bytes.
TEST(DocumentHelpers, StringArrayMatchesAnyJoin) {
  EXPECT_EQ(to_compact_json(Value(string_array({"a", "b"}))), R"(["a","b"])");
  // The pattern ending in * matches door-7, and an empty pattern list matches nothing.
  EXPECT_TRUE(matches_any({"door-*", "gate"}, "door-7"));
  EXPECT_FALSE(matches_any({}, "door-7"));
  EXPECT_EQ(join_sorted_names({"b", "a", "\U0001F600", "\uFF61"}), "a, b, \uFF61, \U0001F600");
  StringSet set{"alpha"};
  EXPECT_TRUE(set.contains(std::string_view("alpha")));
}

// Numbers compare by exact value whether written as integer or fraction. So 9007199254740993
// differs from 9007199254740992.0 even though both round to the same double. Booleans never equal
// numbers, objects ignore member order, and arrays do not.
TEST(JsonValuesEqual, NumbersByValueBooleansApartOrderIgnored) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1.0", true},
      {"1", "true", false},
      {"0", "false", false},
      {"true", "true", true},
      {"9007199254740993", "9007199254740992.0", false},
      {"9007199254740992", "9007199254740992.0", true},
      {"18446744073709551615", "1.8446744073709552e19", false},
      {"9223372036854775807", "9223372036854775808.0", false},
      {"-1", "18446744073709551615", false},
      {"0.5", "0.5", true},
      {R"({"a":1,"b":[1,2]})", R"({"b":[1.0,2],"a":1.0})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"([1,2])", R"([2,1])", false},
      {R"("1")", "1", false},
      {"null", "null", true},
      {"null", "0", false},
  };
  // Each pair is checked both ways, so the comparison must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(json_values_equal(j(c.a), j(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_values_equal(j(c.b), j(c.a)), c.equal) << c.b << " vs " << c.a;
  }
}

// With no set, nothing is checked, not even a missing value. An empty set accepts no value. A
// given set accepts only a string that is one of its members, so a number or a null pointer fails.
TEST(TrustedSets, AbsentTestsNothingEmptyTrustsNobody) {
  Value a("k1"), n(1);
  EXPECT_TRUE(trusted_or_unchecked(std::nullopt, &a));
  EXPECT_TRUE(trusted_or_unchecked(std::nullopt, nullptr));
  EXPECT_FALSE(trusted_or_unchecked(TrustedSet{}, &a));
  EXPECT_TRUE(trusted_or_unchecked(TrustedSet{"k1"}, &a));
  EXPECT_FALSE(trusted_or_unchecked(TrustedSet{"k1"}, &n));
  EXPECT_FALSE(trusted_or_unchecked(TrustedSet{"k1"}, nullptr));
}

class SignedDocument : public ::testing::Test {
 protected:
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  Ed25519KeyPair other = Ed25519KeyPair::generate();
  // These are the messages the verifier raises for each refusal. RefusalsInOrder copies them and
  // changes only trust_before_kid.
  SignedDocumentRules rules{.type = "quorvanta:Thing",
                            .wrong_type = "wrong thing type",
                            .wrong_version = "unsupported thing version",
                            .signer_member = "issuer",
                            .untrusted = "untrusted thing issuer",
                            .signer_mismatch = "thing issuer does not match signing key"};

  // Signs a minimal three-member payload with the given signer. The issuer is set separately from
  // the signer, so a test can name one key and sign with another.
  Value envelope(std::string_view type, std::string_view version, const std::string& issuer,
                 const EnvelopeSigner& signer) {
    Object p;
    p["type"] = type;
    p["schema_version"] = version;
    p["issuer"] = issuer;
    return Value(signer.sign_envelope(p));
  }
};

// Every envelope here is signed by key, so an issuer of them always mismatches the signing key.
// Type is checked before version, and both before the signer. When the issuer is both outside the
// set and mismatched, trust_before_kid decides which message wins. The last row fails on trust
// even with kid first, because its kid matches.
TEST_F(SignedDocument, RefusalsInOrder) {
  const std::string me = key.kid(), them = other.kid();
  struct Case {
    std::string type, version, issuer;
    std::optional<TrustedSet> trusted;
    bool trust_first;
    std::string want;
  } cases[] = {
      {"quorvanta:Thing", "0.1", me, std::nullopt, true, "no error"},
      {"quorvanta:Thing", "0.1", me, TrustedSet{me}, true, "no error"},
      {"quorvanta:Other", "0.2", me, TrustedSet{}, true, "InvalidInput: wrong thing type"},
      {"quorvanta:Thing", "0.2", me, TrustedSet{}, true, "InvalidInput: unsupported thing version"},
      {"quorvanta:Thing", "0.1", me, TrustedSet{}, true, "InvalidInput: untrusted thing issuer"},
      {"quorvanta:Thing", "0.1", them, TrustedSet{them}, true,
       "InvalidInput: thing issuer does not match signing key"},
      {"quorvanta:Thing", "0.1", them, std::nullopt, true,
       "InvalidInput: thing issuer does not match signing key"},
      // untrusted and mismatched: the configured order decides
      {"quorvanta:Thing", "0.1", them, TrustedSet{me}, true,
       "InvalidInput: untrusted thing issuer"},
      {"quorvanta:Thing", "0.1", them, TrustedSet{me}, false,
       "InvalidInput: thing issuer does not match signing key"},
      {"quorvanta:Thing", "0.1", me, TrustedSet{}, false, "InvalidInput: untrusted thing issuer"},
  };
  for (const auto& c : cases) {
    SignedDocumentRules r = rules;
    r.trust_before_kid = c.trust_first;
    Value env = envelope(c.type, c.version, c.issuer, key);
    // qvtest::written turns the outcome into text, so each row compares one string: "no error" or
    // the exception kind and message.
    EXPECT_EQ(qvtest::written([&] { verify_signed_document(env, r, c.trusted); }), c.want)
        << c.type << " " << c.version << " " << c.trust_first;
  }
}

TEST_F(SignedDocument, EnvelopeFailuresPropagate) {
  Value env = envelope("quorvanta:Thing", "0.1", key.kid(), key);
  // Changing the payload after signing changes the signed bytes. The result is the generic
  // invalid-signature refusal rather than the issuer mismatch, so the signature is checked before
  // the document rules.
  env.as_object()["payload"].as_object()["issuer"] = "x";
  EXPECT_EQ(qvtest::written([&] { verify_signed_document(env, rules, std::nullopt); }),
            "InvalidInput: invalid signature");
  // A value that is not an object is refused with WrongType, not InvalidInput.
  const Value text = "text";
  EXPECT_THROW(verify_signed_document(text, rules, std::nullopt), WrongType);
  Value good = envelope("quorvanta:Thing", "0.1", key.kid(), key);
  const Object& payload = verify_signed_document(good, rules, TrustedSet{key.kid()});
  EXPECT_EQ(payload.at("issuer"), Value(key.kid()));
}

// id_bytes starts as junk to show that the call replaces it rather than appending. The result must
// equal canonicalising the payload with thing_id erased.
TEST_F(SignedDocument, IdBytesFromTheSignaturePass) {
  Object p = envelope("quorvanta:Thing", "0.1", key.kid(), key).at("payload").as_object();
  p["thing_id"] = "quorvanta:thing:x";
  const Value env(key.sign_envelope(p));
  std::string id_bytes = "stale";
  const Object& payload =
      verify_signed_document(env, rules, TrustedSet{key.kid()}, "thing_id", id_bytes);
  Object without = payload;
  without.erase("thing_id");
  EXPECT_EQ(id_bytes, canonical_json(Value(without)));
  // The same refusals as the plain route.
  p["issuer"] = other.kid();
  // After re-signing with issuer set to the other kid, the signature is valid, so only the issuer
  // check can refuse this envelope.
  const Value bad(key.sign_envelope(p));
  EXPECT_EQ(qvtest::written(
                [&] { verify_signed_document(bad, rules, std::nullopt, "thing_id", id_bytes); }),
            "InvalidInput: thing issuer does not match signing key");
}

// bytes must equal the canonical payload. With an empty set, the same valid envelope still fails
// on trust.
TEST_F(SignedDocument, CanonicalPayloadFromTheSignaturePass) {
  const Value env = envelope("quorvanta:Thing", "0.1", key.kid(), key);
  std::string bytes = "stale";
  const Object& payload = verify_signed_document(env, rules, TrustedSet{key.kid()}, bytes);
  EXPECT_EQ(bytes, canonical_json(Value(payload)));
  EXPECT_EQ(qvtest::written([&] { verify_signed_document(env, rules, TrustedSet{}, bytes); }),
            "InvalidInput: untrusted thing issuer");
}

// The split canonical form equals canonicalising a copy without the
// member, whatever the member's place, its value, or nested look-alikes.
TEST(CanonicalSplit, ByteIdenticalToCanonicalisingACopy) {
  // The cases cover no members, only the split member, the member first and last, nested members
  // and strings that look like it, names that sort just around "id", and names beyond ASCII.
  const char* docs[] = {
      R"({})",
      R"({"id":1})",
      R"({"id":"x","a":1})",
      R"({"a":1,"id":"x"})",
      R"({"b":[1,{"id":2}],"id":{"id":"\"id\":"},"a":"id","z":{"id":3}})",
      R"({"i":1,"id":"q\"\\","idd":2,"ic":3,"\u00e9":4,"\ud83d\ude00":5,"\uffff":6})",
      R"({"x":{"y":{"id":1}},"w":null})",
  };
  for (const char* text : docs) {
    const Value v = parse_json(text);
    const Object& o = v.as_object();
    // Both outputs start with "head:" to show that the split appends to existing text instead of
    // replacing it.
    std::string full = "head:", without = "head:";
    const bool has = append_canonical_json_split(full, without, o, "id");
    EXPECT_EQ(has, o.contains("id")) << text;
    EXPECT_EQ(full, "head:" + canonical_json(v)) << text;
    Object copy = o;
    copy.erase("id");
    EXPECT_EQ(without, "head:" + canonical_json(Value(copy))) << text;
  }
}

// The line writer's options: sorted keys by code point, raw or escaped
// non-ASCII, and a cut by characters that equals cutting the full text.
TEST(JsonWriterOptions, SortedLineAndCutByCharacters) {
  const Value v = parse_json(R"({"b":[1,{"z":true,"a":null}],"\u00e9":"\u00e9t\u00e9","a":"x"})");
  const std::string full = to_line_json(v, LineJsonOptions{.sorted = true});
  EXPECT_EQ(
      full,
      "{\"a\": \"x\", \"b\": [1, {\"a\": null, \"z\": true}], \"\u00e9\": \"\u00e9t\u00e9\"}");
  // The bool overload given false matches the default options.
  EXPECT_EQ(to_line_json(v, LineJsonOptions{}), to_line_json(v, false));
  EXPECT_NE(to_line_json(v, LineJsonOptions{.ascii = true, .sorted = true}).find("\\u00e9"),
            std::string::npos);
  // Cuts by code points: 56 characters, three of them two-byte ones.
  EXPECT_EQ(full.size(), 59u);
  // max_chars counts characters, not bytes. 6 gives {"a": with its trailing space. 53 drops the
  // last three characters, é, " and }, which take 4 bytes because é is two bytes.
  EXPECT_EQ(to_line_json(v, LineJsonOptions{.sorted = true, .max_chars = 6}), "{\"a\": ");
  EXPECT_EQ(to_line_json(v, LineJsonOptions{.sorted = true, .max_chars = 53}),
            full.substr(0, full.size() - 4));
  EXPECT_EQ(to_line_json(v, LineJsonOptions{.sorted = true, .max_chars = 56}), full);
  EXPECT_EQ(to_line_json(v, LineJsonOptions{.sorted = true, .max_chars = 1000}), full);
  // A limit of 0 gives an empty string.
  EXPECT_EQ(to_line_json(v, LineJsonOptions{.sorted = true, .max_chars = 0}), "");
  // A long array is cut without writing all of it.
  Array big;
  for (int i = 0; i < 10000; ++i) big.push_back(i);
  // Seven characters end just after the second element's separator.
  EXPECT_EQ(to_line_json(Value(big), LineJsonOptions{.max_chars = 7}), "[0, 1, ");
}

// Report output sorts keys, indents by two spaces and ends with a newline. ascii = false keeps é
// as raw UTF-8, and default options match the one-argument overload.
TEST(JsonWriterOptions, ReportWithRawUtf8) {
  const Value v = parse_json(R"({"b":"\u00e9","a":[]})");
  EXPECT_EQ(to_report_json(v, ReportJsonOptions{.ascii = false}),
            "{\n  \"a\": [],\n  \"b\": \"\u00e9\"\n}\n");
  EXPECT_EQ(to_report_json(v, ReportJsonOptions{}), to_report_json(v));
}

}  // namespace
}  // namespace quorvanta
