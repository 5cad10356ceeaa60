/*
 * Turns the text forms of shifts, local times and weekdays into numbers, and a rotation into
 * instants on the UTC time line. RotationClock keeps the start as local wall-clock seconds, adds
 * whole shifts there and converts to UTC last, which is what keeps hand-offs at the same local
 * time when the offset changes. Going the other way, shiftAt guesses from local time and then
 * corrects the guess against handoff. Restrictions are likewise judged on the local day and
 * minute.
 */
#include "paging/rotation.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/time.h"

namespace mirvak::paging {

namespace {

using std::chrono::seconds;

// Division in C++ truncates toward zero, which would put times before the epoch in the wrong day:
// -1 / 86400 is 0, while floorDiv gives -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Exactly n digits at s[pos..]; the value, or -1.
int digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

constexpr int64_t kDay = 86400;

}  // namespace

// The index is the bit number in Restriction::days, so the order must stay Monday first.
const char* const kWeekdayNames[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Adds up number-unit pairs: "1d12h" gives 86400 + 43200 = 129600. Units may repeat or come in any
// order, and "0h" gives 0, so a caller that needs a minimum must check it.
std::optional<int64_t> parseShift(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t total = 0;
  size_t i = 0;
  while (i < s.size()) {
    int64_t n = 0;
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      n = n * 10 + (s[i] - '0');
      // Checked at each digit, so that neither n nor n * unit can overflow however long the digits
      // run.
      if (n > 1000000) return std::nullopt;
      ++i;
    }
    if (i == start || i == s.size()) return std::nullopt;
    int64_t unit = 0;
    switch (s[i]) {
      case 'w':
        unit = 7 * kDay;
        break;
      case 'd':
        unit = kDay;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'm':
        unit = 60;
        break;
      default:
        return std::nullopt;
    }
    ++i;
    total += n * unit;
    if (total > 366 * kDay) return std::nullopt;
  }
  return total;
}

std::optional<int64_t> parseLocalDateTime(std::string_view s) {
  if (s.size() != 16 || s[10] != 'T' || s[13] != ':') return std::nullopt;
  auto day = parseDate(s.substr(0, 10));
  const int h = digits(s, 11, 2), m = digits(s, 14, 2);
  if (!day || h < 0 || h > 23 || m < 0 || m > 59) return std::nullopt;
  return *day + h * 3600 + m * 60;
}

std::optional<int> parseLocalTime(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  const int h = digits(s, 0, 2), m = digits(s, 3, 2);
  // Hour 24 is accepted only as "24:00", giving 1440 for the end of a day.
  if (h < 0 || m < 0 || m > 59 || h > 24 || (h == 24 && m != 0)) return std::nullopt;
  return h * 60 + m;
}

std::string formatLocalTime(int minutes) { return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60); }

std::optional<unsigned> weekdayBit(std::string_view day) {
  for (unsigned i = 0; i < 7; ++i)
    if (day == kWeekdayNames[i]) return 1u << i;
  return std::nullopt;
}

// locate_zone throws for an unknown name; here that becomes nullptr, so callers can test a name
// typed by a user.
const date::time_zone* findZone(std::string_view name) {
  if (name.empty() || name.size() > 64) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// An unusable field gets a workable value: start 0, a shift of at least an hour, zone UTC. The
// minimum shift also keeps shiftAt from dividing by zero and makes its loops end.
RotationClock::RotationClock(const Rotation& r)
    : zone_(findZone(r.timeZone)),
      startLocal_(parseLocalDateTime(r.start).value_or(0)),
      shift_(std::max<int64_t>(r.shiftSeconds, 3600)),
      restriction_(r.restriction) {
  if (!zone_) zone_ = date::locate_zone("UTC");
}

int64_t RotationClock::toUTC(int64_t local) const {
  const date::local_seconds l{seconds(local)};
  // Without the choose argument, to_sys throws for a local time that is skipped or repeated.
  return zone_->to_sys(l, date::choose::earliest).time_since_epoch().count();
}

int64_t RotationClock::toLocal(int64_t at) const {
  const date::sys_seconds t{seconds(at)};
  return zone_->to_local(t).time_since_epoch().count();
}

int64_t RotationClock::handoff(int64_t k) const { return toUTC(startLocal_ + k * shift_); }

std::optional<int64_t> RotationClock::shiftAt(int64_t at) const {
  if (at < handoff(0)) return std::nullopt;
  // Take a daily 02:30 hand-off in Europe/Berlin on the autumn change: shift k starts at 00:30
  // UTC, but at 01:10 UTC the clock reads 02:10 again, so the guess is k-1 and the second loop
  // moves it to k.
  int64_t k = std::max<int64_t>(0, floorDiv(toLocal(at) - startLocal_, shift_));
  // Near a change of offset the local guess can be one shift off.
  while (k > 0 && handoff(k) > at) --k;
  while (handoff(k + 1) <= at) ++k;
  return k;
}

bool RotationClock::allows(int64_t at) const {
  if (!restriction_) return true;
  const int64_t local = toLocal(at);
  const int64_t day = floorDiv(local, kDay);
  // 1970-01-01 was a Thursday (bit 3).
  const unsigned bit = 1u << static_cast<unsigned>(((day % 7) + 7 + 3) % 7);
  const int minute = static_cast<int>((local - day * kDay) / 60);
  // toMinute is exclusive; since minute is at most 1439, 1440 covers the day to its end.
  return (restriction_->days & bit) && minute >= restriction_->fromMinute && minute < restriction_->toMinute;
}

// Gives both bounds of each local day whatever its weekday bit, so an edge need not change the
// answer of allows. With 00:00 to 24:00, the end of one day and the start of the next give the
// same instant twice.
std::vector<int64_t> RotationClock::restrictionEdges(int64_t from, int64_t to) const {
  std::vector<int64_t> out;
  if (!restriction_ || from >= to) return out;
  // A day is added on either side so that offset differences cannot lose an edge; the range test
  // below drops the surplus.
  const int64_t first = floorDiv(toLocal(from), kDay) - 1;
  const int64_t last = floorDiv(toLocal(to), kDay) + 1;
  for (int64_t d = first; d <= last; ++d) {
    for (int minute : {restriction_->fromMinute, restriction_->toMinute}) {
      const int64_t at = toUTC(d * kDay + minute * 60);
      if (at >= from && at < to) out.push_back(at);
    }
  }
  return out;
}

std::string localDateTime(const date::time_zone* zone, int64_t at) {
  const auto l = zone->to_local(date::sys_seconds{seconds(at)});
  return date::format("%Y-%m-%dT%H:%M", l);
}

std::string localLabel(const date::time_zone* zone, int64_t at) {
  const date::zoned_seconds z(zone, date::sys_seconds{seconds(at)});
  return date::format("%a %d %b %H:%M %Z", z);
}

}  // namespace mirvak::paging
