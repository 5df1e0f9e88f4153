/*
 * Tests the text helpers through tables of cases: printable and single-quoted forms,
 * written_failure strings, glob matching, blank text, empty values, UTF-8 validity, percent
 * decoding and decimal parsing. Each table pairs an input with its expected result, and a loop
 * reports the failing input next to any mismatch. Glob matching is also compared with a plain
 * recursive reference matcher (decode, ref_set, ref_match) on inputs drawn from a fixed-seed
 * generator. A further input with many stars only finishes quickly if the matcher does not
 * backtrack exponentially.
 */
#include "quorvanta/core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"

namespace quorvanta {
namespace {

using namespace std::literals;

TEST(Printable, Texts) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Expected forms are those of Python's repr.
  const Case cases[] = {
      {"plain"sv, "'plain'"sv},
      {"it's"sv, "\"it's\""sv},
      {"say \"hi\""sv, "'say \"hi\"'"sv},
      {"both ' and \""sv, "'both \\' and \"'"sv},
      {"back\\slash"sv, "'back\\\\slash'"sv},
      {"tab\011nl\012ret\015"sv, "'tab\\tnl\\nret\\r'"sv},
      {"\000\037\177"sv, "'\\x00\\x1f\\x7f'"sv},
      {"\302\205\302\240\302\255"sv, "'\\x85\\xa0\\xad'"sv},
      {"caf\303\251 \342\202\254 \360\237\230\200"sv,
       "'caf\303\251 \342\202\254 \360\237\230\200'"sv},
      {"\342\200\213\342\200\250\356\200\200\357\273\277"sv, "'\\u200b\\u2028\\ue000\\ufeff'"sv},
      {"\363\240\200\201\364\217\277\277"sv, "'\\U000e0001\\U0010ffff'"sv},
      {""sv, "''"sv},
      {" space"sv, "' space'"sv},
      // A byte outside well-formed UTF-8 is shown, never dropped.
      {"a\xffz"sv, "'a\\xffz'"sv},
      {"\xed\xa0\x80"sv, "'\\xed\\xa0\\x80'"sv},
  };
  // Each text goes through both printable overloads, as a bare text and as a JSON string Value, so
  // the two must agree case by case.
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.in), c.out) << c.out;
    // The string is built from data and size, so the case holding a NUL byte keeps all three of
    // its bytes.
    EXPECT_EQ(printable(Value(json::string_view(c.in.data(), c.in.size()))), c.out) << c.out;
  }
}

