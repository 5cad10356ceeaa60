#pragma once
// The incident HTTP API. Actions (acknowledge, resolve, assign, snooze,
// archive, notes) decode, call the lifecycle (incidents/lifecycle.h) and
// answer; reads (the incident and alert lists, the cluster names, one
// incident with its alerts, one alert, a timeline and the similar incidents)
// ignore malformed filter values rather than refuse them. A caller sees and
// acts on incidents of its own teams only; any other incident looks missing
// (404).
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "http/request.h"
#include "incidents/store.h"

namespace mirvak::incidents {

// --- Shared routines ------------------------------------------------------------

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

// --- Actions (actions.cpp) --------------------------------------------------------

PoolHandler handleIncidentAcknowledge, handleIncidentUnacknowledge, handleIncidentResolve, handleIncidentAssign,
    handleIncidentSnooze, handleIncidentUnsnooze, handleIncidentArchive, handleIncidentUnarchive, handleCreateNote,
    handleDeleteNote;

// --- Reads (queries.cpp) ----------------------------------------------------------

PoolHandler handleListIncidents, handleListClusters, handleGetIncident, handleIncidentTimeline, handleListAlerts,
    handleGetAlert, handleIncidentSimilar;

}  // namespace mirvak::incidents
