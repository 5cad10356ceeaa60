#include "paging/oncall.h"

#include <algorithm>

#include "core/time.h"

namespace mirvak::paging {

namespace {

constexpr int64_t kDay = 86400;

int64_t num(const json::value& v) { return v.is_null() ? 0 : v.to_number<int64_t>(); }
std::optional<int64_t> optNum(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  return v.to_number<int64_t>();
}
std::string str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

// Every list arrives as one JSON array of arrays, so that the four reads
// are one round trip. The sub-selects use the indexes on (team_id, end_at),
// (team_id, date) and (team_id).
constexpr std::string_view kLoad = R"sql(
SELECT
  (SELECT coalesce(json_agg(json_build_array(o.id, o.user_id, o.start_at, o.end_at, o.created_by, o.created_at)
                            ORDER BY o.id), '[]')
     FROM schedule_overrides o WHERE o.team_id = $1 AND o.end_at > $2 AND o.start_at < $3),
  (SELECT coalesce(json_agg(json_build_array(s.id, s.user_id, s.date, s.created_at) ORDER BY s.date), '[]')
     FROM schedule_entries s WHERE s.team_id = $1 AND s.date >= $4 AND s.date <= $5),
  (SELECT coalesce(json_agg(json_build_array(r.id, r.name, r.user_ids, r.shift, r.shift_seconds, r.start_local,
                                             r.time_zone, r.layer, r.restrict_days, r.restrict_from, r.restrict_to,
                                             r.created_at)
                            ORDER BY r.layer DESC, r.id), '[]')
     FROM rotations r WHERE r.team_id = $1),
  (SELECT coalesce(json_agg(json_build_array(u.id, u.username, u.disabled_at IS NOT NULL)), '[]')
     FROM users u WHERE u.id IN (
       SELECT unnest(user_ids) FROM rotations WHERE team_id = $1
       UNION SELECT user_id FROM schedule_overrides WHERE team_id = $1 AND end_at > $2 AND start_at < $3
       UNION SELECT user_id FROM schedule_entries WHERE team_id = $1 AND date >= $4 AND date <= $5))
)sql";

}  // namespace

std::string TeamSchedule::username(int64_t userID) const {
  auto it = users.find(userID);
  return it == users.end() ? std::string() : it->second.username;
}

bool TeamSchedule::disabled(int64_t userID) const {
  auto it = users.find(userID);
  return it != users.end() && it->second.disabled;
}

TeamSchedule loadTeamSchedule(db::querier& q, int64_t teamID, int64_t from, int64_t to) {
  TeamSchedule s;
  s.teamID = teamID;
  const db::Row row = db::expectRow(q.queryRow(kLoad, teamID, from, to, utcDate(from), utcDate(std::max(from, to - 1))),
                                    "load schedule");
  db::Cols c(row);
  const json::value overrides = c.jsonb(), days = c.jsonb(), rotations = c.jsonb(), users = c.jsonb();
  c.done();

  for (const auto& v : overrides.as_array()) {
    const auto& a = v.as_array();
    s.overrides.push_back({num(a[0]), teamID, num(a[1]), num(a[2]), num(a[3]), optNum(a[4]), num(a[5])});
  }
  for (const auto& v : days.as_array()) {
    const auto& a = v.as_array();
    if (auto midnight = parseDate(str(a[2]))) s.days[*midnight] = {num(a[0]), num(a[1]), num(a[3])};
  }
  for (const auto& v : rotations.as_array()) {
    const auto& a = v.as_array();
    Rotation r;
    r.id = num(a[0]);
    r.teamID = teamID;
    r.name = str(a[1]);
    for (const auto& u : a[2].as_array()) r.userIDs.push_back(num(u));
    r.shift = str(a[3]);
    r.shiftSeconds = num(a[4]);
    r.start = str(a[5]);
    r.timeZone = str(a[6]);
    r.layer = num(a[7]);
    if (!a[8].is_null())
      r.restriction =
          Restriction{static_cast<unsigned>(num(a[8])), static_cast<int>(num(a[9])), static_cast<int>(num(a[10]))};
    r.createdAt = num(a[11]);
    s.clocks.emplace_back(r);
    s.rotations.push_back(std::move(r));
  }
  for (const auto& v : users.as_array()) {
    const auto& a = v.as_array();
    s.users[num(a[0])] = {str(a[1]), a[2].as_bool()};
  }
  return s;
}

