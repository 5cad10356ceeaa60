// Rotations: GET/POST /api/teams/{teamID}/rotations and GET/PUT/DELETE
// .../rotations/{id}. Owners write, members read.
#include <algorithm>
#include <set>

#include "core/time.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "identity/team_action.h"
#include "paging/oncall.h"
#include "paging/rota_api.h"
#include "paging/rotation.h"

namespace mirvak::paging {

namespace {

// A team's rotations are read on every opening of an incident: a bound keeps
// that look-up small.
constexpr size_t kMaxRotationsPerTeam = 20;
// Counts turns, not people: someone listed twice uses two. The refusal text in parseRotation
// spells the number out and must change with it.
constexpr size_t kMaxRotationMembers = 200;
// The hand-offs a rotation's answer previews.
constexpr int kPreviewHandoffs = 6;

// Reads one field; a value of the wrong type is refused naming the field.
template <class T>
void namedField(JsonIn& in, std::string_view key, T& out, std::string_view prefix = "") {
  // A FieldError passes through with its own text, while a DecodeError becomes a 400 with the
  // prefixed key, such as "invalid restrict.from".
  try {
    in.field(key, out);
  } catch (const FieldError&) {
    throw;
  } catch (const DecodeError&) {
    refuse(400, "invalid " + std::string(prefix) + std::string(key));
  }
}

// Keys left out widen the window: no days means all seven, no from means 00:00, no to means 24:00.
// For example, days mon and fri from 09:00 to 17:00 give the bits 1 + 16 = 17 and the minutes 540
// and 1020.
Restriction parseRestriction(const json::value& v) {
  if (!v.is_object()) refuse(400, "invalid restrict (expected {\"days\", \"from\", \"to\"})");
  JsonIn in(v, /*textRule=*/true);
  // Optional, so that absent days (every day) can be told from an empty list, which would never
  // put anyone on duty and is refused.
  std::optional<std::vector<std::string>> days;
  std::string from = "00:00", to = "24:00";
  try {
    namedField(in, "days", days, "restrict.");
    namedField(in, "from", from, "restrict.");
    namedField(in, "to", to, "restrict.");
  } catch (const FieldError& e) {
    refuse(400, e.what());
  }
  Restriction out;
  if (days) {
    if (days->empty()) refuse(400, "restrict.days must not be empty");
    // The default has all seven bits set and must be cleared before the named days are added. A
    // day named twice sets the same bit again.
    out.days = 0;
    for (const auto& d : *days) {
      auto bit = weekdayBit(d);
      if (!bit)
        refuse(400, "invalid restrict.days: " + d.substr(0, 16) + " (expected mon, tue, wed, thu, fri, sat or sun)");
      out.days |= *bit;
    }
  }
  auto f = parseLocalTime(from);
  // "24:00" parses but cannot open a window, just as "00:00" cannot close one below.
  if (!f || *f == 1440) refuse(400, "invalid restrict.from (expected HH:MM)");
  auto t = parseLocalTime(to);
  if (!t || *t == 0) refuse(400, "invalid restrict.to (expected HH:MM)");
  // A window lies within one local day, as RotationClock::allows compares minutes of a single day;
  // 22:00 to 06:00 is therefore refused.
  if (*t <= *f) refuse(400, "restrict.to must be after restrict.from");
  out.fromMinute = *f;
  out.toMinute = *t;
  return out;
}

// The body of a create or update, checked field by field.
Rotation parseRotation(Request& r, db::querier& q, int64_t teamID) {
  Rotation rot;
  rot.teamID = teamID;
  std::optional<std::vector<int64_t>> users;
  // Stays null when the body gives no restriction, and the rotation then has none.
  json::value restrict;
  decodeBody(r, [&](JsonIn& in) {
    namedField(in, "name", rot.name);
    namedField(in, "user_ids", users);
    namedField(in, "shift", rot.shift);
    namedField(in, "start", rot.start);
    namedField(in, "time_zone", rot.timeZone);
    namedField(in, "layer", rot.layer);
    namedField(in, "restrict", restrict);
  });
  if (rot.name.empty()) refuse(400, "name is required");
  if (!users || users->empty()) refuse(400, "user_ids must not be empty");
  if (users->size() > kMaxRotationMembers) refuse(400, "user_ids: at most 200 turns");
  rot.userIDs = *users;

  if (rot.shift.empty()) refuse(400, "shift is required");
  const auto seconds = parseShift(rot.shift);
  if (!seconds) refuse(400, "invalid shift (expected a duration such as 12h, 1d or 1w)");
  // RotationClock raises anything shorter to an hour, so a smaller value let through here would be
  // stored as one length and run as another.
  if (*seconds < 3600) refuse(400, "shift must be at least 1h");
  rot.shiftSeconds = *seconds;

  // Only the check matters here: the text itself is stored, and RotationClock parses it again.
  if (!parseLocalDateTime(rot.start)) refuse(400, "invalid start (expected a local date and time YYYY-MM-DDTHH:MM)");
  if (rot.timeZone.empty()) refuse(400, "time_zone is required");
  // RotationClock would quietly run an unknown zone as UTC, so the name has to be refused before
  // it is stored.
  if (!findZone(rot.timeZone)) refuse(400, "unknown time_zone: " + rot.timeZone.substr(0, 64));
  if (!restrict.is_null()) rot.restriction = parseRestriction(restrict);

  // The turn list may repeat a person, so the query gets each id once: turns 4, 7, 4 ask for 4 and
  // 7. The check below walks the turns themselves and names the first one who is not a member.
  const std::set<int64_t> wanted(rot.userIDs.begin(), rot.userIDs.end());
  std::set<int64_t> members;
  for (const db::Row& row :
       q.query("SELECT user_id FROM team_members WHERE team_id = $1 AND user_id = ANY($2::bigint[])", teamID,
               std::vector<int64_t>(wanted.begin(), wanted.end())))
    members.insert(db::single<int64_t>(row));
  for (int64_t u : rot.userIDs)
    if (!members.count(u)) refuse(400, "user_ids: user " + std::to_string(u) + " is not a member of this team");
  return rot;
}

// The index i picks both the rotation and its clock, so s.rotations and s.clocks must run in
// parallel. The preview follows turn order and disabled members only; it consults neither
// overrides nor the restriction.
json::object rotationJSON(const TeamSchedule& s, size_t i, int64_t now) {
  const Rotation& r = s.rotations[i];
  json::object o;
  o["id"] = r.id;
  o["team_id"] = r.teamID;
  o["name"] = r.name;
  json::array ids, members;
  for (int64_t u : r.userIDs) {
    ids.emplace_back(u);
    members.emplace_back(json::object{{"user_id", u}, {"username", s.username(u)}, {"disabled", s.disabled(u)}});
  }
  o["user_ids"] = std::move(ids);
  o["members"] = std::move(members);
  o["shift"] = r.shift;
  o["start"] = r.start;
  o["time_zone"] = r.timeZone;
  o["layer"] = r.layer;
  if (r.restriction) {
    json::array days;
    for (unsigned d = 0; d < 7; ++d)
      if (r.restriction->days & (1u << d)) days.emplace_back(kWeekdayNames[d]);
    o["restrict"] = json::object{{"days", std::move(days)},
                                 {"from", formatLocalTime(r.restriction->fromMinute)},
                                 {"to", formatLocalTime(r.restriction->toMinute)}};
  }
  o["created_at"] = rfc3339(r.createdAt);
  // The coming hand-offs, each to the member on duty then (a disabled
  // member's turn shows who takes it).
  json::array next;
  const RotationClock& clock = s.clocks[i];
  // Starts with the shift after the running one. Before the first hand-off shiftAt has no value,
  // and -1 + 1 makes the preview begin with shift 0.
  int64_t k = clock.shiftAt(now).value_or(-1) + 1;
  // The test for an empty turn list also guards the modulo below against division by zero.
  for (int n = 0; n < kPreviewHandoffs && !r.userIDs.empty(); ++n, ++k) {
    const int64_t at = clock.handoff(k);
    json::object h{{"start", rfc3339(at)}};
    // With three turns, shift 7 belongs to turn 7 % 3 = 1; if that member is disabled, turns 2 and
    // then 0 are tried. When every member is disabled, the entry carries only its start.
    const size_t turn = static_cast<size_t>(k) % r.userIDs.size();
    for (size_t step = 0; step < r.userIDs.size(); ++step) {
      const int64_t u = r.userIDs[(turn + step) % r.userIDs.size()];
      if (s.disabled(u)) continue;
      h["user_id"] = u;
      h["username"] = s.username(u);
      break;
    }
    next.emplace_back(std::move(h));
  }
  o["next_handoffs"] = std::move(next);
  return o;
}

// The rotation with the id among the team's, as JSON; 404 when it has none.
json::object oneRotation(db::querier& q, int64_t teamID, int64_t id) {
  // Reads through the caller's querier, so create and update, which pass their transaction, answer
  // with the row they have just written. The single moment now serves both the loading and the
  // preview.
  const int64_t now = nowUnix();
  const TeamSchedule s = loadTeamSchedule(q, teamID, now, now + 1);
  for (size_t i = 0; i < s.rotations.size(); ++i)
    if (s.rotations[i].id == id) return rotationJSON(s, i, now);
  refuse(404, "rotation not found");
}

constexpr identity::TeamItem kRotationItem{"id", "invalid rotation id"};

// Picks a restriction column: 0 for the days, 1 for from, any other number for to. Without a
// restriction all three are nullopt, so the columns are either all set or all empty.
std::optional<int> restrictCol(const Rotation& r, int which) {
  if (!r.restriction) return std::nullopt;
  return which == 0   ? static_cast<int>(r.restriction->days)
         : which == 1 ? r.restriction->fromMinute
                      : r.restriction->toMinute;
}

}  // namespace

Handler handleListRotations(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::member, [](Request&, Response& w, identity::TeamAction& a) {
    // Taken once, so the previews of all the rotations start from the same moment.
    const int64_t now = nowUnix();
    const TeamSchedule s = loadTeamSchedule(*a.tx, a.teamID, now, now + 1);
    json::array out;
    for (size_t i = 0; i < s.rotations.size(); ++i) out.emplace_back(rotationJSON(s, i, now));
    respond(w, 200, out);
  });
}

