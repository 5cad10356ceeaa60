#pragma once
// The day-by-day on-call rota of each team (UTC days, at most one person per
// team and day) and the question the rest of the system asks of it: who is
// on call for a team today.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/db.h"
#include "http/request.h"

namespace mirvak::paging {

struct ScheduleEntry {
  int64_t id = 0;
  int64_t teamID = 0;
  std::string teamName;  // omitted when empty
  int64_t userID = 0;
  std::string username;
  std::string date;  // "YYYY-MM-DD", a UTC day
  int64_t createdAt = 0;

  // "id", "team_id", "team_name", "user_id", "username", "date", "created_at".
  json::object toJSON() const;
};

// Today's UTC date, "YYYY-MM-DD".
std::string todayUTC();
// A strict "YYYY-MM-DD" naming a real calendar day.
bool validDate(std::string_view s);

// The user on call for the team now (paging/oncall.h: overrides, then the
// day's entry, then the rotations), or nullopt. Runs on q, so it can read
// the schedule inside the caller's transaction. Does not check that the user
// is still a member or enabled.
std::optional<int64_t> currentOnCall(db::querier& q, int64_t teamID);
// The same for a given day.
std::optional<int64_t> onCallOn(db::querier& q, int64_t teamID, std::string_view date);

// The team's entries with from <= date <= to (an empty bound is open), with
// usernames and the team name, ascending by date.
std::vector<ScheduleEntry> scheduleRange(db::querier& q, int64_t teamID, std::string_view from, std::string_view to);

// Who is on call now in each of the caller's teams, until when and who next
// (defined with the resolved schedule, paging/shifts_api.cpp).
PoolHandler handleCurrentSchedule, handleCreateSchedule, handleListSchedule, handleDeleteSchedule;

}  // namespace mirvak::paging
