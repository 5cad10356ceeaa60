#pragma once
// Every stored time is Unix epoch seconds; every calendar computation is UTC
// (never the local zone, never mktime).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak {

inline constexpr int64_t kSecondsPerDay = 86'400;

int64_t nowUnix();

// "2026-12-15T06:03:24Z": RFC 3339 in UTC, no fraction.
std::string rfc3339(int64_t unix);
// Any RFC 3339 time (fraction and offset allowed); fractions are truncated
// towards the earlier second.
std::optional<int64_t> parseRFC3339(std::string_view s);

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
void civilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);

// "YYYY-MM-DD" of the UTC day containing unix.
std::string utcDate(int64_t unix);
// Parses a strict "YYYY-MM-DD" (a real calendar day) into the Unix time of
// its UTC midnight.
std::optional<int64_t> parseDate(std::string_view s);

// "from" and "to" dates as UTC days: from the midnight of from (inclusive) to
// the midnight after to (exclusive). An end that is absent or not a strict
// date stays open.
struct DayWindow {
  std::optional<int64_t> from;
  std::optional<int64_t> to;
};
DayWindow dayWindow(std::string_view from, std::string_view to);

}  // namespace mirvak
