#pragma once
// The read side of the incident API: filtered incident and alert lists, the
// cluster names, one incident with its alerts, one alert, and a timeline.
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

namespace mirvak::alerts {

// Every alert linked to the incident, archived ones included, newest
// received first.
std::vector<incidents::Alert> incidentAlerts(db::querier& q, int64_t incidentID);

// "limit" of the lists: 1 to 500, anything else (absent, malformed, out of
// range) gives 50.
int64_t listLimit(std::string_view text);

Handler handleListIncidents(std::shared_ptr<db::Pool> pool);
Handler handleListClusters(std::shared_ptr<db::Pool> pool);
Handler handleGetIncident(std::shared_ptr<db::Pool> pool);
Handler handleIncidentTimeline(std::shared_ptr<db::Pool> pool);
Handler handleListAlerts(std::shared_ptr<db::Pool> pool);
Handler handleGetAlert(std::shared_ptr<db::Pool> pool);

}  // namespace mirvak::alerts