std::optional<int64_t> rotationOnDuty(const TeamSchedule& s, size_t i, int64_t at) {
  const Rotation& r = s.rotations[i];
  const RotationClock& clock = s.clocks[i];
  if (r.userIDs.empty() || !clock.allows(at)) return std::nullopt;
  const auto k = clock.shiftAt(at);
  if (!k) return std::nullopt;
  const size_t n = r.userIDs.size();
  for (size_t step = 0; step < n; ++step) {
    const int64_t user = r.userIDs[(static_cast<size_t>(*k) + step) % n];
    if (!s.disabled(user)) return user;
  }
  return std::nullopt;
}

std::optional<OnCall> resolveAt(const TeamSchedule& s, int64_t at) {
  for (auto it = s.overrides.rbegin(); it != s.overrides.rend(); ++it)
    if (it->start <= at && at < it->end) return OnCall{it->userID, kSourceOverride, it->id};
  const int64_t midnight = at - (((at % kDay) + kDay) % kDay);
  if (auto d = s.days.find(midnight); d != s.days.end()) return OnCall{d->second.userID, kSourceDay, d->second.id};
  for (size_t i = 0; i < s.rotations.size(); ++i)
    if (auto user = rotationOnDuty(s, i, at)) return OnCall{*user, kSourceRotation, s.rotations[i].id};
  return std::nullopt;
}

std::vector<Shift> resolveShifts(const TeamSchedule& s, int64_t from, int64_t to) {
  std::vector<Shift> out;
  if (from >= to) return out;
  // Between two consecutive instants where some rule can change its answer,
  // the answer is constant: evaluate once per such piece.
  std::vector<int64_t> edges{from, to};
  for (const auto& o : s.overrides) edges.insert(edges.end(), {o.start, o.end});
  for (const auto& [midnight, _] : s.days) edges.insert(edges.end(), {midnight, midnight + kDay});
  for (size_t i = 0; i < s.rotations.size(); ++i) {
    const RotationClock& clock = s.clocks[i];
    int64_t k = clock.shiftAt(from).value_or(0);
    for (int64_t at = clock.handoff(k); at < to; at = clock.handoff(++k)) edges.push_back(at);
    for (int64_t at : clock.restrictionEdges(from, to)) edges.push_back(at);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

  for (size_t i = 0; i + 1 < edges.size(); ++i) {
    const int64_t a = edges[i], b = edges[i + 1];
    if (a < from || b > to) continue;
    const auto who = resolveAt(s, a);
    if (!who) continue;
    if (!out.empty() && out.back().end == a && out.back().who.userID == who->userID &&
        out.back().who.source == who->source && out.back().who.sourceID == who->sourceID) {
      out.back().end = b;
      continue;
    }
    out.push_back({*who, a, b});
  }
  return out;
}

json::object shiftJSON(const TeamSchedule& s, const Shift& sh) {
  json::object o;
  o["user_id"] = sh.who.userID;
  o["username"] = s.username(sh.who.userID);
  o["start"] = rfc3339(sh.start);
  o["end"] = rfc3339(sh.end);
  o["source"] = sh.who.source;
  if (sh.who.source == kSourceRotation) o["rotation_id"] = sh.who.sourceID;
  return o;
}

std::vector<std::pair<int64_t, int64_t>> scheduleGaps(const std::vector<Shift>& shifts, int64_t from, int64_t to) {
  std::vector<std::pair<int64_t, int64_t>> gaps;
  int64_t cursor = from;
  for (const auto& sh : shifts) {
    if (sh.start > cursor) gaps.emplace_back(cursor, std::min(sh.start, to));
    cursor = std::max(cursor, sh.end);
  }
  if (cursor < to) gaps.emplace_back(cursor, to);
  return gaps;
}

std::map<int64_t, MemberShift> memberShifts(db::querier& q, int64_t teamID, int64_t now) {
  constexpr int64_t kLookahead = 60 * kDay;
  std::map<int64_t, MemberShift> out;
  const TeamSchedule s = loadTeamSchedule(q, teamID, now, now + kLookahead);
  const std::vector<Shift> shifts = resolveShifts(s, now, now + kLookahead);
  for (const Shift& sh : shifts) {
    MemberShift& m = out[sh.who.userID];
    if (sh.start == now) m.onCall = true;
    else if (!m.nextShift) m.nextShift = utcDate(sh.start);
  }
  return out;
}

std::optional<int64_t> currentOnCall(db::querier& q, int64_t teamID, int64_t at) {
  const auto who = resolveAt(loadTeamSchedule(q, teamID, at, at + 1), at);
  if (!who) return std::nullopt;
  return who->userID;
}

}  // namespace mirvak::paging