Handler handleGetRotation(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(
      pool, identity::TeamAccess::member, kRotationItem,
      [](Request&, Response& w, identity::TeamAction& a) { respond(w, 200, oneRotation(*a.tx, a.teamID, a.itemID)); });
}

Handler handleCreateRotation(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::owner, [](Request& r, Response& w, identity::TeamAction& a) {
    // The body is checked before the team row is locked, so a refused request never holds up other
    // creations.
    const Rotation rot = parseRotation(r, *a.tx, a.teamID);
    // The team row is locked so that two creations cannot both pass the bound.
    a.tx->exec("SELECT 1 FROM teams WHERE id = $1 FOR UPDATE", a.teamID);
    const int64_t count = db::single<int64_t>(db::expectRow(
        a.tx->queryRow("SELECT count(*) FROM rotations WHERE team_id = $1", a.teamID), "count rotations"));
    // The count is taken before the insert: with 19 rotations the twentieth still goes in, with 20
    // the next is refused. The number in the text must follow kMaxRotationsPerTeam.
    if (count >= static_cast<int64_t>(kMaxRotationsPerTeam)) refuse(400, "a team has at most 20 rotations");
    const int64_t id = db::single<int64_t>(db::expectRow(
        a.tx->queryRow("INSERT INTO rotations (team_id, name, user_ids, shift, shift_seconds, start_local, time_zone, "
                       "layer, restrict_days, restrict_from, restrict_to, created_at) "
                       "VALUES ($1, $2, $3::bigint[], $4, $5, $6, $7, $8, $9, $10, $11, $12) RETURNING id",
                       a.teamID, rot.name, rot.userIDs, rot.shift, rot.shiftSeconds, rot.start, rot.timeZone, rot.layer,
                       restrictCol(rot, 0), restrictCol(rot, 1), restrictCol(rot, 2), nowUnix()),
        "insert rotation"));
    respond(w, 201, oneRotation(*a.tx, a.teamID, id));
  });
}

