/*
 * Reads incident, alert and event rows into records, renders the records as JSON, and writes
 * timeline events and severity changes. A fetch function appends a WHERE clause to a shared SELECT
 * text, runs it on the caller's querier and hands the row to the matching scanner, whose reads
 * must follow that SELECT column by column. Stored labels and links arrive as text and are decoded
 * leniently, so damaged values do not stop a read. The functions that return a db::Statement run
 * nothing themselves. Signatures and titles are built from group labels by plain text joining.
 */
#include "incidents/store.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/strings.h"
#include "core/time.h"

namespace mirvak::incidents {

namespace {

void putTime(json::object& o, std::string_view key, int64_t t) { o[key] = rfc3339(t); }
// Chosen for optional times: an absent one leaves the key out, while the plain int64_t overload
// above always writes its key.
void putTime(json::object& o, std::string_view key, const std::optional<int64_t>& t) {
  if (t) o[key] = rfc3339(*t);
}
void putInt(json::object& o, std::string_view key, const std::optional<int64_t>& v) {
  if (v) o[key] = *v;
}
// An empty text is treated like an absent one, so readers never see "" under these keys.
void putText(json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v && !v->empty()) o[key] = *v;
}
// Writes null instead of dropping the key, which keeps labels that could not be decoded distinct
// from an empty set, shown as {}.
json::value labelsOrNull(const std::optional<LabelMap>& l) {
  if (!l) return nullptr;
  return labelsToJSON(*l);
}

// Exact, case-sensitive match. "alertname" is in the list because incidentSignature already puts
// it in front; the others would give each pod or instance a signature of its own.
bool signatureSkips(std::string_view name) {
  static constexpr std::string_view kSkip[] = {"alertname", "instance",       "pod",     "pod_name", "pod_ip",
                                               "container", "container_name", "endpoint"};
  return std::find(std::begin(kSkip), std::end(kSkip), name) != std::end(kSkip);
}

}  // namespace

// Stored jsonb read as text; anything that is not an object of texts is
// left absent rather than failing the read.
std::optional<LabelMap> labelsFromText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // With an error code passed in, parse reports bad text through ec instead of throwing.
  json::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec) return std::nullopt;
  return labelsFromJSON(v);
}

// Stored links read back; entries that are not {"href": text, ...} are
// skipped rather than failing the read.
std::vector<AlertLink> linksFromText(const std::optional<std::string>& text) {
  std::vector<AlertLink> out;
  if (!text) return out;
  json::error_code ec;
  json::value v = json::parse(*text, ec);
  // Text that is broken as a whole, or is not an array, gives no links; the loop below drops bad
  // entries one by one.
  if (ec || !v.is_array()) return out;
  for (const json::value& e : v.get_array()) {
    const json::object* o = e.if_object();
    if (!o) continue;
    const json::value* href = o->if_contains("href");
    const json::value* label = o->if_contains("text");
    // Only href is required. [{"href": "u", "text": 5}, 7] gives one link, "u" with an empty text:
    // the number 7 is skipped and the non-text label is ignored.
    if (!href || !href->is_string()) continue;
    out.push_back({std::string(href->get_string()),
                   label && label->is_string() ? std::string(label->get_string()) : std::string()});
  }
  return out;
}

// An absent label and one stored as "" look the same to the caller; the signature and title code
// relies on this to fall back in both cases.
std::string labelValue(const LabelMap& labels, const std::string& key) {
  auto it = labels.find(key);
  return it == labels.end() ? std::string{} : it->second;
}

std::optional<LabelMap> labelsFromJSON(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  LabelMap out;
  for (const auto& [k, val] : v.get_object()) {
    // One value that is not a text rejects the whole map: {"a": "x", "b": 1} gives nullopt, not a
    // map holding only "a".
    if (!val.is_string()) return std::nullopt;
    out.emplace(std::string(k), std::string(val.get_string()));
  }
  return out;
}

json::array linksToJSON(const std::vector<AlertLink>& links) {
  json::array a;
  for (const AlertLink& l : links) {
    json::object o{{"href", l.href}};
    // Leaving out the empty text loses nothing, since linksFromText reads a missing one back as
    // empty.
    if (!l.text.empty()) o["text"] = l.text;
    a.emplace_back(std::move(o));
  }
  return a;
}

