/*
 * Keeps the day-by-day rota, in which a team has at most one person per date, and serves its list,
 * create and delete routes. The list and create handlers run inside the transaction that
 * teamAction hands them and build their answers from scheduleRange, which turns rows into entries.
 * Dates stay YYYY-MM-DD text throughout; since that form sorts as text in calendar order, creation
 * can take the ends of a sorted set as its range.
 */
#include "paging/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/time.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "identity/team_action.h"
#include "paging/oncall.h"

namespace mirvak::paging {

namespace {

// Columns of a ScheduleEntry, in the order scanEntry reads them.
constexpr std::string_view kEntrySelect =
    "SELECT s.id, s.team_id, t.name, s.user_id, u.username, s.date, s.created_at "
    "FROM schedule_entries s "
    "JOIN teams t ON t.id = s.team_id "
    "JOIN users u ON u.id = s.user_id";

ScheduleEntry scanEntry(const db::Row& r) {
  db::Cols c(r);
  ScheduleEntry e;
  e.id = c.i64();
  e.teamID = c.i64();
  // A NULL name becomes empty, and toJSON then leaves team_name out.
  e.teamName = c.opt_text().value_or("");
  c.into(e.userID, e.username, e.date, e.createdAt);
  c.done();
  return e;
}

// A "from"/"to" query bound: empty, or a valid date.
std::string dateQuery(const Request& r, const std::string& key) {
  std::string v = r.query(key);
  if (!v.empty() && !validDate(v)) refuse(400, "invalid " + key + " date (expected YYYY-MM-DD)");
  return v;
}

json::array entriesJSON(const std::vector<ScheduleEntry>& entries) {
  json::array a;
  for (const auto& e : entries) a.emplace_back(e.toJSON());
  return a;
}

}  // namespace

json::object ScheduleEntry::toJSON() const {
  json::object o{{"id", id}, {"team_id", teamID}};
  if (!teamName.empty()) o["team_name"] = teamName;
  o["user_id"] = userID;
  o["username"] = username;
  o["date"] = date;
  o["created_at"] = rfc3339(createdAt);
  return o;
}

std::string todayUTC() { return utcDate(nowUnix()); }

bool validDate(std::string_view s) { return parseDate(s).has_value(); }

// One row at most can match, since a date is unique within a team; nullopt means that the rota
// assigns nobody that day.
std::optional<int64_t> onCallOn(db::querier& q, int64_t teamID, std::string_view date) {
  auto row = q.queryRow("SELECT user_id FROM schedule_entries WHERE team_id = $1 AND date = $2", teamID, date);
  if (!row) return std::nullopt;
  db::Cols c(*row);
  const int64_t userID = c.i64();
  c.done();
  return userID;
}

std::optional<int64_t> currentOnCall(db::querier& q, int64_t teamID) { return currentOnCall(q, teamID, nowUnix()); }

// Both bounds are inclusive, and an empty one leaves its side open. The conditions are added as
// needed, with args.add supplying the placeholder for each value, so the text and the argument
// list must grow in the same order.
std::vector<ScheduleEntry> scheduleRange(db::querier& q, int64_t teamID, std::string_view from, std::string_view to) {
  db::sqlArgs args;
  std::string sql(kEntrySelect);
  sql += " WHERE s.team_id = ";
  sql += args.add(teamID);
  if (!from.empty()) sql += " AND s.date >= " + args.add(from);
  if (!to.empty()) sql += " AND s.date <= " + args.add(to);
  sql += " ORDER BY s.date";
  std::vector<ScheduleEntry> out;
  for (const db::Row& row : q.queryArgs(sql, args.all())) out.push_back(scanEntry(row));
  return out;
}

Handler handleListSchedule(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::member, [](Request& r, Response& w, identity::TeamAction& a) {
    // Each bound is checked by itself: a from later than to is not refused and simply matches no
    // entries.
    const std::string from = dateQuery(r, "from");
    const std::string to = dateQuery(r, "to");
    respond(w, 200, entriesJSON(scheduleRange(*a.tx, a.teamID, from, to)));
  });
}

Handler handleCreateSchedule(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::owner, [](Request& r, Response& w, identity::TeamAction& a) {
    int64_t userID = 0;
    std::vector<std::string> dates;
    bool replace = false;
    decodeBody(r, [&](JsonIn& in) {
      in.field("user_id", userID);
      in.field("dates", dates);
      in.field("replace", replace);
    });
    // 0 stands for a missing user_id, so an explicit 0 is refused in the same way.
    if (userID == 0) refuse(400, "user_id is required");
    if (dates.empty()) refuse(400, "dates must not be empty");
    // All the dates are checked before the first write, so a malformed one is refused without
    // touching the rota.
    for (const auto& d : dates)
      if (!validDate(d)) refuse(400, "invalid date: " + d + " (expected YYYY-MM-DD)");

    db::Tx& tx = *a.tx;
    if (!tx.queryRow("SELECT 1 FROM team_members WHERE team_id = $1 AND user_id = $2", a.teamID, userID))
      refuse(404, "user is not a member of this team");
    // All dates or none: a refusal rolls the transaction back.
    const int64_t now = nowUnix();
    // A date listed twice behaves differently in the two modes: with replace the second pass takes
    // the day again and leaves one entry, without it the second insert collides with the first and
    // the whole request is refused.
    for (const auto& d : dates) {
      if (replace) {
        tx.exec("DELETE FROM schedule_entries WHERE team_id = $1 AND date = $2", a.teamID, d);
        // An entry that a concurrent request inserted after our delete
        // changes hands too, instead of failing a request that asked to
        // take the day.
        tx.exec(
            "INSERT INTO schedule_entries (team_id, user_id, date, created_at) VALUES ($1, $2, $3, $4) "
            "ON CONFLICT (team_id, date) DO UPDATE "
            "SET user_id = EXCLUDED.user_id, created_at = EXCLUDED.created_at",
            a.teamID, userID, d, now);
        continue;
      }
      conflictOnDuplicate("date already assigned: " + d + " (pass replace to take it)", [&] {
        return tx.exec("INSERT INTO schedule_entries (team_id, user_id, date, created_at) VALUES ($1, $2, $3, $4)",
                       a.teamID, userID, d, now);
      });
    }

    // Sorts the dates and drops repeats, so the first and last elements are the earliest and
    // latest day. Dereferencing them relies on the check above that dates is not empty.
    std::set<std::string> wanted(dates.begin(), dates.end());
    std::vector<ScheduleEntry> out;
    // The range also returns days in between that were not asked for. For 2027-03-05 and
    // 2027-03-01 it reads the 1st to the 5th, and the filter drops any entries of the 2nd to the
    // 4th.
    for (auto& e : scheduleRange(tx, a.teamID, *wanted.begin(), *wanted.rbegin()))
      if (wanted.count(e.date)) out.push_back(std::move(e));
    respond(w, 201, entriesJSON(out));
  });
}

Handler handleDeleteSchedule(std::shared_ptr<db::Pool> pool) {
  // The statement takes the entry's id first and the team second; an entry of another team matches
  // no row.
  return identity::teamItemDelete(pool, {"id", "invalid schedule id"},
                                  "DELETE FROM schedule_entries WHERE id = $1 AND team_id = $2",
                                  "schedule entry not found");
}

}  // namespace mirvak::paging
