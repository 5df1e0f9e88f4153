/*
 * Parses JSON text into Value through a custom Boost.JSON basic_parser handler, and writes Value
 * back out in several text styles. Parsing refuses a leading byte-order mark, comments, trailing
 * commas, invalid UTF-8 and nesting deeper than kMaxJsonDepth. The handler re-reads the raw text
 * of every number Boost reports as a double, so it can refuse integers too large for int64 or
 * uint64 and read real doubles with from_chars. Writing walks the value recursively under a Style
 * that fixes separators, indentation, member sorting, ASCII escaping and a soft byte limit.
 * Doubles are printed from their shortest round-trip digits, switching to exponent form outside a
 * fixed range.
 */
#include "quorvanta/core/json.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "quorvanta/core/errors.h"

namespace quorvanta {

namespace {

// Appended to the refused token, e.g. 'integer 99999999999999999999 is outside ...' for a token
// too large for uint64.
constexpr std::string_view kSafeRangeSuffix =
    " is outside the RFC 8785 safe range (-9007199254740991..9007199254740991)";

// True when a number token is written without fraction and exponent.
bool is_integer_token(std::string_view s) {
  // A JSON number has no other markers, so no '.', 'e' or 'E' means an integer token.
  return s.find_first_of(".eE") == std::string_view::npos;
}

// True when an integer token denotes zero ("0", "-0").
bool is_zero_integer_token(std::string_view s) {
  // Only reached for integer tokens, so any digit other than '0' means a non-zero value.
  for (char c : s)
    if (c != '-' && c != '0') return false;
  return true;
}

// The decimal order of magnitude of a non-zero number token (the exponent
// of its first significant digit), saturated; used only to tell overflow
// from underflow when a token does not fit a double.
long long decimal_order(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  long long order = 0;
  bool seen = false;
  long long int_digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (seen || s[i] != '0') {
      seen = true;
      ++int_digits;
    }
  }
  // The integer part has a significant digit: e.g. '123.4' gives int_digits 3 and order 2.
  if (seen) {
    order = int_digits - 1;
  } else {
    // The integer part is all zero, so the zeros after the point are counted instead: e.g. '0.004'
    // gives zeros 2 and order -3.
    long long zeros = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] == '0'; ++i) ++zeros;
    }
    order = -zeros - 1;
  }
  while (i < s.size() && s[i] != 'e' && s[i] != 'E') ++i;
  // Adds the exponent, e.g. '1.5e400' gives 0 + 400 = 400; capping e below 10^9 before each step
  // keeps a huge exponent from overflowing long long.
  if (i < s.size()) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long e = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
      if (e < 1000000000LL) e = e * 10 + (s[i] - '0');
    order += neg ? -e : e;
  }
  return order;
}

