/*
 * Converts between Instant, a count of microseconds since 1970-01-01T00:00:00Z, and timestamp
 * text, and reads the clocks. parse_time turns each "Z" into "+00:00" and passes the text to
 * parse_time_text, which reads it with a Reader cursor: a date, then an optional time and an
 * offset, which must be present. It then checks the fields and subtracts the offset. isoformat
 * goes the other way through civil_from_days and always writes UTC with a "Z". Parsing,
 * plus_seconds and isoformat all limit instants to the years 1 to 9999 (kMinMicros to kMaxMicros).
 */
#include "quorvanta/core/time.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian civil date.
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Moving January and February into the previous year puts the leap day at the end of each
  // shifted year. For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Rounds the division down for negative years, so era stays the 400-year cycle that holds y.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::int64_t>(y - era * 400);
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

// Undoes days_from_civil: after the shift, day 0 is 0000-03-01, doe lies in 0..146096 and yoe in
// 0..399.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Removes the leap days within the cycle, so that dividing by 365 gives the year of the era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 belong to the next calendar year, which undoes the shift made in
  // days_from_civil.
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The instants the text form can write: 0001-01-01T00:00:00Z up to
// 9999-12-31T23:59:59.999999Z.
constexpr std::int64_t kMinMicros = days_from_civil(1, 1, 1) * kMicrosPerDay;
// The last microsecond before 10000-01-01, so isoformat always writes exactly four year digits.
constexpr std::int64_t kMaxMicros = days_from_civil(10000, 1, 1) * kMicrosPerDay - 1;

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// kDays is indexed by m - 1, so m must be in 1..12.
constexpr int days_in_month(std::int64_t y, int m) {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

bool valid_civil(std::int64_t year, int month, int day, int hour, int minute, int second,
                 int microsecond) {
  // The month is checked before day <= days_in_month(...); because && stops early, kDays is never
  // indexed with a bad month.
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, month) && hour >= 0 && hour <= 23 && minute >= 0 &&
         minute <= 59 && second >= 0 && second <= 59 && microsecond >= 0 && microsecond <= 999'999;
}

std::int64_t civil_to_micros(std::int64_t year, int month, int day, int hour, int minute,
                             int second, int microsecond) {
  return days_from_civil(year, month, day) * kMicrosPerDay +
         ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * kMicrosPerSecond +
         microsecond;
}

// The message quotes the caller's text, not the version in which "Z" was rewritten.
[[noreturn]] void unreadable(std::string_view text) {
  throw InvalidInput("invalid timestamp " + printable(text));
}

