/*
 * Each maintenance pass runs sweepDeadman, which loads the switches of all teams and then judges
 * the heartbeats of one team after another at a single `now`. For a team with heartbeats it reads
 * the incident history once and uses it to skip those that need no work. The rest go to
 * deadmanDied or deadmanRecovered, which look at the incidents again before writing and use a
 * transaction of their own, so a failure costs one heartbeat and not the pass. The ids handed back
 * keep stale expiry off the heartbeats.
 */
#include "maintenance/deadman.h"

#include <chrono>

#include "core/log.h"
#include "core/strings.h"
#include "core/time.h"
#include "incidents/lifecycle.h"
#include "paging/escalation.h"
#include "paging/render.h"

namespace mirvak::maintenance {

using incidents::deadmanAlert;

std::map<std::string, deadmanHistory> deadmanHistories(db::querier& q, int64_t teamID) {
  static constexpr std::string_view sql =
      "SELECT group_key, max(triggered_at), COALESCE(max(id) FILTER (WHERE resolved_at IS NULL), 0) "
      "FROM incidents WHERE team_id = $1 AND group_key LIKE 'deadman:%' GROUP BY group_key";
  std::map<std::string, deadmanHistory> out;
  for (const db::Row& row : q.query(sql, teamID)) {
    // Columns are read by position, so these reads must follow the order of the SELECT list.
    db::Cols c(row);
    std::string key = c.text();
    deadmanHistory h;
    h.latestTriggeredAt = c.i64();
    h.openIncidentID = c.i64();
    c.done();
    out.emplace(std::move(key), h);
  }
  return out;
}

std::optional<std::set<int64_t>> sweepDeadman(std::stop_token st, db::Pool& pool, const NotifyConfig& nc, int64_t now) {
  std::map<int64_t, incidents::deadmanSet> sets;
  try {
    sets = incidents::deadmanSets(pool);
  } catch (const std::exception& e) {
    logf("deadman: load configs: {}", e.what());
    return std::nullopt;
  }
  std::set<int64_t> heartbeats;
  // A team that cannot be read does not stop the others, but it makes the final set unusable for
  // expiry.
  bool complete = true;
  for (const auto& [teamID, set] : sets) {
    if (st.stop_requested()) return std::nullopt;
    std::vector<deadmanAlert> alerts;
    std::map<std::string, deadmanHistory> history;
    try {
      alerts = incidents::deadmanAlerts(pool, teamID, set);
      // One read of the team's dead-man incidents spares a query per live
      // heartbeat that has nothing to resolve and per covered silence.
      if (!alerts.empty()) history = deadmanHistories(pool, teamID);
    } catch (const std::exception& e) {
      logf("deadman: load heartbeats for team {}: {}", teamID, e.what());
      complete = false;
      continue;
    }
    for (const deadmanAlert& hb : alerts) {
      // Recorded before judging, so silent and live heartbeats alike are kept from expiry.
      heartbeats.insert(hb.id);
      auto h = history.find(hb.groupKey());
      if (hb.dead(now)) {
        // A silence is covered by an open incident or by one triggered since the last heartbeat.
        // With a heartbeat at 1000 and an incident at 1300 resolved by hand, 1300 >= 1000 opens
        // nothing more; after a new heartbeat at 1400, the next silence opens one.
        if (h != history.end() && (h->second.openIncidentID != 0 || h->second.latestTriggeredAt >= hb.receivedAt))
          continue;
        try {
          deadmanDied(st, pool, now, nc, hb);
        } catch (const std::exception& e) {
          logf("deadman: open incident for {}: {}", clip(hb.sw.Matcher.String()), e.what());
        }
      } else {
        if (h == history.end() || h->second.openIncidentID == 0) continue;
        try {
          deadmanRecovered(st, pool, now, hb);
        } catch (const std::exception& e) {
          logf("deadman: resolve incident for {}: {}", clip(hb.sw.Matcher.String()), e.what());
        }
      }
    }
  }
  if (!complete) return std::nullopt;
  return heartbeats;
}

void deadmanDied(std::stop_token st, db::Pool& pool, int64_t now, const NotifyConfig& nc, const deadmanAlert& hb) {
  const std::string key = hb.groupKey();
  // The sweep's history was read before the loop began, so coverage is asked again here.
  if (incidents::silenceCovered(pool, hb.teamID, key, hb.receivedAt)) return;
  db::Tx tx(pool, st);
  // An alert already reported resolved is left untouched by the status test, and an end time
  // already set is kept.
  tx.exec(
      "UPDATE alerts SET status = 'resolved', resolution_source = 'deadman', "
      "ends_at = COALESCE(ends_at, floor(extract(epoch FROM now()))::bigint) "
      "WHERE id = $1 AND status = 'firing'",
      hb.id);
  const std::string display = hb.sw.Matcher.String();
  incidents::NewIncident opening{
      .teamID = hb.teamID, .groupKey = key, .title = "No heartbeat from " + display, .groupLabels = hb.labels};
  if (!hb.sw.Severity.empty()) opening.severity = hb.sw.Severity;
  paging::decideOpening(tx, opening);
  const int64_t incidentID = incidents::openIncident(tx, opening, nc);
  incidents::logEvent(
      tx, incidentID, incidents::kEventDeadmanSilent,
      {.alertID = hb.id,
       .detail = "last heartbeat " + paging::humanDuration(std::chrono::seconds(now - hb.receivedAt)) + " ago"});
  // The alert's resolution, the incident and its event become visible together or not at all.
  tx.commit();
  logf("deadman: {} went silent, opened incident {}", clip(display), incidentID);
}

void deadmanRecovered(std::stop_token st, db::Pool& pool, int64_t now, const deadmanAlert& hb) {
  auto open = incidents::existingOpenIncident(pool, hb.teamID, hb.groupKey());
  if (!open) return;
  db::Tx tx(pool, st);
  if (!incidents::resolveIncident(tx, *open, {.source = incidents::ResolvedBy::recovery, .at = now}))
    return;  // somebody resolved it in between
  tx.commit();
  logf("deadman: {} is back, resolved incident {}", clip(hb.sw.Matcher.String()), *open);
}

}  // namespace mirvak::maintenance
