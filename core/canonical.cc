#include "core/canonical.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"

namespace quorvanta {

namespace {

constexpr std::int64_t kMaxSafe = 9007199254740991LL;
constexpr char kHex[] = "0123456789abcdef";

// Byte classes for the string writer: 0 copy as is, 1 needs an escape,
// 2 starts a multi-byte sequence.
struct ByteClasses {
  unsigned char c[256];
  constexpr ByteClasses() : c() {
    for (int i = 0; i < 256; ++i) c[i] = i < 0x20 ? 1 : (i >= 0x80 ? 2 : 0);
    c['"'] = 1;
    c['\\'] = 1;
  }
};
constexpr ByteClasses kClasses;

[[noreturn]] void bad_utf8() { throw InvalidInput("invalid UTF-8 in canonical JSON string"); }

[[noreturn]] void out_of_safe_range(const std::string& n) {
  throw InvalidInput("integer " + n + " is outside the RFC 8785 safe range (-9007199254740991..9007199254740991)");
}

// An output cursor over a std::string that grows it in large steps, so the
// writer stores bytes through a pointer instead of checking capacity per
// character. On commit the string is cut to the written length; without
// one (a refusal on the way) it is restored to what it held before.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), base_(out.size()) {
    out_.resize(base_ + 256);
    p_ = out_.data() + base_;
    end_ = out_.data() + out_.size();
  }
  ~Sink() { out_.resize(committed_ ? static_cast<std::size_t>(p_ - out_.data()) : base_); }
  void commit() { committed_ = true; }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for `n` more bytes.
  [[gnu::always_inline]] void ensure(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }
  void put(char c) { *p_++ = c; }
  [[gnu::always_inline]] void put(const char* s, std::size_t n) {
    std::memcpy(p_, s, n);
    p_ += n;
  }
  template <std::size_t N>
  void lit(const char (&s)[N]) {
    ensure(N - 1);
    put(s, N - 1);
  }
  void text(std::string_view s) {
    ensure(s.size());
    put(s.data(), s.size());
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + n + 256));
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  std::size_t base_;
  char* p_;
  char* end_;
  bool committed_ = false;
};

// True when any of the eight bytes in `x` needs attention: a control
// character, '"', '\\' or a byte of a multi-byte sequence.
inline bool word_needs_escape(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t high = 0x8080808080808080ull;
  const std::uint64_t below_space = (x - ones * 0x20) & ~x;
  const std::uint64_t q = x ^ (ones * '"');
  const std::uint64_t quote = (q - ones) & ~q;
  const std::uint64_t b = x ^ (ones * '\\');
  const std::uint64_t backslash = (b - ones) & ~b;
  return ((below_space | quote | backslash | x) & high) != 0;
}

void append_string(Sink& out, std::string_view s) {
  // Worst case: every byte becomes a six-character escape.
  out.ensure(s.size() * 6 + 2);
  out.put('"');
  const char* data = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight plain bytes at a time, then byte by byte up to the next one
    // that needs attention.
    while (i + 8 <= n) {
      std::uint64_t x;
      std::memcpy(&x, data + i, 8);
      if (word_needs_escape(x)) break;
      out.put(data + i, 8);
      i += 8;
    }
    while (i < n && kClasses.c[static_cast<unsigned char>(data[i])] == 0) out.put(data[i++]);
    if (i == n) break;
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      char32_t cp;
      int len = detail::decode_utf8(s, i, cp);
      if (len == 0) bad_utf8();
      if (cp == 0x2028 || cp == 0x2029) {
        out.put(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      } else {
        out.put(data + i, static_cast<std::size_t>(len));
      }
      i += static_cast<std::size_t>(len);
      continue;
    }
    switch (c) {
      case '"': out.put("\\\"", 2); break;
      case '\\': out.put("\\\\", 2); break;
      case '\b': out.put("\\b", 2); break;
      case '\f': out.put("\\f", 2); break;
      case '\n': out.put("\\n", 2); break;
      case '\r': out.put("\\r", 2); break;
      case '\t': out.put("\\t", 2); break;
      default: {
        const char b[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.put(b, 6);
      }
    }
    ++i;
  }
  out.put('"');
}

