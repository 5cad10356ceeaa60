#pragma once
// The dead-man switch endpoints: owners manage their team's switches, every
// member sees per switch whether its heartbeats arrive, which sources are
// dead and which incident is open for them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/db.h"
#include "http/request.h"
#include "incidents/deadman.h"

namespace mirvak::maintenance {

// One heartbeat source of a switch as answered.
struct deadmanSource {
  std::string fingerprint;
  incidents::LabelMap labels;
  std::string status;  // "healthy" or "dead"
  int64_t lastHeartbeatAt = 0;
  std::optional<int64_t> lastTriggeredAt;
  std::optional<int64_t> incidentID;

  json::object toJSON() const;
};

// One switch as answered.
struct deadmanSwitchStatus {
  int64_t id = 0;
  std::string name;
  std::string matcher;  // canonical
  int64_t timeoutSeconds = 0;
  std::string severity;
  std::string status = "dormant";  // "dormant", "healthy" or "dead"
  std::optional<int64_t> lastHeartbeatAt;
  std::optional<int64_t> lastTriggeredAt;
  std::optional<int64_t> openIncidentID;
  std::vector<deadmanSource> sources;

  // "id", "name", "matcher", "timeout_seconds", "severity", "status",
  // "last_heartbeat_at", "last_triggered_at", "open_incident_id", "sources";
  // absent values are null.
  json::object toJSON() const;
};

// The statuses of the given switches (in their order) at now.
std::vector<deadmanSwitchStatus> deadmanStatuses(db::querier& q, int64_t teamID, const incidents::deadmanSet& switches,
                                                 int64_t now);

// A validated create or update body.
struct deadmanSwitchRequest {
  std::string name;
  std::string matcher;  // canonical
  int64_t timeoutSeconds = 0;
  std::string severity;
};
// Decodes and validates the body; refuses with the first failing rule.
deadmanSwitchRequest readDeadmanSwitchRequest(Request& r);

PoolHandler handleListTeamDeadman, handleCreateTeamDeadman, handleUpdateTeamDeadman, handleDeleteTeamDeadman;

}  // namespace mirvak::maintenance
