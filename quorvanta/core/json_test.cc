/*
 * Tests the JSON layer only through its public functions. Compile-time concepts check that
 * find_member and text_view refuse temporaries. Reader tests run tables of inputs and compare the
 * InvalidInput message, either exactly or by prefix. They also check which of int64, uint64 or
 * double each number becomes, and compare doubles bit for bit with std::from_chars. Writer tests
 * parse one sample, compare every output style with a fixed expected string, and check that every
 * writer refuses non-finite numbers and malformed UTF-8.
 */
#include "quorvanta/core/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

// Views and member pointers into a value refuse a temporary at compile time.
template <class V>
concept FindsMember = requires(V&& v) {
  // The requirement holds only when the call is well-formed. For V = Value or Object, std::forward
  // yields an rvalue, which picks the deleted && overload, so the concept is false.
  find_member(std::forward<V>(v), "a");
};
template <class V>
concept ViewsText = requires(V&& v) {
  text_view(std::forward<V>(v));
};
static_assert(FindsMember<const Value&> && FindsMember<const Object&>);
static_assert(!FindsMember<Value> && !FindsMember<Object>);
static_assert(ViewsText<const Value&> && ViewsText<const json::string&>);
static_assert(!ViewsText<Value> && !ViewsText<json::string>);
// A json::string_view is already a view, so a temporary of it leaves nothing dangling and the
// by-value overload takes it.
static_assert(ViewsText<json::string_view>);  // a view of a view is fine

using namespace std::literals;

// Writes depth opening brackets, then depth closing ones: nested(3) is "[[[]]]", arrays nested
// three deep.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, Refusals) {
  struct Case {
    std::string text;
    std::string message;  // exact, or a prefix when ending in "..."
  };
  // The shared tail of every oversized-integer message; only the quoted token before it differs
  // from case to case.
  const std::string safe =
      " is outside the RFC 8785 safe range (-9007199254740991..9007199254740991)";
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{}", "invalid JSON: byte-order mark"},
      {"\"\xff\"", "invalid JSON: invalid UTF-8"},
      {"\"\xc3\"", "invalid JSON: invalid UTF-8"},
      {"\"\xc0\xaf\"", "invalid JSON: invalid UTF-8"},          // overlong
      {"\"\xed\xa0\x80\"", "invalid JSON: invalid UTF-8"},      // raw surrogate bytes
      {"\"\xf4\x90\x80\x80\"", "invalid JSON: invalid UTF-8"},  // above U+10FFFF
      {"{\"\xff\":1}", "invalid JSON: invalid UTF-8"},          // in a member name
      {R"("\ud800")", "invalid JSON: ..."},                     // lone high surrogate
      {R"("\udc00")", "invalid JSON: unpaired surrogate escape"},
      {R"("\ud800\u0041")", "invalid JSON: unpaired surrogate escape"},
      {R"("\ud800x")", "invalid JSON: ..."},
      {R"({"\ud800":1})", "invalid JSON: ..."},
      {"18446744073709551616", "integer 18446744073709551616" + safe},
      {"-9223372036854775809", "integer -9223372036854775809" + safe},
      {"[1, 123456789012345678901234567890]", "integer 123456789012345678901234567890" + safe},
      {"1e400", "invalid JSON: number out of range"},
      {"-1.5e309", "invalid JSON: number out of range"},
      {"[1,]", "invalid JSON: syntax error"},
      {"{\"a\":1,}", "invalid JSON: syntax error"},
      {"[1] // c", "invalid JSON: ..."},
      {"/* c */ 1", "invalid JSON: syntax error"},
      {"[1] 2", "invalid JSON: ..."},
      {"", "invalid JSON: ..."},
      {"   ", "invalid JSON: ..."},
      {"[1", "invalid JSON: ..."},
      {"NaN", "invalid JSON: syntax error"},
      {"Infinity", "invalid JSON: syntax error"},
      {"-Infinity", "invalid JSON: ..."},
      {"01", "invalid JSON: ..."},
      {"1.", "invalid JSON: ..."},
      {".5", "invalid JSON: syntax error"},
      {"+1", "invalid JSON: syntax error"},
      {"'a'", "invalid JSON: syntax error"},
      {"\"a\nb\"", "invalid JSON: ..."},   // raw control character
      {"\"\\x41\"", "invalid JSON: ..."},  // not a JSON escape
      {"{a:1}", "invalid JSON: syntax error"},
      {nested(static_cast<int>(kMaxJsonDepth) + 1), "invalid JSON: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    const std::string got = qvtest::message_of<InvalidInput>([&] { parse_json(c.text); });
    // A message ending in "..." is matched as a prefix with those three characters dropped, so
    // "invalid JSON: ..." accepts any text that starts "invalid JSON: ". A bare "..." has size 3
    // and is compared exactly.
    if (c.message.size() > 3 && c.message.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 3)))
          << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.text;
    }
  }
}