json::object labelsToJSON(const LabelMap& labels) {
  json::object o;
  for (const auto& [k, v] : labels) o[k] = v;
  return o;
}

// --- Records ------------------------------------------------------------------

json::object Alert::toJSON() const {
  // The object keeps insertion order, so moving a line here changes the order of keys in the
  // output.
  json::object o;
  o["id"] = ID;
  o["team_id"] = TeamID;
  if (!TeamName.empty()) o["team_name"] = TeamName;
  o["fingerprint"] = Fingerprint;
  o["name"] = Name;
  o["status"] = Status;
  o["labels"] = labelsOrNull(Labels);
  o["annotations"] = labelsOrNull(Annotations);
  putTime(o, "starts_at", StartsAt);
  putTime(o, "ends_at", EndsAt);
  o["generator_url"] = GeneratorURL;
  putTime(o, "received_at", ReceivedAt);
  putInt(o, "incident_id", IncidentID);
  putText(o, "resolution_source", ResolutionSource);
  putTime(o, "archived_at", ArchivedAt);
  o["links"] = linksToJSON(Links);
  return o;
}

json::object Incident::toJSON() const {
  json::object o;
  // The order of these lines is the order of the keys, and it differs from the column order that
  // scanIncident reads.
  o["escalation_level"] = EscalationLevel;
  putTime(o, "escalation_due_at", EscalationDueAt);
  o["team_id"] = TeamID;
  if (!TeamName.empty()) o["team_name"] = TeamName;
  o["id"] = ID;
  o["group_key"] = GroupKey;
  o["title"] = Title;
  o["group_labels"] = labelsOrNull(GroupLabels);
  o["status"] = Status;
  putText(o, "severity", Severity);
  putTime(o, "triggered_at", TriggeredAt);
  putInt(o, "acknowledged_by_id", AcknowledgedByID);
  putText(o, "acknowledged_by", AcknowledgedByUser);
  putTime(o, "acknowledged_at", AcknowledgedAt);
  putInt(o, "acknowledged_by_service_account_id", AcknowledgedByServiceAccountID);
  putText(o, "acknowledged_by_service_account", AcknowledgedByServiceAccountName);
  putInt(o, "assigned_to_id", AssignedToID);
  putText(o, "assigned_to", AssignedToUser);
  putTime(o, "snoozed_until", SnoozedUntil);
  putTime(o, "resolved_at", ResolvedAt);
  putText(o, "resolution_source", ResolutionSource);
  putTime(o, "archived_at", ArchivedAt);
  // The three counts are written even when zero, unlike the optional values around them.
  o["note_count"] = NoteCount;
  o["resolution_note_count"] = ResolutionNoteCount;
  o["alert_count"] = alertCount;
  putText(o, "summary", summary);
  // scanIncident leaves the total, the cursor and the alerts unset, so an incident straight from a
  // fetch shows none of these keys.
  putInt(o, "alerts_total", alertsTotal);
  putText(o, "alerts_next_cursor", alertsNextCursor);
  if (!Alerts.empty()) {
    json::array a;
    a.reserve(Alerts.size());
    for (const auto& al : Alerts) a.emplace_back(al.toJSON());
    o["alerts"] = std::move(a);
  }
  return o;
}

// Each id and its name are written independently. The names come from LEFT JOINs, so an event
// whose account row is gone can still show the id without a name.
json::object IncidentEvent::toJSON() const {
  json::object o;
  o["id"] = ID;
  o["incident_id"] = IncidentID;
  o["type"] = Type;
  putInt(o, "user_id", UserID);
  putText(o, "username", Username);
  putInt(o, "service_account_id", ServiceAccountID);
  putText(o, "service_account_name", ServiceAccountName);
  putInt(o, "actor_user_id", ActorUserID);
  putText(o, "actor_username", ActorUsername);
  putInt(o, "actor_service_account_id", ActorServiceAccountID);
  putText(o, "actor_service_account_name", ActorServiceAccountName);
  putInt(o, "alert_id", AlertID);
  putText(o, "detail", Detail);
  putTime(o, "created_at", CreatedAt);
  return o;
}

// --- Queries and scanners -------------------------------------------------------

