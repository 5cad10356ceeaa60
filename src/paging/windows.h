#pragma once
// Maintenance windows: planned work during which a team's new incidents are
// stored and opened as usual but neither paged nor escalated. Whether an
// opening is held is paging's decision (decideOpening asks here); when the
// window ends, the notification worker pages every incident it held that is
// still open and unacknowledged, once (releaseEndedWindows).
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/json.h"
#include "db/db.h"
#include "incidents/deadman.h"
#include "incidents/store.h"

namespace mirvak::paging {

// What an opening comes from: an integration, a heartbeat check, or
// neither (a dead-man switch).
struct OpeningOrigin {
  std::optional<int64_t> integrationID{};
  std::optional<int64_t> checkID{};
};

struct MaintenanceWindow {
  int64_t id = 0;
  int64_t teamID = 0;
  int64_t startsAt = 0;
  int64_t endsAt = 0;  // exclusive
  std::string reason;
  // The sources it holds: with neither list every opening (alerts,
  // checks, dead-man switches); with either, only openings from an
  // integration or a check it names.
  std::optional<std::vector<int64_t>> integrationIDs;
  std::optional<std::vector<int64_t>> checkIDs;
  std::vector<incidents::LabelConditions> matchers;  // empty: every alert; else any one of them
  std::optional<int64_t> createdBy;
  int64_t createdAt = 0;

  bool activeAt(int64_t now) const { return startsAt <= now && now < endsAt; }
  // Whether an opening from the source with these labels falls under the
  // window.
  bool covers(const OpeningOrigin& origin, const incidents::LabelMap& labels) const;
  // "in maintenance: <reason> until <RFC 3339 end>"
  std::string note() const;

  // "id", "team_id", "start", "end", "reason", "integration_ids" and
  // "check_ids" (null when not named), "matchers", "active" (at now),
  // "note", "created_by", "created_at".
  json::object toJSON(int64_t now) const;
};

// The team's windows that have not ended by `since`, by start.
std::vector<MaintenanceWindow> teamWindows(db::querier& q, int64_t teamID, int64_t since);

// The lowest-id window of the team active at now that covers the opening.
std::optional<MaintenanceWindow> windowHolding(db::querier& q, int64_t teamID, const OpeningOrigin& origin,
                                               const incidents::LabelMap& labels, int64_t now);

// A stored id list: null for nullopt, else the array.
json::value idListJSON(const std::optional<std::vector<int64_t>>& ids);

struct ReleaseResult {
  int64_t released = 0;  // holds of ended windows settled
  int64_t paged = 0;     // of those, incidents still open and unacknowledged, paged now
};
// Pages what ended windows held, one hold per transaction: the hold is marked
// released in the same transaction as its page, so each is paged once
// whatever restarts or processes come between. Errors are logged.
ReleaseResult releaseEndedWindows(std::stop_token st, db::Pool& pool, const NotifyConfig& nc, int64_t now);

}  // namespace mirvak::paging