// A basic_parser handler that builds values on a value_stack and sees the
// raw text of every number, so integers and doubles are read exactly.
class ExactHandler {
 public:
  // basic_parser requires these size limits of a handler; each is set to the largest its container
  // allows.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // Holds values as they complete; each container is pushed after its elements, using the count
  // from its end callback.
  json::value_stack st;
  std::string number;   // parts of a number split across writes
  std::string failure;  // our own message when a handler refuses

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  // n is the member count the parser kept; push_object gathers that many pending key/value pairs
  // into one object.
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  // Long keys and strings arrive in pieces; push_chars buffers them until on_key or on_string
  // supplies the last piece.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  // Boost has already converted this token exactly, so any buffered number pieces are dropped.
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  // Boost's own double is ignored and the token text is read again. When the token came in pieces,
  // s holds only the last one, so it is appended to the buffered pieces first.
  bool on_double(double, json::string_view s, json::error_code& ec) {
    std::string_view text;
    if (number.empty()) {
      text = std::string_view(s.data(), s.size());
    } else {
      number.append(s.data(), s.size());
      text = number;
    }
    bool ok = push_exact(text, ec);
    // Cleared whether the value was pushed or refused, so old pieces never join the next number.
    number.clear();
    return ok;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Keeps a specific message and sets a syntax error so the parser stops; parse_json then throws
  // this message instead of the generic one.
  bool refuse(std::string message, json::error_code& ec) {
    failure = std::move(message);
    ec = json::error::syntax;
    return false;
  }

  bool push_exact(std::string_view text, json::error_code& ec) {
    if (is_integer_token(text)) {
      // Boost hands out-of-range integers over as doubles; they must never
      // become one.
      if (is_zero_integer_token(text)) {
        // A zero integer token such as '-0' that reaches this handler is stored as int64 0.
        st.push_int64(0);
        return true;
      }
      return refuse("integer " + std::string(text) + std::string(kSafeRangeSuffix), ec);
    }
    double d = 0;
    // from_chars reads the exact decimal text rather than relying on Boost's conversion.
    auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (err == std::errc::result_out_of_range) {
      // Tells overflow from underflow: '1e400' has order 400 and is refused, while '1e-400' has
      // order -400 and becomes a signed zero.
      if (decimal_order(text) > 0) return refuse("invalid JSON: number out of range", ec);
      d = text.front() == '-' ? -0.0 : 0.0;  // underflow reads as zero
    } else if (err != std::errc() || ptr != text.data() + text.size()) {
      return refuse("invalid JSON: malformed number", ec);
    }
    // Infinities from a successful read are refused with the same out-of-range message.
    if (!std::isfinite(d)) return refuse("invalid JSON: number out of range", ec);
    st.push_double(d);
    return true;
  }
};

// Maps the common Boost error codes to fixed messages; any other code uses Boost's own message
// with ASCII capitals lowered.
std::string parse_error_message(const json::error_code& ec) {
  if (ec == json::error::too_deep)
    return "invalid JSON: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  if (ec == json::error::syntax) return "invalid JSON: syntax error";
  if (ec == json::error::extra_data) return "invalid JSON: extra data after the value";
  if (ec == json::error::incomplete) return "invalid JSON: incomplete text";
  if (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate)
    return "invalid JSON: unpaired surrogate escape";
  std::string m = ec.message();
  for (char& c : m)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return "invalid JSON: " + m;
}

}  // namespace

Value parse_json(std::string_view text) {
  // A UTF-8 byte-order mark at the start is refused before any parsing.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    throw InvalidInput("invalid JSON: byte-order mark");
  // Strict JSON: no comments, no trailing commas, only valid UTF-8, and depth capped at
  // kMaxJsonDepth.
  json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = false;
  json::basic_parser<ExactHandler> p(opt);
  // The value stack must be reset before the handler's first push.
  p.handler().st.reset();
  json::error_code ec;
  // The whole text goes in one call with more set to false, so the end of the input ends the
  // document.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    // A message set by the handler wins over the generic error code.
    if (!p.handler().failure.empty()) throw InvalidInput(p.handler().failure);
    // Only on the failure path: name malformed UTF-8 instead of a bare
    // syntax error.
    if (ec == json::error::syntax) {
      for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        // Scans from the start for the first malformed sequence; ASCII bytes advance by one
        // without decoding.
        int len = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : detail::decode_utf8(text, i, cp);
        if (len == 0) throw InvalidInput("invalid JSON: invalid UTF-8");
        i += static_cast<std::size_t>(len);
      }
    }
    throw InvalidInput(parse_error_message(ec));
  }
  // write_some can stop after a complete value, so any bytes it left unread count as extra data.
  if (n != text.size()) throw InvalidInput("invalid JSON: extra data after the value");
  if (!p.done()) throw InvalidInput("invalid JSON: incomplete text");
  return p.handler().st.release();
}