Handler handleUpdateRotation(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(
      pool, identity::TeamAccess::owner, kRotationItem, [](Request& r, Response& w, identity::TeamAction& a) {
        // A full replacement: a layer left out of the body becomes 0 and an omitted restriction is
        // removed, whatever was stored. Only created_at keeps its value. The body is checked
        // first, so a bad one gets a 400 even when the rotation does not exist.
        const Rotation rot = parseRotation(r, *a.tx, a.teamID);
        // The team is part of the condition, so the id of another team's rotation changes no row
        // and is answered like an unknown one.
        if (a.tx->exec("UPDATE rotations SET name = $3, user_ids = $4::bigint[], shift = $5, shift_seconds = $6, "
                       "start_local = $7, time_zone = $8, layer = $9, restrict_days = $10, restrict_from = $11, "
                       "restrict_to = $12 WHERE id = $1 AND team_id = $2",
                       a.itemID, a.teamID, rot.name, rot.userIDs, rot.shift, rot.shiftSeconds, rot.start, rot.timeZone,
                       rot.layer, restrictCol(rot, 0), restrictCol(rot, 1), restrictCol(rot, 2)) == 0)
          refuse(404, "rotation not found");
        respond(w, 200, oneRotation(*a.tx, a.teamID, a.itemID));
      });
}

Handler handleDeleteRotation(std::shared_ptr<db::Pool> pool) {
  // Matching on the team as well keeps an owner from deleting another team's rotation by its id.
  return identity::teamItemDelete(pool, kRotationItem, "DELETE FROM rotations WHERE id = $1 AND team_id = $2",
                                  "rotation not found");
}

}  // namespace mirvak::paging
