// A clock that passes on a time source's readings only while they behave:
// never earlier than the last accepted reading, never later than it by
// more than a bound.
//
// A reading keeps the UTC offset its source gave it and is handed back
// unchanged; readings compare by the moment they denote. Steps are exact
// integer microseconds, for any bound up to INT64_MAX seconds.
//
// A clock read less often than once per bound refuses every reading after
// the pause (each one jumps too far from the last accepted one) until
// `reset`.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/time.h"
#include "quorvanta/core/types.h"

namespace quorvanta {

// One reading of a time source: a moment with the UTC offset it was
// expressed in, or a bare wall-clock time without an offset (which names
// no moment, and which the trusted clock refuses). An immutable value: safe
// to share between threads.
class ClockReading {
 public:
  // Offsets lie strictly between -24:00 and +24:00.
  static constexpr int kMaxOffsetMinutes = 23 * 60 + 59;

  // The moment `t`, at offset +00:00.
  static ClockReading utc(Instant t);
  // The moment `t` expressed at `offset_minutes` east of UTC (InvalidInput
  // "utc offset must be strictly between -24:00 and +24:00"; InvalidInput
  // "time out of range" when its wall time is outside years 1 to 9999).
  static ClockReading at_offset(Instant t, int offset_minutes);
  // A wall-clock time without an offset: `wall` read as the civil time it
  // writes in UTC.
  static ClockReading naive(Instant wall);

  bool has_offset() const { return offset_minutes_.has_value(); }
  // Minutes east of UTC; absent for a naive reading.
  std::optional<int> offset_minutes() const { return offset_minutes_; }
  // The moment the reading denotes. InvalidInput "reading has no utc
  // offset" for a naive reading.
  Instant instant() const {
    if (!offset_minutes_) no_offset();
    // The wall time is within years 1 to 9999 and the offset under a day:
    // no overflow.
    return Instant::from_micros(wall_.micros() - std::int64_t{*offset_minutes_} * 60'000'000);
  }
  // The civil time as written, as an Instant whose UTC fields are the wall
  // fields.
  Instant wall() const { return wall_; }
  // ISO 8601 extended: YYYY-MM-DDTHH:MM:SS, ".ffffff" only when the
  // microseconds are not zero, then the offset as +HH:MM or -HH:MM ("+00:00"
  // for UTC, never "Z"); nothing for a naive reading.
  std::string isoformat() const;

  // As moments: 12:00+00:00 equals 14:00+02:00. Two naive readings compare
  // by wall time; a naive reading and an aware one are unordered and never
  // equal.
  friend std::partial_ordering operator<=>(const ClockReading& a, const ClockReading& b);
  friend bool operator==(const ClockReading& a, const ClockReading& b) {
    return (a <=> b) == std::partial_ordering::equivalent;
  }
  // Same moment, same offset (or both naive with the same wall time).
  bool identical(const ClockReading& other) const {
    return wall_ == other.wall_ && offset_minutes_ == other.offset_minutes_;
  }

 private:
  ClockReading(Instant wall, std::optional<int> offset) : wall_(wall), offset_minutes_(offset) {}
  [[noreturn]] static void no_offset();
  Instant wall_;
  std::optional<int> offset_minutes_;
};

// A source of readings. An empty source means the system clock in UTC.
using ClockSource = std::function<ClockReading()>;

struct TrustedClockOptions {
  // Default: utc_now() at +00:00.
  ClockSource source = {};
  // The largest accepted step between consecutive accepted readings, in
  // whole seconds; at least 1.
  Int max_forward_jump_seconds = 3600;
};

// Not internally locked: a caller sharing one clock between threads
// serialises its calls to `now` and `reset`.
class TrustedClock {
 public:
  // InvalidInput "max_forward_jump_seconds must be a positive integer" for
  // a bound below 1.
  explicit TrustedClock(TrustedClockOptions options = {});

  // Reads the source once and returns the reading unchanged. Raises
  // TrustedClockError "time source must return a timezone-aware datetime"
  // for a naive reading, "time moved backwards: <new> < <last>" for a
  // reading earlier than the last accepted one, and "time jumped forward
  // beyond <bound>.0s" for a step strictly greater than the bound. A refused
  // reading is not stored. The source's own errors reach the caller
  // unchanged.
  ClockReading now();
  // Forgets the last reading: the next one is accepted without comparison.
  void reset() noexcept { last_.reset(); }

  std::int64_t max_forward_jump_seconds() const { return bound_seconds_; }
  const std::optional<ClockReading>& last_reading() const { return last_; }

 private:
  [[noreturn]] void refuse_backwards(const ClockReading& reading) const;
  [[noreturn]] void refuse_jump() const;

  ClockSource source_;
  std::int64_t bound_seconds_;
  std::int64_t bound_micros_;  // the bound, saturated at INT64_MAX
  std::optional<ClockReading> last_;
  std::int64_t last_micros_ = 0;  // last_->instant(), while there is one
};

}  // namespace quorvanta
