/*
 * Checks the canonical JSON writer, digests and content ids from canonical.h against worked
 * examples, small reference implementations and seeded random inputs. Fixed tables pin the exact
 * bytes for numbers, strings, objects and digests. A UTF-16 sort (to_utf16) and a byte-by-byte
 * escaper (reference_escape) serve as independent references for member order and string escaping,
 * compared with the writer over generated names and texts. random_value builds nested values from
 * random_double, random_safe_int and random_text, which the round-trip tests feed through the
 * writer and reader. Every random generator is a locally seeded mt19937_64, so each run sees the
 * same inputs and a failure can be replayed.
 */
#include "quorvanta/core/canonical.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

using namespace std::literals;

// Parses first, then canonicalises, so cases can be written as JSON text; a reader error and a
// canonical refusal both leave as exceptions.
std::string canon_text(std::string_view json_text) { return canonical_json(parse_json(json_text)); }

TEST(CanonicalNumbers, WorkedFormsOfDoubles) {
  struct Case {
    double d;
    const char* text;
  };
  // Plain decimal for magnitudes from 1e-6 up to below 1e21, exponent form outside, with an
  // explicit "+" for large ones: 1e-7 writes as "1e-7" and 1e21 as "1e+21". 2^60 shows that only
  // the shortest digits that read back are kept and the rest are zero-filled; negative zero loses
  // its sign.
  const Case cases[] = {
      {1.0, "1"},
      {-0.0, "0"},
      {0.0, "0"},
      {0.000001, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {123.456, "123.456"},
      {1e16, "10000000000000000"},
      {1e20, "100000000000000000000"},
      {std::ldexp(1.0, 60), "1152921504606847000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      // Further forms around the plain/exponent borders and signs.
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {-1e-7, "-1e-7"},
      {9.999999999999999e20, "999999999999999900000"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {9007199254740992.0, "9007199254740992"},
      {0.5, "0.5"},
      {1e-6 * 1.5, "0.0000015"},
  };
  // The streamed text names the failing case in the message.
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_json(Value(c.d)), c.text) << c.text;
  }
}

TEST(CanonicalNumbers, IntegersInTheSafeRangeOnly) {
  // The bound 2^53-1 is inclusive on both sides and holds for signed and unsigned inputs alike.
  EXPECT_EQ(canonical_json(Value(std::int64_t{9007199254740991})), "9007199254740991");
  EXPECT_EQ(canonical_json(Value(std::int64_t{-9007199254740991})), "-9007199254740991");
  EXPECT_EQ(canonical_json(Value(std::uint64_t{9007199254740991})), "9007199254740991");
  EXPECT_EQ(canonical_json(Value(std::int64_t{0})), "0");
  EXPECT_EQ(canonical_json(Value(std::int64_t{-42})), "-42");

  struct Refused {
    Value v;
    std::string n;
  };
  // One past each bound and the extremes of both 64-bit types; the message quotes the integer as
  // given.
  const std::vector<Refused> refused = {
      {Value(std::int64_t{9007199254740992}), "9007199254740992"},
      {Value(std::int64_t{-9007199254740992}), "-9007199254740992"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& r : refused) {
    // message_of runs the lambda and returns the text of the InvalidInput it throws, so the whole
    // message is compared.
    EXPECT_EQ(qvtest::message_of<InvalidInput>([&] { canonical_json(r.v); }),
              "integer " + r.n +
                  " is outside the RFC 8785 safe range (-9007199254740991..9007199254740991)");
  }
  // Nested deep inside, the same refusal reaches the caller.
  EXPECT_EQ(
      qvtest::message_of<InvalidInput>([] { canon_text(R"({"a":[1,{"b":9007199254740992}]})"); }),
      "integer 9007199254740992 is outside the RFC 8785 safe range "
      "(-9007199254740991..9007199254740991)");
}

TEST(CanonicalNumbers, NonFiniteRefused) {
  // Both infinities and NaN meet the same refusal and the same message.
  for (double d :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(qvtest::message_of<InvalidInput>([&] {
                // Wrapping the number in an array shows that a nested non-finite value still stops
                // the whole value.
                canonical_json(json::array{1, d});
              }),
              "non-finite numbers are not allowed in canonical JSON");
  }
}

TEST(CanonicalNumbers, IntegerAndEqualDoubleShareDigest) {
  // An integer and an equal double write the same bytes "5", so the number's kind never changes a
  // digest or id.
  EXPECT_EQ(canonical_json(Value(5)), canonical_json(Value(5.0)));
  EXPECT_EQ(digest(Value(5)), digest(Value(5.0)));
}

TEST(CanonicalStrings, Escapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"\""sv, R"("\"")"sv},
      {"\\"sv, R"("\\")"sv},
      {"\b\f\n\r\t"sv, R"("\b\f\n\r\t")"sv},
      {"\x00\x01\x1f"sv, R"("\u0000\u0001\u001f")"sv},
      {"\u2028|\u2029"sv, R"("\u2028|\u2029")"sv},
      {"/\x7f"sv, "\"/\x7f\""sv},
      {"\u00e9\u20ac\U0001F600\uFF61\u2027\u202a"sv,
       "\"\u00e9\u20ac\U0001F600\uFF61\u2027\u202a\""sv},
      {""sv, R"("")"sv},
      // Long texts cross the eight-byte fast path at every kind of byte.
      {"abcdefgh\u00e9ijklmnop\"qrstuvwxyz0123\x01"
       "456789ABCDEFGHIJ\u2028"sv,
       "\"abcdefgh\u00e9ijklmnop\\\"qrstuvwxyz0123\\u0001456789ABCDEFGHIJ\\u2028\""sv},
      {"0123456789abcdef\\"sv, "\"0123456789abcdef\\\\\""sv},
  };
  for (const auto& c : cases) {
    // Built from data and size so embedded NUL bytes stay in the string instead of ending it.
    EXPECT_EQ(canonical_json(Value(json::string_view(c.in.data(), c.in.size()))), c.out) << c.out;
  }
}