Incident scanIncident(const db::Row& r, int first) {
  // A query may select columns of its own ahead of the record's; first is the index where the
  // record's columns begin.
  db::Cols c(r, first);
  Incident in;
  // Values are taken from left to right in the order of kIncidentSelect. Many neighbours share a
  // type, so swapping two of them here or in the SELECT would still compile and put values in the
  // wrong fields.
  c.into(in.ID, in.TeamID, in.TeamName, in.GroupKey, in.Title);
  // The labels need decoding, so they are read alone between two runs of plain columns; this call
  // must stay between Title and Status.
  in.GroupLabels = labelsFromText(c.opt_text());
  c.into(in.Status, in.Severity, in.EscalationLevel, in.EscalationDueAt, in.TriggeredAt, in.AcknowledgedByID,
         in.AcknowledgedAt, in.AcknowledgedByUser, in.AcknowledgedByServiceAccountID,
         in.AcknowledgedByServiceAccountName, in.AssignedToID, in.AssignedToUser, in.SnoozedUntil, in.ResolvedAt,
         in.ResolutionSource, in.ArchivedAt, in.NoteCount, in.ResolutionNoteCount, in.alertCount, in.summary);
  c.done();
  return in;
}

Alert scanAlert(const db::Row& r, int first) {
  db::Cols c(r, first);
  Alert a;
  c.into(a.ID, a.TeamID, a.TeamName, a.Fingerprint, a.Name, a.Status);
  // Labels come before annotations, as in kAlertSelect. Both are read as text, so exchanging these
  // two lines would silently swap them.
  a.Labels = labelsFromText(c.opt_text());
  a.Annotations = labelsFromText(c.opt_text());
  c.into(a.StartsAt, a.EndsAt, a.GeneratorURL, a.ReceivedAt, a.IncidentID, a.ResolutionSource, a.ArchivedAt);
  a.Links = linksFromText(c.opt_text());
  c.done();
  return a;
}

IncidentEvent scanEvent(const db::Row& r, int first) {
  db::Cols c(r, first);
  IncidentEvent e;
  // Each actor is an id followed by its joined name, first for who acted and then for who
  // assigned, as kEventSelect lists them.
  c.into(e.ID, e.IncidentID, e.Type, e.UserID, e.Username, e.ServiceAccountID, e.ServiceAccountName, e.ActorUserID,
         e.ActorUsername, e.ActorServiceAccountID, e.ActorServiceAccountName, e.AlertID, e.Detail, e.CreatedAt);
  c.done();
  return e;
}

std::optional<Incident> fetchIncident(db::querier& q, int64_t incidentID) {
  // Joined once, on the first call, and reused by later calls.
  static const std::string sql = kIncidentSelect + " WHERE i.id = $1";
  auto row = q.queryRow(sql, incidentID);
  if (!row) return std::nullopt;
  return scanIncident(*row);
}

// The map is ordered by id, not by the order asked for. ANY tests membership, so an id given twice
// still yields one row, and an empty list yields an empty map.
std::map<int64_t, Incident> fetchIncidents(db::querier& q, const std::vector<int64_t>& incidentIDs) {
  static const std::string sql = kIncidentSelect + " WHERE i.id = ANY($1::bigint[])";
  std::map<int64_t, Incident> out;
  for (const db::Row& row : q.query(sql, incidentIDs)) {
    Incident incident = scanIncident(row);
    const int64_t id = incident.ID;
    out.emplace(id, std::move(incident));
  }
  return out;
}

// The team test is part of the query, so an alert of another team and one that does not exist give
// the same nullopt. An empty teamIDs matches nothing.
std::optional<Alert> fetchAlert(db::querier& q, int64_t alertID, const std::vector<int64_t>& teamIDs) {
  static const std::string sql = kAlertSelect + " WHERE a.id = $1 AND a.team_id = ANY($2::bigint[])";
  auto row = q.queryRow(sql, alertID, teamIDs);
  if (!row) return std::nullopt;
  return scanAlert(*row);
}

// --- Timeline -------------------------------------------------------------------

int64_t logEvent(db::querier& q, int64_t incidentID, std::string_view type, EventFields f) {
  static constexpr std::string_view sql =
      "INSERT INTO incident_events (incident_id, type, user_id, service_account_id, actor_user_id, "
      "actor_service_account_id, alert_id, detail, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
      "RETURNING id";
  db::Cols c(
      db::expectRow(q.queryRow(sql, incidentID, type, f.who.userID, f.who.serviceAccountID, f.actor.userID,
                               f.actor.serviceAccountID, f.alertID, std::move(f.detail), f.at.value_or(nowUnix())),
                    "insert event"));
  const int64_t id = c.i64();
  c.done();
  return id;
}

