#pragma once
// Earlier resolved incidents of the same team with the same signature that
// carry notes: what the team learned the last times this problem happened.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/db.h"
#include "incidents/store.h"

namespace mirvak::incidents {

struct SimilarIncident {
  int64_t id = 0;
  std::string title;
  int64_t triggeredAt = 0;
  int64_t resolvedAt = 0;
  int64_t noteCount = 0;  // plain notes only
  // Oldest first; each carries id, incident_id, type, the author's user_id
  // and username when the author still exists, detail and created_at.
  std::vector<IncidentEvent> resolutionNotes;

  // "id", "title", "triggered_at", "resolved_at", "note_count",
  // "resolution_notes" (an empty array when none).
  json::object toJSON() const;
};

// At most limit candidates for the incident: same team and signature, another
// id, resolved, with at least one note or resolution note; those with a
// resolution note first, then newest triggered first.
std::vector<SimilarIncident> similarIncidents(db::querier& q, int64_t incidentID, int64_t limit);
// The same for many incidents in two statements, by incident; an incident
// without candidates has no entry.
std::map<int64_t, std::vector<SimilarIncident>> similarIncidentsOf(db::querier& q,
                                                                   const std::vector<int64_t>& incidentIDs,
                                                                   int64_t limit);

}  // namespace mirvak::incidents