// ECMAScript Number-to-String of a finite double.
void append_double(Sink& out, double d) {
  if (!std::isfinite(d)) throw InvalidInput("non-finite numbers are not allowed in canonical JSON");
  out.ensure(32);
  if (d == 0) {
    out.put('0');
    return;
  }
  const detail::ShortestDigits s = detail::shortest_digits(d);
  if (s.negative) out.put('-');
  const int k = s.count;
  const int n = s.point;
  if (k <= n && n <= 21) {
    out.put(s.digits, static_cast<std::size_t>(k));
    for (int z = k; z < n; ++z) out.put('0');
  } else if (0 < n && n <= 21) {
    out.put(s.digits, static_cast<std::size_t>(n));
    out.put('.');
    out.put(s.digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    out.put("0.", 2);
    for (int z = n; z < 0; ++z) out.put('0');
    out.put(s.digits, static_cast<std::size_t>(k));
  } else {
    out.put(s.digits[0]);
    if (k > 1) {
      out.put('.');
      out.put(s.digits + 1, static_cast<std::size_t>(k - 1));
    }
    const int e = n - 1;
    out.put('e');
    out.put(e < 0 ? '-' : '+');
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.put(buf, static_cast<std::size_t>(res.ptr - buf));
  }
}

template <class T>
void append_integer(Sink& out, T v) {
  out.ensure(24);
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.put(buf, static_cast<std::size_t>(res.ptr - buf));
}

// UTF-16 code-unit order of two UTF-8 texts, worked out on the bytes.
// UTF-8 byte order is code-point order, and UTF-16 order differs from it
// only where a character from U+E000 to U+FFFF (lead byte EE or EF) meets
// an astral one (lead byte F0 to F4, encoded in UTF-16 with a surrogate
// from D800): the astral one sorts first. The two texts first differ
// either inside one code point (same lead byte, same length) or at two lead
// bytes, so ranking the bytes EE and EF above all others is enough. The
// ranking is a total order on bytes, so this is a strict weak order even on
// malformed text (which the string writer then refuses).
inline unsigned utf16_rank(unsigned char b) { return (b == 0xEE || b == 0xEF) ? b + 0x100u : b; }

inline bool utf16_less(std::string_view a, std::string_view b) {
  const std::size_t m = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < m && a[i] == b[i]) ++i;
  if (i == m) return a.size() < b.size();
  return utf16_rank(static_cast<unsigned char>(a[i])) < utf16_rank(static_cast<unsigned char>(b[i]));
}

// The same ranking as a byte permutation (EE and EF moved just above F4),
// so that the first eight bytes of a name can be compared as one integer.
struct RankTable {
  unsigned char r[256];
  constexpr RankTable() : r() {
    for (int b = 0; b < 256; ++b) r[b] = static_cast<unsigned char>(b);
    for (int b = 0xF0; b <= 0xF4; ++b) r[b] = static_cast<unsigned char>(b - 2);
    r[0xEE] = 0xF3;
    r[0xEF] = 0xF4;
  }
};
constexpr RankTable kRank;

// The first eight ranked bytes, big-endian, zero-padded. Equal prefixes
// (or a zero byte against padding) fall back to the full comparison.
inline std::uint64_t name_prefix(std::string_view s) {
  unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(b, s.data(), std::min<std::size_t>(s.size(), 8));
  std::uint64_t x;
  std::memcpy(&x, b, 8);
  if (x & 0x8080808080808080ull) {  // only non-ASCII bytes are re-ranked
    for (auto& c : b) c = kRank.r[c];
  }
  std::uint64_t k = 0;
  for (unsigned char c : b) k = (k << 8) | c;  // compiles to a byte swap
  return k;
}

struct Member {
  std::uint64_t prefix;
  std::string_view name;
  const Value* value;
};

inline bool member_less(const Member& a, const Member& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return utf16_less(a.name, b.name);
}

class Writer {
 public:
  Writer(std::string& out, std::vector<Member>& scratch) : out_(out), scratch_(scratch) { scratch_.clear(); }
  void commit() { out_.commit(); }

