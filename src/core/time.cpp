/*
 * Converts between Unix seconds, civil dates and their text forms with integer arithmetic alone.
 * Formatting splits a second count into a day number and a remainder, then turns the day into
 * year, month and day. Parsing checks the shape and range of each field before it computes a day
 * number, and a malformed text yields nullopt instead of an exception.
 */
#include "core/time.h"

#include <fmt/format.h>

#include <chrono>

namespace mirvak {

namespace {

// C++ division truncates towards zero, so a negative inexact quotient is lowered by one: -1 /
// 86400 gives 0, corrected to -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1 to 12, as it indexes the table unchecked; the parsers bound it first.
unsigned daysIn(unsigned m, int64_t y) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && isLeap(y)) return 29;
  return kDays[m - 1];
}

// Parses s as exactly its digits; nullopt on any other character or when the
// value lies outside [lo, hi].
std::optional<int> fixedNumber(std::string_view s, int lo, int hi) {
  // Nothing guards against overflow: callers pass two or four characters, so v stays within 9999.
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// The sign is written apart because the width would count it: -5 becomes "-0005", not "-005".
std::string formatYear(int64_t y) {
  if (y >= 0) return fmt::format("{:04d}", y);
  return fmt::format("-{:04d}", -y);
}

}  // namespace

int64_t nowUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Howard Hinnant's days_from_civil.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so a leap day comes last and shifts no later month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);                 // [0, 399]
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Howard Hinnant's civil_from_days.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);                    // [0, 146096]
  // The corrections take leap days out before dividing by 365. On the last day of an era, 146096 -
  // 100 + 4 - 1 = 145999, which gives year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11]
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string rfc3339(int64_t unix) {
  // Flooring keeps secs in 0 to 86399 before the epoch too: -1 gives day -1 and 86399, printed as
  // 1969-12-31T23:59:59Z.
  int64_t days = floorDiv(unix, kSecondsPerDay);
  int64_t secs = unix - days * kSecondsPerDay;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", formatYear(y), m, d, secs / 3600, secs / 60 % 60,
                     secs % 60);
}

std::optional<int64_t> parseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)
  if (s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto year = fixedNumber(s.substr(0, 4), 0, 9999);
  auto month = fixedNumber(s.substr(5, 2), 1, 12);
  if (!year || !month) return std::nullopt;
  // The upper bound depends on month and year, so both are checked before this; 2023-02-29 is
  // refused.
  auto day = fixedNumber(s.substr(8, 2), 1, static_cast<int>(daysIn(*month, *year)));
  auto hour = fixedNumber(s.substr(11, 2), 0, 23);
  auto minute = fixedNumber(s.substr(14, 2), 0, 59);
  // A leap second written as 60 is refused.
  auto second = fixedNumber(s.substr(17, 2), 0, 59);
  if (!day || !hour || !minute || !second) return std::nullopt;
  s.remove_prefix(19);

  // A fraction never carries into the next second, so dropping it truncates.
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    s.remove_prefix(n);
  }

  int64_t offset = 0;
  if (s != "Z") {
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
    auto oh = fixedNumber(s.substr(1, 2), 0, 23);
    auto om = fixedNumber(s.substr(4, 2), 0, 59);
    if (!oh || !om) return std::nullopt;
    offset = (*oh * 60 + *om) * 60;
    if (s[0] == '-') offset = -offset;
  }
  int64_t days = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // Local time is ahead of UTC by the offset, hence the subtraction: 12:00:00+02:00 is 10:00:00Z.
  return days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second - offset;
}

std::string utcDate(int64_t unix) {
  int64_t y;
  unsigned m, d;
  civilFromDays(floorDiv(unix, kSecondsPerDay), y, m, d);
  return fmt::format("{}-{:02d}-{:02d}", formatYear(y), m, d);
}

std::optional<int64_t> parseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto year = fixedNumber(s.substr(0, 4), 0, 9999);
  auto month = fixedNumber(s.substr(5, 2), 1, 12);
  if (!year || !month) return std::nullopt;
  auto day = fixedNumber(s.substr(8, 2), 1, static_cast<int>(daysIn(*month, *year)));
  if (!day) return std::nullopt;
  return daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * kSecondsPerDay;
}

DayWindow dayWindow(std::string_view from, std::string_view to) {
  DayWindow w{parseDate(from), parseDate(to)};
  // Moves the end to the next midnight so that the last day counts whole: "1970-01-02" as both
  // ends gives 86400 to 172800.
  if (w.to) *w.to += kSecondsPerDay;
  return w;
}

}  // namespace mirvak
