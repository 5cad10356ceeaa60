/*
 * Serves a team's maintenance windows over HTTP: listing them, planning one, and withdrawing or
 * ending one. Each handler runs its queries on the transaction that identity::teamAction hands it,
 * and scopes them to the team id that comes with it. Creation passes the body through
 * readWindowRequest, which refuses with a 400 at the first bad field, so the insert sees only
 * checked, normalised values. Reading windows back and rendering them is left to
 * paging::teamWindows and toJSON.
 */
#include "maintenance/windows.h"

#include <algorithm>

#include "core/strings.h"
#include "core/time.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "identity/team_action.h"
#include "incidents/deadman.h"
#include "paging/windows.h"

namespace mirvak::maintenance {

namespace {

constexpr identity::TeamItem kWindowItem{"windowID", "invalid maintenance window id"};

// The two id lists are optional because an absent list and an empty one are stored differently:
// NULL against an empty JSON array.
struct WindowRequest {
  int64_t startsAt = 0;
  int64_t endsAt = 0;
  std::string reason;
  std::optional<std::vector<int64_t>> integrationIDs;
  std::optional<std::vector<int64_t>> checkIDs;
  std::vector<std::string> matchers;  // canonical
};

// A missing key and an empty string get the same "is required" refusal, since the caller's string
// starts empty.
int64_t timeField(const std::string& text, std::string_view key) {
  if (text.empty()) refuse(400, fmt::format("{} is required", key));
  auto t = parseRFC3339(text);
  if (!t) refuse(400, fmt::format("{} must be an RFC 3339 time", key));
  return *t;
}

// Sorted without repeats, every id one of the team's (countSQL counts the
// team's rows among $2); else a 400 with the message.
void ownIDs(db::querier& q, std::string_view countSQL, int64_t teamID, std::optional<std::vector<int64_t>>& ids,
            std::string_view refusal) {
  if (!ids) return;
  // Repeats must go before counting, because the query counts each matching row once: 7,7,9
  // becomes 7,9 and needs a count of 2. The list is changed in place, so the sorted form is also
  // what gets stored.
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  const int64_t known = db::single<int64_t>(db::expectRow(q.queryRow(countSQL, teamID, *ids), "count team's ids"));
  if (known != static_cast<int64_t>(ids->size())) refuse(400, std::string(refusal));
}

WindowRequest readWindowRequest(Request& r, db::querier& q, int64_t teamID) {
  std::string start, end;
  WindowRequest in;
  std::vector<std::string> matchers;
  decodeBody(r, [&](JsonIn& j) {
    j.field("start", start);
    j.field("end", end);
    j.field("reason", in.reason);
    j.field("integration_ids", in.integrationIDs);
    j.field("check_ids", in.checkIDs);
    j.field("matchers", matchers);
  });
  in.startsAt = timeField(start, "start");
  in.endsAt = timeField(end, "end");
  if (in.endsAt <= in.startsAt) refuse(400, "end must be after start");
  // Exactly 604800 seconds still passes; one more is refused.
  if (in.endsAt - in.startsAt > kMaxWindowSeconds) refuse(400, "a window lasts at most 7 days");
  // Trimming comes before the emptiness check, so a reason of only spaces is refused too.
  in.reason = std::string(trimSpace(in.reason));
  if (in.reason.empty()) refuse(400, "reason is required");
  for (const std::string& m : matchers) {
    incidents::ConditionsParse p = incidents::parseLabelConditions(m);
    if (!p.conditions)
      refuse(400, "unusable matcher (" + p.error + "): each is label=value conditions, as in instance=db1,job=node");
    // Keeps the parser's own rendering of the conditions, not the text as sent.
    in.matchers.push_back(p.conditions->config());
  }
  ownIDs(q, "SELECT count(*) FROM integrations WHERE team_id = $1 AND id = ANY($2::bigint[])", teamID,
         in.integrationIDs, "integration_ids must name integrations of this team");
  ownIDs(q, "SELECT count(*) FROM checks WHERE team_id = $1 AND id = ANY($2::bigint[])", teamID, in.checkIDs,
         "check_ids must name checks of this team");
  return in;
}

// The jsonb text of an id list; NULL when not named.
std::optional<std::string> storedIDs(const std::optional<std::vector<int64_t>>& ids) {
  if (!ids) return std::nullopt;
  return json::serialize(paging::idListJSON(ids));
}

}  // namespace

Handler handleListMaintenance(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::member, [](Request&, Response& w, identity::TeamAction& a) {
    const int64_t now = nowUnix();
    json::array out;
    for (const auto& win : paging::teamWindows(*a.tx, a.teamID, now)) out.emplace_back(win.toJSON(now));
    respond(w, 200, out);
  });
}

Handler handleCreateMaintenance(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::owner, [](Request& r, Response& w, identity::TeamAction& a) {
    const WindowRequest in = readWindowRequest(r, *a.tx, a.teamID);
    json::array matchers;
    for (const auto& m : in.matchers) matchers.emplace_back(m);
    // Stays NULL in created_by when the caller is not a human user.
    std::optional<int64_t> by;
    if (auto u = identity::callerOf(r).AsHuman()) by = u->id;
    const int64_t now = nowUnix();
    auto row = a.tx->queryRow(
        "INSERT INTO maintenance_windows (team_id, starts_at, ends_at, reason, integration_ids, check_ids, matchers, "
        "created_by, created_at) VALUES ($1, $2, $3, $4, $5::jsonb, $6::jsonb, $7::jsonb, $8, $9) RETURNING id",
        a.teamID, in.startsAt, in.endsAt, in.reason, storedIDs(in.integrationIDs), storedIDs(in.checkIDs),
        json::serialize(matchers), by, now);
    const int64_t id = db::single<int64_t>(db::expectRow(std::move(row), "insert maintenance window"));
    // Looks the window up as of one second before its end, so it still counts as not ended even if
    // that end is already behind the current time. The rendering still uses the real now.
    for (const auto& win : paging::teamWindows(*a.tx, a.teamID, in.endsAt - 1))
      if (win.id == id) return respond(w, 201, win.toJSON(now));
    throw BrokenInvariant("maintenance window " + std::to_string(id) + " missing after its insert");
  });
}

Handler handleDeleteMaintenance(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(
      pool, identity::TeamAccess::owner, kWindowItem, [](Request&, Response& w, identity::TeamAction& a) {
        // One clock reading serves both statements, so they agree on whether the window has begun.
        // The update runs only if the delete removed nothing. For a window from 100 to 200: at 50
        // it is deleted, at 150 its end becomes 150, and at 200 neither matches and the answer is
        // 404.
        const int64_t now = nowUnix();
        // Not begun: gone. Under way: it ends now, and keeps what it held.
        if (a.tx->exec("DELETE FROM maintenance_windows WHERE id = $1 AND team_id = $2 AND starts_at > $3", a.itemID,
                       a.teamID, now) == 0 &&
            a.tx->exec("UPDATE maintenance_windows SET ends_at = $3 WHERE id = $1 AND team_id = $2 AND ends_at > $3",
                       a.itemID, a.teamID, now) == 0)
          refuse(404, "maintenance window not found");
        noContent(w);
      });
}

}  // namespace mirvak::maintenance
