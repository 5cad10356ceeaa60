#pragma once
// A rotation: members take turns in shifts of a fixed length. Hand-offs are
// kept in the rotation's own zone at the same local time (a weekly 09:00
// Europe/Berlin rotation hands off at 08:00 UTC in winter and 07:00 UTC in
// summer), so shift k starts at the local time start + k * shift. A
// restriction leaves the layer empty outside some local weekdays and hours.
//
// The zone rules are the operating system's tz database (date's tz.h reads
// /usr/share/zoneinfo); nothing here keeps a table of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace date {
class time_zone;
}

namespace mirvak::paging {

// Local weekdays (bit 0 Monday .. bit 6 Sunday) and minutes after local
// midnight, from before to.
struct Restriction {
  unsigned days = 0x7f;
  int fromMinute = 0;
  int toMinute = 1440;
};

struct Rotation {
  int64_t id = 0;
  int64_t teamID = 0;
  std::string name;
  std::vector<int64_t> userIDs;  // in turn order; a person may appear twice
  std::string shift;             // as given: "12h", "1d", "1w"
  int64_t shiftSeconds = 0;
  std::string start;  // local "YYYY-MM-DDTHH:MM" of the first hand-off
  std::string timeZone;
  int64_t layer = 0;
  std::optional<Restriction> restriction;
  int64_t createdAt = 0;
};

// "12h", "1d", "1w", "1d12h", "90m": the seconds, or nullopt when the text
// is no such duration (units w, d, h, m; at most a year).
std::optional<int64_t> parseShift(std::string_view s);
// A strict local "YYYY-MM-DDTHH:MM" as seconds of the local time line
// (counted like Unix time but in local wall-clock time).
std::optional<int64_t> parseLocalDateTime(std::string_view s);
// A strict "HH:MM" (00:00 to 24:00) as minutes after midnight.
std::optional<int> parseLocalTime(std::string_view s);
std::string formatLocalTime(int minutes);  // "09:00"
// "mon".."sun" as its bit; nullopt for anything else.
std::optional<unsigned> weekdayBit(std::string_view day);
extern const char* const kWeekdayNames[7];  // "mon".."sun"
// The zone of an IANA name, or nullptr when the tz database has none.
const date::time_zone* findZone(std::string_view name);

// A rotation's hand-offs and restriction on the UTC time line.
class RotationClock {
 public:
  // The rotation's zone must exist (findZone) and its start parse.
  explicit RotationClock(const Rotation& r);

  // The instant shift k starts. A local time that a spring-forward skips
  // starts at the instant of the change; one a fall-back repeats starts at
  // its first occurrence.
  int64_t handoff(int64_t k) const;
  // The shift running at the instant; nullopt before the first hand-off.
  std::optional<int64_t> shiftAt(int64_t at) const;
  // Whether the restriction (if any) lets the layer be on duty at the instant.
  bool allows(int64_t at) const;
  // Instants in [from, to) where the restriction opens or closes.
  std::vector<int64_t> restrictionEdges(int64_t from, int64_t to) const;

 private:
  int64_t toUTC(int64_t local) const;
  int64_t toLocal(int64_t at) const;

  const date::time_zone* zone_;
  int64_t startLocal_;
  int64_t shift_;
  std::optional<Restriction> restriction_;
};

// "2027-03-28T09:00" local in the zone, for texts shown to people.
std::string localDateTime(const date::time_zone* zone, int64_t at);
// "Sun 28 Mar 09:00 CEST".
std::string localLabel(const date::time_zone* zone, int64_t at);

}  // namespace mirvak::paging
