#include "incidents/similar.h"

#include <unordered_map>

#include "core/time.h"

namespace mirvak::incidents {

json::object SimilarIncident::toJSON() const {
  json::object o;
  o["id"] = id;
  o["title"] = title;
  o["triggered_at"] = rfc3339(triggeredAt);
  o["resolved_at"] = rfc3339(resolvedAt);
  o["note_count"] = noteCount;
  json::array notes;
  notes.reserve(resolutionNotes.size());
  for (const auto& n : resolutionNotes) notes.emplace_back(n.toJSON());
  o["resolution_notes"] = std::move(notes);
  return o;
}

std::vector<SimilarIncident> similarIncidents(db::querier& q, int64_t incidentID, int64_t limit) {
  // Served by the (team_id, md5(signature), triggered_at) index.
  static constexpr std::string_view candidatesSQL =
      "SELECT o.id, o.title, o.triggered_at, o.resolved_at, "
      "(SELECT count(*) FROM incident_events n WHERE n.incident_id = o.id AND n.type = 'note'), "
      "EXISTS (SELECT 1 FROM incident_events rn WHERE rn.incident_id = o.id AND rn.type = 'resolution_note') "
      "AS has_resolution "
      "FROM incidents i "
      "JOIN incidents o ON o.team_id = i.team_id AND md5(o.signature) = md5(i.signature) "
      "AND o.signature = i.signature AND o.id <> i.id "
      "WHERE i.id = $1 AND o.resolved_at IS NOT NULL "
      "AND EXISTS (SELECT 1 FROM incident_events x WHERE x.incident_id = o.id "
      "AND x.type IN ('note', 'resolution_note')) "
      "ORDER BY has_resolution DESC, o.triggered_at DESC, o.id DESC "
      "LIMIT $2";
  static const std::string notesSQL = kEventSelect +
                                      " WHERE e.incident_id = ANY($1::bigint[]) AND e.type = 'resolution_note' "
                                      "ORDER BY e.created_at, e.id";

  std::vector<SimilarIncident> out;
  std::vector<int64_t> ids;
  for (const db::Row& row : q.query(candidatesSQL, incidentID, limit)) {
    db::Cols c(row);
    SimilarIncident s;
    c.into(s.id, s.title, s.triggeredAt, s.resolvedAt, s.noteCount);
    c.skip();  // has_resolution orders the list only
    c.done();
    ids.push_back(s.id);
    out.push_back(std::move(s));
  }
  if (out.empty()) return out;

  std::unordered_map<int64_t, size_t> index;
  for (size_t i = 0; i < out.size(); ++i) index.emplace(out[i].id, i);
  for (const db::Row& row : q.query(notesSQL, ids)) {
    IncidentEvent e = scanEvent(row);
    // A note shows its author as a person only, and the id only while the
    // person still exists.
    if (!e.Username) e.UserID.reset();
    e.ServiceAccountID.reset();
    e.ServiceAccountName.reset();
    e.ActorUserID.reset();
    e.ActorUsername.reset();
    e.ActorServiceAccountID.reset();
    e.ActorServiceAccountName.reset();
    e.AlertID.reset();
    out[index.at(e.IncidentID)].resolutionNotes.push_back(std::move(e));
  }
  return out;
}

}  // namespace mirvak::incidents
