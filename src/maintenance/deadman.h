#pragma once
// Dead-man evaluation, run by every maintenance pass: a heartbeat quiet for
// longer than its switch allows (or reported resolved) opens one incident
// for its source through the usual opening path; its return resolves that
// incident with the resolved notice.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "core/config.h"
#include "core/time.h"
#include "db/db.h"
#include "incidents/deadman.h"

namespace mirvak::maintenance {

// The dead-man incidents of one heartbeat source (group key).
struct deadmanHistory {
  int64_t latestTriggeredAt = 0;  // 0 when there is none
  int64_t openIncidentID = 0;     // highest unresolved id, 0 when none
};
// Per "deadman:" group key of the team.
std::map<std::string, deadmanHistory> deadmanHistories(db::querier& q, int64_t teamID);

// Evaluates every team's switches. Returns the ids of all heartbeat alerts,
// which stale expiry must leave alone; nullopt when the switches or some
// team's heartbeats could not be read, so that the set is incomplete.
// Judged at `now` (Unix seconds): tests pin it so that an age of exactly one
// timeout stays exact.
std::optional<std::set<int64_t>> sweepDeadman(std::stop_token st, db::Pool& pool, const NotifyConfig& nc,
                                              int64_t now = nowUnix());

// One silent heartbeat: opens its incident unless the silence is covered
// already. Throws on failure (nothing is then written).
void deadmanDied(std::stop_token st, db::Pool& pool, int64_t now, const NotifyConfig& nc,
                 const incidents::deadmanAlert& hb);
// One live heartbeat: resolves its open incident, if any, with source
// "recovered" and the resolved notice. Throws on failure.
void deadmanRecovered(std::stop_token st, db::Pool& pool, int64_t now, const incidents::deadmanAlert& hb);

}  // namespace mirvak::maintenance