TEST(JsonReader, KindsOfNumbers) {
  struct Case {
    const char* text;
    json::kind kind;
  };
  const Case cases[] = {
      {"0", json::kind::int64},
      {"-0", json::kind::int64},
      {"9223372036854775807", json::kind::int64},
      {"-9223372036854775808", json::kind::int64},
      {"9223372036854775808", json::kind::uint64},
      {"18446744073709551615", json::kind::uint64},
      {"1.0", json::kind::double_},
      {"1e2", json::kind::double_},
      {"-0.0", json::kind::double_},
      {"1E-2", json::kind::double_},
  };
  // Only the kind is checked here; the lines below check the value at the uint64 limit and the
  // sign of -0.0.
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).kind(), c.kind) << c.text;
  EXPECT_EQ(parse_json("18446744073709551615").get_uint64(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(std::signbit(parse_json("-0.0").get_double()));
  // Underflow reads as a zero of the same sign; the largest double stays.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(parse_json("1e-400").get_double()), 0u);
  EXPECT_TRUE(std::signbit(parse_json("-1e-400").get_double()));
  EXPECT_EQ(parse_json("1.7976931348623157e308").get_double(), std::numeric_limits<double>::max());
  EXPECT_EQ(parse_json("4.9e-324").get_double(), std::numeric_limits<double>::denorm_min());
  // A long digit string that still denotes a value in range.
  EXPECT_EQ(parse_json("0." + std::string(400, '0') + "1e400").get_double(), 0.1);
}

TEST(JsonReader, DecimalsReadExactly) {
  // Random 15-17 digit decimals: the reader must agree with the exact
  // conversion bit for bit.
  std::mt19937_64 rng(1981);
  for (int i = 0; i < 3000; ++i) {
    // Up to five integer digits and up to twelve fraction digits. Every third text also gets an
    // exponent from -300 to 299.
    std::string text =
        std::to_string(rng() % 100000) + "." + std::to_string(rng() % 1000000000000ULL);
    if (i % 3 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 600) - 300);
    double exact = 0;
    // std::from_chars is the exact reference conversion; the reader's result must carry the same
    // bits.
    std::from_chars(text.data(), text.data() + text.size(), exact);
    const Value v = parse_json(text);
    ASSERT_TRUE(v.is_double()) << text;
    // ASSERT stops at the first mismatch, so a broken reader reports one failing text, not
    // thousands.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v.get_double()), std::bit_cast<std::uint64_t>(exact))
        << text;
  }
}