std::optional<std::int64_t> as_int64(const Value& v) {
  if (v.is_int64()) return v.get_int64();
  // uint64 values that fit int64 are returned; larger ones give nullopt.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}

std::optional<double> as_double(const Value& v) {
  // Integers are converted to double and may round once beyond 2^53; doubles pass unchanged.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// Null both for a non-object and for a missing name.
const Value* find_member(const Value& o, std::string_view name) {
  const json::object* obj = o.if_object();
  if (!obj) return nullptr;
  return obj->if_contains(json::string_view(name.data(), name.size()));
}

// ---------------------------------------------------------------------------
// Numbers

namespace detail {

// Takes the digits of the scientific form, e.g. 1234.5 gives '1.2345e+03': digits '12345', count
// 5, point 4. point is the number of digits that come before the decimal point.
ShortestDigits shortest_digits(double d) {
  ShortestDigits r;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (p < end && *p == '-') {
    r.negative = true;
    ++p;
  }
  int k = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') r.digits[k++] = *p;
  r.count = k;
  // exponent
  ++p;  // 'e'
  bool neg = false;
  if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  r.point = (neg ? -e : e) + 1;
  return r;
}

void append_uint(std::string& out, std::uint64_t u) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, res.ptr);
}

void append_int(std::string& out, std::int64_t i) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

void append_double_repr(std::string& out, double d) {
  if (!std::isfinite(d)) throw InvalidInput("non-finite numbers are not allowed in JSON");
  // Zero is written with its sign kept.
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  ShortestDigits s = shortest_digits(d);
  if (s.negative) out.push_back('-');
  const int k = s.count;
  const int n = s.point;
  // Plain notation when point is from -3 to 16; e.g. 0.001 has digits '1' and point -2, giving
  // '0.' + '00' + '1' = '0.001'.
  if (n > -4 && n <= 16) {
    if (n <= 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-n), '0');
      out.append(s.digits, k);
    } else if (n >= k) {
      out.append(s.digits, k);
      out.append(static_cast<std::size_t>(n - k), '0');
      out.append(".0");
    } else {
      out.append(s.digits, n);
      out.push_back('.');
      out.append(s.digits + n, k - n);
    }
    return;
  }
  // Exponent form with a sign and at least two exponent digits, e.g. 1e20 gives '1e+20' and 1e-5
  // gives '1e-05'.
  out.push_back(s.digits[0]);
  if (k > 1) {
    out.push_back('.');
    out.append(s.digits + 1, k - 1);
  }
  int e = n - 1;
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  if (e < 0) e = -e;
  if (e < 10) out.push_back('0');
  append_uint(out, static_cast<std::uint64_t>(e));
}

// ---------------------------------------------------------------------------
// Strings

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes one 16-bit unit as a backslash-u escape with four lowercase hex digits.
void append_u_escape(std::string& out, unsigned unit) {
  char b[6] = {'\\',
               'u',
               kHex[(unit >> 12) & 0xF],
               kHex[(unit >> 8) & 0xF],
               kHex[(unit >> 4) & 0xF],
               kHex[unit & 0xF]};
  out.append(b, 6);
}

}  // namespace

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0
// when the bytes there are not well-formed.
int decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  // The caller must keep i below s.size(), since p[0] is read unchecked. The limits follow UTF-8:
  // lead bytes below 0xC2 are continuation bytes or overlong two-byte forms, and those above 0xF4
  // would exceed U+10FFFF.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) {
    if (left < 2 || (p[1] & 0xC0) != 0x80) return 0;
    cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 < 0xF0) {
    if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 < 0xF5) {
    if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Printable ASCII is copied in runs, while quote, backslash and the common control characters get
// short escapes and other control bytes get backslash-u escapes. With ascii set, non-ASCII code
// points also become backslash-u escapes, as a surrogate pair above U+FFFF; otherwise valid UTF-8
// and DEL are copied raw. Invalid UTF-8 throws in either mode.
void append_python_string(std::string& out, std::string_view s, bool ascii) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending raw run
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      int len = decode_utf8(s, i, cp);
      if (len == 0) throw InvalidInput("invalid UTF-8 in JSON string");
      if (!ascii) {
        i += len;
        continue;
      }
      // Flushes the raw run before writing the escape; the run restarts after this sequence.
      out.append(s.data() + run, i - run);
      if (cp >= 0x10000) {
        // Surrogate pair, e.g. U+1F600: v = 0xF600, high unit 0xD800 + 0x3D = 0xD83D, low unit
        // 0xDC00 + 0x200 = 0xDE00.
        char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      i += len;
      run = i;
      continue;
    }
    // DEL is kept raw unless ascii is set; then it falls through to the backslash-u escape below.
    if (c == 0x7F && !ascii) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        append_u_escape(out, c);
        break;
    }
    ++i;
    run = i;
  }
  // Flushes the last raw run before the closing quote.
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

}  // namespace detail

std::string format_double_repr(double d) {
  std::string out;
  detail::append_double_repr(out, d);
  return out;
}

// ---------------------------------------------------------------------------
// Writers

