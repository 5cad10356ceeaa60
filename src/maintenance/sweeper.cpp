#include "maintenance/sweeper.h"

#include <algorithm>

#include "core/log.h"
#include "core/metrics.h"
#include "core/time.h"
#include "identity/auth.h"
#include "incidents/lifecycle.h"
#include "maintenance/checks.h"
#include "maintenance/deadman.h"
#include "paging/ack.h"
#include "paging/test_page.h"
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

// Runs change over ids in slices of size (kSweepBatch by default), one short statement or
// transaction each; returns the rows changed.
template <class Change>
int64_t inBatches(std::stop_token st, const std::vector<int64_t>& ids, Change change, size_t size = kSweepBatch) {
  int64_t total = 0;
  for (size_t i = 0; i < ids.size() && !st.stop_requested(); i += size) {
    const size_t end = std::min(ids.size(), i + size);
    total += change(std::vector<int64_t>(ids.begin() + i, ids.begin() + end));
  }
  return total;
}

std::vector<int64_t> idsOf(const db::Result& rows) {
  std::vector<int64_t> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) out.push_back(db::single<int64_t>(row));
  return out;
}

}  // namespace

std::vector<int64_t> staleAlertIDs(db::querier& q, int64_t now, Duration staleAfter) {
  static constexpr std::string_view sql =
      "SELECT id FROM alerts WHERE status = 'firing' AND archived_at IS NULL "
      "AND (ends_at < $1 OR received_at < $2)";
  return idsOf(q.query(sql, now - kEndsAtGraceSeconds, before(now, staleAfter)));
}