TEST(CanonicalStrings, MalformedUtf8Refused) {
  // Only values built in memory can hold these: the reader refuses them.
  const std::string_view bad[] = {
      "\xed\xa0\x80"sv,      // an unpaired high surrogate, CESU style
      "\xed\xb0\x80"sv,      // an unpaired low surrogate
      "a\xc3"sv,             // truncated
      "\xc0\xaf"sv,          // overlong "/"
      "\xf4\x90\x80\x80"sv,  // above U+10FFFF
      "\x80"sv,              // stray continuation byte
  };
  // Each malformed sequence is refused both as a string value and as a member name, with the same
  // message.
  for (auto s : bad) {
    json::string_view js(s.data(), s.size());
    EXPECT_EQ(qvtest::message_of<InvalidInput>([&] { canonical_json(Value(js)); }),
              "invalid UTF-8 in canonical JSON string");
    json::object as_name;
    as_name[js] = 1;
    as_name["b"] = 2;
    EXPECT_EQ(qvtest::message_of<InvalidInput>([&] { canonical_json(as_name); }),
              "invalid UTF-8 in canonical JSON string");
  }
}

// Appending leaves the existing prefix in place and adds the canonical bytes after it.
TEST(CanonicalAppend, AppendsAndLeavesNothingOnFailure) {
  std::string out = "prefix|";
  append_canonical_json(out, parse_json(R"({"b":[1,2],"a":"x"})"));
  EXPECT_EQ(out, R"(prefix|{"a":"x","b":[1,2]})");
  // A refusal deep inside a large value leaves the buffer as it was.
  json::array big;
  // 500 members of 100 characters put the infinity far into the output, so the check after the
  // throw shows the buffer is back to exactly its earlier contents.
  for (int i = 0; i < 500; ++i) big.push_back(json::object{{"k", std::string(100, 'x')}});
  big.push_back(std::numeric_limits<double>::infinity());
  EXPECT_THROW(append_canonical_json(out, big), InvalidInput);
  EXPECT_EQ(out, R"(prefix|{"a":"x","b":[1,2]})");
}

