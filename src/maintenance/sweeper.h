#pragma once
// The maintenance worker: every 15 minutes one pass evaluates the dead-man
// switches, expires firing alerts whose sender went quiet, resolves settled
// incidents, archives old resolved alerts and incidents and purges expired
// tokens, sessions and throttling counters. Every step runs even when an
// earlier one failed; each failure is one log line and the next pass retries.
//
// Work is done in bounded batches of short statements that skip rows a
// request holds, so a sweep over a large database never makes webhooks or
// incident actions wait behind it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include "core/config.h"
#include "core/duration.h"
#include "db/db.h"
#include "db/periodic.h"

namespace mirvak::maintenance {

inline constexpr int64_t kSweeperLockKey = 72650001;
inline constexpr std::chrono::minutes kSweepInterval{15};
// A firing alert is stale this long after its own announced end time.
inline constexpr int64_t kEndsAtGraceSeconds = 300;
// Rows changed per statement, and settled incidents resolved per
// transaction (their row locks are held until its commit).
inline constexpr size_t kSweepBatch = 1000;
inline constexpr size_t kSettleBatch = 50;

// The worker under the sweeper's advisory lock, started: one pass now, then
// one per interval. The caller stops it (stop() or destruction) before the
// pool closes.
std::unique_ptr<db::PeriodicWorker> StartArchiver(std::shared_ptr<db::Pool> pool, Duration archiveAfter,
                                                  Duration staleAfter, NotifyConfig nc);

// One pass, steps in their fixed order.
void Sweep(std::stop_token st, db::Pool& pool, Duration archiveAfter, Duration staleAfter, const NotifyConfig& nc);

// Firing, unarchived alerts last received before now - staleAfter or whose
// end time passed more than the grace ago.
std::vector<int64_t> staleAlertIDs(db::querier& q, int64_t now, Duration staleAfter);
// Resolves firing alerts last received before now - staleAfter, or whose end
// time passed more than the grace ago, except heartbeats; each expired
// alert's open incident gets "alert_resolved". Without a heartbeat set (the
// switches could not be read) nothing is expired: a heartbeat expired by
// mistake could not return on its sender's next re-send. Returns how many
// alerts were expired; throws on failure (earlier batches stay).
int64_t expireStale(std::stop_token st, db::Pool& pool, int64_t now, Duration staleAfter,
                    const std::optional<std::set<int64_t>>& heartbeats);

// Unresolved incidents with member alerts, none of them firing.
std::vector<int64_t> settledIncidentIDs(db::querier& q);
// Resolves the settled incidents, each with its event and resolved notice in
// the same transaction; returns how many this call resolved.
int64_t resolveSettledIncidents(std::stop_token st, db::Pool& pool);

// Archive resolved alerts (by end time, else receive time) and incidents
// (by resolve time) older than archiveAfter; return the rows archived.
int64_t archiveResolved(std::stop_token st, db::Pool& pool, int64_t now, Duration archiveAfter);
int64_t archiveResolvedIncidents(std::stop_token st, db::Pool& pool, int64_t now, Duration archiveAfter);

}  // namespace mirvak::maintenance
