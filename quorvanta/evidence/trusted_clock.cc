#include "quorvanta/evidence/trusted_clock.h"

#include <limits>
#include <string>
#include <utility>

namespace quorvanta {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerMinute = 60 * kMicrosPerSecond;

// The wall times the text form can write: 0001-01-01T00:00:00 to
// 9999-12-31T23:59:59.999999, in microseconds since the epoch. Constants,
// so readings made during static initialisation see them.
constexpr std::int64_t kMinWall = -62'135'596'800'000'000;
constexpr std::int64_t kMaxWall = 253'402'300'799'999'999;

Instant checked_wall(std::int64_t moment, std::int64_t offset_micros) {
  std::int64_t wall = 0;
  if (__builtin_add_overflow(moment, offset_micros, &wall) || wall < kMinWall || wall > kMaxWall)
    throw InvalidInput("time out of range");
  return Instant::from_micros(wall);
}

void append_two(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

ClockReading ClockReading::utc(Instant t) { return ClockReading(checked_wall(t.micros(), 0), 0); }

ClockReading ClockReading::at_offset(Instant t, int offset_minutes) {
  if (offset_minutes < -kMaxOffsetMinutes || offset_minutes > kMaxOffsetMinutes)
    throw InvalidInput("utc offset must be strictly between -24:00 and +24:00");
  return ClockReading(checked_wall(t.micros(), offset_minutes * kMicrosPerMinute), offset_minutes);
}

ClockReading ClockReading::naive(Instant wall) {
  return ClockReading(checked_wall(wall.micros(), 0), std::nullopt);
}

void ClockReading::no_offset() { throw InvalidInput("reading has no utc offset"); }

std::string ClockReading::isoformat() const {
  std::string text = quorvanta::isoformat(wall_);
  text.pop_back();  // the "Z" of the UTC form
  if (!offset_minutes_) return text;
  const int off = *offset_minutes_;
  const int magnitude = off < 0 ? -off : off;
  text.push_back(off < 0 ? '-' : '+');
  append_two(text, magnitude / 60);
  text.push_back(':');
  append_two(text, magnitude % 60);
  return text;
}

std::partial_ordering operator<=>(const ClockReading& a, const ClockReading& b) {
  if (a.has_offset() != b.has_offset()) return std::partial_ordering::unordered;
  if (!a.has_offset()) return a.wall_ <=> b.wall_;
  return a.instant() <=> b.instant();
}

TrustedClock::TrustedClock(TrustedClockOptions options)
    : source_(std::move(options.source)), bound_seconds_(options.max_forward_jump_seconds) {
  if (bound_seconds_ < 1) throw InvalidInput("max_forward_jump_seconds must be a positive integer");
  // A bound too large to scale exceeds every possible step (the widest is
  // under 3.2e17 microseconds), so saturating it changes no outcome.
  bound_micros_ = bound_seconds_ > std::numeric_limits<std::int64_t>::max() / kMicrosPerSecond
                      ? std::numeric_limits<std::int64_t>::max()
                      : bound_seconds_ * kMicrosPerSecond;
}

ClockReading TrustedClock::now() {
  ClockReading reading = source_ ? source_() : ClockReading::utc(utc_now());
  if (!reading.has_offset())
    throw TrustedClockError("time source must return a timezone-aware datetime");
  const std::int64_t micros = reading.instant().micros();
  if (last_) {
    // Both moments lie within a day of years 1 to 9999: the difference
    // fits easily in 64 bits.
    const std::int64_t step = micros - last_micros_;
    if (step < 0) refuse_backwards(reading);
    if (step > bound_micros_) refuse_jump();
  }
  last_ = reading;
  last_micros_ = micros;
  return reading;
}

void TrustedClock::refuse_backwards(const ClockReading& reading) const {
  throw TrustedClockError("time moved backwards: " + reading.isoformat() + " < " +
                          last_->isoformat());
}

void TrustedClock::refuse_jump() const {
  throw TrustedClockError("time jumped forward beyond " + std::to_string(bound_seconds_) + ".0s");
}

}  // namespace quorvanta
