#pragma once
// The incident store: the Incident, Alert and IncidentEvent records as the API
// shows them, the one query and scanner per record that every reader reuses,
// the timeline and the severity refresh; every other state change is the
// lifecycle's (incidents/lifecycle.h). Every routine takes a querier so that it runs
// inside the caller's transaction when there is one; database failures are
// thrown (db::Error) unchanged.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "db/db.h"

namespace mirvak::incidents {

using LabelMap = std::map<std::string, std::string>;

// Incident event types (the `type` column of incident_events).
inline constexpr std::string_view kEventTriggered = "triggered";
inline constexpr std::string_view kEventAssigned = "assigned";
inline constexpr std::string_view kEventAlertAdded = "alert_added";
inline constexpr std::string_view kEventAlertResolved = "alert_resolved";
inline constexpr std::string_view kEventAcknowledged = "acknowledged";
inline constexpr std::string_view kEventUnacknowledged = "unacknowledged";
inline constexpr std::string_view kEventResolved = "resolved";
inline constexpr std::string_view kEventResolutionNote = "resolution_note";
inline constexpr std::string_view kEventNote = "note";
inline constexpr std::string_view kEventSnoozed = "snoozed";
inline constexpr std::string_view kEventUnsnoozed = "unsnoozed";
inline constexpr std::string_view kEventArchived = "archived";
inline constexpr std::string_view kEventUnarchived = "unarchived";
inline constexpr std::string_view kEventEscalated = "escalated";
inline constexpr std::string_view kEventNotified = "notified";
inline constexpr std::string_view kEventNotifyFailed = "notify_failed";
inline constexpr std::string_view kEventDeadmanSilent = "deadman_silent";
// Opened inside a maintenance window: not paged; detail "in maintenance: <reason> until <time>".
inline constexpr std::string_view kEventMaintenance = "maintenance";
// A heartbeat check is late or failed; detail says which.
inline constexpr std::string_view kEventCheckDown = "check_down";
// The window that held it ended: paged now.
inline constexpr std::string_view kEventMaintenanceEnded = "maintenance_ended";

// A link a sender attached to an alert (a dashboard, a runbook, an image).
struct AlertLink {
  std::string href;
  std::string text;  // may be empty
  bool operator==(const AlertLink&) const = default;
};
// [{"href": ..., "text": ...}] as stored in alerts.links; the text is left
// out when empty.
json::array linksToJSON(const std::vector<AlertLink>& links);

// One alert identity (team and fingerprint). Times are Unix seconds.
struct Alert {
  int64_t ID = 0;
  int64_t TeamID = 0;
  std::string TeamName;  // omitted when empty
  std::string Fingerprint;
  std::string Name;
  std::string Status;
  std::optional<LabelMap> Labels;       // null when the stored value does not decode
  std::optional<LabelMap> Annotations;  // likewise
  int64_t StartsAt = 0;
  std::optional<int64_t> EndsAt;
  std::string GeneratorURL;
  int64_t ReceivedAt = 0;
  std::optional<int64_t> IncidentID;  // the most recent incident holding it
  std::optional<std::string> ResolutionSource;
  std::optional<int64_t> ArchivedAt;
  std::vector<AlertLink> Links;

  // "id", "team_id", "team_name", "fingerprint", "name", "status", "labels",
  // "annotations", "starts_at", "ends_at", "generator_url", "received_at",
  // "incident_id", "resolution_source", "archived_at", "links", in that order.
  json::object toJSON() const;
};

struct Incident {
  int64_t EscalationLevel = 0;
  std::optional<int64_t> EscalationDueAt;
  int64_t TeamID = 0;
  std::string TeamName;  // omitted when empty
  int64_t ID = 0;
  std::string GroupKey;
  std::string Title;
  std::optional<LabelMap> GroupLabels;  // null when the stored value does not decode
  std::string Status;
  std::optional<std::string> Severity;
  int64_t TriggeredAt = 0;
  std::optional<int64_t> AcknowledgedByID;
  std::optional<std::string> AcknowledgedByUser;
  std::optional<int64_t> AcknowledgedAt;
  std::optional<int64_t> AcknowledgedByServiceAccountID;
  std::optional<std::string> AcknowledgedByServiceAccountName;
  std::optional<int64_t> AssignedToID;
  std::optional<std::string> AssignedToUser;
  std::optional<int64_t> SnoozedUntil;
  std::optional<int64_t> ResolvedAt;
  std::optional<std::string> ResolutionSource;
  std::optional<int64_t> ArchivedAt;
  int64_t NoteCount = 0;
  int64_t ResolutionNoteCount = 0;
  // How many alerts are linked, and the first one's summary (or description)
  // annotation, for a list row that says what is wrong.
  int64_t alertCount = 0;
  std::optional<std::string> summary;
  // Filled only by the reader that returns the alerts: at most one page of
  // them (omitted when empty), how many are linked in all, and the cursor
  // of the rest when more follow (omitted otherwise).
  std::optional<int64_t> alertsTotal;
  std::optional<std::string> alertsNextCursor;
  std::vector<Alert> Alerts;