TEST(CanonicalObjects, SortedStructureAndDigests) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Members are sorted at every depth, whitespace is dropped and numbers are rewritten: "1.50" to
  // "1.5", "-0" to "0", "1E2" to "100"; the empty name sorts before all others.
  const Case cases[] = {
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"([{"z":{"y":[],"x":{}},"a":false}, [[]], "s"])",
       R"([{"a":false,"z":{"x":{},"y":[]}},[[]],"s"])"},
      {R"( { "ab" : 1 , "a" : 2 , "" : 3 , "b" : 4 } )", R"({"":3,"a":2,"ab":1,"b":4})"},
      {"null", "null"},
      {"true", "true"},
      {"1.50", "1.5"},
      {"-0", "0"},
      {"1E2", "100"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon_text(c.in), c.out) << c.in;

  // The hex digits are fixed expected values of SHA-256 over the canonical bytes; digest and
  // content_id of {} share the same hex part.
  EXPECT_EQ(digest(parse_json(R"({"b":1,"a":[true,null]})")),
            "sha256:51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d");
  EXPECT_EQ(digest(json::object{}),
            "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // content_id puts the prefix where digest puts "sha256", then the same colon and hex.
  EXPECT_EQ(content_id("quorvanta:cap", json::object{}),
            "quorvanta:cap:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // The prefix is used unchanged, whatever it holds.
  EXPECT_EQ(content_id("", json::object{}),
            ":44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(CanonicalObjects, MemberNamesInUtf16CodeUnitOrder) {
  json::object o;
  // Inserted in reverse of the expected order.
  for (const char* k : {"\uFF61", "\U0001F600", "\u20AC", "a", "1", "\r"}) o[k] = 0;
  // Order follows UTF-16 code units: U+1F600 becomes the surrogate pair D83D DE00, and D83D is
  // below FF61, so the emoji sorts before U+FF61 although its code point is higher. "\r" (0x0D)
  // sorts first and is written escaped.
  EXPECT_EQ(canonical_json(o),
            "{\"\\r\":0,\"1\":0,\"a\":0,\"\u20AC\":0,\"\U0001F600\":0,\"\uFF61\":0}");
}

// Reference order: convert to UTF-16 and compare code units.
std::u16string to_utf16(const std::u32string& s) {
  std::u16string out;
  for (char32_t cp : s) {
    // Astral code points split into a surrogate pair: for U+1F600, cp-0x10000 is 0xF600, its top
    // ten bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

using qvtest::append_utf8;

// Code points chosen to sit on every border that matters for ordering.
const char32_t kPool[] = {0x0,    0x1f,    '"',     '\\',    '/',     'a',    'b',
                          'z',    0x7f,    0x80,    0xe9,    0x7ff,   0x800,  0x2028,
                          0x2029, 0x20ac,  0xd7ff,  0xe000,  0xf8ff,  0xfeff, 0xff61,
                          0xffff, 0x10000, 0x1f600, 0x1f601, 0x10ffff};

std::u32string random_text(std::mt19937_64& rng, int max_len) {
  std::u32string s;
  // The +1 makes max_len itself a possible length, so lengths run from 0 to max_len.
  int len = static_cast<int>(rng() % static_cast<unsigned>(max_len + 1));
  for (int i = 0; i < len; ++i) {
    // One draw in four is printable ASCII (0x20 to 0x7E); the rest come from the border code
    // points in kPool.
    if (rng() % 4 == 0)
      s.push_back(static_cast<char32_t>(0x20 + rng() % 0x5f));
    else
      s.push_back(kPool[rng() % std::size(kPool)]);
  }
  return s;
}

std::string utf8_of(const std::u32string& s) {
  std::string out;
  // Encodes each code point as UTF-8 via the testkit helper.
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

TEST(CanonicalObjects, MemberOrderMatchesUtf16ReferenceOnRandomNames) {
  std::mt19937_64 rng(20260615);
  // Each round inserts up to twelve random names of up to four code points.
  for (int round = 0; round < 300; ++round) {
    std::vector<std::u32string> names;
    json::object o;
    for (int i = 0; i < 12; ++i) {
      std::u32string n = random_text(rng, 4);
      // A name already present is skipped, so names and the object's members stay one-to-one; a
      // round can end with fewer than twelve.
      if (o.contains(utf8_of(n))) continue;
      o[utf8_of(n)] = i;
      names.push_back(n);
    }
    // std::u16string's < compares code unit by code unit, which is the reference order the writer
    // must match.
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return to_utf16(a) < to_utf16(b); });
    json::object sorted;
    std::string expected = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ",";
      expected +=
          canonical_json(Value(utf8_of(names[i]))) + ":" + canonical_json(o.at(utf8_of(names[i])));
    }
    expected += "}";
    ASSERT_EQ(canonical_json(o), expected) << "round " << round;
  }
}

// Reference escaper, one byte at a time: the writer's block copies and
// overlapping tail loads must agree with it at every length and position.
std::string reference_escape(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so the third byte picks which escape
    // to write; substr clamps near the end, so no read goes past the string.
    if (s.substr(i, 3) == "\u2028" || s.substr(i, 3) == "\u2029") {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      const char* named = c == '\b'   ? "\\b"
                          : c == '\f' ? "\\f"
                          : c == '\n' ? "\\n"
                          : c == '\r' ? "\\r"
                          : c == '\t' ? "\\t"
                                      : nullptr;
      if (named) {
        out += named;
      } else {
        char b[8];
        std::snprintf(b, sizeof b, "\\u%04x", c);
        out += b;
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

TEST(CanonicalStrings, EveryLengthAndPositionMatchesByteWiseEscaping) {
  // Plain text of each length from 0 to 40, with one special character
  // (or none) placed at each position, then a seeded mix of several.
  const std::string_view specials[] = {""sv,       "\""sv,     "\\"sv,     "\n"sv,
                                       "\x01"sv,   "\x7f"sv,   "\u00e9"sv, "\u2028"sv,
                                       "\u2029"sv, "\u2027"sv, "\uFFFF"sv, "\U0001F600"sv};
  for (std::size_t len = 0; len <= 40; ++len) {
    for (auto sp : specials) {
      // at runs from 0 to len inclusive, so the special lands at the start, at every inner
      // position and at the end.
      for (std::size_t at = 0; at <= len; ++at) {
        std::string s;
        for (std::size_t i = 0; i < len; ++i) s += static_cast<char>('a' + i % 26);
        s.insert(at, sp);
        ASSERT_EQ(canonical_json(Value(s)), reference_escape(s)) << "len " << len << " at " << at;
        // An empty special gives the same string at every position, so one pass is enough.
        if (sp.empty()) break;
      }
    }
  }
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const int pieces = static_cast<int>(rng() % 12);
    for (int i = 0; i < pieces; ++i) {
      // Random mixes of letter runs of up to 19 bytes and specials, so several specials can meet
      // or sit side by side.
      if (rng() % 2)
        s.append(rng() % 20, static_cast<char>('A' + rng() % 26));
      else
        s += specials[rng() % std::size(specials)];
    }
    ASSERT_EQ(canonical_json(Value(s)), reference_escape(s)) << s;
  }
}

TEST(CanonicalObjects, OrderHoldsForEveryObjectSizeAndInsertionOrder) {
  // Sizes on both sides of the small-object ranking and the full sort,
  // names inserted already sorted, reversed and shuffled, with names that
  // share their first eight bytes or more and names where U+E000 and above
  // meet astral characters.
  struct Case {
    const char* what;
    std::string common;  // shared start of every name
    bool mixed_planes;
  };
  const Case cases[] = {
      {"short ASCII names", "", false},
      {"names sharing eight bytes", "abcdefgh", false},
      {"names sharing eleven bytes", "member_name", false},
      {"BMP-private against astral", "", true},
      {"shared start, then planes", "x\U0001F600y", true},
  };
  std::mt19937_64 rng(99);
  // For every size, the same names inserted sorted, reversed and in generation order must all give
  // one byte string.
  for (const auto& c : cases) {
    for (std::size_t count : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 15u, 16u, 17u, 24u, 25u, 40u}) {
      std::vector<std::u32string> names;
      std::u32string common(c.common.begin(), c.common.end());
      // c.common holds UTF-8 bytes, and copying them one by one would turn the emoji into separate
      // bytes, so that case gets its code points directly.
      if (c.common == "x\U0001F600y") common = U"x\U0001F600y";
      // With four letters and tails of up to three, a plain case has 85 distinct names, enough for
      // the largest count of 40.
      while (names.size() < count) {
        std::u32string n = common;
        const int tail = static_cast<int>(rng() % 4);
        for (int i = 0; i < tail; ++i) {
          if (c.mixed_planes && rng() % 2)
            n.push_back(rng() % 2 ? 0xE000 + static_cast<char32_t>(rng() % 0x1FFF)
                                  : 0x10000 + static_cast<char32_t>(rng() % 0x1000));
          else
            n.push_back(static_cast<char32_t>('a' + rng() % 4));
        }
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
      }
      std::vector<std::u32string> sorted = names;
      std::sort(sorted.begin(), sorted.end(),
                [](const auto& a, const auto& b) { return to_utf16(a) < to_utf16(b); });
      std::string expected = "{";
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i) expected += ",";
        expected += canonical_json(Value(utf8_of(sorted[i]))) + ":0";
      }
      expected += "}";
      std::vector<std::u32string> reversed(sorted.rbegin(), sorted.rend());
      for (const auto* order : {&sorted, &reversed, &names}) {
        json::object o;
        for (const auto& n : *order) o[utf8_of(n)] = 0;
        ASSERT_EQ(canonical_json(o), expected) << c.what << ", " << count << " members";
      }
    }
  }
}

// --- property test -------------------------------------------------------

double random_double(std::mt19937_64& rng, bool non_integral) {
  for (;;) {
    double d;
    // Four sources: arbitrary bit patterns, thousandths between -1000 and 1000, (k + 0.5) times a
    // power of two from 2^-60 to 2^59, and subnormals.
    switch (rng() % 4) {
      case 0:
        d = std::bit_cast<double>(rng());
        break;  // the whole range
      case 1:
        d = static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / 1000.0;
        break;
      case 2:
        d = std::ldexp(static_cast<double>(rng() % 1000) + 0.5, static_cast<int>(rng() % 120) - 60);
        break;
      default:
        // The mask keeps the sign and mantissa and clears the exponent, giving subnormals or a
        // signed zero.
        d = std::bit_cast<double>(rng() & 0x800FFFFFFFFFFFFFull);
        break;  // subnormals
    }
    // Arbitrary bit patterns can be infinities or NaN, which the writer refuses, so another draw
    // is taken.
    if (!std::isfinite(d)) continue;
    // An integral double between 2^53 and 1e21 writes as an integer text
    // beyond the safe range, which no longer reads back canonicalisable.
    const double a = std::fabs(d);
    const bool integral = d == std::trunc(d);
    if (integral && a >= 9007199254740992.0 && a < 1e21) continue;
    // Asked for non-integral values, integral ones below 1e21 are redrawn since they would read
    // back as integers; those at 1e21 or above are kept because their text has an exponent.
    if (non_integral && integral && a < 1e21) continue;
    return d;
  }
}

std::int64_t random_safe_int(std::mt19937_64& rng) {
  const std::int64_t span = 9007199254740991LL;
  // Small values near zero, anything in the safe range, or exactly one of the two bounds.
  switch (rng() % 3) {
    case 0:
      return static_cast<std::int64_t>(rng() % 2001) - 1000;
    case 1:
      // 2*span+1 possible remainders, shifted down by span, cover -span..span inclusive.
      return static_cast<std::int64_t>(rng() % (2 * static_cast<std::uint64_t>(span) + 1)) - span;
    default:
      return (rng() % 2) ? span : -span;
  }
}

Value random_value(std::mt19937_64& rng, int depth, bool non_integral) {
  // Only a positive depth allows picks 6 to 8 (array or object), so recursion ends at depth 0 with
  // a scalar; strings get two picks of the six scalar ones.
  const unsigned pick = static_cast<unsigned>(rng() % (depth > 0 ? 9 : 6));
  switch (pick) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      return random_safe_int(rng);
    case 3:
      return random_double(rng, non_integral);
    case 4:
    case 5:
      return Value(utf8_of(random_text(rng, 8)));
    case 6: {
      json::array a;
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) a.push_back(random_value(rng, depth - 1, non_integral));
      return a;
    }
    default: {
      json::object o;
      const int n = static_cast<int>(rng() % 6);
      for (int i = 0; i < n; ++i)
        o[utf8_of(random_text(rng, 3))] = random_value(rng, depth - 1, non_integral);
      return o;
    }
  }
}

