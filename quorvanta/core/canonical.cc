#include "quorvanta/core/canonical.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvanta/core/errors.h"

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
  throw InvalidInput("integer " + n +
                     " is outside the RFC 8785 safe range (-9007199254740991..9007199254740991)");
}

// A growable byte buffer that is never zero-filled: the writer only ever
// reads back what it wrote.
struct Buffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
};

// An output cursor over a Buffer, written from its start. The writer
// stores bytes through a pointer after asking for room once per item,
// instead of checking capacity per character.
class Sink {
 public:
  explicit Sink(Buffer& buf) : buf_(buf) {
    p_ = buf_.data.get();
    end_ = p_ + buf_.capacity;
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  std::string_view bytes() const {
    return {buf_.data.get(), static_cast<std::size_t>(p_ - buf_.data.get())};
  }

  // The cursor, with room for `n` more bytes behind it. Whoever writes
  // through it hands the advanced cursor back with `done`.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void done(char* p) { p_ = p; }

  void put(char c) { *room(1) = c, ++p_; }
  template <std::size_t N>
  void lit(const char (&s)[N]) {
    std::memcpy(room(N - 1), s, N - 1);
    p_ += N - 1;
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(p_ - buf_.data.get());
    const std::size_t cap = std::max({buf_.capacity * 2, used + n, std::size_t{4096}});
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (used) std::memcpy(bigger.get(), buf_.data.get(), used);
    buf_.data = std::move(bigger);
    buf_.capacity = cap;
    p_ = buf_.data.get() + used;
    end_ = buf_.data.get() + cap;
  }

  Buffer& buf_;
  char* p_;
  char* end_;
};

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// Little-endian loads: the first byte in memory lands in the lowest bits.
inline std::uint64_t load_le64(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}
inline std::uint64_t load_le32(const char* p) {
  std::uint32_t x;
  std::memcpy(&x, p, 4);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
  return x;
}
inline std::uint64_t load_le16(const char* p) {
  std::uint16_t x;
  std::memcpy(&x, p, 2);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap16(x);
  return x;
}

// The high bit of every byte of `x` that needs attention: a control
// character, '"', '\\' or a byte of a multi-byte sequence. Each byte is
// tested on its own (no carry or borrow crosses a byte), so the mask is
// exact and may be shifted to ignore bytes already handled.
inline std::uint64_t attention(std::uint64_t x) {
  const std::uint64_t low7 = x & ~kHigh;
  const std::uint64_t control = ~(low7 + kOnes * 0x60);  // low7 < 0x20
  const std::uint64_t q = low7 ^ (kOnes * '"');
  const std::uint64_t quote = ~(q + ~kHigh);  // q == 0
  const std::uint64_t b = low7 ^ (kOnes * '\\');
  const std::uint64_t backslash = ~(b + ~kHigh);  // b == 0
  return (x | control | quote | backslash) & kHigh;
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80, `left`
// bytes available), or 0 when it is overlong, a surrogate, above U+10FFFF,
// truncated or not a lead byte at all.
inline std::size_t utf8_length(const unsigned char* p, std::size_t left) {
  const unsigned b0 = p[0];
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return left >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (b0 < 0xF0) {
    if (left < 3) return 0;
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (left < 4) return 0;
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

#if defined(__SSE2__)
// One bit per byte of the sixteen at p that needs attention. The signed
// comparison with 0x20 catches control characters and, as negative
// numbers, every byte of a multi-byte sequence.
inline unsigned attention16(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i low = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
}
constexpr std::size_t kBlock = 16;
#else
constexpr std::size_t kBlock = 8;
#endif

// The offset within the block at d of the first byte that needs
// attention, or kBlock when there is none.
inline std::size_t first_attention(const char* d) {
#if defined(__SSE2__)
  const unsigned m = attention16(d) | (1u << kBlock);
  return static_cast<std::size_t>(std::countr_zero(m));
#else
  const std::uint64_t a = attention(load_le64(d));
  return a ? static_cast<std::size_t>(std::countr_zero(a)) >> 3 : kBlock;
#endif
}

// Like first_attention, ignoring the first `skip` bytes of the block
// (0 < skip < kBlock); returns the offset from d + skip.
inline std::size_t first_attention_after(const char* d, std::size_t skip) {
#if defined(__SSE2__)
  const unsigned m = (attention16(d) >> skip) | (1u << (kBlock - skip));
  return static_cast<std::size_t>(std::countr_zero(m));
#else
  const std::uint64_t a = attention(load_le64(d)) >> (8 * skip);
  if (!a) return kBlock - skip;
  return static_cast<std::size_t>(std::countr_zero(a)) >> 3;
#endif
}

// Writes the quoted canonical form of the n bytes at d to p, which must
// have room for n * 6 + 2 bytes (every byte a six-character escape), and
// returns the end. Plain runs are copied a block at a time; the last few
// bytes of a string are checked with one overlapping load that ends on the
// string's last byte, rewriting bytes of the same run already copied, or
// with two small overlapping loads in a short string, so no byte outside
// the string is ever read.
char* write_string(char* p, const char* d, std::size_t n) {
  *p++ = '"';
  std::size_t i = 0;
  for (;;) {
    // Bytes [run, i) have been copied unchanged to [p - (i - run), p).
    const std::size_t run = i;
    std::size_t k;  // offset from i of the next byte that needs attention
    while (i + kBlock <= n) {
      k = first_attention(d + i);
      std::memcpy(p, d + i, kBlock);
      if (k != kBlock) goto special;
      p += kBlock;
      i += kBlock;
    }
    if (i == n) break;
    {
      const std::size_t r = n - i;  // 1 to kBlock - 1
      if (n >= kBlock && n - kBlock >= run) {
        const std::size_t back = kBlock - r;
        k = first_attention_after(d + n - kBlock, back);
        std::memcpy(p - back, d + n - kBlock, kBlock);
        if (k == r) {
          p += r;
          break;
        }
        goto special;
      }
#if defined(__SSE2__)
      if (r >= 8) {
        std::uint64_t lo, hi;
        std::memcpy(&lo, d + i, 8);
        std::memcpy(&hi, d + n - 8, 8);
        const __m128i x = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
        const __m128i bad = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                         _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
        std::memcpy(p, &lo, 8);
        std::memcpy(p + r - 8, &hi, 8);
        if (_mm_movemask_epi8(bad) == 0) {
          p += r;
          break;
        }
      } else
#endif
          if (r >= 4) {
        const std::uint64_t w = load_le32(d + i) | (load_le32(d + n - 4) << 32);
        std::memcpy(p, d + i, 4);
        std::memcpy(p + r - 4, d + n - 4, 4);
        if (!attention(w)) {
          p += r;
          break;
        }
      }
      k = 0;
      while (i + k < n && kClasses.c[static_cast<unsigned char>(d[i + k])] == 0) {
        p[k] = d[i + k];
        ++k;
      }
      if (i + k == n) {
        p += k;
        break;
      }
    }
  special:
    p += k;
    i += k;
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (c >= 0x80) {
      // A run of multi-byte sequences, each checked as it is copied.
      do {
        const auto* u = reinterpret_cast<const unsigned char*>(d + i);
        const std::size_t len = utf8_length(u, n - i);
        if (len == 0) bad_utf8();
        if (len == 3 && c == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
          std::memcpy(p, u[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
          p += 6;
        } else {
          for (std::size_t j = 0; j < len; ++j) p[j] = d[i + j];
          p += len;
        }
        i += len;
      } while (i < n && (c = static_cast<unsigned char>(d[i])) >= 0x80);
      continue;
    }
    switch (c) {
      case '"':
        std::memcpy(p, "\\\"", 2), p += 2;
        break;
      case '\\':
        std::memcpy(p, "\\\\", 2), p += 2;
        break;
      case '\b':
        std::memcpy(p, "\\b", 2), p += 2;
        break;
      case '\f':
        std::memcpy(p, "\\f", 2), p += 2;
        break;
      case '\n':
        std::memcpy(p, "\\n", 2), p += 2;
        break;
      case '\r':
        std::memcpy(p, "\\r", 2), p += 2;
        break;
      case '\t':
        std::memcpy(p, "\\t", 2), p += 2;
        break;
      default: {
        const char b[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(p, b, 6);
        p += 6;
      }
    }
    ++i;
  }
  *p++ = '"';
  return p;
}

inline void append_string(Sink& out, std::string_view s) {
  out.done(write_string(out.room(s.size() * 6 + 2), s.data(), s.size()));
}

// ECMAScript Number-to-String of a finite double.
void append_double(Sink& sink, double d) {
  if (!std::isfinite(d)) throw InvalidInput("non-finite numbers are not allowed in canonical JSON");
  char* out = sink.room(32);
  if (d == 0) {
    *out++ = '0';
    sink.done(out);
    return;
  }
  const detail::ShortestDigits s = detail::shortest_digits(d);
  if (s.negative) *out++ = '-';
  const int k = s.count;
  const int n = s.point;
  const auto put = [&out](const char* b, int len) {
    std::memcpy(out, b, static_cast<std::size_t>(len));
    out += len;
  };
  if (k <= n && n <= 21) {
    put(s.digits, k);
    for (int z = k; z < n; ++z) *out++ = '0';
  } else if (0 < n && n <= 21) {
    put(s.digits, n);
    *out++ = '.';
    put(s.digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    put("0.", 2);
    for (int z = n; z < 0; ++z) *out++ = '0';
    put(s.digits, k);
  } else {
    *out++ = s.digits[0];
    if (k > 1) {
      *out++ = '.';
      put(s.digits + 1, k - 1);
    }
    const int e = n - 1;
    *out++ = 'e';
    *out++ = e < 0 ? '-' : '+';
    out = std::to_chars(out, out + 8, e < 0 ? -e : e).ptr;
  }
  sink.done(out);
}

template <class T>
void append_integer(Sink& out, T v) {
  char* p = out.room(24);
  out.done(std::to_chars(p, p + 24, v).ptr);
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

bool utf16_less(std::string_view a, std::string_view b) {
  const std::size_t m = std::min(a.size(), b.size());
  const int c = std::memcmp(a.data(), b.data(), m);
  if (c == 0) return a.size() < b.size();
  std::size_t i = 0;
  while (a[i] == b[i]) ++i;
  return utf16_rank(static_cast<unsigned char>(a[i])) <
         utf16_rank(static_cast<unsigned char>(b[i]));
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

// The first eight ranked bytes of a name as a big-endian integer,
// zero-padded. Equal keys (a shared eight-byte start, or a zero byte
// against padding) fall back to the full comparison. Short names are read
// with two overlapping loads that stay inside the name; the overlapping
// bytes are equal, so or-ing them is harmless.
inline std::uint64_t name_prefix(const char* d, std::size_t n) {
  std::uint64_t x;
  if (n >= 8)
    x = load_le64(d);
  else if (n >= 4)
    x = load_le32(d) | (load_le32(d + n - 4) << (8 * (n - 4)));
  else if (n >= 2)
    x = load_le16(d) | (load_le16(d + n - 2) << (8 * (n - 2)));
  else
    x = n ? static_cast<unsigned char>(d[0]) : 0;
  if (x & kHigh) {  // only non-ASCII bytes are re-ranked
    std::uint64_t y = 0;
    for (int s = 0; s < 64; s += 8) y |= std::uint64_t{kRank.r[(x >> s) & 0xFF]} << s;
    x = y;
  }
  return __builtin_bswap64(x);
}

struct Member {
  std::uint64_t prefix;
  const json::key_value_pair* kv;
};

inline std::string_view key_of(const Member& m) {
  const auto k = m.kv->key();
  return {k.data(), k.size()};
}

inline bool member_less(const Member& a, const Member& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return utf16_less(key_of(a), key_of(b));
}

void insertion_sort(Member* m, std::size_t n) {
  for (std::size_t a = 1; a < n; ++a) {
    if (!member_less(m[a], m[a - 1])) continue;
    const Member x = m[a];
    std::size_t j = a;
    do {
      m[j] = m[j - 1];
      --j;
    } while (j > 0 && member_less(x, m[j - 1]));
    m[j] = x;
  }
}

// Ranks the n (<= P) members of m into out by counting: each member's
// place is the number of members with a smaller eight-byte key, found with
// a fixed number of comparisons and no branches to mispredict. False when
// two members share a key, so that their places collide.
template <std::size_t P>
bool rank_members(const Member* m, Member* out, std::size_t n) {
  // Keys padded with the largest value, which is never smaller than any.
  std::uint64_t keys[P];
  for (std::size_t a = 0; a < P; ++a) keys[a] = a < n ? m[a].prefix : ~std::uint64_t{0};
  std::uint32_t placed = 0;
  for (std::size_t a = 0; a < n; ++a) {
    const std::uint64_t key = keys[a];
    std::size_t r = 0;
    for (std::size_t b = 0; b < P; ++b) r += keys[b] < key;
    out[r] = m[a];
    placed |= std::uint32_t{1} << r;
  }
  return placed == (std::uint32_t{1} << n) - 1;
}

// Members into canonical order. Objects are small and often built in
// order already, so one pass first checks for that. A small unsorted
// object is ranked into `out`; when two members share an eight-byte key it
// is insertion-sorted with the full comparison instead. Large objects get
// a full sort in place. Returns the sorted array: `m` or `out`.
const Member* sort_members(Member* m, Member* out, std::size_t n) {
  std::size_t i = 1;
  while (i < n && !member_less(m[i], m[i - 1])) ++i;
  if (i >= n) return m;
  if (n == 2) {
    out[0] = m[1];
    out[1] = m[0];
    return out;
  }
  if (n > 16) {
    std::sort(m, m + n, member_less);
    return m;
  }
  const bool ranked = n <= 4   ? rank_members<4>(m, out, n)
                      : n <= 8 ? rank_members<8>(m, out, n)
                               : rank_members<16>(m, out, n);
  if (ranked) return out;
  insertion_sort(m, n);
  return m;
}

class Writer {
 public:
  Writer(Buffer& out, std::vector<Member>& scratch) : out_(out), scratch_(scratch) {}
  std::string_view bytes() const { return out_.bytes(); }

  // Asks the next object written (the outermost one, when called before
  // writing) to record where its member `name` lies: afterwards
  // [cut_begin, cut_end) is the byte range that removes the member and one
  // adjacent comma.
  void locate(std::string_view name) {
    locate_ = name;
    locating_ = true;
  }
  // Asks the next object written to leave out its members named in
  // `names` (the names must outlive the call).
  void omit(std::span<const std::string_view> names) {
    omit_ = names;
    omitting_ = true;
  }
  bool located() const { return located_; }
  std::size_t cut_begin() const { return cut_begin_; }
  std::size_t cut_end() const { return cut_end_; }

  void value(const Value& v) {
    switch (v.kind()) {
      case json::kind::null:
        out_.lit("null");
        return;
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
      case json::kind::double_:
        append_double(out_, v.get_double());
        return;
      case json::kind::string: {
        const auto& s = v.get_string();
        append_string(out_, std::string_view(s.data(), s.size()));
        return;
      }
      case json::kind::array:
        array(v.get_array());
        return;
      case json::kind::object:
        object(v.get_object());
        return;
    }
  }
  void value_of(const json::object& o) { object(o); }

 private:
  void array(const json::array& a) {
    out_.put('[');
    bool first = true;
    for (const auto& e : a) {
      if (!first) out_.put(',');
      first = false;
      value(e);
    }
    out_.put(']');
  }

  void object(const json::object& o) {
    const bool locate = locating_;
    locating_ = false;
    const std::span<const std::string_view> omit =
        omitting_ ? omit_ : std::span<const std::string_view>();
    omitting_ = false;
    const std::size_t n = o.size();
    if (n == 0) {
      out_.lit("{}");
      return;
    }
    // The scratch vector is a stack holding, for each object being written
    // (outermost first), its members as found and room for them sorted. It
    // only ever grows, so its elements are not re-initialised per object.
    const std::size_t base = top_;
    top_ += 2 * n;
    if (scratch_.size() < top_) scratch_.resize(std::max(top_, 2 * scratch_.size()));
    Member* m = scratch_.data() + base;
    for (const auto& kv : o) {
      const auto k = kv.key();
      *m++ = Member{name_prefix(k.data(), k.size()), &kv};
    }
    Member* found = scratch_.data() + base;
    const std::size_t at =
        base + static_cast<std::size_t>(sort_members(found, found + n, n) - found);
    out_.put('{');
    std::size_t written = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // By index: nested objects grow the scratch vector.
      const json::key_value_pair& kv = *scratch_[at + i].kv;
      const auto k = kv.key();
      if (!omit.empty() &&
          std::find(omit.begin(), omit.end(), std::string_view(k.data(), k.size())) != omit.end()) {
        continue;
      }
      const std::size_t start = locate ? out_.bytes().size() : 0;
      char* p = out_.room(k.size() * 6 + 4);
      if (written++ != 0) *p++ = ',';
      p = write_string(p, k.data(), k.size());
      *p++ = ':';
      out_.done(p);
      value(kv.value());
      if (locate && std::string_view(k.data(), k.size()) == locate_) {
        // The member with its leading comma; the first member takes the
        // comma that follows it instead, when another member follows.
        located_ = true;
        cut_begin_ = start;
        cut_end_ = out_.bytes().size() + (i == 0 && n > 1 ? 1 : 0);
      }
    }
    top_ = base;
    out_.put('}');
  }

  Sink out_;
  std::vector<Member>& scratch_;
  std::size_t top_ = 0;
  std::string_view locate_;
  bool locating_ = false;
  std::span<const std::string_view> omit_;
  bool omitting_ = false;
  bool located_ = false;
  std::size_t cut_begin_ = 0;
  std::size_t cut_end_ = 0;
};

// Per-thread buffers reused from call to call, so a steady stream of
// digests allocates nothing. Nothing here calls back into user code, so a
// thread never uses them twice at once.
struct Scratch {
  Buffer bytes;
  std::vector<Member> members;
  // Give back memory after an unusually large value.
  void trim() {
    if (bytes.capacity > (std::size_t{1} << 20)) bytes = Buffer();
    if (members.capacity() > 4096) std::vector<Member>().swap(members);
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Canonical bytes of `v` in the thread's buffer; valid until the next call.
// A refusal on the way leaves nothing behind but the buffer's capacity.
class ScratchView {
 public:
  explicit ScratchView(const Value& v) : s_(scratch()), w_(s_.bytes, s_.members) { w_.value(v); }
  // The canonical bytes of `o`, recording where its member `name` lies.
  ScratchView(const Object& o, std::string_view name) : s_(scratch()), w_(s_.bytes, s_.members) {
    w_.locate(name);
    w_.value_of(o);
  }
  // The canonical bytes of `o` without its members named in `omit`.
  ScratchView(const Object& o, std::span<const std::string_view> omit)
      : s_(scratch()), w_(s_.bytes, s_.members) {
    w_.omit(omit);
    w_.value_of(o);
  }
  ~ScratchView() { s_.trim(); }
  ScratchView(const ScratchView&) = delete;
  ScratchView& operator=(const ScratchView&) = delete;
  std::string_view bytes() const { return w_.bytes(); }
  const Writer& writer() const { return w_; }

 private:
  Scratch& s_;
  Writer w_;
};

void hex_of(const unsigned char* md, std::size_t n, std::string& out) {
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
}

constexpr std::size_t kSha256Bytes = 32;

// Every SHA-256 of the system goes through here. The one-shot SHA256()
// fetches the algorithm from the provider on every call; this fetches it
// once for the process and keeps one digest context per thread.
void sha256(std::string_view bytes, unsigned char (&md)[kSha256Bytes]) {
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);  // never freed
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  if (kSha256 == nullptr || context.ctx == nullptr) {
    ERR_clear_error();
    throw std::runtime_error("SHA-256 is unavailable");
  }
  unsigned int size = 0;
  if (EVP_DigestInit_ex2(context.ctx, kSha256, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, md, &size) != 1 || size != kSha256Bytes) {
    ERR_clear_error();
    throw std::runtime_error("SHA-256 failed");
  }
}

std::string sha256_with_prefix(std::string_view prefix, std::string_view bytes) {
  unsigned char md[kSha256Bytes];
  sha256(bytes, md);
  std::string out;
  out.reserve(prefix.size() + 2 * kSha256Bytes);
  out.append(prefix);
  hex_of(md, kSha256Bytes, out);
  return out;
}

}  // namespace

void append_canonical_json(std::string& out, const Value& v) {
  ScratchView c(v);
  out.append(c.bytes());
}

bool append_canonical_json_split(std::string& out, std::string& without, const Object& o,
                                 std::string_view name) {
  ScratchView c(o, name);
  const std::string_view bytes = c.bytes();
  out.append(bytes);
  const Writer& w = c.writer();
  if (!w.located()) {
    without.append(bytes);
    return false;
  }
  without.append(bytes.substr(0, w.cut_begin()));
  without.append(bytes.substr(w.cut_end()));
  return true;
}

std::string content_id_without(std::string_view prefix, const Object& o,
                               std::initializer_list<std::string_view> omit) {
  ScratchView c(o, std::span<const std::string_view>(omit.begin(), omit.size()));
  return content_id_of_bytes(prefix, c.bytes());
}

std::string content_id_of_bytes(std::string_view prefix, std::string_view canonical_bytes) {
  std::string p;
  p.reserve(prefix.size() + 1);
  p.append(prefix);
  p.push_back(':');
  return sha256_with_prefix(p, canonical_bytes);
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

std::string sha256_digest_of_bytes(std::string_view bytes) {
  return sha256_with_prefix("sha256:", bytes);
}

bool is_digest_shaped(std::string_view s) {
  constexpr std::string_view kPrefix = "sha256:";
  if (s.size() != kPrefix.size() + 64 || s.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : s.substr(kPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace quorvanta