// A strict cursor over the timestamp text (ASCII digits only).
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool at_end() const { return pos_ >= s_.size(); }
  std::size_t remaining() const { return s_.size() - pos_; }
  // Returns '\0' at the end, so callers can test the next character without first checking at_end.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  bool accept(char c) {
    // at_end is tested too, so accept('\0') fails at the end even though peek returns '\0' there.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // Exactly n ASCII digits, or false without moving.
  bool digits(int n, int& out) {
    // Too few characters left fails before any digit is read, so the cursor stays where it was.
    if (remaining() < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (!digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  // Skips one UTF-8 encoded character; false when the bytes are not one.
  bool skip_character() {
    // The separator may be a multibyte character; invalid UTF-8 there makes decode_utf8 return
    // zero or less.
    if (at_end()) return false;
    char32_t cp = 0;
    const int n = detail::decode_utf8(s_, pos_, cp);
    if (n <= 0) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  // One or more digits; the first six give the microseconds, the rest are
  // dropped (not rounded).
  bool fraction(int& micros) {
    // Keeps at most six digits and pads to six: "5" gives 500000, and "1234567" gives 123456 with
    // the 7 dropped.
    if (at_end() || !digit(peek())) return false;
    int v = 0;
    int used = 0;
    while (!at_end() && digit(peek())) {
      if (used < 6) {
        v = v * 10 + (peek() - '0');
        ++used;
      }
      ++pos_;
    }
    for (; used < 6; ++used) v *= 10;
    micros = v;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// original is used only in error messages; s is the text with "Z" replaced.
Instant parse_time_text(std::string_view original, std::string_view s) {
  Reader r(s);
  int year = 0, month = 0, day = 0;
  // The date is exactly YYYY-MM-DD, so a year needs four digits and a two-digit year is refused.
  if (!r.digits(4, year) || !r.accept('-') || !r.digits(2, month) || !r.accept('-') ||
      !r.digits(2, day)) {
    unreadable(original);
  }
  int hour = 0, minute = 0, second = 0, micros = 0;
  bool has_offset = false;
  int offset_sign = 1, offset_hours = 0, offset_minutes = 0;
  // A date on its own skips this block and later fails with the timezone message.
  if (!r.at_end()) {
    // One separator character of any kind, then HH[:MM[:SS[(.|,)f+]]].
    if (!r.skip_character() || !r.digits(2, hour)) unreadable(original);
    if (r.accept(':')) {
      if (!r.digits(2, minute)) unreadable(original);
      if (r.accept(':')) {
        if (!r.digits(2, second)) unreadable(original);
        if (r.accept('.') || r.accept(',')) {
          if (!r.fraction(micros)) unreadable(original);
        }
      }
    }
    // The offset: +HH:MM, +HHMM or +HH (or with "-").
    if (r.peek() == '+' || r.peek() == '-') {
      offset_sign = r.peek() == '-' ? -1 : 1;
      r.accept(r.peek());
      if (!r.digits(2, offset_hours)) unreadable(original);
      if (r.accept(':')) {
        if (!r.digits(2, offset_minutes)) unreadable(original);
      } else if (!r.at_end()) {
        if (!r.digits(2, offset_minutes)) unreadable(original);
      }
      has_offset = true;
    }
    // Any character left over, for example a third offset part, makes the timestamp unreadable.
    if (!r.at_end()) unreadable(original);
  }
  // Field ranges are checked before the timezone check, so "2024-13-01T00:00" is reported as
  // invalid rather than as missing a timezone.
  if (!valid_civil(year, month, day, hour, minute, second, micros) || offset_hours > 23 ||
      offset_minutes > 59) {
    unreadable(original);
  }
  if (!has_offset) throw InvalidInput("timestamps must include a timezone");
  const std::int64_t offset = offset_sign *
                              (static_cast<std::int64_t>(offset_hours) * 60 + offset_minutes) * 60 *
                              kMicrosPerSecond;
  // Local time minus the offset gives UTC: 10:00+02:00 becomes 08:00Z.
  const std::int64_t utc = civil_to_micros(year, month, day, hour, minute, second, micros) - offset;
  // The range is checked after the shift, so 0001-01-01T00:30+01:00 lands before kMinMicros and is
  // refused.
  if (utc < kMinMicros || utc > kMaxMicros) unreadable(original);
  return Instant::from_micros(utc);
}

// Writes exactly n digits from the right, padding with zeros, for example the year 7 as "0007"; v
// must be non-negative.
void put_digits(char* out, std::int64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Instant Instant::from_utc(int year, int month, int day, int hour, int minute, int second,
                          int microsecond) {
  if (!valid_civil(year, month, day, hour, minute, second, microsecond)) {
    throw InvalidInput("invalid date or time");
  }
  return Instant(civil_to_micros(year, month, day, hour, minute, second, microsecond));
}

Instant Instant::plus_seconds(double s) const {
  const double delta = std::nearbyint(s * 1e6);  // round half to even
  // Only results the text form can write are accepted; this also keeps the
  // arithmetic far away from int64 overflow.
  if (!std::isfinite(delta) || delta > static_cast<double>(kMaxMicros - kMinMicros) ||
      delta < -static_cast<double>(kMaxMicros - kMinMicros)) {
    throw InvalidInput("time out of range");
  }
  // The sum is checked against the writable range below, not only the size of delta.
  const std::int64_t result = us_ + static_cast<std::int64_t>(delta);
  if (result < kMinMicros || result > kMaxMicros) throw InvalidInput("time out of range");
  return Instant(result);
}

// Nanoseconds from the steady clock; its starting point is not fixed, so only differences between
// readings are meaningful.
std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// floor, unlike a cast, rounds down, so sub-microsecond parts before 1970 do not move the instant
// later.
Instant utc_now() {
  const auto now = std::chrono::system_clock::now();
  return Instant::from_micros(
      std::chrono::floor<std::chrono::microseconds>(now.time_since_epoch()).count());
}

std::string isoformat(Instant t) {
  const std::int64_t us = t.micros();
  if (us < kMinMicros || us > kMaxMicros) throw InvalidInput("time out of range");
  // C++ division truncates toward zero. For us = -1, days is 0 and rem is -1, which the adjustment
  // turns into days -1 and rem 86399999999, that is 1969-12-31T23:59:59.999999Z.
  std::int64_t days = us / kMicrosPerDay;
  std::int64_t rem = us % kMicrosPerDay;
  if (rem < 0) {
    rem += kMicrosPerDay;
    --days;
  }
  const Civil c = civil_from_days(days);
  const std::int64_t secs = rem / kMicrosPerSecond;
  const std::int64_t frac = rem % kMicrosPerSecond;
  // 19 characters for the date and time, 7 for the fraction and 1 for "Z" make 27 at most.
  char buf[28];
  put_digits(buf, c.year, 4);
  buf[4] = '-';
  put_digits(buf + 5, c.month, 2);
  buf[7] = '-';
  put_digits(buf + 8, c.day, 2);
  buf[10] = 'T';
  put_digits(buf + 11, secs / 3600, 2);
  buf[13] = ':';
  put_digits(buf + 14, secs / 60 % 60, 2);
  buf[16] = ':';
  put_digits(buf + 17, secs % 60, 2);
  std::size_t n = 19;
  // A zero fraction is left out; otherwise six digits are always written, so half a second becomes
  // ".500000".
  if (frac != 0) {
    buf[n++] = '.';
    put_digits(buf + n, frac, 6);
    n += 6;
  }
  buf[n++] = 'Z';
  return std::string(buf, n);
}

Instant parse_time(std::string_view text) {
  // Every "Z" stands for "+00:00"; a lower-case "z" is not a zone designator.
  const std::size_t z = text.find('Z');
  if (z == std::string_view::npos) return parse_time_text(text, text);
  // The usual form has one trailing "Z": rewrite it on the stack.
  char buf[64];
  // z is the first "Z", so if it is the last character there is exactly one. Replacing it with
  // "+00:00" adds 5 bytes, which must fit in buf.
  if (z + 1 == text.size() && text.size() + 5 <= sizeof buf) {
    text.copy(buf, z);
    std::memcpy(buf + z, "+00:00", 6);
    return parse_time_text(text, std::string_view(buf, z + 6));
  }
  // Any other placement replaces every "Z". The result can only parse if the "Z" ends up where an
  // offset is allowed.
  std::string replaced;
  replaced.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == 'Z') {
      replaced += "+00:00";
    } else {
      replaced += c;
    }
  }
  return parse_time_text(text, replaced);
}

Instant parse_time(const Value& v) {
  // Only a JSON string is accepted; any other kind throws WrongType rather than InvalidInput.
  if (!v.is_string()) throw WrongType("timestamp must be a string");
  const auto& s = v.get_string();
  return parse_time(std::string_view(s.data(), s.size()));
}

}  // namespace quorvanta
