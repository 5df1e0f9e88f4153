/*
 * Tests the Instant text form and the clock helpers. isoformat must write UTC with a fraction only
 * when one is set, and refuse years outside 1 to 9999. parse_time must accept the listed ISO-style
 * forms with a required offset, give a dedicated message when the offset is missing, and refuse
 * all other text by naming it. The remaining tests cover plus_seconds rounding, from_utc range
 * checks and resolve_now reading its clock only when needed. A seeded random sweep checks that the
 * text form reads back to the same instant and agrees with <chrono>'s calendar. Refusals are
 * compared as written text, so the error type and its message are checked together.
 */
#include "quorvanta/core/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/text.h"

namespace quorvanta {
namespace {

// "no error", or the written failure of a refused text.
std::string refusal(std::string_view text) {
  // The parsed Instant is discarded: only whether parse_time throws, and what it throws, reaches
  // the written result.
  return qvtest::written([&] { parse_time(text); });
}

// Six fraction digits are written whenever any microsecond is set, so 120 µs gives .000120 and
// 120000 µs gives .120000. from_micros(-1) shows that an instant before the epoch borrows from the
// previous second instead of being truncated toward zero.
TEST(Isoformat, WritesUtcWithFractionOnlyWhenNonZero) {
  struct Case {
    Instant t;
    std::string text;
  };
  const Instant noon = Instant::from_utc(2025, 6, 1, 12);
  const std::vector<Case> cases = {
      {noon, "2025-06-01T12:00:00Z"},
      {noon.plus_micros(120), "2025-06-01T12:00:00.000120Z"},
      {noon.plus_micros(120'000), "2025-06-01T12:00:00.120000Z"},
      {noon.plus_micros(999'999), "2025-06-01T12:00:00.999999Z"},
      {Instant::from_micros(0), "1970-01-01T00:00:00Z"},
      {Instant::from_micros(-1), "1969-12-31T23:59:59.999999Z"},
      {Instant::from_utc(1, 1, 1), "0001-01-01T00:00:00Z"},
      {Instant::from_utc(999, 3, 4, 5, 6, 7), "0999-03-04T05:06:07Z"},
      {Instant::from_utc(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z"},
      {Instant::from_utc(9999, 12, 31, 23, 59, 59, 999'999), "9999-12-31T23:59:59.999999Z"},
      // An instant read at +02:00 is written in UTC, never as "+00:00".
      {parse_time("2025-06-01T14:00:00+02:00"), "2025-06-01T12:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(isoformat(c.t), c.text) << c.t.micros();
}

// Each bound is tested one microsecond past the writable range, 0001-01-01T00:00:00Z and
// 9999-12-31T23:59:59.999999Z. The int64 extremes must also surface as InvalidInput and not as
// some other failure.
TEST(Isoformat, RefusesInstantsOutsideTheFourDigitYears) {
  for (const std::int64_t us :
       {Instant::from_utc(1, 1, 1).micros() - 1,
        Instant::from_utc(9999, 12, 31, 23, 59, 59, 999'999).micros() + 1,
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_THROW(isoformat(Instant::from_micros(us)), InvalidInput) << us;
  }
}

// Offsets are subtracted to reach UTC: 03:04:05+01:30 becomes 01:34:05Z and 03:04:05-05:30 becomes
// 08:34:05Z. Minutes and seconds may be omitted, a comma may stand for the decimal point, and a
// fraction of only zeros is written without one.
TEST(ParseTime, ReadsEveryAcceptedForm) {
  struct Case {
    std::string text;
    std::string utc;
  };
  const std::vector<Case> cases = {
      {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05.1Z", "2025-01-02T03:04:05.100000Z"},
      {"2025-01-02 03:04:05+01:00", "2025-01-02T02:04:05Z"},
      {"2025-01-02T03:04Z", "2025-01-02T03:04:00Z"},
      {"2025-01-02T03Z", "2025-01-02T03:00:00Z"},
      {"2025-01-02T03+01:00", "2025-01-02T02:00:00Z"},
      // Digits after the sixth are dropped, not rounded.
      {"2025-01-02T03:04:05.1234567Z", "2025-01-02T03:04:05.123456Z"},
      {"2025-01-02T03:04:05.9999999999Z", "2025-01-02T03:04:05.999999Z"},
      {"2025-01-02T03:04:05." + std::string(80, '7') + "Z", "2025-01-02T03:04:05.777777Z"},
      {"2025-01-02T03:04:05.000120Z", "2025-01-02T03:04:05.000120Z"},
      {"2025-01-02T03:04:05,5Z", "2025-01-02T03:04:05.500000Z"},
      {"2025-01-02T03:04:05.000000Z", "2025-01-02T03:04:05Z"},
      // Offsets: +HH:MM, +HHMM, +HH, negative, minus zero.
      {"2025-01-02T03:04:05+00:00", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05+0130", "2025-01-02T01:34:05Z"},
      {"2025-01-02T03:04:05+01", "2025-01-02T02:04:05Z"},
      {"2025-01-02T03:04:05-05:30", "2025-01-02T08:34:05Z"},
      {"2025-01-02T03:04:05-00:00", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05+23:59", "2025-01-01T03:05:05Z"},
      {"2025-01-02T03:04:05.5-0100", "2025-01-02T04:04:05.500000Z"},
      // The conversion to UTC crosses days, months, years and leap days.
      {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z"},
      {"2024-02-28T23:30:00-01:00", "2024-02-29T00:30:00Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      // Any single character separates date and time, also a non-ASCII one.
      {"2025-01-02x03:04:05Z", "2025-01-02T03:04:05Z"},
      {"2025-01-02\xc3\xa9"
       "03:04:05Z",
       "2025-01-02T03:04:05Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"},
  };
  // Acceptance is checked first and the UTC form is compared only for accepted text, so a refused
  // case reports its refusal message once instead of also throwing out of the second check.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.text), "no error") << c.text;
    if (refusal(c.text) == "no error") {
      EXPECT_EQ(isoformat(parse_time(c.text)), c.utc) << c.text;
    }
  }
}

// Text without any offset, even a bare date or a valid leap day, gets the dedicated timezone
// message instead of the generic invalid-timestamp one.
TEST(ParseTime, TextWithoutOffsetNeedsATimezone) {
  for (const std::string text :
       {"2025-01-02", "2025-01-02T03:04:05", "2025-01-02T03:04", "2025-01-02 03",
        "2025-01-02T03:04:05.123456", "2024-02-29T00:00:00"}) {
    EXPECT_EQ(refusal(text), "InvalidInput: timestamps must include a timezone") << text;
  }
}

// Each refusal's message ends with the text as printable renders it, so each expectation is built
// with that same function instead of being spelled out.
TEST(ParseTime, RefusesUnreadableTextNamingIt) {
  const std::vector<std::string> texts = {
      "", "garbage",
      "2025-01-02T03:04:05z",  // lower-case z is not a zone designator
      "2025-01-02T03:04:05ZZ", "2025-01-02T03:04:05+00:00Z", " 2025-01-02T03:04:05Z",
      "2025-01-02T03:04:05Z ", "2025-01-02T03:04:05Z\n", "2025-01-02T", "2025-01-02TZ",
      "2025-01-02TT03:04Z", "2025-1-02T03:04:05Z", "25-01-02T03:04:05Z", "2025-01-02T3:04:05Z",
      "2025-01-02T03:4:05Z", "2025-01-02T03:04:5Z", "2025-01-02T03:04:05.Z",
      "2025-01-02T03:04:05.1a+00:00", "2025-01-02T03.5Z", "2025-01-02T03:04.5Z",
      "2025-01-02T03:04:05+1", "2025-01-02T03:04:05+01:0", "2025-01-02T03:04:05+010",
      "2025-01-02T03:04:05+01:00:00", "2025-01-02T03:04:05+",
      "20250102T030405Z",      // basic form is not read
      "2025-W01-1T03:04:05Z",  // nor week dates
      "2025-13-02T00:00:00Z", "2025-00-02T00:00:00Z", "2025-01-00T00:00:00Z",
      "2025-01-32T00:00:00Z", "2025-04-31T00:00:00Z", "2025-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z", "0000-01-01T00:00:00Z", "2025-01-02T24:00:00Z",
      "2025-01-02T23:60:00Z", "2025-01-02T23:59:60Z", "2025-01-02T03:04:05+24:00",
      "2025-01-02T03:04:05+01:60",
      "2025-13-02",  // range faults win over the missing offset
      // The UTC instant would fall outside the years 1 to 9999.
      "0001-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00",
      std::string("2025-01-02\xff"
                  "03:04:05Z"),
      std::string("2025-01-02T03:04:05\0Z", 21),
      "\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa5-01-02T03:04:05Z",  // non-ASCII digits
  };
  for (const auto& t : texts) {
    EXPECT_EQ(refusal(t), "InvalidInput: invalid timestamp " + printable(t)) << t;
  }
  // Pins the rendering for one plain ASCII text: printable wraps it in single quotes.
  EXPECT_EQ(refusal("2025-01-02T03:04:05z"),
            "InvalidInput: invalid timestamp '2025-01-02T03:04:05z'");
}

// A JSON value of a non-string kind is a WrongType, while a string whose content is refused stays
// InvalidInput, so callers can tell a wrong kind from bad text.
TEST(ParseTime, JsonValueMustBeAString) {
  EXPECT_EQ(parse_time(Value("2025-01-02T03:04:05Z")), Instant::from_utc(2025, 1, 2, 3, 4, 5));
  for (const Value& v : {Value(nullptr), Value(true), Value(20250102), Value(1.5), Value(Array{}),
                         Value(Object{})}) {
    EXPECT_THROW(parse_time(v), WrongType) << v;
  }
  EXPECT_THROW(parse_time(Value("2025-01-02")), InvalidInput);
}

// Ordering uses only the stored UTC microseconds: 13:00+02:00 is 11:00Z, so it sorts before
// 12:00Z.
TEST(Instant, ComparesByTheMomentWhateverTheOffset) {
  EXPECT_EQ(parse_time("2025-06-01T14:00:00+02:00"), parse_time("2025-06-01T12:00:00Z"));
  EXPECT_EQ(parse_time("2025-06-01T07:00:00-05:00"), parse_time("2025-06-01T12:00:00-00:00"));
  EXPECT_LT(parse_time("2025-06-01T13:00:00+02:00"), parse_time("2025-06-01T12:00:00Z"));
}

// Each case breaks exactly one field: 29 February in a non-leap year, year 0 or 10000, hour 24,
// minute or second 60, a microsecond outside 0..999999, or month 13.
TEST(Instant, FromUtcRefusesInvalidDates) {
  struct Case {
    int y, mo, d, h, mi, s, us;
  };
  for (const auto& c : std::vector<Case>{{2025, 2, 29, 0, 0, 0, 0},
                                         {0, 1, 1, 0, 0, 0, 0},
                                         {10000, 1, 1, 0, 0, 0, 0},
                                         {2025, 1, 1, 24, 0, 0, 0},
                                         {2025, 1, 1, 0, 60, 0, 0},
                                         {2025, 1, 1, 0, 0, 60, 0},
                                         {2025, 1, 1, 0, 0, 0, 1'000'000},
                                         {2025, 1, 1, 0, 0, 0, -1},
                                         {2025, 13, 1, 0, 0, 0, 0}}) {
    EXPECT_THROW(Instant::from_utc(c.y, c.mo, c.d, c.h, c.mi, c.s, c.us), InvalidInput) << c.y;
  }
}

// Rounding goes to the nearest microsecond in both directions: 0.0000004 s is 0.4 µs and gives 0,
// 0.0000006 s gives 1, -0.0000006 s gives -1, and 0.1234564 s gives 123456.
TEST(Instant, PlusSecondsRoundsToTheNearestMicrosecond) {
  const Instant t = Instant::from_utc(2025, 6, 1, 12);
  struct Case {
    double seconds;
    std::int64_t micros;
  };
  for (const auto& c : std::vector<Case>{{0.0, 0},
                                         {1.0, 1'000'000},
                                         {1.5, 1'500'000},
                                         {-2.25, -2'250'000},
                                         {0.0000004, 0},
                                         {0.0000006, 1},
                                         {-0.0000006, -1},
                                         {0.1234564, 123'456},
                                         {86400.0 * 365, 86'400'000'000LL * 365}}) {
    EXPECT_EQ(t.plus_seconds(c.seconds).micros() - t.micros(), c.micros) << c.seconds;
  }
  // Non-finite and huge spans are refused. The last one, 8000 years of 366 days, is about 2.5e17
  // µs and still fits in int64, yet it must be refused as well.
  for (const double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), 1e300, -1e300, 86400.0 * 366 * 8000}) {
    EXPECT_THROW(t.plus_seconds(bad), InvalidInput) << bad;
  }
}

// The counting clock shows that resolve_now takes a given instant without reading the clock at
// all, and reads the clock exactly once when no instant is given.
TEST(ResolveNow, GivenInstantWinsAndTheClockIsReadOnlyWithoutOne) {
  const Instant given = Instant::from_utc(2026, 5, 4, 10, 0, 0);
  const Instant clocked = Instant::from_utc(2030, 1, 1);
  int reads = 0;
  const Clock clock = [&] {
    ++reads;
    return clocked;
  };
  EXPECT_EQ(resolve_now(given, clock), given);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(resolve_now(std::nullopt, clock), clocked);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(resolve_now(given), given);
  // Without an instant: the clock, or the system clock when it is empty.
  const Instant before = utc_now();
  // With an empty Clock, the result must fall between two utc_now readings taken around it, which
  // shows that the system clock was used.
  const Instant now = resolve_now(std::nullopt, Clock{});
  EXPECT_LE(before, now);
  EXPECT_LE(now, utc_now());
  EXPECT_LE(now, resolve_now(std::nullopt));
}

TEST(Instant, UtcNowHasMicrosecondPrecisionAndRoundTrips) {
  // The bound is floored to whole microseconds because utc_now keeps only that precision, and an
  // unfloored bound could exceed a reading taken moments later. The round trip through isoformat
  // then shows that no sub-microsecond part is lost.
  const auto before = std::chrono::floor<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const Instant now = utc_now();
  EXPECT_GE(now.micros(), before.count());
  EXPECT_GT(now, Instant::from_utc(2024, 1, 1));
  EXPECT_EQ(parse_time(isoformat(now)), now);
}

// Random instants across the whole writable range: the text form reads back
// to the same instant, and its calendar fields agree with <chrono>'s.
TEST(Instant, TextFormRoundTripsAndAgreesWithTheStandardCalendar) {
  // A fixed seed makes every run draw the same 3000 instants, so any failure reproduces.
  std::mt19937_64 rng(20250601);
  const std::int64_t lo = Instant::from_utc(1, 1, 1).micros();
  const std::int64_t hi = Instant::from_utc(9999, 12, 31, 23, 59, 59, 999'999).micros();
  std::uniform_int_distribution<std::int64_t> any(lo, hi);
  std::uniform_int_distribution<int> coarse(0, 3);
  for (int i = 0; i < 3000; ++i) {
    std::int64_t us = any(rng);
    // About one draw in four is cut to a whole second so that the fraction-free form is covered.
    // For a negative count, % is negative: -1500000 % 1000000 is -500000, so the result, -1000000,
    // is still a whole second.
    if (coarse(rng) == 0) us -= us % 1'000'000;  // whole seconds too
    const Instant t = Instant::from_micros(us);
    const std::string text = isoformat(t);
    ASSERT_EQ(parse_time(text), t) << text;

    using namespace std::chrono;
    const sys_time<microseconds> tp{microseconds(us)};
    // floor, not a cast, gives the start of the day for instants before 1970, which keeps the time
    // of day in 0..24h for hh_mm_ss.
    const auto day = floor<days>(tp);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> hms{tp - day};
    char expect[40];
    std::snprintf(expect, sizeof expect, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                  int(hms.minutes().count()), int(hms.seconds().count()));
    // The first 19 characters, YYYY-MM-DDTHH:MM:SS, must match the standard calendar's fields.
    ASSERT_EQ(text.substr(0, 19), expect) << us;
    // The text is 20 characters long, seconds plus Z, exactly when the subsecond part is zero; any
    // fraction adds seven more.
    ASSERT_EQ(text.size() == 20, hms.subseconds().count() == 0) << text;
  }
}

}  // namespace
}  // namespace quorvanta