int64_t expireStale(std::stop_token st, db::Pool& pool, int64_t now, Duration staleAfter,
                    const std::optional<std::set<int64_t>>& heartbeats) {
  if (!heartbeats) {
    logf("sweeper: expire stale: skipped, the dead-man heartbeats could not be read");
    return 0;
  }
  std::vector<int64_t> ids;
  try {
    ids = staleAlertIDs(pool, now, staleAfter);
  } catch (const std::exception& e) {
    logf("sweeper: find stale: {}", e.what());
    return 0;
  }
  // Heartbeats are judged by their switch, never expired.
  std::erase_if(ids, [&](int64_t id) { return heartbeats->count(id) > 0; });
  // The update repeats the staleness test, so an alert a webhook refreshed
  // since the read stays firing, and skips rows a webhook holds right now
  // (the next pass takes them) instead of waiting for them.
  static constexpr std::string_view expire =
      "WITH picked AS (SELECT id FROM alerts WHERE id = ANY($3::bigint[]) AND status = 'firing' "
      "AND archived_at IS NULL AND (ends_at < $1 OR received_at < $2) FOR UPDATE SKIP LOCKED) "
      "UPDATE alerts a SET status = 'resolved', resolution_source = 'expiry', "
      "ends_at = COALESCE(a.ends_at, floor(extract(epoch FROM now()))::bigint) "
      "FROM picked WHERE a.id = picked.id RETURNING a.id";
  // One event per expired alert, on the open incident holding it, in the
  // same transaction as the expiry.
  static constexpr std::string_view events =
      "INSERT INTO incident_events (incident_id, type, alert_id, created_at) "
      "SELECT DISTINCT ON (ia.alert_id) ia.incident_id, 'alert_resolved', ia.alert_id, $2 "
      "FROM incident_alerts ia JOIN incidents i ON i.id = ia.incident_id "
      "WHERE ia.alert_id = ANY($1::bigint[]) AND i.resolved_at IS NULL "
      "ORDER BY ia.alert_id, ia.incident_id";
  const int64_t total = inBatches(st, ids, [&](const std::vector<int64_t>& batch) {
    db::Tx tx(pool, st);
    const std::vector<int64_t> expired =
        idsOf(tx.query(expire, now - kEndsAtGraceSeconds, before(now, staleAfter), batch));
    if (!expired.empty()) tx.exec(events, expired, nowUnix());
    tx.commit();
    return static_cast<int64_t>(expired.size());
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
  // Replanned: the plan kept from a pass over small tables would stay until
  // the tables are next analysed, however much a storm grew them meanwhile.
  for (const db::Row& row : q.query(db::Replanned{sql})) out.push_back(db::single<int64_t>(row));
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
  // Each resolution commits with its event and resolved notice. A slice
  // shares one transaction (one commit instead of one per incident); when it
  // fails, its incidents are retried one transaction each, so one bad
  // incident costs only its own resolution and its own log line.
  auto one = [&](int64_t id) -> int64_t {
    try {
      db::Tx tx(pool, st);
      const bool did = incidents::resolveIfSettled(tx, id);
      tx.commit();
      return did ? 1 : 0;
    } catch (const std::exception& e) {
      logf("sweeper: resolve incident {}: {}", id, e.what());
      return 0;
    }
  };
  const int64_t resolved = inBatches(
      st, ids,
      [&](const std::vector<int64_t>& slice) -> int64_t {
        try {
          db::Tx tx(pool, st);
          const auto n = static_cast<int64_t>(incidents::resolveSettled(tx, slice).size());
          tx.commit();
          return n;
        } catch (const std::exception&) {
          int64_t n = 0;
          for (int64_t id : slice) n += one(id);
          return n;
        }
      },
      kSettleBatch);
  if (resolved > 0) logf("sweeper: resolved {} settled incident(s)", resolved);
  return resolved;
}

int64_t archiveResolved(std::stop_token st, db::Pool& pool, int64_t now, Duration archiveAfter) {
  const int64_t cutoff = before(now, archiveAfter);
  const std::vector<int64_t> ids =
      idsOf(pool.query("SELECT id FROM alerts WHERE status = 'resolved' AND archived_at IS NULL "
                       "AND COALESCE(ends_at, received_at) < $1",
                       cutoff));
  static constexpr std::string_view sql =
      "UPDATE alerts SET archived_at = floor(extract(epoch FROM now()))::bigint WHERE id IN ("
      "SELECT id FROM alerts WHERE id = ANY($2::bigint[]) AND status = 'resolved' AND archived_at IS NULL "
      "AND COALESCE(ends_at, received_at) < $1 FOR UPDATE SKIP LOCKED)";
  const int64_t n =
      inBatches(st, ids, [&](const std::vector<int64_t>& batch) { return pool.exec(sql, cutoff, batch); });
  if (n > 0) logf("archiver: archived {} resolved alert(s)", n);
  return n;
}

int64_t archiveResolvedIncidents(std::stop_token st, db::Pool& pool, int64_t now, Duration archiveAfter) {
  const int64_t cutoff = before(now, archiveAfter);
  const std::vector<int64_t> ids =
      idsOf(pool.query("SELECT id FROM incidents WHERE resolved_at < $1 AND archived_at IS NULL", cutoff));
  const int64_t n = inBatches(st, ids, [&](const std::vector<int64_t>& batch) {
    return incidents::archiveResolvedIncidents(pool, batch, cutoff);
  });
  if (n > 0) logf("archiver: archived {} resolved incident(s)", n);
  return n;
}

void Sweep(std::stop_token st, db::Pool& pool, Duration archiveAfter, Duration staleAfter, const NotifyConfig& nc) {
  settings::Settings s(pool);
  staleAfter = s.Duration(st, "stale_after_seconds", staleAfter);
  archiveAfter = s.Duration(st, "archive_after_seconds", archiveAfter);

  const auto heartbeats = sweepDeadman(st, pool, nc);
  const int64_t now = nowUnix();
  // Heartbeat checks share the dead-man evaluation and its lock.
  sweepChecks(st, pool, nc, now);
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
  paging::purgeTestPages(pool);
  identity::purgeSessions(pool);
  identity::purgeRateLimits(pool);
}

std::unique_ptr<db::PeriodicWorker> StartArchiver(std::shared_ptr<db::Pool> pool, Duration archiveAfter,
                                                  Duration staleAfter, NotifyConfig nc) {
  db::Pool* p = pool.get();
  auto w = std::make_unique<db::PeriodicWorker>(
      std::move(pool), kSweeperLockKey, "sweeper", kSweepInterval,
      [p, archiveAfter, staleAfter, nc = std::move(nc)](std::stop_token st, Trigger) {
        metrics::PassTimer timer("sweeper");
        Sweep(st, *p, archiveAfter, staleAfter, nc);
      });
  w->start();
  return w;
}

}  // namespace mirvak::maintenance