TEST(CanonicalProperty, RoundTripAndIdempotence) {
  std::mt19937_64 rng(7011);
  for (int i = 0; i < 1500; ++i) {
    // Doubles kept non-integral so the value reads back with its kind.
    const Value v = random_value(rng, 4, /*non_integral=*/true);
    const std::string c = canonical_json(v);
    // Reading the canonical bytes must give an equal value, and writing that again must give
    // identical bytes.
    const Value back = parse_json(c);
    ASSERT_EQ(back, v) << c;
    ASSERT_EQ(canonical_json(back), c);
    // Every writer reads back to exactly the same value, kinds kept.
    ASSERT_EQ(parse_json(to_compact_json(v)), v);
    ASSERT_EQ(parse_json(to_line_json(v, true)), v);
    ASSERT_EQ(parse_json(to_line_json(v, false)), v);
    ASSERT_EQ(parse_json(to_report_json(v)), v);
    ASSERT_EQ(parse_json(to_config_json(v)), v);
  }
  for (int i = 0; i < 1500; ++i) {
    // Any doubles: integral ones read back as integers, but the canonical
    // bytes stay the same and so does the digest.
    const Value v = random_value(rng, 4, /*non_integral=*/false);
    const std::string c = canonical_json(v);
    // Here integral doubles read back as integers, so only the canonical bytes are compared, not
    // the values.
    ASSERT_EQ(canonical_json(parse_json(c)), c);
    ASSERT_EQ(parse_json(to_compact_json(v)), v) << to_compact_json(v);
  }
}