TEST(JsonReader, StructureKeptAndRepeatedNames) {
  // The leading and trailing white space checks that it is accepted; "a" appears twice, first with
  // 2 and then with 3.
  const Value v = parse_json(" {\"z\":1,\"a\":2,\"m\":{\"q\":[]},\"a\":3} \n");
  const auto& o = v.get_object();
  ASSERT_EQ(o.size(), 3u);
  auto it = o.begin();
  EXPECT_EQ(it->key(), "z");
  ++it;
  EXPECT_EQ(it->key(), "a");  // the first position, the last value
  EXPECT_EQ(it->value(), 3);
  ++it;
  EXPECT_EQ(it->key(), "m");
  // Escaped astral characters and the deepest allowed nesting read fine.
  EXPECT_EQ(parse_json(R"("\ud83d\ude00\u00e9")").get_string(), "\U0001F600\u00e9");
  EXPECT_NO_THROW(parse_json(nested(static_cast<int>(kMaxJsonDepth))));
  // A large object with many repeated names keeps only distinct ones.
  std::string big = "{";
  // The key for i is k(i % 50), so each key appears four times. k0 receives 0, 50, 100 and 150:
  // the last value, 150, wins, and k0 stays first because it first appears at i = 0.
  for (int i = 0; i < 200; ++i)
    big += (i ? "," : "") + ("\"k" + std::to_string(i % 50) + "\":" + std::to_string(i));
  big += "}";
  const Value b = parse_json(big);
  ASSERT_EQ(b.get_object().size(), 50u);
  EXPECT_EQ(b.at("k0"), 150);
  EXPECT_EQ(b.get_object().begin()->key(), "k0");
}

// One value of every kind: doubles that need an exponent, a negative zero, a double equal to an
// integer, escaped non-ASCII including a surrogate pair, control and quote escapes, the uint64
// maximum and the int64 minimum.
const std::string kSample =
    "{\"z\": [1, 2.5, -0.0, 1e-07, 1e+21, 1.0, 123.456], \"a\": {\"\\u00e9t\\u00e9\": \"caf\\u00e9 "
    "\\ud83d\\ude00 \\u20ac\", \"ctl\": \"\\\"q\\\" \\\\ \\n\\r\\t\\b\\f\\u0001\\u001f\\u007f/\"}, "
    "\"e\": [], \"o\": {}, \"n\": null, \"t\": true, \"f\": false, \"big\": 18446744073709551615, "
    "\"neg\": -9223372036854775808}";
const std::string kCompact =
    "{\"z\":[1,2.5,-0.0,1e-07,1e+21,1.0,123.456],\"a\":{\"\303\251t\303\251\":\"caf\303\251 "
    "\360\237\230\200 \342\202\254\",\"ctl\":\"\\\"q\\\" \\\\ "
    "\\n\\r\\t\\b\\f\\u0001\\u001f\177/"
    "\"},\"e\":[],\"o\":{},\"n\":null,\"t\":true,\"f\":false,\"big\":18446744073709551615,\"neg\":-"
    "9223372036854775808}";
const std::string kLineRaw =
    "{\"z\": [1, 2.5, -0.0, 1e-07, 1e+21, 1.0, 123.456], \"a\": {\"\303\251t\303\251\": "
    "\"caf\303\251 \360\237\230\200 \342\202\254\", \"ctl\": \"\\\"q\\\" \\\\ "
    "\\n\\r\\t\\b\\f\\u0001\\u001f\177/\"}, \"e\": [], \"o\": {}, \"n\": null, \"t\": true, \"f\": "
    "false, \"big\": 18446744073709551615, \"neg\": -9223372036854775808}";
const std::string kLineAscii =
    "{\"z\": [1, 2.5, -0.0, 1e-07, 1e+21, 1.0, 123.456], \"a\": {\"\\u00e9t\\u00e9\": \"caf\\u00e9 "
    "\\ud83d\\ude00 \\u20ac\", \"ctl\": \"\\\"q\\\" \\\\ \\n\\r\\t\\b\\f\\u0001\\u001f\\u007f/\"}, "
    "\"e\": [], \"o\": {}, \"n\": null, \"t\": true, \"f\": false, \"big\": 18446744073709551615, "
    "\"neg\": -9223372036854775808}";
