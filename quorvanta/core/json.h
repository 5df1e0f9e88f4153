// The JSON layer: Boost.JSON's value is the value model; this unit adds an
// exact reader and the writers for every output style the system uses.
//
// Reader guarantees:
//  * integers (no fraction, no exponent) stay integers: int64, or uint64
//    above INT64_MAX; an integer token that does not fit in 64 bits is
//    refused while parsing with the canonical-JSON safe-range message, so it
//    can never turn into a double;
//  * every floating-point token is re-read with std::from_chars (exact);
//    a token that overflows a double (1e400) is refused;
//  * a byte-order mark, invalid UTF-8, and a lone escaped surrogate are
//    refused;
//  * a repeated member name: the last occurrence wins, at the position of
//    the first; member order is otherwise kept;
//  * nesting deeper than kMaxJsonDepth is refused.
// Every failure is InvalidInput.
//
// Thread-safety: the readers and writers hold no state; safe from any
// number of threads at once.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta {

namespace json = boost::json;
using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses one JSON text (surrounding white space allowed). Throws InvalidInput.
Value parse_json(std::string_view text);

// Output styles. None of them ever writes a non-finite number (they throw
// InvalidInput), and every double is written so that it reads back
// bit-for-bit.
//
// Compact (HTTP bodies): no blanks, non-ASCII raw UTF-8, a double always
// shows a fraction or exponent (1.0 stays 1.0).
std::string to_compact_json(const Value& v);
// One line with ", " and ": " separators. `ascii` escapes non-ASCII as \u
// (surrogate pairs above U+FFFF); otherwise it is written raw.
std::string to_line_json(const Value& v, bool ascii);
// Indented report: keys sorted (by code point), two-blank indent, non-ASCII
// \u-escaped, final newline.
std::string to_report_json(const Value& v);
// Indented configuration file: member order kept, two-blank indent, UTF-8
// raw, final newline.
std::string to_config_json(const Value& v);

// The one-line form with options: keys sorted by code point when `sorted`,
// non-ASCII \u-escaped when `ascii`, and at most `max_chars` characters
// (code points): writing stops once that many are out, so a cut of a large
// value costs only its first part.
struct LineJsonOptions {
  bool ascii = false;
  bool sorted = false;
  std::size_t max_chars = static_cast<std::size_t>(-1);
};
std::string to_line_json(const Value& v, const LineJsonOptions& options);
// The indented report form with non-ASCII written as raw UTF-8 when
// `ascii` is false (to_report_json(v) escapes it).
struct ReportJsonOptions {
  bool ascii = true;
};
std::string to_report_json(const Value& v, const ReportJsonOptions& options);

// Kind helpers. An integer is int64 or uint64; never a bool or a double.
inline bool is_integer(const Value& v) { return v.is_int64() || v.is_uint64(); }
inline bool is_number(const Value& v) { return is_integer(v) || v.is_double(); }
// The integer value when `v` is an integer that fits in int64.
std::optional<std::int64_t> as_int64(const Value& v);
// The numeric value of an integer or double as a double (no bool).
std::optional<double> as_double(const Value& v);

// The text of a JSON string as a view into it, valid while the string
// lives; a temporary is refused at compile time.
inline std::string_view text_view(const json::string& s) noexcept { return {s.data(), s.size()}; }
std::string_view text_view(json::string&& s) = delete;
// The same for a member name (key_value_pair::key()) or any JSON view.
inline std::string_view text_view(json::string_view s) noexcept { return {s.data(), s.size()}; }
// The text of `v`, which must hold a string (as Value::get_string).
inline std::string_view text_view(const Value& v) { return text_view(v.get_string()); }
std::string_view text_view(Value&& v) = delete;

// Member lookup that returns nullptr when absent (or `o` is not an object).
// The pointer points into `o`, so a temporary is refused at compile time.
const Value* find_member(const Value& o, std::string_view name);
inline const Value* find_member(const Object& o, std::string_view name) {
  return o.if_contains(json::string_view(name.data(), name.size()));
}
const Value* find_member(Value&& o, std::string_view name) = delete;
const Value* find_member(Object&& o, std::string_view name) = delete;

// Writes a double in the shortest form that reads back exactly, the way
// Python's repr prints a float: always with a fraction or exponent, plain
// notation for magnitudes from 1e-4 to below 1e16, exponent notation with
// a sign and at least two digits otherwise ("1.0", "0.0001", "1e-05",
// "1e+16", "-0.0"). Used by the writers and the printable form. Throws
// InvalidInput for a non-finite value.
std::string format_double_repr(double d);

// Building blocks shared by the writers, the canonical form and the
// printable form. Not part of the public surface.
namespace detail {
// The shortest digit string that reads back as a finite, non-zero double:
// value = 0.<digits> * 10^point.
struct ShortestDigits {
  char digits[24];
  int count = 0;
  int point = 0;
  bool negative = false;
};
ShortestDigits shortest_digits(double d);
// Decodes the well-formed UTF-8 sequence at s[i] (i < s.size()) into `cp`
// and returns its length, or 0 when the bytes are not well-formed
// (overlong, surrogate, above U+10FFFF, truncated).
int decode_utf8(std::string_view s, std::size_t i, char32_t& cp);
void append_int(std::string& out, std::int64_t i);
void append_uint(std::string& out, std::uint64_t u);
// format_double_repr appending to `out`.
void append_double_repr(std::string& out, double d);
// A JSON string the way the non-canonical writers escape it; `ascii`
// escapes everything outside printable ASCII.
void append_python_string(std::string& out, std::string_view s, bool ascii);
}  // namespace detail

}  // namespace quorvanta