TEST(CanonicalDoubles, ShortestFormReadsBackBitForBit) {
  std::mt19937_64 rng(424242);
  for (int i = 0; i < 5000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = canonical_json(Value(d));
    // The text denotes exactly the same double (zero loses its sign).
    double read = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), read);
    ASSERT_TRUE(ec == std::errc() && ptr == text.data() + text.size()) << text;
    // The writer prints negative zero as "0", so it is compared with positive zero.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(d == 0 ? 0.0 : d))
        << text;
    // And the reader agrees wherever the text is a double token or a
    // safe integer.
    if (text.find_first_of(".e") != std::string::npos || std::fabs(d) < 9007199254740992.0) {
      ASSERT_EQ(as_double(parse_json(text)), read) << text;
    }
  }
}

TEST(Digests, HashHelpers) {
  // Standard SHA-256 test vectors for the empty input and "abc".
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_digest_of_bytes("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Over text that is already canonical, digest and hashing the raw bytes agree.
  EXPECT_EQ(digest(parse_json(R"({"a":1})")), sha256_digest_of_bytes(R"({"a":1})"));

  struct Shape {
    std::string s;
    bool ok;
  };
  const std::string hex64(64, 'a');
  // A match needs exactly 64 lower-case hex digits and the exact lower-case "sha256:" prefix;
  // wrong length, upper case, a non-hex digit or another prefix all fail.
  const std::vector<Shape> shapes = {
      {"sha256:" + hex64, true},
      {"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"sha256:" + std::string(63, 'a'), false},
      {"sha256:" + std::string(65, 'a'), false},
      {"sha256:" + std::string(64, 'A'), false},
      {"sha256:" + std::string(63, 'a') + "g", false},
      {"SHA256:" + hex64, false},
      {"sha512:" + hex64, false},
      {hex64, false},
      {"", false},
  };
  for (const auto& s : shapes) EXPECT_EQ(is_digest_shaped(s.s), s.ok) << s.s;
}

// Leaving members out in place gives the id of a copy without them: the
// first, a middle and the last member in canonical order, all of them, none
// present, and names that also occur in nested objects (which stay).
TEST(Digests, ContentIdWithoutTopLevelMembers) {
  // Nested objects also hold members named "a" and "z", which must stay when the top-level ones
  // are left out.
  const Object o = parse_json(R"({"m": {"a": 1, "z": [2]}, "z": "last", "a": "first",
                                  "k": {"z": true, "a": null}})")
                       .as_object();
  const std::vector<std::vector<std::string_view>> cases = {
      {"a"}, {"k"}, {"z"}, {"a", "z"}, {"z", "m", "k", "a"}, {"absent"}, {}, {"a", "a"}};
  for (const auto& omit : cases) {
    Object copy = o;
    for (std::string_view name : omit) copy.erase(name);
    std::string names;
    for (std::string_view name : omit) names += std::string(name) + " ";
    std::string got;
    // The names go in as a braced list, so the switch spells out each list length the cases use;
    // the default serves the four-name case.
    switch (omit.size()) {
      case 0:
        got = content_id_without("p", o, {});
        break;
      case 1:
        got = content_id_without("p", o, {omit[0]});
        break;
      case 2:
        got = content_id_without("p", o, {omit[0], omit[1]});
        break;
      default:
        got = content_id_without("p", o, {omit[0], omit[1], omit[2], omit[3]});
    }
    // The id computed in place must equal the id of a copy with the members erased.
    EXPECT_EQ(got, content_id("p", Value(copy))) << names;
  }
  // Leaving out every member gives the id of the empty object.
  EXPECT_EQ(content_id_without("p", o, {"a", "k", "m", "z"}), content_id("p", Value(Object())));
}

}  // namespace
}  // namespace quorvanta
