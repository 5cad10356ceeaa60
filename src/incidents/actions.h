#pragma once
// The incident actions over HTTP: acknowledge, resolve, assign, snooze,
// archive and notes, with the routines every incident endpoint shares. Each
// decodes, calls the lifecycle (incidents/lifecycle.h) and answers. A caller
// acts only on incidents of its own teams; any other incident looks missing
// (404).
#include <cstdint>
#include <memory>
#include <string_view>

#include "db/db.h"
#include "http/request.h"
#include "incidents/store.h"

namespace mirvak::incidents {

// Who acts for the request: a person gives their id, a service account its
// id, anything else neither.
ActorIDs callerActorIDs(const Request& r);

// The {id} path parameter, once the caller may see that incident; refuses
// with 400 "invalid incident id" or 404 "incident not found".
int64_t incidentIDParam(const Request& r, db::querier& q);
// Refuses with 404 "incident not found" unless the incident exists in one of
// the caller's teams. Database failures propagate.
void incidentExists(const Request& r, db::querier& q, int64_t incidentID);
// After a transition of open incidents that changed nothing: 404 "incident
// not found" when the incident is gone, else 409 "incident is resolved".
[[noreturn]] void refuseNotOpen(const Request& r, db::querier& q, int64_t incidentID);
// Answers 200 with the incident (without its alerts).
void respondIncident(Response& w, db::querier& q, int64_t incidentID);

Handler handleIncidentAcknowledge(std::shared_ptr<db::Pool> pool);
Handler handleIncidentUnacknowledge(std::shared_ptr<db::Pool> pool);
Handler handleIncidentResolve(std::shared_ptr<db::Pool> pool);
Handler handleIncidentAssign(std::shared_ptr<db::Pool> pool);
Handler handleIncidentSnooze(std::shared_ptr<db::Pool> pool);
Handler handleIncidentUnsnooze(std::shared_ptr<db::Pool> pool);
Handler handleIncidentArchive(std::shared_ptr<db::Pool> pool);
Handler handleIncidentUnarchive(std::shared_ptr<db::Pool> pool);
Handler handleCreateNote(std::shared_ptr<db::Pool> pool);
Handler handleDeleteNote(std::shared_ptr<db::Pool> pool);

}  // namespace mirvak::incidents
