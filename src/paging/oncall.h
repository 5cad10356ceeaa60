#pragma once
// Who is on call for a team at an instant, and the resolved timeline of a
// range. At each instant the first that applies wins:
//   1. an override covering it (of overlapping ones, the newest);
//   2. the team's whole-day entry for that UTC day;
//   3. the rotations, highest layer first (equal layers: the older one): the
//      first with somebody on duty, a disabled member's shift going to the
//      next member in turn.
// Nobody when none applies.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/db.h"
#include "paging/rotation.h"

namespace mirvak::paging {

inline constexpr std::string_view kSourceOverride = "override";
inline constexpr std::string_view kSourceDay = "day";
inline constexpr std::string_view kSourceRotation = "rotation";

struct Override {
  int64_t id = 0;
  int64_t teamID = 0;
  int64_t userID = 0;
  int64_t start = 0;
  int64_t end = 0;
  std::optional<int64_t> createdBy;
  int64_t createdAt = 0;
};

struct DayEntry {
  int64_t id = 0;
  int64_t userID = 0;
  int64_t createdAt = 0;
};

struct ScheduleUser {
  std::string username;
  bool disabled = false;
};

// Everything that decides a team's on-call over a range of time, read in
// one statement.
struct TeamSchedule {
  int64_t teamID = 0;
  std::vector<Override> overrides;        // ascending id
  std::map<int64_t, DayEntry> days;       // by the Unix time of the UTC midnight
  std::vector<Rotation> rotations;        // highest layer first, then ascending id
  std::vector<RotationClock> clocks;      // one per rotation
  std::map<int64_t, ScheduleUser> users;  // everybody the rows above name

  // The username, "" when unknown.
  std::string username(int64_t userID) const;
  bool disabled(int64_t userID) const;
};

// The team's overrides, day entries and rotations that matter for [from, to).
TeamSchedule loadTeamSchedule(db::querier& q, int64_t teamID, int64_t from, int64_t to);

struct OnCall {
  int64_t userID = 0;
  std::string_view source;  // kSourceOverride, kSourceDay or kSourceRotation
  int64_t sourceID = 0;     // the override's, the entry's or the rotation's id
  bool operator==(const OnCall&) const = default;
};

// Who the schedule has on call at the instant.
std::optional<OnCall> resolveAt(const TeamSchedule& s, int64_t at);
// The person a rotation has on duty at the instant (its restriction and the
// members' disabled flags applied), or nullopt.
std::optional<int64_t> rotationOnDuty(const TeamSchedule& s, size_t rotation, int64_t at);

// One range of the resolved timeline.
struct Shift {
  OnCall who;
  int64_t start = 0;
  int64_t end = 0;
};
// The consecutive ranges of [from, to) with somebody on call, gaps left
// out; adjacent ranges of the same person from the same source are one.
std::vector<Shift> resolveShifts(const TeamSchedule& s, int64_t from, int64_t to);
// "user_id", "username", "start", "end", "source", "rotation_id" (rotations only).
json::object shiftJSON(const TeamSchedule& s, const Shift& sh);

// The ranges with nobody on call in [from, to).
std::vector<std::pair<int64_t, int64_t>> scheduleGaps(const std::vector<Shift>& shifts, int64_t from, int64_t to);

// Per member of the schedule: on call at now, and the UTC date
// ("YYYY-MM-DD") their next shift starts within 60 days, if any.
struct MemberShift {
  bool onCall = false;
  std::optional<std::string> nextShift;
};
std::map<int64_t, MemberShift> memberShifts(db::querier& q, int64_t teamID, int64_t now);

// The user on call for the team at the instant, or nullopt: one statement on
// q (the caller's transaction, if any).
std::optional<int64_t> currentOnCall(db::querier& q, int64_t teamID, int64_t at);

}  // namespace mirvak::paging
