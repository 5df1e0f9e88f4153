/*
 * Tests for TrustedClock, which hands out readings from a ClockSource only when they are
 * timezone-aware, not earlier than the last accepted reading and not more than
 * max_forward_jump_seconds past it, and for ClockReading, which pairs an instant with an optional
 * UTC offset. The `run` helper builds a clock over a scripted source, pushes one reading per step,
 * compares the text `qvtest::written` captures with the expected outcome, and mirrors the last
 * accepted reading so it can check that refusals leave the stored reading alone. Later tests cover
 * the bound's validation, errors raised by the source, the default UTC source, and ClockReading's
 * formatting, ordering and range.
 */
#include "quorvanta/evidence/trusted_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

// Microseconds per second, the unit Instant arithmetic uses through plus_micros and from_micros.
constexpr std::int64_t kSecond = 1'000'000;

// A reading whose wall time is the given civil time at `offset_minutes`.
ClockReading local(int y, int mo, int d, int h, int mi, int s, int us = 0, int offset_minutes = 0) {
  // The instant is the wall time minus the offset: 14:00 at +120 minutes is 14:00 − 2h = 12:00
  // UTC, and 06:30 at −330 is 06:30 + 5h30 = 12:00 UTC.
  const Instant wall = Instant::from_utc(y, mo, d, h, mi, s, us);
  return ClockReading::at_offset(wall.plus_micros(-std::int64_t{offset_minutes} * 60 * kSecond),
                                 offset_minutes);
}

// Noon UTC at offset 0; most scenarios step relative to it.
const ClockReading kT = local(2026, 1, 1, 12, 0, 0);

ClockReading plus(const ClockReading& r, std::int64_t micros) {
  // Keeps the offset of `r` and moves only its instant; dereferencing offset_minutes means `r`
  // must be an aware reading, never a naive one.
  return ClockReading::at_offset(r.instant().plus_micros(micros), *r.offset_minutes());
}

// A source that hands out the scripted readings in turn.
struct Script {
  // Shared so that each copy of the source lambda pops from the same deque `run` pushes to; every
  // `now` takes exactly one reading, and `run` pushes exactly one before each call, so the deque
  // is empty between steps.
  std::shared_ptr<std::deque<ClockReading>> left = std::make_shared<std::deque<ClockReading>>();
  ClockSource source() const {
    return [left = left] {
      ClockReading r = left->front();
      left->pop_front();
      return r;
    };
  }
};

// One call of `now` (or a reset): the reading the source gives and the
// written outcome.
struct Step {
  std::optional<ClockReading> reading;  // absent: reset()
  // The text expected from `qvtest::written` when the call raises nothing.
  std::string want = "no error";
};

// `accepted` is the test's own record of the reading the clock should hold; it changes only on a
// step that expects no error or on a reset.
void run(const char* name, std::int64_t bound, const std::vector<Step>& steps) {
  Script script;
  TrustedClock clock({.source = script.source(), .max_forward_jump_seconds = bound});
  std::optional<ClockReading> accepted;
  int i = 0;
  for (const Step& step : steps) {
    // Labels any failure with the scenario name and the step index.
    SCOPED_TRACE(std::string(name) + " step " + std::to_string(i++));
    if (!step.reading) {
      clock.reset();
      accepted.reset();
      EXPECT_FALSE(clock.last_reading().has_value());
      continue;
    }
    script.left->push_back(*step.reading);
    std::optional<ClockReading> got;
    // Captures the text of any error `now` raises, or "no error", for comparison with the step's
    // expected outcome.
    EXPECT_EQ(qvtest::written([&] { got = clock.now(); }), step.want);
    if (step.want == "no error") {
      ASSERT_TRUE(got.has_value());
      // `identical` rather than `==`, since `==` compares instants only (see FormCompareAndRange),
      // so this also checks that the offset came back unchanged.
      EXPECT_TRUE(got->identical(*step.reading)) << got->isoformat();
      accepted = *step.reading;
    }
    // A refused reading is not stored.
    ASSERT_EQ(clock.last_reading().has_value(), accepted.has_value());
    if (accepted) {
      EXPECT_TRUE(clock.last_reading()->identical(*accepted));
    }
  }
}

