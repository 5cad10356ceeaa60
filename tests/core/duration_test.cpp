#include "core/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace mirvak {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMax{std::numeric_limits<int64_t>::max()};
// Its magnitude is one more than kMax, so it cannot be negated in 64 bits; code that handles the
// sign separately must allow for that.
constexpr Duration kMin{std::numeric_limits<int64_t>::min()};

// Parts add up in any order, so "10.5s4m" is 4m10.5s. A leading sign covers the whole text:
// "-2m3.4s" is minus 123.4 seconds.
TEST(Duration, ParsesValidTexts) {
  struct Case {
    const char* in;
    Duration want;
  };
  // A third of an hour written with finitely many digits falls just short of 20 minutes, and
  // truncation makes it one nanosecond less.
  const Case cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1478s", 1478s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"0.1s", 100ms},
      {"1.5h", 90min},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xC2\xB5s", 12us},  // micro sign
      {"12\xCE\xBCs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"168h", 168h},
      {"3h30m", 3h + 30min},
      {"1h30m0s", 90min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      // Fractions are exact and truncate below the nanosecond.
      {"0.3333333333333333333h", 20min - 1ns},
      {"0.33333333333333333333333333h", 20min - 1ns},
      {"1.9999999999s", 1999999999ns},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"0.100000000000000000000h", 6min},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    // Stops the test here, because the next line reads the optional's value.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// Blanks, upper-case units and "00" are refused. So is overflow, which does not saturate: kMax is
// a little over 2562047h, so 2562048h is too large.
TEST(Duration, RejectsMalformedTexts) {
  const char* cases[] = {
      "",
      "3600",  // a bare number has no unit
      "-",
      "+",
      "s",
      ".",
      "-.",
      ".s",
      "+.s",
      "1d",
      "1H",
      "1h 30m",
      " 1h",
      "1h ",
      "1.5",
      "1e3s",
      "1sec",
      "00",
      "--1s",
      "\x85\x85",
      "\xff\xff",
      "9223372036854775808ns",  // one past the largest
      "9223372036854775.808us",
      "9223372036854ms775us808ns",
      "-9223372036854775809ns",
      "2562048h",
      "100000000000000000000h",
  };
  for (const char* in : cases) EXPECT_FALSE(parseDuration(in).has_value()) << '"' << in << '"';
}

// Below a second one unit carries the fraction. From a second up, the smaller units stay even when
// zero, as in "1h30m0s", and hours are the largest unit.
TEST(Duration, Formats) {
  struct Case {
    Duration in;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {4ms, "4ms"},
      {1204ms, "1.204s"},
      {3300ms, "3.3s"},
      {90s, "1m30s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {90min, "1h30m0s"},
      {168h, "168h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-2min, "-2m0s"},
      {-1500us, "-1.5ms"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

// 1100ns is written with a micro sign, so this also needs the parser to accept that UTF-8 text.
TEST(Duration, FormatParsesBack) {
  const Duration values[] = {0ns, 1ns, 1100ns, 3ms, 1204ms, 90s, 90min, -2min, 168h, kMax, kMin};
  for (auto d : values) {
    auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back.has_value()) << formatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

TEST(Duration, RoundsHalfAwayFromZero) {
  struct Case {
    Duration d, m, want;
  };
  const Case cases[] = {
      {1204400us, 1ms, 1204ms}, {3600us, 1ms, 4ms}, {-3600us, 1ms, -4ms},  {1500us, 1ms, 2ms},
      {-1500us, 1ms, -2ms},     {2500us, 1ms, 3ms}, {1499us, 1ms, 1ms},    {-1499us, 1ms, -1ms},
      {0ns, 1s, 0ns},           {5s, 1s, 5s},       {1234ns, 0ns, 1234ns},  // no rounding for m <= 0
      {1234ns, -1ns, 1234ns},   {kMax, 1s, kMax},                           // would overflow: saturates
      {kMin, 1s, kMin},         {kMax, 1h, kMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(roundDuration(c.d, c.m).count(), c.want.count()) << c.d.count() << " to " << c.m.count();
}

}  // namespace
}  // namespace mirvak
