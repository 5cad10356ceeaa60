#pragma once
// The read side of the incident API: filtered incident and alert lists, the
// cluster names, one incident with its alerts, one alert, a timeline and the
// similar incidents.
// Everything is confined to the caller's teams; malformed filter values are
// ignored rather than refused.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "http/request.h"
#include "incidents/store.h"

namespace mirvak::incidents {

// The alerts linked to the incident, archived ones included, newest
// received first (then the larger id first), at most limit of them.
std::vector<Alert> incidentAlerts(db::querier& q, int64_t incidentID, int64_t limit);

// How many alerts one incident record carries; GET /api/alerts with the
// incident's id, "archived=all" and its "alerts_next_cursor" pages on.
inline constexpr int64_t kIncidentAlertPage = 100;
// Rows per page of the incident and alert lists, and events per timeline
// page, when "limit" does not say.
inline constexpr int64_t kListPage = 50;
inline constexpr int64_t kTimelinePage = 200;

// "limit" of the lists: 1 to 500, anything else (absent, malformed, out of
// range) gives fallback.
int64_t listLimit(std::string_view text, int64_t fallback = kListPage);

Handler handleListIncidents(std::shared_ptr<db::Pool> pool);
Handler handleListClusters(std::shared_ptr<db::Pool> pool);
Handler handleGetIncident(std::shared_ptr<db::Pool> pool);
Handler handleIncidentTimeline(std::shared_ptr<db::Pool> pool);
Handler handleListAlerts(std::shared_ptr<db::Pool> pool);
Handler handleGetAlert(std::shared_ptr<db::Pool> pool);
Handler handleIncidentSimilar(std::shared_ptr<db::Pool> pool);

}  // namespace mirvak::incidents