// unnest pairs the two arrays by position: ids {7, 9} with details {"a", "b"} insert (7, "a") and
// (9, "b"). Both vectors must have the same length, because the shorter would be padded with
// NULLs. The ordinality column n carries the input order into the insert. The time is read when
// the statement is built, not when it runs.
db::Statement logEvents(const std::vector<int64_t>& incidentIDs, std::string_view type,
                        const std::vector<std::string>& details) {
  static constexpr std::string_view sql =
      "INSERT INTO incident_events (incident_id, type, detail, created_at) "
      "SELECT e.id, $2, e.detail, $4 FROM unnest($1::bigint[], $3::text[]) WITH ORDINALITY AS e(id, detail, n) "
      "ORDER BY e.n";
  return db::querier::statement(sql, incidentIDs, type, details, nowUnix());
}

// --- Shared state changes -------------------------------------------------------

std::string severityRankSQL(std::string_view column) {
  return fmt::format(
      "(CASE lower(COALESCE({}, '')) WHEN 'critical' THEN 4 WHEN 'error' THEN 3 "
      "WHEN 'warning' THEN 2 WHEN 'info' THEN 1 ELSE 0 END)",
      column);
}

// The subquery ranks each linked alert and keeps the top one. For an incident at "warning" (2)
// with alerts "info" and "critical", b.r is 4 and 2 < 4, so "critical" is written; if the best
// alert is also "warning", 2 < 2 fails and the row is untouched. Requiring b.r > 0 keeps unknown
// severities out. The label is stored in its own spelling, as lower() is used only for ranking.
db::Statement severityRefresh(int64_t incidentID) {
  // The highest-ranked severity among the incident's alerts, chosen where
  // they are: an incident of a storm holds tens of thousands of alerts.
  // Replanned: the incident may hold ten alerts or a hundred thousand.
  static const std::string sql = fmt::format(
      "UPDATE incidents i SET severity = b.sev FROM (SELECT a.labels ->> $2 AS sev, {} AS r "
      "FROM incident_alerts ia JOIN alerts a ON a.id = ia.alert_id WHERE ia.incident_id = $1 "
      "ORDER BY r DESC LIMIT 1) b WHERE i.id = $1 AND b.r > 0 AND (i.severity IS NULL OR {} < b.r)",
      severityRankSQL("a.labels ->> $2"), severityRankSQL("i.severity"));
  return db::querier::statement(db::Replanned{sql}, incidentID, "severity");
}

// With alertname "HighLoad", job "node" and pod "p1" the result is "HighLoad|job=node", so alerts
// that differ only in the pod share it.
std::string incidentSignature(const LabelMap& groupLabels, std::string_view fallbackName) {
  std::string lead = labelValue(groupLabels, "alertname");
  if (lead.empty()) lead = fallbackName;
  // A map iterates its keys in byte order, and "name=value" texts of distinct
  // names sort the same way except where one name prefixes another.
  std::vector<std::string> parts;
  for (const auto& [k, v] : groupLabels) {
    if (signatureSkips(k)) continue;
    parts.push_back(k + "=" + v);
  }
  // For example "job" comes before "job2" in the map, but "job2=x" sorts before "job=x" because
  // '2' is a smaller byte than '='.
  std::sort(parts.begin(), parts.end());
  // The bar is written even when no label is left, giving "HighLoad|".
  std::string out = lead + "|";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ",";
    out += parts[i];
  }
  return out;
}

// Unlike the signature, the title keeps labels such as instance and pod, because it is read by
// people and not used to drop such differences.
std::string incidentTitle(const LabelMap& groupLabels, std::string_view name) {
  std::string lead = labelValue(groupLabels, "alertname");
  if (lead.empty()) lead = name;
  // Reached when both the label and the given name are empty, so a title is never blank.
  if (lead.empty()) lead = "Incident";
  std::vector<std::string> parts;
  for (const auto& [k, v] : groupLabels) {
    if (k == "alertname") continue;
    parts.push_back(k + "=" + v);
  }
  // Without other labels the title is the lead alone, with no empty brackets.
  if (parts.empty()) return lead;
  std::sort(parts.begin(), parts.end());
  std::string out = lead + " (";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out + ")";
}

}  // namespace mirvak::incidents