TEST(TrustedClock, ScriptedReadings) {
  const std::string fwd = "TrustedClockError: time jumped forward beyond 3600.0s";
  const std::string naive = "TrustedClockError: time source must return a timezone-aware datetime";
  // A first reading is accepted whatever its value, and a reading equal to the last one is not a
  // backwards move.
  run("first and equal", 3600, {{kT}, {kT}, {kT}});
  run("first reading of any value", 3600, {{local(1, 1, 1, 0, 0, 0)}, {local(1, 1, 1, 0, 0, 0)}});
  // All three readings are the same instant, 12:00 UTC, so the differing offsets never count as
  // movement.
  run("offsets", 3600,
      {{local(2026, 1, 1, 12, 0, 0, 0, 0)},
       {local(2026, 1, 1, 14, 0, 0, 0, 120)},
       {local(2026, 1, 1, 6, 30, 0, 0, -330)}});
  // 13:59:59.000001+02:00 is 11:59:59.000001 UTC, just under one second before the accepted 12:00
  // UTC; the message writes each reading at its own offset.
  run("backwards across offsets", 3600,
      {{local(2026, 1, 1, 12, 0, 0, 0, 0)},
       {local(2026, 1, 1, 13, 59, 59, 1, 120),
        "TrustedClockError: time moved backwards: 2026-01-01T13:59:59.000001+02:00 < "
        "2026-01-01T12:00:00+00:00"}});
  run("one second back", 3600,
      {{kT},
       {plus(kT, -kSecond),
        "TrustedClockError: time moved backwards: 2026-01-01T11:59:59+00:00 < "
        "2026-01-01T12:00:00+00:00"},
       // recovery: equal to the last accepted reading
       {kT}});
  // A 250 ms step back at −05:30; the message keeps the sign of the offset and writes microseconds
  // only where they are nonzero.
  run("negative offset in the message", 3600,
      {{local(2026, 1, 1, 12, 0, 0, 250'000, -330)},
       {local(2026, 1, 1, 12, 0, 0, 0, -330),
        "TrustedClockError: time moved backwards: 2026-01-01T12:00:00-05:30 < "
        "2026-01-01T12:00:00.250000-05:30"}});
  // Exactly 3600 s forward is allowed; kT+7200s+1µs is 3600 s plus 1 µs past the accepted kT+3600s
  // and is refused, after which kT+7200s is exactly 3600 s past it and is accepted.
  run("forward boundary", 3600,
      {{kT},
       {plus(kT, 3600 * kSecond)},
       {plus(kT, 7200 * kSecond + 1), fwd},
       // recovery against the last accepted reading, not the refused one
       {plus(kT, 7200 * kSecond)}});
  // After the refusal the last reading is still kT, so kT+1µs is a 1 µs step forward.
  run("one microsecond over", 3600, {{kT}, {plus(kT, 3600 * kSecond + 1), fwd}, {plus(kT, 1)}});
  // The bound appears in the message with one decimal place: 1 becomes "1.0s".
  run("bound 1", 1,
      {{kT},
       {plus(kT, 2 * kSecond), "TrustedClockError: time jumped forward beyond 1.0s"},
       {plus(kT, kSecond)}});
  // After a reset the next reading counts as a first reading, so a jump back to 1970 is accepted.
  run("reset", 3600,
      {{kT},
       {plus(kT, 60 * kSecond)},
       {},
       {local(1970, 1, 1, 0, 0, 0)},
       {local(1970, 1, 1, 1, 0, 0)}});
  // Both refusals leave kT stored; only after the reset is the same 10-hour-later reading
  // accepted, as a first reading.
  run("reset after refusals", 3600,
      {{kT},
       {plus(kT, -1),
        "TrustedClockError: time moved backwards: "
        "2026-01-01T11:59:59.999999+00:00 < 2026-01-01T12:00:00+00:00"},
       {plus(kT, 10 * 3600 * kSecond), fwd},
       {},
       {plus(kT, 10 * 3600 * kSecond)}});
  // A naive reading is refused both as a first reading and after an accepted one, and in neither
  // case changes what is stored.
  run("naive, no last reading", 3600, {{ClockReading::naive(kT.wall()), naive}, {kT}});
  run("naive, with a last reading", 3600,
      {{kT}, {ClockReading::naive(kT.wall()), naive}, {plus(kT, kSecond)}});
  // No step overflows, whatever the bound: the widest step there is
  // (year 1 to year 9999) passes a bound of INT64_MAX seconds and is refused
  // by one far below it, with the bound written exactly.
  const ClockReading first = local(1, 1, 1, 0, 0, 0, 0, 23 * 60 + 59);
  const ClockReading last = local(9999, 12, 31, 23, 59, 59, 999'999, -(23 * 60 + 59));
  // A bound of INT64_MAX seconds is far beyond the gap, so the step is accepted.
  run("INT64_MAX bound", std::numeric_limits<std::int64_t>::max(), {{first}, {last}});
  // 1e11 seconds is below the roughly 3.2e11-second gap, so the step is refused, and the bound is
  // written in full rather than in exponent form.
  run("wide bound", 100'000'000'000,
      {{first}, {last, "TrustedClockError: time jumped forward beyond 100000000000.0s"}});
}

// Zero, negative values and INT64_MIN are refused when the clock is built; the default bound is
// 3600.
TEST(TrustedClock, Bounds) {
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{-1},
                           std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_RAISES(InvalidInput, TrustedClock({.max_forward_jump_seconds = bad}),
                  "max_forward_jump_seconds must be a positive integer");
  }
  EXPECT_EQ(TrustedClock().max_forward_jump_seconds(), 3600);
  EXPECT_EQ(TrustedClock({.max_forward_jump_seconds = 1}).max_forward_jump_seconds(), 1);
  // A boolean or a fraction cannot become a bound.
  static_assert(!std::is_convertible_v<bool, Int>);
  static_assert(!std::is_convertible_v<double, Int>);
}

// Errors raised by the source reach the caller as their own types, the stored reading stays the
// first kT, and `calls` ends at 3, so the clock makes one source call per `now`.
TEST(TrustedClock, SourceErrorsPassUnchanged) {
  struct SensorOffline : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  int calls = 0;
  TrustedClock clock({.source = [&]() -> ClockReading {
    if (++calls == 2) throw SensorOffline("gps lost");
    if (calls == 3) throw PermissionDenied("no time for you");
    return kT;
  }});
  clock.now();
  EXPECT_THROW(clock.now(), SensorOffline);
  EXPECT_RAISES(PermissionDenied, clock.now(), "no time for you");
  EXPECT_TRUE(clock.last_reading()->identical(kT));
  EXPECT_EQ(calls, 3);
}

// Two readings from the real UTC clock: offset 0, not before `before`, in order, and written with
// "+00:00".
TEST(TrustedClock, DefaultSourceIsTheUtcClock) {
  TrustedClock clock;
  const Instant before = utc_now();
  const ClockReading a = clock.now();
  const ClockReading b = clock.now();
  EXPECT_EQ(a.offset_minutes(), 0);
  EXPECT_LE(before, a.instant());
  EXPECT_LE(a, b);
  EXPECT_TRUE(a.isoformat().ends_with("+00:00"));
}

// isoformat writes microseconds only when nonzero and drops the offset for a naive reading. `==`
// compares instants, `identical` also compares offsets, and a naive reading is unordered against
// an aware one, while two naive readings compare by wall time. Offsets must lie strictly inside
// ±24:00, so ±23:59 is accepted. The wall time must fall in years 1 to 9999: one microsecond past
// the end of 9999 is refused, and so is year 1 at offset −1, whose wall time would fall in year 0.
TEST(ClockReading, FormCompareAndRange) {
  EXPECT_EQ(local(2026, 1, 1, 13, 59, 59, 1, 120).isoformat(), "2026-01-01T13:59:59.000001+02:00");
  EXPECT_EQ(local(2026, 1, 1, 0, 0, 0, 0, -(23 * 60 + 59)).isoformat(),
            "2026-01-01T00:00:00-23:59");
  EXPECT_EQ(ClockReading::naive(kT.wall()).isoformat(), "2026-01-01T12:00:00");
  const ClockReading a = local(2026, 1, 1, 12, 0, 0, 0, 0), b = local(2026, 1, 1, 14, 0, 0, 0, 120);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.identical(b));
  EXPECT_EQ(b.instant(), a.instant());
  EXPECT_LT(a, plus(b, 1));
  const ClockReading n = ClockReading::naive(a.wall());
  EXPECT_FALSE(n == a);
  EXPECT_EQ(a <=> n, std::partial_ordering::unordered);
  EXPECT_EQ(n, ClockReading::naive(a.wall()));
  EXPECT_RAISES(InvalidInput, n.instant(), "reading has no utc offset");
  EXPECT_RAISES(InvalidInput, ClockReading::at_offset(kT.instant(), 24 * 60),
                "utc offset must be strictly between -24:00 and +24:00");
  EXPECT_RAISES(InvalidInput, ClockReading::at_offset(kT.instant(), -24 * 60),
                "utc offset must be strictly between -24:00 and +24:00");
  // The wall time must be writable: years 1 to 9999.
  EXPECT_EQ(ClockReading::utc(Instant::from_utc(1, 1, 1)).isoformat(), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(ClockReading::utc(Instant::from_utc(9999, 12, 31, 23, 59, 59, 999'999)).isoformat(),
            "9999-12-31T23:59:59.999999+00:00");
  EXPECT_RAISES(
      InvalidInput,
      ClockReading::utc(Instant::from_utc(9999, 12, 31, 23, 59, 59, 999'999).plus_micros(1)),
      "time out of range");
  EXPECT_RAISES(InvalidInput, ClockReading::at_offset(Instant::from_utc(1, 1, 1), -1),
                "time out of range");
  EXPECT_RAISES(InvalidInput,
                ClockReading::utc(Instant::from_micros(std::numeric_limits<std::int64_t>::max())),
                "time out of range");
  EXPECT_RAISES(
      InvalidInput,
      ClockReading::at_offset(Instant::from_micros(std::numeric_limits<std::int64_t>::max()), 60),
      "time out of range");
}

}  // namespace
}  // namespace quorvanta
