// Small text helpers shared by every subsystem: the printable form used
// inside messages, glob matching, blank text and empty values.
//
// Thread-safety: pure functions, safe from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvanta/core/json.h"

namespace quorvanta {

// The printable form of a value inside a message: texts quoted 'like this'
// (or "like this" when they hold a ' and no "), None / True / False,
// integers in decimal, doubles in shortest repr, arrays [a, b], objects
// {'k': v}.
std::string printable(const Value& v);
std::string printable(std::string_view text);
// A text always between single quotes, escaped as in the printable form
// (a single quote inside becomes \'), for messages that promise quotes.
std::string single_quoted(std::string_view text);
// The printable form of an absent value.
inline constexpr std::string_view kPrintableNone = "None";

// Glob match over the whole text: * any run, ? one character, [seq] and
// [!seq] with ranges, no escape; case-sensitive. Works on UTF-8 code
// points. Linear in |pattern| * |text| at worst, never exponential, and
// allocation-free.
bool glob_match(std::string_view pattern, std::string_view text);

// Empty or only Unicode white space (the system's exact set). Invalid UTF-8
// is not blank.
bool is_blank(std::string_view text);
// A JSON string that is not blank.
bool is_non_blank_text(const Value& v);

// null, false, 0, 0.0, "", [] and {} are empty; everything else is not.
bool is_empty_value(const Value& v);

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view s);
// `s` with every byte that is not part of a well-formed UTF-8 sequence
// written as \x and two lower-case hexadecimal digits; well-formed text is
// returned as it is.
std::string escape_invalid_utf8(std::string_view s);

// Percent-encoding of a text's bytes: every byte becomes "%" and two
// upper-case hexadecimal digits, except the RFC 3986 unreserved characters
// A-Z a-z 0-9 - . _ ~, which stand for themselves. "/" and ":" are always
// encoded (so are ! ' ( ) *, unlike JavaScript's encodeURIComponent).
std::string percent_encode(std::string_view text);
// The same, appended to `out`.
void append_percent_encoded(std::string& out, std::string_view text);

struct PercentDecodeOptions {
  // "+" stands for a blank (the form encoding of query strings).
  bool plus_is_space = false;
};
// Replaces every "%" followed by two hexadecimal digits (either case) by
// the byte they name. A "%" without two hexadecimal digits after it stays
// as it is; callers that refuse it test first_malformed_escape.
std::string percent_decode(std::string_view text, const PercentDecodeOptions& options = {});
// The offset of the first "%" not followed by two hexadecimal digits, or
// std::string_view::npos when every escape is well formed.
std::size_t first_malformed_escape(std::string_view text);

// How parse_decimal reads a decimal integer: an optional sign, then one or
// more digits 0-9 and nothing else.
struct DecimalOptions {
  // Characters ignored at both ends (none by default).
  std::string_view trim = {};
  // A leading "+" is accepted (a "-" always is).
  bool plus_sign = true;
  // More digits than this (leading zeros counted) is refused; 0 sets no
  // limit.
  std::size_t max_digits = 0;
  // A value outside int64 is clamped to its nearest bound (true) or refused.
  bool saturate = false;
};
// The blanks that C's isspace accepts: " \t\n\v\f\r".
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// The value of `text` read under `options`; nullopt when it is not a
// decimal integer of that form.
std::optional<std::int64_t> parse_decimal(std::string_view text,
                                          const DecimalOptions& options = {});

}  // namespace quorvanta
