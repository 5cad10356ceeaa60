#include "maintenance/sweeper.h"

#include "core/log.h"
#include "core/time.h"
#include "identity/auth.h"
#include "incidents/store.h"
#include "maintenance/deadman.h"
#include "paging/ack.h"
#include "settings/settings.h"

namespace mirvak::maintenance {

namespace {

int64_t seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// now - d in whole seconds without overflowing for absurd settings.
int64_t before(int64_t now, Duration d) {
  const int64_t s = seconds(d);
  if (s > 0 && now < std::numeric_limits<int64_t>::min() + s) return std::numeric_limits<int64_t>::min();
  return now - s;
}

// Runs one UPDATE of at most kSweepBatch rows until a batch changes fewer.
template <class Batch>
int64_t inBatches(std::stop_token st, Batch batch) {
  int64_t total = 0;
  while (!st.stop_requested()) {
    const int64_t n = batch();
    total += n;
    if (n < kSweepBatch) break;
  }
  return total;
}

}  // namespace

int64_t expireStale(std::stop_token st, db::Pool& pool, int64_t now, Duration staleAfter,
                    const std::optional<std::set<int64_t>>& heartbeats) {
  if (!heartbeats) {
    logf("sweeper: expire stale: skipped, the dead-man heartbeats could not be read");
    return 0;
  }
  const std::vector<int64_t> skip(heartbeats->begin(), heartbeats->end());
  // The staleness test sits in the statement that changes the row, so an
  // alert refreshed a moment ago stays firing, and rows a webhook holds are
  // left for the next pass instead of waited for.
  static constexpr std::string_view expire =
      "WITH picked AS (SELECT id FROM alerts WHERE status = 'firing' AND archived_at IS NULL "
      "AND (ends_at < $1 OR received_at < $2) "
      "AND NOT EXISTS (SELECT 1 FROM unnest($3::bigint[]) AS h(id) WHERE h.id = alerts.id) "
      "LIMIT $4 FOR UPDATE SKIP LOCKED) "
      "UPDATE alerts a SET status = 'resolved', resolution_source = 'expiry', "
      "ends_at = COALESCE(a.ends_at, floor(extract(epoch FROM now()))::bigint) "
      "FROM picked WHERE a.id = picked.id RETURNING a.id";
  // One event per expired alert on the open incident holding it.
  static constexpr std::string_view events =
      "INSERT INTO incident_events (incident_id, type, alert_id, created_at) "
      "SELECT DISTINCT ON (ia.alert_id) ia.incident_id, 'alert_resolved', ia.alert_id, $2 "
      "FROM incident_alerts ia JOIN incidents i ON i.id = ia.incident_id "
      "WHERE ia.alert_id = ANY($1::bigint[]) AND i.resolved_at IS NULL "
      "ORDER BY ia.alert_id, ia.incident_id";
  const int64_t total = inBatches(st, [&] {
    db::Tx tx(pool, st);
    std::vector<int64_t> ids;
    for (const db::Row& row : tx.query(expire, now - kEndsAtGraceSeconds, before(now, staleAfter), skip, kSweepBatch))
      ids.push_back(row.i64(0));
    if (!ids.empty()) tx.exec(events, ids, nowUnix());
    tx.commit();
    return static_cast<int64_t>(ids.size());
  });
  if (total > 0) logf("sweeper: expired {} stale firing alert(s)", total);
  return total;
}

std::vector<int64_t> settledIncidentIDs(db::querier& q) {
  // Without members an incident is still being built, not settled.
  static constexpr std::string_view sql =
      "SELECT i.id FROM incidents i WHERE i.resolved_at IS NULL "
      "AND EXISTS (SELECT 1 FROM incident_alerts ia WHERE ia.incident_id = i.id) "
      "AND NOT EXISTS (SELECT 1 FROM incident_alerts ia JOIN alerts a ON a.id = ia.alert_id "
      "WHERE ia.incident_id = i.id AND a.status = 'firing') ORDER BY i.id";
  std::vector<int64_t> out;
  for (const db::Row& row : q.query(sql)) out.push_back(row.i64(0));
  return out;
}

int64_t resolveSettledIncidents(std::stop_token st, db::Pool& pool) {
  std::vector<int64_t> ids;
  try {
    ids = settledIncidentIDs(pool);
  } catch (const std::exception& e) {
    logf("sweeper: find settled incidents: {}", e.what());
    return 0;
  }
  int64_t resolved = 0;
  for (int64_t id : ids) {
    if (st.stop_requested()) break;
    // One transaction each: the resolution, its event and the resolved
    // notice commit together or not at all.
    try {
      db::Tx tx(pool, st);
      const bool did = incidents::resolveIfSettled(tx, id);
      tx.commit();
      if (did) ++resolved;
    } catch (const std::exception& e) {
      logf("sweeper: resolve incident {}: {}", id, e.what());
    }
  }
  if (resolved > 0) logf("sweeper: resolved {} settled incident(s)", resolved);
  return resolved;
}

int64_t archiveResolved(std::stop_token st, db::Pool& pool, int64_t now, Duration archiveAfter) {
  static constexpr std::string_view sql =
      "UPDATE alerts SET archived_at = floor(extract(epoch FROM now()))::bigint WHERE id IN ("
      "SELECT id FROM alerts WHERE status = 'resolved' AND archived_at IS NULL "
      "AND COALESCE(ends_at, received_at) < $1 LIMIT $2 FOR UPDATE SKIP LOCKED)";
  const int64_t cutoff = before(now, archiveAfter);
  const int64_t n = inBatches(st, [&] { return pool.exec(sql, cutoff, kSweepBatch); });
  if (n > 0) logf("archiver: archived {} resolved alert(s)", n);
  return n;
}

int64_t archiveResolvedIncidents(std::stop_token st, db::Pool& pool, int64_t now, Duration archiveAfter) {
  static constexpr std::string_view sql =
      "UPDATE incidents SET archived_at = floor(extract(epoch FROM now()))::bigint WHERE id IN ("
      "SELECT id FROM incidents WHERE resolved_at < $1 AND archived_at IS NULL "
      "LIMIT $2 FOR UPDATE SKIP LOCKED)";
  const int64_t cutoff = before(now, archiveAfter);
  const int64_t n = inBatches(st, [&] { return pool.exec(sql, cutoff, kSweepBatch); });
  if (n > 0) logf("archiver: archived {} resolved incident(s)", n);
  return n;
}

void Sweep(std::stop_token st, db::Pool& pool, Duration archiveAfter, Duration staleAfter, const NotifyConfig& nc) {
  settings::Settings s(pool);
  staleAfter = s.Duration(st, "stale_after_seconds", staleAfter);
  archiveAfter = s.Duration(st, "archive_after_seconds", archiveAfter);

  const auto heartbeats = sweepDeadman(st, pool, nc);
  const int64_t now = nowUnix();
  try {
    expireStale(st, pool, now, staleAfter, heartbeats);
  } catch (const std::exception& e) {
    logf("sweeper: expire stale: {}", e.what());
  }
  resolveSettledIncidents(st, pool);
  try {
    archiveResolved(st, pool, now, archiveAfter);
  } catch (const std::exception& e) {
    logf("archiver: {}", e.what());
  }
  try {
    archiveResolvedIncidents(st, pool, now, archiveAfter);
  } catch (const std::exception& e) {
    logf("archiver: incidents: {}", e.what());
  }
  // The purges log their own outcome and never throw.
  paging::purgeAckTokens(pool);
  identity::purgeSessions(pool);
  identity::purgeRateLimits(pool);
}

std::unique_ptr<db::PeriodicWorker> StartArchiver(std::shared_ptr<db::Pool> pool, Duration archiveAfter,
                                                  Duration staleAfter, NotifyConfig nc) {
  db::Pool* p = pool.get();
  auto w = std::make_unique<db::PeriodicWorker>(
      std::move(pool), kSweeperLockKey, "sweeper", kSweepInterval,
      [p, archiveAfter, staleAfter, nc = std::move(nc)](std::stop_token st, Trigger) {
        Sweep(st, *p, archiveAfter, staleAfter, nc);
      });
  w->start();
  return w;
}

}  // namespace mirvak::maintenance