// Keys are sorted, so "ctl" comes before the escaped non-ASCII key: ASCII code points are lower.
const std::string kReport =
    "{\n  \"a\": {\n    \"ctl\": \"\\\"q\\\" \\\\ \\n\\r\\t\\b\\f\\u0001\\u001f\\u007f/\",\n    "
    "\"\\u00e9t\\u00e9\": \"caf\\u00e9 \\ud83d\\ude00 \\u20ac\"\n  },\n  \"big\": "
    "18446744073709551615,\n  \"e\": [],\n  \"f\": false,\n  \"n\": null,\n  \"neg\": "
    "-9223372036854775808,\n  \"o\": {},\n  \"t\": true,\n  \"z\": [\n    1,\n    2.5,\n    "
    "-0.0,\n    1e-07,\n    1e+21,\n    1.0,\n    123.456\n  ]\n}\n";
// Sample member order is kept (z first), with two-blank indent and raw non-ASCII.
const std::string kConfig =
    "{\n  \"z\": [\n    1,\n    2.5,\n    -0.0,\n    1e-07,\n    1e+21,\n    1.0,\n    123.456\n  "
    "],\n  \"a\": {\n    \"\303\251t\303\251\": \"caf\303\251 \360\237\230\200 \342\202\254\",\n   "
    " \"ctl\": \"\\\"q\\\" \\\\ \\n\\r\\t\\b\\f\\u0001\\u001f\177/\"\n  },\n  \"e\": [],\n  \"o\": "
    "{},\n  \"n\": null,\n  \"t\": true,\n  \"f\": false,\n  \"big\": 18446744073709551615,\n  "
    "\"neg\": -9223372036854775808\n}\n";

TEST(JsonWriters, Styles) {
  const Value v = parse_json(kSample);
  EXPECT_EQ(to_compact_json(v), kCompact);
  EXPECT_EQ(to_line_json(v, false), kLineRaw);
  EXPECT_EQ(to_line_json(v, true), kLineAscii);
  EXPECT_EQ(to_report_json(v), kReport);
  EXPECT_EQ(to_config_json(v), kConfig);

  // Empty containers at the top level and scalars.
  for (const char* t : {"[]", "{}"}) {
    // An empty container prints as [] or {} with no inner line break; only the indented styles add
    // the final newline.
    EXPECT_EQ(to_report_json(parse_json(t)), std::string(t) + "\n");
    EXPECT_EQ(to_config_json(parse_json(t)), std::string(t) + "\n");
    EXPECT_EQ(to_compact_json(parse_json(t)), t);
  }
  EXPECT_EQ(to_report_json(Value("x")), "\"x\"\n");
  // Report keys sort by code point, not by UTF-16 units.
  EXPECT_EQ(to_report_json(parse_json(R"({"\uff61":1,"\ud83d\ude00":2,"B":3,"a":4})")),
            "{\n  \"B\": 3,\n  \"a\": 4,\n  \"\\uff61\": 1,\n  \"\\ud83d\\ude00\": 2\n}\n");
  // U+2028 is written raw outside the canonical form, as Python does.
  EXPECT_EQ(to_compact_json(Value("\u2028")), "\"\u2028\"");
  // With ascii set, U+2028 lies outside printable ASCII and is escaped; the compact writer above
  // leaves it raw.
  EXPECT_EQ(to_line_json(Value("\u2028"), true), "\"\\u2028\"");
}

