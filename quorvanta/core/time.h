// Instants (UTC, microsecond precision) and their one text form.
//
// Thread-safety: Instant is a value and the functions hold no state; safe
// from any number of threads at once.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorvanta/core/json.h"

namespace quorvanta {

// A moment in UTC with microsecond precision. In C++ every Instant carries
// its offset by construction (it is always UTC), so "timestamps must include
// a timezone" can only arise while reading text.
class Instant {
 public:
  constexpr Instant() = default;
  static constexpr Instant from_micros(std::int64_t us) { return Instant(us); }
  // From a civil UTC date and time.
  static Instant from_utc(int year, int month, int day, int hour = 0, int minute = 0,
                          int second = 0, int microsecond = 0);
  constexpr std::int64_t micros() const { return us_; }
  // Seconds since the epoch as a double (fractional microseconds kept).
  constexpr double seconds() const { return static_cast<double>(us_) / 1e6; }
  constexpr Instant plus_micros(std::int64_t d) const { return Instant(us_ + d); }
  // Adds a number of seconds (may carry a fraction), rounded to the nearest
  // microsecond.
  Instant plus_seconds(double s) const;
  friend constexpr auto operator<=>(Instant, Instant) = default;

 private:
  constexpr explicit Instant(std::int64_t us) : us_(us) {}
  std::int64_t us_ = 0;
};

// Current system time, microsecond precision.
Instant utc_now();

// Nanoseconds on the monotonic clock (since an arbitrary start): for
// deadlines and intervals, which a change of the system time must not move.
std::int64_t monotonic_ns();

// The clock a component reads: a function giving the current Instant. An
// empty Clock means utc_now. Every `now` option of an operation overrides
// the component's clock for that call. A Clock is called from whichever
// thread uses its component; a custom one shared between threads must be
// safe for that.
using Clock = std::function<Instant()>;
// Reads `clock`, or utc_now when it is empty.
inline Instant read_clock(const Clock& clock) { return clock ? clock() : utc_now(); }
// The instant an operation runs at: `given` (an operation's `now` option)
// when present, otherwise a reading of `clock` (utc_now when it is empty).
// The clock is read only when nothing is given.
inline Instant resolve_now(const std::optional<Instant>& given, const Clock& clock) {
  return given ? *given : read_clock(clock);
}
// The same with the system clock.
inline Instant resolve_now(const std::optional<Instant>& given) {
  return given ? *given : utc_now();
}
// YYYY-MM-DDTHH:MM:SS[.ffffff]Z.
std::string isoformat(Instant t);
// Reads a timestamp text (offset required). InvalidInput on failure, with
// "timestamps must include a timezone" when no offset is given.
Instant parse_time(std::string_view text);
// Texts given as literals or std::string read as text, not as JSON values.
inline Instant parse_time(const char* text) { return parse_time(std::string_view(text)); }
inline Instant parse_time(const std::string& text) { return parse_time(std::string_view(text)); }
inline Instant parse_time(const json::string& text) {
  return parse_time(std::string_view(text.data(), text.size()));
}
// As parse_time, for a JSON value: WrongType when it is not a string.
Instant parse_time(const Value& v);

}  // namespace quorvanta
