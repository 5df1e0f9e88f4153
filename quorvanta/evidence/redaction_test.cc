/*
 * Tests redact and verify_redaction with googletest: the output's members and their order, each
 * combination of options, the code-point sort of the name lists, and a table of changes that must
 * each make verification fail. Further tests check that the lists act as sets and may be absent. A
 * last table runs value pairs through both equality functions and through a redaction whose shown
 * value replaces the held one.
 */
#include "quorvanta/evidence/redaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

using qvtest::member_names;

// "b" comes before "a" so that the copy's document order can be told apart from the sorted field
// lists.
const Object kDoc = {{"b", 2}, {"a", 1}};

TEST(Redaction, VisibleNamesKeepDocumentOrderAndIgnoreNonMembers) {
  // "zz" names no member and shows up in neither list.
  const Object r = redact(kDoc, {.visible = std::vector<std::string>{"a", "zz"}});
  EXPECT_EQ(member_names(r),
            (std::vector<std::string>{"type", "schema_version", "visible_fields", "hidden_fields",
                                      "full_digest", "redacted"}));
  EXPECT_EQ(r.at("type"), "quorvanta:Redaction");
  EXPECT_EQ(r.at("schema_version"), "0.1");
  EXPECT_EQ(r.at("visible_fields"), (Array{"a"}));
  EXPECT_EQ(r.at("hidden_fields"), (Array{"b"}));
  EXPECT_EQ(r.at("full_digest"), Value(digest(Value(kDoc))));
  // The copy keeps document order b, a while visible_fields and hidden_fields are sorted.
  EXPECT_EQ(member_names(r.at("redacted").as_object()), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(r.at("redacted").at("b").is_null());
  EXPECT_EQ(r.at("redacted").at("a"), 1);
  EXPECT_TRUE(verify_redaction(Value(r), Value(kDoc)));
}

TEST(Redaction, AbsentEmptyAndHiddenChoices) {
  // Default options give neither list, so everything is revealed and hidden_fields is an empty
  // array rather than absent.
  const Object all = redact(kDoc);
  EXPECT_EQ(all.at("visible_fields"), (Array{"a", "b"}));
  EXPECT_EQ(all.at("hidden_fields"), Array{});
  EXPECT_EQ(all.at("redacted"), Value(kDoc));

  // An empty `visible` hides every member; an empty `hidden` hides none.
  const Object none = redact(kDoc, {.visible = std::vector<std::string>{}});
  EXPECT_EQ(none.at("visible_fields"), Array{});
  EXPECT_EQ(none.at("hidden_fields"), (Array{"a", "b"}));
  EXPECT_EQ(none.at("redacted"), (Object{{"b", nullptr}, {"a", nullptr}}));
  EXPECT_EQ(redact(kDoc, {.hidden = std::vector<std::string>{}}).at("redacted"), Value(kDoc));

  const Object hidden = redact(kDoc, {.hidden = std::vector<std::string>{"b", "nope"}});
  EXPECT_EQ(hidden.at("visible_fields"), (Array{"a"}));
  EXPECT_EQ(hidden.at("hidden_fields"), (Array{"b"}));
  for (const Object& r : {all, none, hidden}) EXPECT_TRUE(verify_redaction(Value(r), Value(kDoc)));

  // Giving both options must throw, even when both are empty.
  EXPECT_RAISES(
      InvalidInput,
      redact(kDoc, {.visible = std::vector<std::string>{}, .hidden = std::vector<std::string>{}}),
      "provide visible or hidden, not both");
  EXPECT_EQ(redact(Object{}).at("redacted"), Object{});
  // The Value overload unwraps to the Object one, so the results match.
  EXPECT_EQ(redact(Value(kDoc)), redact(kDoc));
  EXPECT_RAISES(WrongType, redact(Value(Array{})), "document must be an object");
}

TEST(Redaction, FieldListsSortByCodePoint) {
  // U+FF61 sorts before U+1F600 by code point (UTF-16 order would reverse them).
  const Object doc = {{"\xf0\x9f\x98\x80", 1}, {"\xef\xbd\xa1", 2}, {"a", 3}, {"B", 4}};
  const Object r = redact(doc);
  // "B" (0x42) precedes "a" (0x61) bytewise, so uppercase ASCII sorts first.
  EXPECT_EQ(r.at("visible_fields"), (Array{"B", "a", "\xef\xbd\xa1", "\xf0\x9f\x98\x80"}));
  // Hidden names are sorted the same way.
  const Object h = redact(doc, {.visible = std::vector<std::string>{}});
  EXPECT_EQ(h.at("hidden_fields"), (Array{"B", "a", "\xef\xbd\xa1", "\xf0\x9f\x98\x80"}));
}

TEST(Redaction, VerifyFalseCases) {
  const Object doc = {{"name", "door-7"}, {"pin", 1234}, {"nested", Object{{"x", Array{1, 2}}}}};
  const Value r = Value(redact(doc, {.hidden = std::vector<std::string>{"pin"}}));
  // ASSERT, since if the untouched redaction failed, every false case below would pass for the
  // wrong reason.
  ASSERT_TRUE(verify_redaction(r, Value(doc)));
  using Change = std::function<void(Object&)>;
  struct Case {
    std::string what;
    Change change;
  };
  // Each case breaks one check of verify_redaction on an otherwise valid redaction; "hidden value
  // revealed" restores pin's true value 1234 and still fails because a hidden member must show
  // null.
  const std::vector<Case> cases = {
      {"type", [](Object& o) { o["type"] = "quorvanta:Other"; }},
      {"version", [](Object& o) { o["schema_version"] = "0.2"; }},
      {"version absent", [](Object& o) { o.erase("schema_version"); }},
      {"digest", [](Object& o) { o["full_digest"] = "sha256:" + std::string(64, '0'); }},
      {"redacted absent", [](Object& o) { o.erase("redacted"); }},
      {"redacted array", [](Object& o) { o["redacted"] = Array{}; }},
      {"redacted extra member", [](Object& o) { o["redacted"].as_object()["extra"] = nullptr; }},
      {"redacted missing member", [](Object& o) { o["redacted"].as_object().erase("pin"); }},
      {"hidden value revealed", [](Object& o) { o["redacted"].as_object()["pin"] = 1234; }},
      {"visible value changed", [](Object& o) { o["redacted"].as_object()["name"] = "door-8"; }},
      {"visible value nulled", [](Object& o) { o["redacted"].as_object()["name"] = nullptr; }},
      {"nested value changed",
       [](Object& o) {
         // Array order counts: [2, 1] differs from [1, 2] though the elements are the same.
         o["redacted"].as_object()["nested"] = Object{{"x", Array{2, 1}}};
       }},
      {"name in both lists", [](Object& o) { o["visible_fields"].as_array().push_back("pin"); }},
      {"name in neither list", [](Object& o) { o["hidden_fields"] = Array{}; }},
      {"non-member listed", [](Object& o) { o["hidden_fields"].as_array().push_back("other"); }},
      {"non-text listed", [](Object& o) { o["hidden_fields"].as_array().push_back(1); }},
      {"list not an array", [](Object& o) { o["visible_fields"] = "name"; }},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps the changes from piling up.
    Value changed = r;
    c.change(changed.as_object());
    EXPECT_FALSE(verify_redaction(changed, Value(doc))) << c.what;
  }
  // A document that differs in any value, hidden or not.
  Object other = doc;
  // Only the digest notices a changed hidden value, since the redacted copy still shows null for
  // pin.
  other["pin"] = 1235;
  EXPECT_FALSE(verify_redaction(r, Value(other)));
  other = doc;
  // A changed visible value also changes the digest.
  other["name"] = "door-8";
  EXPECT_FALSE(verify_redaction(r, Value(other)));
  // A full value that is not an object fails, as does a redaction that is not one.
  EXPECT_FALSE(verify_redaction(r, Value(Array{})));
  EXPECT_FALSE(verify_redaction(Value("redaction"), Value(doc)));
  // A document canonical JSON refuses: false, not an error.
  Object bad = doc;
  bad["pin"] = std::numeric_limits<double>::quiet_NaN();
  // Digesting the NaN document throws inside verify_redaction and is caught as false.
  EXPECT_FALSE(verify_redaction(r, Value(bad)));
}

TEST(Redaction, ListsAreSetsAndMayBeAbsent) {
  const Value r = Value(redact(kDoc, {.hidden = std::vector<std::string>{"b"}}));
  Value repeated = r;
  repeated.as_object()["visible_fields"] = Array{"a", "a"};
  repeated.as_object()["hidden_fields"] = Array{"b", "b"};
  // Repeats within one list are accepted; only a name in both lists fails.
  EXPECT_TRUE(verify_redaction(repeated, Value(kDoc)));
  // The redacted copy's member order is not examined.
  Value reordered = r;
  reordered.as_object()["redacted"] = Object{{"a", 1}, {"b", nullptr}};
  // Names in a different order are still found by look-up.
  EXPECT_TRUE(verify_redaction(reordered, Value(kDoc)));
  reordered.as_object()["redacted"] = Object{{"a", 1}, {"c", nullptr}};
  // "b" is absent from the copy, so its look-up fails even though the sizes match.
  EXPECT_FALSE(verify_redaction(reordered, Value(kDoc)));
  // Everything visible: `hidden_fields` may be left out.
  Value all = Value(redact(kDoc));
  all.as_object().erase("hidden_fields");
  EXPECT_TRUE(verify_redaction(all, Value(kDoc)));
  // Everything hidden: `visible_fields` may be left out.
  Value none = Value(redact(kDoc, {.visible = std::vector<std::string>{}}));
  none.as_object().erase("visible_fields");
  EXPECT_TRUE(verify_redaction(none, Value(kDoc)));
}

TEST(Redaction, ValueEqualityIsExactAndBooleansCountAsNumbers) {
  // The redaction shows `shown` where the document holds `held`; the
  // full digest is that of the document either way.
  struct Case {
    // `held` goes into the document and `shown` into the redacted copy.
    Value held, shown;
    bool equal;
    // Under json_values_equal, where a boolean equals only a boolean;
    // absent: as `equal`.
    std::optional<bool> strictly_equal = std::nullopt;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it differs from
  // 9007199254740992.0; rows holding integers beyond 2^53 - 1, such as the uint64 maximum, test
  // only the equality functions, since their documents cannot be digested.
  const std::vector<Case> cases = {
      {1, 1.0, true},
      {1.0, 1, true},
      {Object{{"x", Array{1, Object{{"y", 2}}}}}, Object{{"x", Array{1.0, Object{{"y", 2.0}}}}},
       true},
      {Object{{"a", 1}, {"b", 2}}, Object{{"b", 2}, {"a", 1}}, true},
      {std::uint64_t{18446744073709551615ull}, std::uint64_t{18446744073709551615ull}, true},
      {std::int64_t{5}, std::uint64_t{5}, true},
      {nullptr, nullptr, true},
      {"1", "1", true},
      // A boolean equals the number of its value, at any depth.
      {1, true, true, false},
      {true, 1, true, false},
      {true, 1.0, true, false},
      {0, false, true, false},
      {Array{1}, Array{true}, true, false},
      {Object{{"x", false}}, Object{{"x", 0}}, true, false},
      {true, false, false},
      {true, 2, false},
      {false, nullptr, false},
      {true, "true", false},
      // Integers and doubles compare exactly.
      {std::int64_t{9007199254740993}, 9007199254740992.0, false},
      {1, 1.5, false},
      {std::int64_t{-1}, std::uint64_t{18446744073709551615ull}, false},
      {std::uint64_t{18446744073709551615ull}, 18446744073709551616.0, false},
      {std::int64_t{std::numeric_limits<std::int64_t>::min()}, -9223372036854775808.0, true},
      {nullptr, 0, false},
      {"1", 1, false},
      {Array{1, 2}, Array{1, 2, 3}, false},
      {Object{{"a", 1}}, Object{{"a", 1}, {"b", 2}}, false},
      {Object{{"a", 1}}, Object{{"b", 1}}, false},
  };
  for (const auto& c : cases) {
    // Booleans-as-numbers equality is what verify_redaction uses for visible values.
    EXPECT_EQ(json_values_equal_booleans_as_numbers(c.held, c.shown), c.equal)
        << json::serialize(c.held) << " vs " << json::serialize(c.shown);
    // Strict equality agrees except on the boolean-versus-number rows, which set strictly_equal to
    // false.
    EXPECT_EQ(json_values_equal(c.held, c.shown), c.strictly_equal.value_or(c.equal))
        << json::serialize(c.held) << " vs " << json::serialize(c.shown);
    const Object doc = {{"v", c.held}};
    // Canonical JSON refuses integers beyond 2^53 - 1: such a document has
    // no digest, so it can be neither redacted nor verified.
    bool digestible = true;
    // Probing the digest decides which path the row takes.
    try {
      digest(Value(doc));
    } catch (const Error&) {
      digestible = false;
    }
    if (!digestible) {
      // redact digests the document first, so the refusal surfaces as InvalidInput.
      EXPECT_THROW(redact(doc), InvalidInput);
      continue;
    }
    Value r = Value(redact(doc));
    // Only the shown value changes and full_digest still matches the held document, so the value
    // comparison alone decides the result.
    r.as_object()["redacted"].as_object()["v"] = c.shown;
    EXPECT_EQ(verify_redaction(r, Value(doc)), c.equal) << json::serialize(c.held);
  }
}

}  // namespace
}  // namespace quorvanta