// JSON values read by parse_json; "18446744073709551615" shows that the full unsigned 64-bit range
// is kept, and "1e-7" shows a two-digit exponent.
TEST(Printable, Values) {
  struct Case {
    const char* json_text;
    const char* out;
  };
  const Case cases[] = {
      {"null", "None"},
      {"true", "True"},
      {"false", "False"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.0", "1.0"},
      {"1e-7", "1e-07"},
      {"1e21", "1e+21"},
      {"-0.0", "-0.0"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"([1, "a", [null, true], {"k": 2.5}])", "[1, 'a', [None, True], {'k': 2.5}]"},
      {R"({"b": "it's", "a": {"x": []}})", R"({'b': "it's", 'a': {'x': []}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(parse_json(c.json_text)), c.out) << c.json_text;
  // A message must always render, even for values no writer accepts.
  EXPECT_EQ(printable(json::array{std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()}),
            "[inf, -inf, nan]");
  // kPrintableNone must match the text printed for a JSON null above.
  EXPECT_EQ(kPrintableNone, "None");
}

// written_failure gives "Kind: message" for each named error kind; a plain std::runtime_error
// comes out with the kind "Error".
TEST(WrittenFailure, KindAndMessage) {
  EXPECT_EQ(written_failure(PermissionDenied("capability replay detected")),
            "PermissionDenied: capability replay detected");
  EXPECT_EQ(written_failure(InvalidInput("x")), "InvalidInput: x");
  EXPECT_EQ(written_failure(WrongType("x")), "WrongType: x");
  EXPECT_EQ(written_failure(MissingField("x")), "MissingField: x");
  EXPECT_EQ(written_failure(NotFound("x")), "NotFound: x");
  EXPECT_EQ(written_failure(TrustedClockError("x")), "TrustedClockError: x");
  EXPECT_EQ(written_failure(std::runtime_error("boom")), "Error: boom");
  EXPECT_EQ(InvalidInput("m").written(), "InvalidInput: m");
}

// The table spells out the bracket rules the implementation must keep: a "]" first is a member, a
// "-" at either end is a member, a reversed range is empty, an unclosed "[" is literal, and there
// is no escape character.
TEST(GlobMatch, Cases) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool match;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "urn:a/b:c", true},
      {"**", "abc", true},
      {"a*", "a", true},
      {"*a", "ba", true},
      {"*a", "ab", false},
      {"urn:robot:*", "urn:robot:delivery-1", true},
      {"urn:robot:*", "urn:robotx", false},
      {"urn:*:door-?", "urn:space:demo:door-7", true},
      {"urn:*:door-?", "urn:space:demo:door-17", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a*b*c", "abcbc", true},
      {"?", "\u00e9", true},  // one code point, two bytes
      {"?", "\U0001F600", true},
      {"??", "\U0001F600", false},
      {"caf?", "caf\u00e9", true},
      {"ABC", "abc", false},   // case-sensitive
      {"abc", "abcd", false},  // whole text
      {"bc", "abc", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[!abc]", "d", true},
      {"[!abc]", "a", false},
      {"[a-z]x", "qx", true},
      {"[a-z]", "Q", false},
      {"[!a-z]", "Q", true},
      {"[A-Za-z0-9]", "7", true},
      {"[]]", "]", true},  // "]" first is a member
      {"[]a]", "a", true},
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[a-]", "-", true},  // "-" at the end is a member
      {"[-a]", "-", true},
      {"[a-c-e]", "d", false},  // a-c, "-", e
      {"[a-c-e]", "-", true},
      {"[!]", "[!]", true},
      {"*", "a\nb", true},
      {"[z-a]", "m", false},  // an empty range matches nothing
      {"[!z-a]", "m", true},
      {"[\u00e0-\u00ff]", "\u00e9", true},  // ranges over code points
      {"[\u00e0-\u00ff]", "e", false},
      {"[\U0001F600\u00e9]", "\U0001F600", true},
      {"[", "[", true},  // an unclosed "[" is literal
      {"[ab", "[ab", true},
      {"[!", "[!", true},
      {"[]", "[]", true},
      {"\\*", "\\x", true},  // no escape character
      {"\\*", "*", false},
      {"a[*]b", "a*b", true},
      {"a[?]b", "axb", false},
      {"*.json", "policy.json", true},
      {"*\u00e9", "caf\u00e9", true},
      {"a?c",
       "a\xff"
       "c",
       true},  // a stray byte counts as one character
  };
  // The pattern and the text are both printed when a case fails.
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// Reference matcher: plain recursion over code points (exponential, so
// only for small inputs).
std::u32string decode(std::string_view s) {
  // Splits UTF-8 into code points with detail::decode_utf8 and moves on by the length it returns.
  // The random inputs are joined from whole UTF-8 atoms, so each step covers exactly one
  // character.
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    int len = detail::decode_utf8(s, i, cp);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// p[i] is the "[" and close is the index of its "]"; a leading "!" negates. For "[!a]" against
// 'a', hit is true and neg is true, so the result is false.
bool ref_set(const std::u32string& p, std::size_t i, std::size_t close, char32_t c) {
  std::size_t j = i + 1;
  bool neg = false;
  if (p[j] == '!') {
    neg = true;
    ++j;
  }
  bool hit = false;
  while (j < close) {
    // A range needs both of its ends before close. In "[a-]", j + 2 equals close, so "-" is read
    // as a member. "[a-c-e]" reads as a-c, then "-", then e.
    if (j + 2 < close && p[j + 1] == '-') {
      hit = hit || (p[j] <= c && c <= p[j + 2]);
      j += 3;
    } else {
      hit = hit || p[j] == c;
      ++j;
    }
  }
  // hit != neg flips the result only for a negated set.
  return hit != neg;
}

// Recursion directly over the rules: "*" tries every split of the rest of the text, "?" takes one
// code point, and anything else must be equal.
bool ref_match(const std::u32string& p, std::size_t pi, const std::u32string& t, std::size_t ti) {
  if (pi == p.size()) return ti == t.size();
  // A star may also match nothing, so k starts at ti and goes up to t.size() inclusive.
  if (p[pi] == '*') {
    for (std::size_t k = ti; k <= t.size(); ++k)
      if (ref_match(p, pi + 1, t, k)) return true;
    return false;
  }
  if (ti == t.size()) return false;
  if (p[pi] == '?') return ref_match(p, pi + 1, t, ti + 1);
  if (p[pi] == '[') {
    std::size_t j = pi + 1;
    if (j < p.size() && p[j] == '!') ++j;
    // A "]" right after "[" or "[!" is a member, so the search for the closing bracket starts
    // after it.
    if (j < p.size() && p[j] == ']') ++j;
    while (j < p.size() && p[j] != ']') ++j;
    // Without a closing "]" the "[" falls through to the literal comparison below, as glob_match
    // does for "[ab".
    if (j < p.size()) return ref_set(p, pi, j, t[ti]) && ref_match(p, j + 1, t, ti + 1);
  }
  return p[pi] == t[ti] && ref_match(p, pi + 1, t, ti + 1);
}

// The fixed seed makes every run draw the same 4000 pairs, so a failure can be reproduced. The
// atoms include bracket fragments, so joining them also produces unclosed brackets, "[]" sets and
// stray "!" and "-".
TEST(GlobMatch, AgreesWithReferenceOnRandomInputs) {
  const std::vector<std::string> pattern_atoms = {
      "*",    "?",    "a",     "b",      "-",
      "]",    "[",    "!",     "\u00e9", "\U0001F600",
      "[ab]", "[!a]", "[a-c]", "[]a]",   "[\u00e9-\U0001F600]"};
  const std::vector<std::string> text_atoms = {"a", "b", "c",      "-",          "]",
                                               "[", "!", "\u00e9", "\U0001F600", "\u20ac"};
  std::mt19937_64 rng(99);
  for (int i = 0; i < 4000; ++i) {
    std::string p, t;
    // rng() % 6 gives between 0 and 5 pattern atoms, and the next loop gives between 0 and 6 text
    // atoms, so empty inputs are drawn too.
    for (int k = static_cast<int>(rng() % 6); k > 0; --k)
      p += pattern_atoms[rng() % pattern_atoms.size()];
    for (int k = static_cast<int>(rng() % 7); k > 0; --k)
      t += text_atoms[rng() % text_atoms.size()];
    // ASSERT stops the test at the first disagreement, so one bad case does not flood the output.
    ASSERT_EQ(glob_match(p, t), ref_match(decode(p), 0, decode(t), 0)) << p << " ~ " << t;
  }
}

// Forty "a*" groups followed by "b", against 4000 'a's. A naive matcher would try every way of
// splitting the text among the stars before it gives up.
TEST(GlobMatch, ManyStarsStayPolynomial) {
  // Exponential backtracking would never finish on this input.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "a*";
  pattern += "b";
  const std::string text(4000, 'a');
  EXPECT_FALSE(glob_match(pattern, text));
  // Dropping the final "b" leaves only "a*" groups, which 4000 'a's do match.
  EXPECT_TRUE(glob_match(pattern.substr(0, pattern.size() - 1), text));
}

// The set counts 0x1C-0x1F, 0x85 and 0xA0 as white space, but not 0x180E, the zero-width
// characters 0x200B-0x200C and 0x2060, or 0xFEFF.
TEST(BlankText, WhiteSpaceSet) {
  const char32_t white[] = {0x20,   0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,
                            0x1D,   0x1E,   0x1F,   0x85,   0xA0,   0x1680, 0x2000,
                            0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t not_white[] = {'a',    0x00,   0x08,   0x1B,   0x7F,   0x84,
                                0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x3001};
  // Encodes code points only up to U+FFFF, in one, two or three bytes; that covers every entry in
  // both tables.
  auto utf8 = [](char32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return s;
  };
  std::string all;
  for (char32_t cp : white) {
    EXPECT_TRUE(is_blank(utf8(cp))) << std::hex << static_cast<std::uint32_t>(cp);
    all += utf8(cp);
  }
  EXPECT_TRUE(is_blank(all));
  EXPECT_TRUE(is_blank(""));
  for (char32_t cp : not_white) {
    EXPECT_FALSE(is_blank(utf8(cp))) << std::hex << static_cast<std::uint32_t>(cp);
    // One non-white character between two runs of white space makes the whole text non-blank.
    EXPECT_FALSE(is_blank(all + utf8(cp) + all));
  }
  // A stray byte and a space followed by a cut-off lead byte are invalid UTF-8, so neither is
  // blank.
  EXPECT_FALSE(is_blank("\xff"));
  EXPECT_FALSE(is_blank(" \xc2"));

  EXPECT_TRUE(is_non_blank_text(Value(" x ")));
  EXPECT_FALSE(is_non_blank_text(Value(" \t")));
  EXPECT_FALSE(is_non_blank_text(Value("")));
  // Values that are not strings are never non-blank text.
  EXPECT_FALSE(is_non_blank_text(Value(1)));
  EXPECT_FALSE(is_non_blank_text(Value(nullptr)));
}

// Only the top level is checked, so "[0]", "[[]]" and {"a": null} are not empty. -0.0 counts as
// zero.
TEST(EmptyValue, Kinds) {
  struct Case {
    const char* json_text;
    bool empty;
  };
  const Case cases[] = {
      {"null", true},
      {"false", true},
      {"0", true},
      {"0.0", true},
      {"-0.0", true},
      {"\"\"", true},
      {"[]", true},
      {"{}", true},
      {"true", false},
      {"1", false},
      {"-1", false},
      {"0.5", false},
      {"\" \"", false},
      {"[0]", false},
      {"{\"a\":null}", false},
      {"18446744073709551615", false},
      {"[[]]", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_empty_value(parse_json(c.json_text)), c.empty) << c.json_text;
  // An unsigned zero built directly rather than through parse_json must also be empty.
  EXPECT_TRUE(is_empty_value(Value(std::uint64_t{0})));
}

// The cases sit at the edges: just below and above the surrogate block (U+D7FF, U+E000), U+10FFFF
// against U+110000, and a noncharacter (U+FFFF), which is accepted.
TEST(Utf8, Validity) {
  struct Case {
    std::string_view s;
    bool ok;
  };
  const Case cases[] = {
      {""sv, true},
      {"plain"sv, true},
      {"\x00"sv, true},
      {"\u00e9\u20ac\U0001F600\U0010FFFF\uFFFF"sv, true},
      {"\x80"sv, false},
      {"\xc3"sv, false},
      {"\xc0\x80"sv, false},          // overlong NUL
      {"\xe0\x80\xaf"sv, false},      // overlong
      {"\xf0\x80\x80\xaf"sv, false},  // overlong
      {"\xed\xa0\x80"sv, false},      // surrogate
      {"\xed\xbf\xbf"sv, false},
      {"\xed\x9f\xbf"sv, true},       // U+D7FF
      {"\xee\x80\x80"sv, true},       // U+E000
      {"\xf4\x90\x80\x80"sv, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80"sv, false},
      {"\xe2\x82"sv, false},  // truncated
      {"\xe2\x28\xa1"sv, false},
      {"\xff"sv, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.s), c.ok) << testing::PrintToString(std::string(c.s));
}

// Unlike printable, single_quoted escapes the single quote instead of switching to double quotes.
TEST(Printable, SingleQuotedAlwaysUsesSingleQuotes) {
  EXPECT_EQ(single_quoted("plain"), "'plain'");
  EXPECT_EQ(single_quoted("it's"), "'it\\'s'");
  EXPECT_EQ(single_quoted("say \"hi\""), "'say \"hi\"'");
  EXPECT_EQ(single_quoted("back\\slash\ttab\n"), "'back\\\\slash\\ttab\\n'");
  // U+2028 is escaped while é stays as raw bytes, the same as in the printable form.
  EXPECT_EQ(single_quoted("\342\200\250 caf\303\251"), "'\\u2028 caf\303\251'");
  EXPECT_EQ(single_quoted(""), "''");
}

// Each case checks three things: plain decoding, form decoding and the offset of the first
// malformed escape. A malformed "%" is kept as it is and decoding goes on after it, as in "%zz%41"
// giving "%zzA".
TEST(PercentDecoding, EscapesAndTheirFaults) {
  struct Case {
    std::string_view text;
    std::string decoded;       // percent_decode, "+" kept
    std::string form_decoded;  // percent_decode with "+" as a blank
    std::size_t malformed;     // first_malformed_escape
  } cases[] = {
      {"", "", "", std::string_view::npos},
      {"a%2Fb", "a/b", "a/b", std::string_view::npos},
      {"%2f%2F", "//", "//", std::string_view::npos},  // either case of hex digit
      {"a+b%2B", "a+b+", "a b+", std::string_view::npos},
      {"%00%7f", std::string("\0\x7f", 2), std::string("\0\x7f", 2), std::string_view::npos},
      {"%", "%", "%", 0},
      {"ab%2", "ab%2", "ab%2", 2},
      {"%zz%41", "%zzA", "%zzA", 0},
      {"%41%4", "A%4", "A%4", 3},
      {"%%41", "%A", "%A", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(percent_decode(c.text), c.decoded);
    EXPECT_EQ(percent_decode(c.text, {.plus_is_space = true}), c.form_decoded);
    EXPECT_EQ(first_malformed_escape(c.text), c.malformed);
  }
  // Encoding then decoding gives the text back, every byte included.
  std::string all;
  // All 256 byte values are run through percent_encode; the result must hold only well-formed
  // escapes and decode back to the same bytes.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(first_malformed_escape(percent_encode(all)), std::string_view::npos);
  EXPECT_EQ(percent_decode(percent_encode(all)), all);
}

// max_digits counts leading zeros but not the sign, so the 19-digit "0123456789012345678" is
// refused while "-123456789012345678" is accepted. trim removes only the characters it lists, so
// "\f7\v" fails against " \t\n\r".
TEST(DecimalParsing, FormsAndLimits) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string_view text;
    DecimalOptions options;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"42", {}, 42},
      {"-42", {}, -42},
      {"+42", {}, 42},
      {"+42", {.plus_sign = false}, std::nullopt},
      {"007", {}, 7},
      {"", {}, std::nullopt},
      {"-", {}, std::nullopt},
      {"+-5", {}, std::nullopt},
      {"4 2", {}, std::nullopt},
      {"1.0", {}, std::nullopt},
      {"1e3", {}, std::nullopt},
      {"\xd9\xa3", {}, std::nullopt},  // ARABIC-INDIC DIGIT THREE is no digit here
      {" 42", {}, std::nullopt},
      {" \t42\n", {.trim = kAsciiSpace}, 42},
      {" - 4", {.trim = kAsciiSpace}, std::nullopt},
      {"\f7\v", {.trim = " \t\n\r"}, std::nullopt},
      {"   ", {.trim = kAsciiSpace}, std::nullopt},
      {"9223372036854775807", {}, kMax},
      {"-9223372036854775808", {}, kMin},
      {"9223372036854775808", {}, std::nullopt},
      {"-9223372036854775809", {}, std::nullopt},
      {"9223372036854775808", {.saturate = true}, kMax},
      {"-99999999999999999999999", {.saturate = true}, kMin},
      {"123456789012345678", {.max_digits = 18}, 123456789012345678},
      {"0123456789012345678", {.max_digits = 18}, std::nullopt},
      {"-123456789012345678", {.max_digits = 18}, -123456789012345678},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_decimal(c.text, c.options), c.want);
  }
}

}  // namespace
}  // namespace quorvanta
