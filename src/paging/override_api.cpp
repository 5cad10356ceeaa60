// Overrides: GET /api/teams/{teamID}/overrides?from=&to=, POST, and DELETE
// .../overrides/{id}. Owners place any override; a member swaps shifts by
// taking time somebody else holds or giving their own time to another member.
#include "core/time.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "identity/team_action.h"
#include "paging/oncall.h"
#include "paging/rota_api.h"

namespace mirvak::paging {

namespace {

// The username is looked up in s, so s must be the schedule o was loaded with. created_by is left
// out, not sent as null, when the override was stored without a creator.
json::object overrideJSON(const TeamSchedule& s, const Override& o) {
  json::object out{{"id", o.id},
                   {"team_id", o.teamID},
                   {"user_id", o.userID},
                   {"username", s.username(o.userID)},
                   {"start", rfc3339(o.start)},
                   {"end", rfc3339(o.end)}};
  if (o.createdBy) out["created_by"] = *o.createdBy;
  out["created_at"] = rfc3339(o.createdAt);
  return out;
}

// Both refusals carry name, so the answer tells which field failed. A field missing from the body
// arrives here as empty text, because handleCreateOverride starts both strings empty.
int64_t timeField(const std::string& text, std::string_view name) {
  if (text.empty()) refuse(400, std::string(name) + " is required");
  auto t = parseRFC3339(text);
  if (!t) refuse(400, "invalid " + std::string(name) + " (expected an RFC 3339 time)");
  return *t;
}

// Owners, administrators and the team's own service accounts place and
// withdraw any override.
bool ownsTeam(const Request& r, int64_t teamID) {
  return identity::callerOwnsTeam(r, teamID) || identity::callerIsAdmin(r);
}

// Whether every moment of [start, end) is held by someone matching pred.
template <class Pred>
bool heldThroughout(const TeamSchedule& s, int64_t start, int64_t end, Pred pred) {
  // cursor marks how far the range is proven held. Each shift must start exactly there, so a gap
  // or a wrong holder ends the walk with false. For [100, 200) with shifts [100, 150) and [160,
  // 200), the second starts at 160 while cursor is 150, and the result is false. No shifts at all
  // leave cursor at start, which is false for a non-empty range.
  int64_t cursor = start;
  for (const Shift& sh : resolveShifts(s, start, end)) {
    if (sh.start != cursor || !pred(sh.who.userID)) return false;
    cursor = sh.end;
  }
  return cursor == end;
}

}  // namespace

Handler handleListOverrides(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::member, [](Request& r, Response& w, identity::TeamAction& a) {
    const auto [from, to] = timeRangeQuery(r, nowUnix(), kMaxRangeSeconds);
    const TeamSchedule s = loadTeamSchedule(*a.tx, a.teamID, from, to);
    json::array out;
    for (const auto& o : s.overrides) out.emplace_back(overrideJSON(s, o));
    respond(w, 200, out);
  });
}

Handler handleCreateOverride(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::member, [](Request& r, Response& w, identity::TeamAction& a) {
    // 0 stands for a missing user_id, so a body that sends 0 gets the same refusal.
    int64_t userID = 0;
    std::string startText, endText;
    decodeBody(r, [&](JsonIn& in) {
      in.field("user_id", userID);
      in.field("start", startText);
      in.field("end", endText);
    });
    if (userID == 0) refuse(400, "user_id is required");
    const int64_t start = timeField(startText, "start");
    const int64_t end = timeField(endText, "end");
    // Must come before heldThroughout: with start equal to end and no shifts, its cursor would
    // already be at end and the range would count as held.
    if (end <= start) refuse(400, "end must be after start");
    if (end - start > kMaxRangeSeconds) refuse(400, "an override lasts at most 93 days");

    // Holds for owners and administrators too: nobody outside the team can be put on call by an
    // override.
    if (!a.tx->queryRow("SELECT 1 FROM team_members WHERE team_id = $1 AND user_id = $2", a.teamID, userID))
      refuse(400, "user_id: user " + std::to_string(userID) + " is not a member of this team");
    const auto me = identity::userFromContext(r);
    if (!ownsTeam(r, a.teamID)) {
      // Read on the transaction, so the decision and the insert see the
      // same schedule.
      const TeamSchedule s = loadTeamSchedule(*a.tx, a.teamID, start, end);
      // 0 stands for a caller without a user. userID is not 0 by now, so taking cannot hold for
      // such a caller.
      const int64_t self = me ? me->id : 0;
      // The whole range must pass one of the two tests. If member 7 asks for a range that 5 holds
      // first and 7 holds after, taking fails on the second shift, and giving does not apply
      // because userID is the caller. Time nobody holds fails both, so a member cannot fill a gap
      // this way.
      const bool taking = userID == self && heldThroughout(s, start, end, [&](int64_t u) { return u != self; });
      const bool giving = userID != self && heldThroughout(s, start, end, [&](int64_t u) { return u == self; });
      if (!taking && !giving)
        refuse(403,
               "members may only take time somebody else is on call for, or give their own time to another member");
    }
    const int64_t id = db::single<int64_t>(db::expectRow(
        a.tx->queryRow("INSERT INTO schedule_overrides (team_id, user_id, start_at, end_at, created_by, created_at) "
                       "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                       a.teamID, userID, start, end, me ? std::optional<int64_t>(me->id) : std::nullopt, nowUnix()),
        "insert override"));
    // The reload on the same transaction sees the new row and supplies the username for the
    // answer. Other overrides may overlap the range, hence the search by id.
    const TeamSchedule after = loadTeamSchedule(*a.tx, a.teamID, start, end);
    for (const auto& o : after.overrides)
      if (o.id == id) return respond(w, 201, overrideJSON(after, o));
    throw BrokenInvariant("insert override: row not read back");
  });
}

Handler handleDeleteOverride(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::member, {"id", "invalid override id"},
                              [](Request& r, Response& w, identity::TeamAction& a) {
                                // Matching on team_id makes another team's override answer 404,
                                // just like an unknown id. The row lock keeps the holder and
                                // creator checked below from changing before the delete.
                                auto row = a.tx->queryRow(
                                    "SELECT user_id, created_by FROM schedule_overrides WHERE id = $1 AND team_id = $2 "
                                    "FOR UPDATE",
                                    a.itemID, a.teamID);
                                if (!row) refuse(404, "override not found");
                                db::Cols c(*row);
                                const int64_t holder = c.i64();
                                const std::optional<int64_t> creator = c.opt_i64();
                                c.done();
                                // A member withdraws what they placed or what puts them on call.
                                const auto me = identity::userFromContext(r);
                                // creator is optional, and an empty one equals no id, so an
                                // override without a creator can be withdrawn by a plain member
                                // only when it puts them on call.
                                if (!ownsTeam(r, a.teamID) && !(me && (me->id == holder || creator == me->id)))
                                  refuse(403, "team owner access required");
                                a.tx->exec("DELETE FROM schedule_overrides WHERE id = $1", a.itemID);
                                noContent(w);
                              });
}

}  // namespace mirvak::paging