TEST(JsonWriters, RefuseNonFiniteAndMalformedText) {
  // Non-finite doubles appear nested in an array, as a member value, and at the top level, so both
  // the recursive paths and the scalar path are checked.
  const Value bad_numbers[] = {json::array{1, std::numeric_limits<double>::infinity()},
                               json::object{{"a", -std::numeric_limits<double>::infinity()}},
                               Value(std::numeric_limits<double>::quiet_NaN())};
  const std::string bad_bytes = "\xed\xa0\x80";
  // These values are built directly, not parsed, so the writers must check UTF-8 themselves, both
  // in string values and in member names.
  const Value bad_texts[] = {Value(bad_bytes), json::object{{bad_bytes, 1}}};
  using Writer = std::string (*)(const Value&);
  // The lambdas capture nothing, so they convert to the plain function pointer type Writer.
  const Writer writers[] = {
      to_compact_json,
      to_report_json,
      to_config_json,
      [](const Value& x) { return to_line_json(x, true); },
      [](const Value& x) { return to_line_json(x, false); },
  };
  for (auto w : writers) {
    for (const auto& v : bad_numbers) EXPECT_THROW(w(v), InvalidInput);
    for (const auto& v : bad_texts) EXPECT_THROW(w(v), InvalidInput);
  }
  EXPECT_THROW(format_double_repr(std::numeric_limits<double>::quiet_NaN()), InvalidInput);
}

TEST(JsonWriters, DoubleReprForms) {
  struct Case {
    double d;
    const char* text;
  };
  // The edges of plain notation: 1e15 is still plain with ".0", 1e16 switches to an exponent, and
  // 0.0001 is plain while 0.00001 is not. 1234567890123456.7 has no exact double; the nearest
  // double's shortest round-trip digits end in 8.
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e-07, "1e-07"},
      {1e21, "1e+21"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e100, "-2.5e+100"},
      {std::ldexp(1.0, 60), "1.152921504606847e+18"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double_repr(c.d), c.text);
    // The compact writer keeps the double a double.
    EXPECT_EQ(to_compact_json(Value(c.d)), c.text);
    // Re-reading the output must give a double: the ".0" or exponent keeps 1.0 from coming back as
    // an integer.
    EXPECT_TRUE(parse_json(to_compact_json(Value(c.d))).is_double());
  }
}

TEST(JsonHelpers, KindsAndLookup) {
  EXPECT_TRUE(is_integer(Value(1)));
  EXPECT_TRUE(is_integer(Value(std::uint64_t{1} << 63)));
  EXPECT_FALSE(is_integer(Value(true)));
  EXPECT_FALSE(is_integer(Value(1.0)));
  EXPECT_TRUE(is_number(Value(1.0)));
  EXPECT_FALSE(is_number(Value(false)));
  EXPECT_FALSE(is_number(Value("1")));

  EXPECT_EQ(as_int64(Value(-5)), -5);
  // A uint64 that fits in int64 converts.
  EXPECT_EQ(as_int64(Value(std::uint64_t{7})), 7);
  // 2^63 is INT64_MAX + 1, so it has no int64 value.
  EXPECT_EQ(as_int64(Value(std::uint64_t{1} << 63)), std::nullopt);
  // A double never converts, even one with an integral value.
  EXPECT_EQ(as_int64(Value(5.0)), std::nullopt);
  EXPECT_EQ(as_int64(Value(true)), std::nullopt);
  EXPECT_EQ(as_double(Value(2)), 2.0);
  EXPECT_EQ(as_double(Value(2.5)), 2.5);
  EXPECT_EQ(as_double(Value(true)), std::nullopt);
  EXPECT_EQ(as_double(Value(nullptr)), std::nullopt);

  const Value o = parse_json(R"({"a":1,"b":null})");
  ASSERT_NE(find_member(o, "a"), nullptr);
  EXPECT_EQ(*find_member(o, "a"), 1);
  // A member holding null yields a non-null pointer to that null, so an absent member and a null
  // member are told apart.
  ASSERT_NE(find_member(o, "b"), nullptr);
  EXPECT_TRUE(find_member(o, "b")->is_null());
  EXPECT_EQ(find_member(o, "c"), nullptr);
  const Value array = parse_json("[1]"), text = "a";
  // A value that is not an object yields nullptr instead of throwing.
  EXPECT_EQ(find_member(array, "a"), nullptr);
  EXPECT_EQ(find_member(text, "a"), nullptr);
}

}  // namespace
}  // namespace quorvanta
