/*
 * Checks the conversions between Unix seconds, RFC 3339 texts, plain dates and day numbers. Fixed
 * tables anchor the functions at known instants, and long loops then convert there and back, so
 * that errors between the anchors show as well. parseRFC3339 and parseDate return an optional that
 * must be empty for a malformed text. The tables include seconds before 1970, leap days and the
 * ends of the years 1 to 9999, where rounding toward zero or a wrong leap rule would show.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <optional>

namespace mirvak {
namespace {

// The test runner sets TZ=Pacific/Kiritimati (UTC+14) so that any use of the
// local zone shifts dates and shows up here.

TEST(Time, FormatsRFC3339InUTC) {
  struct Case {
    int64_t unix;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-14182940, "1969-07-20T20:17:40Z"},
      {951825600, "2000-02-29T12:00:00Z"},
      {1767268800, "2026-01-01T12:00:00Z"},
      {1797314604, "2026-12-15T06:03:24Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  // Each row serves both directions. The row for -1 fails if the day is found by division that
  // rounds toward zero, since that would give day 0 instead of day -1.
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339(c.unix), c.want);
    EXPECT_EQ(parseRFC3339(c.want), c.unix) << c.want;
  }
}

TEST(Time, RFC3339RoundTripsAcrossTheRange) {
  // A stride that is prime to the day length visits every time of day.
  for (int64_t t = -62135596800; t <= 253402300799; t += 98'765'431) {
    // The stride is 1143 days and 10,231 seconds, so the date and the time of day both change at
    // each step, for 3195 values in all. ASSERT ends the test at the first mismatch instead of
    // reporting thousands.
    ASSERT_EQ(parseRFC3339(rfc3339(t)), t) << rfc3339(t);
  }
}

// The offset is subtracted to reach UTC: 08:03:24+02:00 is 06:03:24, and 05:03:24+23:00 on the
// 16th falls back to 06:03:24 on the 15th. A negative offset adds: 00:33:24-05:30 is 06:03:24 too.
TEST(Time, ParsesRFC3339Variants) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"2026-12-15T06:03:24.999999999Z", 1797314604},  // fractions truncate
      {"2026-12-15T06:03:24.5Z", 1797314604},
      {"2026-12-15T06:03:24.123456789123Z", 1797314604},
      {"1969-12-31T23:59:59.5Z", -1},  // the earlier second, also before 1970
      {"2026-12-15T08:03:24+02:00", 1797314604},
      {"2026-12-15T00:33:24-05:30", 1797314604},
      {"2026-12-15T06:03:24+00:00", 1797314604},
      {"2026-12-15T06:03:24-00:00", 1797314604},
      {"2026-12-16T05:03:24.25+23:00", 1797314604},
      {"2028-02-29T00:00:00Z", 1835395200},
      {"0001-01-01T00:00:00Z", -62135596800},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.in), c.want) << c.in;
}

TEST(Time, RejectsMalformedRFC3339) {
  const char* cases[] = {
      "",
      "2026-12-15",
      "2026-12-15T06:03:24",   // no zone
      "2026-12-15t06:03:24Z",  // lower-case separator
      "2026-12-15 06:03:24Z",
      "2026-12-15T06:03:24z",
      "2026-12-15T06:03:24ZZ",
      "2026-12-15T06:03:24Z ",
      " 2026-12-15T06:03:24Z",
      "2026-12-15T06:03:24.Z",  // point without digits
      "2026-12-15T06:03:24,5Z",
      "2026-12-15T06:03:24+0200",
      "2026-12-15T06:03:24+02",
      "2026-12-15T06:03:24+24:00",
      "2026-12-15T06:03:24+02:60",
      "2026-12-15T06:03:24+02:00x",
      "2026-13-15T06:03:24Z",
      "2026-00-15T06:03:24Z",
      "2026-12-00T06:03:24Z",
      "2026-12-32T06:03:24Z",
      "2026-02-29T06:03:24Z",  // not a leap year
      "2026-04-31T06:03:24Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T06:60:24Z",
      "2026-12-15T06:03:60Z",  // no leap seconds
      "2026-1-15T06:03:24Z",
      "2026-12-15T6:03:24Z",
      "+026-12-15T06:03:24Z",
      "2026/12/15T06:03:24Z",
      "20261215T060324Z",
  };
  // The quotes in the message make a leading or trailing space visible.
  for (const char* in : cases) EXPECT_FALSE(parseRFC3339(in).has_value()) << '"' << in << '"';
}

TEST(Time, CivilDaysRoundTrip) {
  struct Case {
    int64_t y;
    unsigned m, d;
    int64_t days;
  };
  // Years count through a year 0, which is a leap year. 1 January of year 1 is day -719162; going
  // back 366 days and one more gives -719529, which is 31 December of year -1.
  const Case known[] = {
      {1970, 1, 1, 0},    {1969, 12, 31, -1},      {2000, 3, 1, 11017},   {2028, 2, 29, 21243},
      {1, 1, 1, -719162}, {9999, 12, 31, 2932896}, {-1, 12, 31, -719529}, {1600, 2, 29, -135081},
  };
  for (const auto& c : known) {
    EXPECT_EQ(daysFromCivil(c.y, c.m, c.d), c.days) << c.y << '-' << c.m << '-' << c.d;
    int64_t y;
    unsigned m, d;
    civilFromDays(c.days, y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
  // Consecutive day numbers are consecutive calendar days.
  int64_t py;
  unsigned pm, pd;
  // This day only seeds the comparison. The loop runs from before year 0 to beyond 31 December
  // 9999, which is day 2932896.
  civilFromDays(-800'000, py, pm, pd);
  for (int64_t z = -799'999; z <= 3'000'000; ++z) {
    int64_t y;
    unsigned m, d;
    civilFromDays(z, y, m, d);
    // A following day is one of three things: the next day of the same month, the 1st of the next
    // month, or 1 January after 31 December.
    bool nextDay = (y == py && m == pm && d == pd + 1) || (y == py && m == pm + 1 && d == 1) ||
                   (y == py + 1 && m == 1 && d == 1 && pm == 12 && pd == 31);
    ASSERT_TRUE(nextDay) << z;
    ASSERT_EQ(daysFromCivil(y, m, d), z);
    py = y, pm = m, pd = d;
  }
}

TEST(Time, UTCDateIgnoresLocalZone) {
  // 86399 and 86400 are the last second of one UTC day and the first of the next; -1 must fall on
  // the day before 1970 began.
  struct Case {
    int64_t unix;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01"},          {-1, "1969-12-31"},         {86399, "1970-01-01"},
      {86400, "1970-01-02"},      {1767268800, "2026-01-01"},  // noon UTC: already the 2nd at UTC+14
      {1835395200, "2028-02-29"}, {1835481599, "2028-02-29"},
  };
  for (const auto& c : cases) EXPECT_EQ(utcDate(c.unix), c.want) << c.unix;
}

TEST(Time, ParsesStrictCalendarDates) {
  struct Case {
    const char* in;
    // Midnight UTC at the start of the day, or nothing if the text is refused. 2028-02-29 is day
    // 21243, and 21243 * 86400 = 1835395200. 1900 is divisible by 100 but not by 400, so it has no
    // 29 February, while 2000 has one.
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"1970-01-01", 0},
      {"2028-02-29", 1835395200},
      {"2000-02-29", 951782400},
      {"2026-03-01", 1772323200},
      {"1969-12-31", -86400},
      {"2026-02-29", std::nullopt},  // not a leap year
      {"1900-02-29", std::nullopt},
      {"2026-04-31", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-00-10", std::nullopt},
      {"2026-01-00", std::nullopt},
      {"2026-1-01", std::nullopt},
      {"2026-01-1", std::nullopt},
      {"26-01-01", std::nullopt},
      {"+026-01-01", std::nullopt},
      {"2026/01/01", std::nullopt},
      {" 2026-01-01", std::nullopt},
      {"2026-01-01 ", std::nullopt},
      {"2026-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDate(c.in), c.want) << '"' << c.in << '"';
  // Every valid date formats back to itself.
  for (int64_t t = -86400 * 1000; t < 86400LL * 40000; t += 86400 * 37) {
    // t is a midnight at each step, as it has to be: utcDate drops the time of day, so another
    // second could not come back. The steps are 37 days, from 1000 days before 1970 to just under
    // 40000 days after it.
    auto back = parseDate(utcDate(t));
    // This has to be an ASSERT, because the next check dereferences back, which is undefined for
    // an empty optional.
    ASSERT_TRUE(back.has_value()) << utcDate(t);
    EXPECT_EQ(*back, t);
  }
}

// A list's "from"/"to" days: the whole of both days, whatever the zone; a
// malformed end stays open.
TEST(Time, DayWindowCoversWholeUTCDays) {
  struct Case {
    const char* from;
    const char* to;
    std::optional<int64_t> wantFrom;
    // The end is the midnight after the last day, so a window from 1 March to 1 March runs from
    // mar1 to mar1 + kSecondsPerDay and is not empty.
    std::optional<int64_t> wantTo;
  };
  const int64_t mar1 = 1772323200;  // 2026-03-01T00:00:00Z
  const std::vector<Case> cases = {
      {"2026-03-01", "2026-03-01", mar1, mar1 + kSecondsPerDay},
      {"2026-03-01", "2026-03-02", mar1, mar1 + 2 * kSecondsPerDay},
      {"", "2026-03-01", std::nullopt, mar1 + kSecondsPerDay},
      {"2026-03-01", "03/02/2026", mar1, std::nullopt},
      {"2026-02-30", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " .. " + c.to);
    // The two ends are judged apart: an unreadable "to" leaves only that end open, and "from"
    // still applies.
    const DayWindow w = dayWindow(c.from, c.to);
    EXPECT_EQ(w.from, c.wantFrom);
    EXPECT_EQ(w.to, c.wantTo);
  }
}

}  // namespace
}  // namespace mirvak
