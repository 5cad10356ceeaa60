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

struct WindowRequest {
  int64_t startsAt = 0;
  int64_t endsAt = 0;
  std::string reason;
  std::optional<std::vector<int64_t>> integrationIDs;
  std::vector<std::string> matchers;  // canonical
};

int64_t timeField(const std::string& text, std::string_view key) {
  if (text.empty()) refuse(400, fmt::format("{} is required", key));
  auto t = parseRFC3339(text);
  if (!t) refuse(400, fmt::format("{} must be an RFC 3339 time", key));
  return *t;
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
    j.field("matchers", matchers);
  });
  in.startsAt = timeField(start, "start");
  in.endsAt = timeField(end, "end");
  if (in.endsAt <= in.startsAt) refuse(400, "end must be after start");
  if (in.endsAt - in.startsAt > kMaxWindowSeconds) refuse(400, "a window lasts at most 7 days");
  in.reason = std::string(trimSpace(in.reason));
  if (in.reason.empty()) refuse(400, "reason is required");
  for (const std::string& m : matchers) {
    incidents::ConditionsParse p = incidents::parseLabelConditions(m);
    if (!p.conditions)
      refuse(400, "unusable matcher (" + p.error + "): each is label=value conditions, as in instance=db1,job=node");
    in.matchers.push_back(p.conditions->config());
  }
  if (in.integrationIDs) {
    std::sort(in.integrationIDs->begin(), in.integrationIDs->end());
    in.integrationIDs->erase(std::unique(in.integrationIDs->begin(), in.integrationIDs->end()),
                             in.integrationIDs->end());
    const int64_t known = db::single<int64_t>(
        db::expectRow(q.queryRow("SELECT count(*) FROM integrations WHERE team_id = $1 AND id = ANY($2::bigint[])",
                                 teamID, *in.integrationIDs),
                      "count integrations"));
    if (known != static_cast<int64_t>(in.integrationIDs->size()))
      refuse(400, "integration_ids must name integrations of this team");
  }
  return in;
}

json::value idsJSON(const std::optional<std::vector<int64_t>>& ids) {
  if (!ids) return nullptr;
  json::array a;
  for (int64_t id : *ids) a.emplace_back(id);
  return a;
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
    std::optional<int64_t> by;
    if (auto u = identity::callerOf(r).AsHuman()) by = u->id;
    const int64_t now = nowUnix();
    auto row = a.tx->queryRow(
        "INSERT INTO maintenance_windows (team_id, starts_at, ends_at, reason, integration_ids, matchers, created_by, "
        "created_at) VALUES ($1, $2, $3, $4, $5::jsonb, $6::jsonb, $7, $8) RETURNING id",
        a.teamID, in.startsAt, in.endsAt, in.reason,
        in.integrationIDs ? std::optional<std::string>(json::serialize(idsJSON(in.integrationIDs))) : std::nullopt,
        json::serialize(matchers), by, now);
    const int64_t id = db::single<int64_t>(db::expectRow(std::move(row), "insert maintenance window"));
    for (const auto& win : paging::teamWindows(*a.tx, a.teamID, in.endsAt - 1))
      if (win.id == id) return respond(w, 201, win.toJSON(now));
    throw BrokenInvariant("maintenance window " + std::to_string(id) + " missing after its insert");
  });
}

Handler handleDeleteMaintenance(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(
      pool, identity::TeamAccess::owner, kWindowItem, [](Request&, Response& w, identity::TeamAction& a) {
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