  // "escalation_level", "escalation_due_at", "team_id", "team_name", "id",
  // "group_key", "title", "group_labels", "status", "severity",
  // "triggered_at", "acknowledged_by_id", "acknowledged_by", "acknowledged_at",
  // "acknowledged_by_service_account_id", "acknowledged_by_service_account",
  // "assigned_to_id", "assigned_to", "snoozed_until", "resolved_at",
  // "resolution_source", "archived_at", "note_count", "resolution_note_count",
  // "alert_count", "summary", "alerts_total", "alerts_next_cursor", "alerts", in that order; optional
  // keys are left out when absent or empty.
  json::object toJSON() const;
};

struct IncidentEvent {
  int64_t ID = 0;
  int64_t IncidentID = 0;
  std::string Type;
  std::optional<int64_t> UserID;
  std::optional<std::string> Username;
  std::optional<int64_t> ServiceAccountID;
  std::optional<std::string> ServiceAccountName;
  std::optional<int64_t> ActorUserID;
  std::optional<std::string> ActorUsername;
  std::optional<int64_t> ActorServiceAccountID;
  std::optional<std::string> ActorServiceAccountName;
  std::optional<int64_t> AlertID;
  std::optional<std::string> Detail;
  int64_t CreatedAt = 0;

  // "id", "incident_id", "type", "user_id", "username", "service_account_id",
  // "service_account_name", "actor_user_id", "actor_username",
  // "actor_service_account_id", "actor_service_account_name", "alert_id",
  // "detail", "created_at"; optional keys are left out when absent or empty.
  json::object toJSON() const;
};

// --- Queries and scanners ---------------------------------------------------
// Each kXxxSelect is "SELECT <columns> FROM <table> <alias> <joins>" with no
// WHERE clause and no parameters, so a list query appends its own filters
// ("WHERE i.team_id = ANY($1) ORDER BY i.triggered_at DESC ...") and scans
// each row with the matching scanner. Aliases: incidents i, alerts a,
// incident_events e; other joined tables use aliases prefixed with the
// record's letter (iteam, iackuser, ...), so list queries may add their own
// joins. Defined here (inline) so that statics of other files may use them.

// 26 columns: id, team_id, team name, group_key, title, group_labels, status,
// severity, escalation_level, escalation due time, triggered_at,
// acknowledged_by, acknowledged_at, its username, acknowledged_by_service_account_id,
// its name, assigned_to, its username, snoozed_until, resolved_at,
// resolution_source, archived_at, note count, resolution_note count, alert
// count, the first linked alert's summary (both read along the link's key).
inline const std::string kIncidentSelect =
    "SELECT i.id, i.team_id, iteam.name, i.group_key, i.title, i.group_labels::text, i.status, "
    "i.severity, i.escalation_level, "
    "(SELECT i.escalation_level_at + ilevel.timeout_seconds FROM escalation_levels ilevel "
    "WHERE ilevel.team_id = i.team_id AND ilevel.\"position\" = i.escalation_level), "
    "i.triggered_at, i.acknowledged_by, i.acknowledged_at, iackuser.username, "
    "i.acknowledged_by_service_account_id, iacksa.name, i.assigned_to, iassignee.username, "
    "i.snoozed_until, i.resolved_at, i.resolution_source, i.archived_at, "
    "(SELECT count(*) FROM incident_events inote WHERE inote.incident_id = i.id AND inote.type = 'note'), "
    "(SELECT count(*) FROM incident_events irnote WHERE irnote.incident_id = i.id "
    "AND irnote.type = 'resolution_note'), "
    "(SELECT count(*) FROM incident_alerts icount WHERE icount.incident_id = i.id), "
    "(SELECT coalesce(ifirst.annotations ->> 'summary', ifirst.annotations ->> 'description') "
    "FROM incident_alerts ifirstlink JOIN alerts ifirst ON ifirst.id = ifirstlink.alert_id "
    "WHERE ifirstlink.incident_id = i.id ORDER BY ifirstlink.alert_id LIMIT 1) "
    "FROM incidents i "
    "JOIN teams iteam ON iteam.id = i.team_id "
    "LEFT JOIN users iackuser ON iackuser.id = i.acknowledged_by "
    "LEFT JOIN service_accounts iacksa ON iacksa.id = i.acknowledged_by_service_account_id "
    "LEFT JOIN users iassignee ON iassignee.id = i.assigned_to";
// Reads the incident columns from column `first` to the end of the row.
Incident scanIncident(const db::Row& row, int first = 0);

// 16 columns: id, team_id, team name, fingerprint, name, status, labels,
// annotations, starts_at, ends_at, generator_url, received_at, most recent
// incident id, resolution_source, archived_at, links.
inline const std::string kAlertSelect =
    "SELECT a.id, a.team_id, ateam.name, a.fingerprint, a.name, a.status, a.labels::text, "
    "a.annotations::text, a.starts_at, a.ends_at, a.generator_url, a.received_at, "
    "(SELECT ainc.id FROM incident_alerts alink JOIN incidents ainc ON ainc.id = alink.incident_id "
    "WHERE alink.alert_id = a.id ORDER BY ainc.triggered_at DESC, ainc.id DESC LIMIT 1), "
    "a.resolution_source, a.archived_at, a.links::text "
    "FROM alerts a "
    "JOIN teams ateam ON ateam.id = a.team_id";
Alert scanAlert(const db::Row& row, int first = 0);

// 14 columns in the order of IncidentEvent, names joined at reading time.
inline const std::string kEventSelect =
    "SELECT e.id, e.incident_id, e.type, e.user_id, euser.username, e.service_account_id, esa.name, "
    "e.actor_user_id, eactor.username, e.actor_service_account_id, eactorsa.name, e.alert_id, "
    "e.detail, e.created_at "
    "FROM incident_events e "
    "LEFT JOIN users euser ON euser.id = e.user_id "
    "LEFT JOIN service_accounts esa ON esa.id = e.service_account_id "
    "LEFT JOIN users eactor ON eactor.id = e.actor_user_id "
    "LEFT JOIN service_accounts eactorsa ON eactorsa.id = e.actor_service_account_id";
IncidentEvent scanEvent(const db::Row& row, int first = 0);

// The incident by id, or nullopt when there is none. No visibility rule:
// callers check that the caller may see it first.
std::optional<Incident> fetchIncident(db::querier& q, int64_t incidentID);
// The incidents by id, in one statement; ids without an incident are left out.
std::map<int64_t, Incident> fetchIncidents(db::querier& q, const std::vector<int64_t>& incidentIDs);
// The alert by id when its team is among teamIDs; nullopt otherwise.
std::optional<Alert> fetchAlert(db::querier& q, int64_t alertID, const std::vector<int64_t>& teamIDs);

// --- Timeline ---------------------------------------------------------------

// Who acts: a person gives their id, a service account its id, the system
// (ingestion, settlement) neither. Never both.
struct ActorIDs {
  std::optional<int64_t> userID{};
  std::optional<int64_t> serviceAccountID{};
};

// One timeline event's columns besides its incident and type.
struct EventFields {
  ActorIDs who{};    // user_id, service_account_id: who acted, was paged or was assigned
  ActorIDs actor{};  // actor_user_id, actor_service_account_id: who assigned
  std::optional<int64_t> alertID{};
  std::optional<std::string> detail{};
  std::optional<int64_t> at{};  // created_at; now when absent
};

// Records one event; returns its id. The one way events are
// written one at a time.
int64_t logEvent(db::querier& q, int64_t incidentID, std::string_view type, EventFields fields = {});
// One event of the type with its detail per incident, at now, in their
// order, by one statement (for Tx::commitAfter).
db::Statement logEvents(const std::vector<int64_t>& incidentIDs, std::string_view type,
                        const std::vector<std::string>& details);

// --- Shared state changes ---------------------------------------------------

// The ranking of severities as an SQL CASE expression over
// lower(COALESCE(column, '')): "critical" 4, "error" 3, "warning" 2,
// "info" 1, anything else 0.
std::string severityRankSQL(std::string_view column);

// The statement that raises the incident's severity to the most severe label
// among its linked alerts (firing or resolved); never lowers it. A statement
// so that it can join a batch (db::Tx::commitAfter); q.run(...) runs it alone.
db::Statement severityRefresh(int64_t incidentID);

// "HighLoad|job=node,severity=critical": the alertname (or the fallback) and
// the sorted group labels minus the per-instance ones.
std::string incidentSignature(const LabelMap& groupLabels, std::string_view fallbackName);
// "HighLoad (instance=db1, job=node)": the alertname (or name, or "Incident")
// and the sorted other group labels.
std::string incidentTitle(const LabelMap& groupLabels, std::string_view name);

// The label's value; empty when the label is absent.
std::string labelValue(const LabelMap& labels, const std::string& key);

// A JSON object of texts from stored jsonb; nullopt when it is not one.
std::optional<LabelMap> labelsFromJSON(const json::value& v);
json::object labelsToJSON(const LabelMap& labels);
// The same from stored jsonb read as text; anything else reads as absent
// (labels) or is skipped (links) rather than failing the read.
std::optional<LabelMap> labelsFromText(const std::optional<std::string>& text);
std::vector<AlertLink> linksFromText(const std::optional<std::string>& text);

}  // namespace mirvak::incidents
