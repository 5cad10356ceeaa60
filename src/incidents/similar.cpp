/*
 * Finds, for one or many incidents, earlier resolved ones with the same team and signature, and
 * renders them as JSON. A first query picks and ranks the candidates of each incident, and a
 * second loads the resolution notes of all of them at once, which are then handed out through an
 * index of pointers into the result. The single-incident call goes through the same path with a
 * list of one.
 */
#include "incidents/similar.h"

#include <map>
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

// The limit sits inside the lateral subquery, so it applies per incident: 3 ids with limit 5 can
// give 15 rows. Ids should be distinct, since one given twice gets its candidates listed twice.
// The md5 comparison serves the index, and the plain signature comparison beside it rules out hash
// collisions.
std::map<int64_t, std::vector<SimilarIncident>> similarIncidentsOf(db::querier& q,
                                                                   const std::vector<int64_t>& incidentIDs,
                                                                   int64_t limit) {
  // Per incident, served by the (team_id, md5(signature), triggered_at) index.
  static constexpr std::string_view candidatesSQL =
      "SELECT u.id, s.id, s.title, s.triggered_at, s.resolved_at, s.notes FROM unnest($1::bigint[]) AS u(id) "
      "JOIN incidents i ON i.id = u.id CROSS JOIN LATERAL ("
      "SELECT o.id, o.title, o.triggered_at, o.resolved_at, "
      "(SELECT count(*) FROM incident_events n WHERE n.incident_id = o.id AND n.type = 'note') AS notes, "
      "EXISTS (SELECT 1 FROM incident_events rn WHERE rn.incident_id = o.id AND rn.type = 'resolution_note') "
      "AS has_resolution "
      "FROM incidents o WHERE o.team_id = i.team_id AND md5(o.signature) = md5(i.signature) "
      "AND o.signature = i.signature AND o.id <> i.id AND o.resolved_at IS NOT NULL "
      "AND EXISTS (SELECT 1 FROM incident_events x WHERE x.incident_id = o.id "
      "AND x.type IN ('note', 'resolution_note')) "
      "ORDER BY has_resolution DESC, o.triggered_at DESC, o.id DESC LIMIT $2) s "
      "ORDER BY u.id, s.has_resolution DESC, s.triggered_at DESC, s.id DESC";
  static const std::string notesSQL = kEventSelect +
                                      " WHERE e.incident_id = ANY($1::bigint[]) AND e.type = 'resolution_note' "
                                      "ORDER BY e.created_at, e.id";

  std::map<int64_t, std::vector<SimilarIncident>> out;
  std::vector<int64_t> ids;
  for (const db::Row& row : q.query(candidatesSQL, incidentIDs, limit)) {
    db::Cols c(row);
    const int64_t of = c.i64();
    SimilarIncident s;
    s.id = c.i64();
    s.title = c.text();
    s.triggeredAt = c.i64();
    s.resolvedAt = c.i64();
    // Zero for a candidate that qualified through a resolution note alone.
    s.noteCount = c.i64();
    c.done();
    ids.push_back(s.id);
    out[of].push_back(std::move(s));
  }
  // Without candidates there are no notes to load, so the second query is skipped.
  if (out.empty()) return out;

  // A candidate may be similar to several of the incidents.
  std::unordered_map<int64_t, std::vector<SimilarIncident*>> index;
  // The pointers hold only while no list in the map grows, so every candidate must be in place
  // before this loop.
  for (auto& [_, list] : out)
    for (auto& s : list) index[s.id].push_back(&s);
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
    // The lookup cannot miss, because the query was limited to ids that are in the index. Each
    // holder gets its own copy, and appending in row order keeps the notes oldest first.
    for (SimilarIncident* s : index.at(e.IncidentID)) s->resolutionNotes.push_back(e);
  }
  return out;
}

std::vector<SimilarIncident> similarIncidents(db::querier& q, int64_t incidentID, int64_t limit) {
  auto all = similarIncidentsOf(q, {incidentID}, limit);
  // Only one id was asked for, so the first entry is the only one.
  return all.empty() ? std::vector<SimilarIncident>{} : std::move(all.begin()->second);
}

}  // namespace mirvak::incidents
