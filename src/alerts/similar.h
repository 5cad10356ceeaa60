#pragma once
// GET /api/incidents/{id}/similar: the incident store's similar-incident
// look-up for a visible incident.
#include <memory>

#include "db/db.h"
#include "http/request.h"

namespace mirvak::alerts {

Handler handleIncidentSimilar(std::shared_ptr<db::Pool> pool);

}  // namespace mirvak::alerts
