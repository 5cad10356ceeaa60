// The resolved schedule: GET /api/teams/{teamID}/shifts and the current
// on-call overview GET /api/schedule/current.
#include "core/time.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "identity/team_action.h"
#include "paging/oncall.h"
#include "paging/rota_api.h"
#include "paging/schedule.h"

namespace mirvak::paging {

namespace {

constexpr int64_t kDay = 86400;
// How far the overview looks for the end of the current shift and the next one.
constexpr int64_t kOverviewHorizon = 31 * kDay;

// An RFC 3339 time or a date; a date as "to" means the end of that day.
std::optional<int64_t> boundParam(const Request& r, const std::string& key, bool end) {
  const std::string v = r.query(key);
  if (v.empty()) return std::nullopt;
  // Tried before a full time. For a day starting at 864000, "from" gives 864000 and "to" gives
  // 950400, the next midnight, so an exclusive end takes in the whole day.
  if (auto day = parseDate(v)) return end ? *day + kDay : *day;
  if (auto t = parseRFC3339(v)) return *t;
  refuse(400, "invalid " + key + " (expected an RFC 3339 time or YYYY-MM-DD)");
}

// The source picks the list and sourceID is looked up in that list alone. An id the loaded
// schedule does not hold gives 0, which the overview prints as the start of 1970.
int64_t createdAtOf(const TeamSchedule& s, const OnCall& who) {
  if (who.source == kSourceOverride) {
    for (const auto& o : s.overrides)
      if (o.id == who.sourceID) return o.createdAt;
  } else if (who.source == kSourceDay) {
    for (const auto& [_, d] : s.days)
      if (d.id == who.sourceID) return d.createdAt;
  } else {
    for (const auto& rot : s.rotations)
      if (rot.id == who.sourceID) return rot.createdAt;
  }
  return 0;
}

}  // namespace

// A missing bound is derived from the other: neither gives now to now + span, a lone from runs
// span forward, a lone to runs span back. With a span of 14 days, a to naming the 20th ends at
// midnight on the 21st and starts on the 7th.
std::pair<int64_t, int64_t> timeRangeQuery(const Request& r, int64_t now, int64_t span) {
  const auto from = boundParam(r, "from", false);
  const auto to = boundParam(r, "to", true);
  const int64_t f = from.value_or(to ? *to - span : now);
  const int64_t t = to.value_or(f + span);
  // Equal times are refused, but the same date for both bounds passes, since to has moved on a
  // day.
  if (t <= f) refuse(400, "to must be after from");
  if (t - f > kMaxRangeSeconds) refuse(400, "to must be at most 93 days after from");
  return {f, t};
}

Handler handleListShifts(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::member, [](Request& r, Response& w, identity::TeamAction& a) {
    const auto [from, to] = timeRangeQuery(r, nowUnix(), 14 * kDay);
    const TeamSchedule s = loadTeamSchedule(*a.tx, a.teamID, from, to);
    json::array out;
    for (const Shift& sh : resolveShifts(s, from, to)) out.emplace_back(shiftJSON(s, sh));
    respond(w, 200, out);
  });
}

Handler handleCurrentSchedule(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t now = nowUnix();
    const int64_t horizon = now + kOverviewHorizon;
    json::array out;
    for (const db::Row& row : pool->query("SELECT id, name FROM teams WHERE id = ANY($1::bigint[]) ORDER BY name, id",
                                          identity::callerTeamIDs(r))) {
      db::Cols c(row);
      const int64_t teamID = c.i64();
      const std::string teamName = c.text();
      c.done();
      const TeamSchedule s = loadTeamSchedule(*pool, teamID, now, horizon);
      const std::vector<Shift> shifts = resolveShifts(s, now, horizon);
      // A team with nobody on call at now is left out of the answer.
      if (shifts.empty() || shifts.front().start > now) continue;
      const OnCall& who = shifts.front().who;
      // The shift lasts while the same person stays on call, whichever
      // rule puts them there.
      size_t last = 0;
      // Shifts [0,10) A, [10,20) A, [20,30) B leave last at 1 and the end at 20; a gap or another
      // person stops the walk.
      while (last + 1 < shifts.size() && shifts[last + 1].start == shifts[last].end &&
             shifts[last + 1].who.userID == who.userID)
        ++last;
      json::object e;
      e["id"] = who.sourceID;
      e["team_id"] = teamID;
      if (!teamName.empty()) e["team_name"] = teamName;
      e["user_id"] = who.userID;
      e["username"] = s.username(who.userID);
      e["date"] = utcDate(now);
      e["created_at"] = rfc3339(createdAtOf(s, who));
      e["source"] = who.source;
      if (who.source == kSourceRotation) e["rotation_id"] = who.sourceID;
      // A run that reaches the horizon may go on past it, so no end is given.
      if (shifts[last].end < horizon) e["until"] = rfc3339(shifts[last].end);
      // Next: the first shift of somebody else.
      size_t n = last + 1;
      while (n < shifts.size() && shifts[n].who.userID == who.userID) ++n;
      // The same person's return after a gap is passed over too: A until 20, A again from 30, B
      // from 40 gives B at 40. With nobody else before the horizon the key is absent.
      if (n < shifts.size()) {
        const Shift& next = shifts[n];
        e["next"] = json::object{
            {"user_id", next.who.userID}, {"username", s.username(next.who.userID)}, {"start", rfc3339(next.start)}};
      }
      out.emplace_back(std::move(e));
    }
    respond(w, 200, out);
  };
}

}  // namespace mirvak::paging