namespace {

// One output style; the writer functions below fill its fields by position, so the field order
// matters.
struct Style {
  const char* item_sep;  // between elements on one line
  const char* key_sep;
  bool ascii;
  bool indent;  // two blanks per level, one member per line
  bool sorted;  // members by code point (UTF-8 byte order)
  // Elements and members stop being written once the output holds this
  // many bytes (the caller cuts the rest).
  std::size_t limit = static_cast<std::size_t>(-1);
};

void write_value(std::string& out, const Value& v, const Style& st, int depth);

void newline_indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_number_or_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out.append("null");
      break;
    case json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      break;
    case json::kind::int64:
      detail::append_int(out, v.get_int64());
      break;
    case json::kind::uint64:
      detail::append_uint(out, v.get_uint64());
      break;
    case json::kind::double_:
      detail::append_double_repr(out, v.get_double());
      break;
    default:
      break;
  }
}

void write_value(std::string& out, const Value& v, const Style& st, int depth) {
  switch (v.kind()) {
    case json::kind::string: {
      const auto& s = v.get_string();
      detail::append_python_string(out, std::string_view(s.data(), s.size()), st.ascii);
      return;
    }
    case json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        // The limit is checked only before each element, so the output can run past it by one
        // element, and a container cut off here is left unclosed.
        if (out.size() >= st.limit) return;
        // With indent on, a bare comma is used because a newline follows it.
        if (!first) out.append(st.indent ? "," : st.item_sep);
        first = false;
        if (st.indent) newline_indent(out, depth + 1);
        write_value(out, e, st, depth + 1);
      }
      if (st.indent) newline_indent(out, depth);
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out.append("{}");
        return;
      }
      std::vector<const json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      if (st.sorted)
        std::sort(members.begin(), members.end(),
                  [](const json::key_value_pair* a, const json::key_value_pair* b) {
                    return text_view(a->key()) < text_view(b->key());
                  });
      out.push_back('{');
      bool first = true;
      for (const auto* kv : members) {
        if (out.size() >= st.limit) return;
        if (!first) out.append(st.indent ? "," : st.item_sep);
        first = false;
        if (st.indent) newline_indent(out, depth + 1);
        detail::append_python_string(out, text_view(kv->key()), st.ascii);
        out.append(st.key_sep);
        write_value(out, kv->value(), st, depth + 1);
      }
      if (st.indent) newline_indent(out, depth);
      out.push_back('}');
      return;
    }
    default:
      write_number_or_scalar(out, v);
      return;
  }
}

}  // namespace

// No blanks after separators, non-ASCII kept raw, members in stored order.
std::string to_compact_json(const Value& v) {
  std::string out;
  write_value(out, v, Style{",", ":", false, false, false}, 0);
  return out;
}

// One line with ', ' and ': ' separators; ascii chooses whether non-ASCII is escaped.
std::string to_line_json(const Value& v, bool ascii) {
  std::string out;
  write_value(out, v, Style{", ", ": ", ascii, false, false}, 0);
  return out;
}

// Indented, key-sorted, ASCII-escaped, ending in a newline.
std::string to_report_json(const Value& v) {
  std::string out;
  write_value(out, v, Style{", ", ": ", true, true, true}, 0);
  out.push_back('\n');
  return out;
}

// Indented, but with members in stored order and non-ASCII kept raw.
std::string to_config_json(const Value& v) {
  std::string out;
  write_value(out, v, Style{", ", ": ", false, true, false}, 0);
  out.push_back('\n');
  return out;
}

std::string to_line_json(const Value& v, const LineJsonOptions& options) {
  constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);
  // A code point takes at most four bytes, so this many bytes always hold
  // the first max_chars characters.
  const std::size_t limit = options.max_chars > kNoLimit / 4 ? kNoLimit : options.max_chars * 4;
  std::string out;
  write_value(out, v, Style{", ", ": ", options.ascii, false, options.sorted, limit}, 0);
  // With no character cap the output is returned whole.
  if (options.max_chars == kNoLimit) return out;
  std::size_t chars = 0;
  // Cuts at the lead byte of character max_chars + 1, so a multi-byte character is never split;
  // e.g. max_chars 3 on 'abcd' keeps 3 bytes.
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Count lead bytes only (not 10xxxxxx continuation bytes).
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) {
      if (chars == options.max_chars) {
        out.resize(i);
        break;
      }
      ++chars;
    }
  }
  return out;
}

std::string to_report_json(const Value& v, const ReportJsonOptions& options) {
  std::string out;
  // Only ascii comes from the options; indentation and sorting are always on.
  write_value(out, v, Style{", ", ": ", options.ascii, true, true}, 0);
  out.push_back('\n');
  return out;
}

}  // namespace quorvanta