  void value(const Value& v) {
    switch (v.kind()) {
      case json::kind::null: out_.lit("null"); return;
      case json::kind::bool_:
        if (v.get_bool())
          out_.lit("true");
        else
          out_.lit("false");
        return;
      case json::kind::int64: {
        const std::int64_t i = v.get_int64();
        if (i > kMaxSafe || i < -kMaxSafe) out_of_safe_range(std::to_string(i));
        append_integer(out_, i);
        return;
      }
      case json::kind::uint64: {
        const std::uint64_t u = v.get_uint64();
        if (u > static_cast<std::uint64_t>(kMaxSafe)) out_of_safe_range(std::to_string(u));
        append_integer(out_, u);
        return;
      }
      case json::kind::double_: append_double(out_, v.get_double()); return;
      case json::kind::string: {
        const auto& s = v.get_string();
        append_string(out_, std::string_view(s.data(), s.size()));
        return;
      }
      case json::kind::array: {
        const auto& a = v.get_array();
        out_.ensure(1);
        out_.put('[');
        bool first = true;
        for (const auto& e : a) {
          if (!first) {
            out_.ensure(1);
            out_.put(',');
          }
          first = false;
          value(e);
        }
        out_.ensure(1);
        out_.put(']');
        return;
      }
      case json::kind::object: object(v.get_object()); return;
    }
  }

 private:
  void object(const json::object& o) {
    const std::size_t base = scratch_.size();
    for (const auto& kv : o) {
      const std::string_view name(kv.key().data(), kv.key().size());
      scratch_.push_back(Member{name_prefix(name), name, &kv.value()});
    }
    // Indices, not iterators: nested objects grow the scratch vector.
    std::sort(scratch_.begin() + static_cast<std::ptrdiff_t>(base), scratch_.end(),
              member_less);
    const std::size_t end = scratch_.size();
    out_.ensure(1);
    out_.put('{');
    for (std::size_t i = base; i < end; ++i) {
      const Member m = scratch_[i];
      if (i != base) {
        out_.ensure(1);
        out_.put(',');
      }
      append_string(out_, m.name);
      out_.ensure(1);
      out_.put(':');
      value(*m.value);
    }
    scratch_.resize(base);
    out_.ensure(1);
    out_.put('}');
  }

  Sink out_;
  std::vector<Member>& scratch_;
};

// Per-thread buffers reused from call to call, so a steady stream of
// digests allocates nothing. Nothing here calls back into user code, so a
// thread never uses them twice at once.
struct Scratch {
  std::string bytes;
  std::vector<Member> members;
  // Give back memory after an unusually large value.
  void trim() {
    if (bytes.capacity() > (std::size_t{1} << 20)) std::string().swap(bytes);
    if (members.capacity() > 4096) std::vector<Member>().swap(members);
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Canonical bytes of `v` in the thread's buffer; valid until the next call.
struct ScratchView {
  Scratch& s;
  explicit ScratchView(const Value& v) : s(scratch()) {
    s.bytes.clear();
    Writer w(s.bytes, s.members);
    w.value(v);
    w.commit();
  }
  ~ScratchView() { s.trim(); }
  std::string_view bytes() const { return s.bytes; }
};

void hex_of(const unsigned char* md, std::size_t n, std::string& out) {
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
}

std::string sha256_with_prefix(std::string_view prefix, std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string out;
  out.reserve(prefix.size() + 2 * SHA256_DIGEST_LENGTH);
  out.append(prefix);
  hex_of(md, SHA256_DIGEST_LENGTH, out);
  return out;
}

}  // namespace

void append_canonical_json(std::string& out, const Value& v) {
  Scratch& s = scratch();
  {
    Writer w(out, s.members);
    w.value(v);
    w.commit();
  }
  s.trim();
}

std::string canonical_json(const Value& v) {
  ScratchView c(v);
  return std::string(c.bytes());
}

std::string digest(const Value& v) {
  ScratchView c(v);
  return sha256_with_prefix("sha256:", c.bytes());
}

std::string content_id(std::string_view prefix, const Value& v) {
  ScratchView c(v);
  std::string p;
  p.reserve(prefix.size() + 1);
  p.append(prefix);
  p.push_back(':');
  return sha256_with_prefix(p, c.bytes());
}

std::string sha256_hex(std::string_view bytes) { return sha256_with_prefix({}, bytes); }

std::string sha256_digest_of_bytes(std::string_view bytes) { return sha256_with_prefix("sha256:", bytes); }

bool is_digest_shaped(std::string_view s) {
  constexpr std::string_view kPrefix = "sha256:";
  if (s.size() != kPrefix.size() + 64 || s.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : s.substr(kPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace quorvanta
