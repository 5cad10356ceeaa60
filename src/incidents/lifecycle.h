#pragma once
// The incident lifecycle: the only code that changes an incident's status,
// assignee, acknowledgement, snooze, archive and escalation columns, each
// change together with its timeline event, notice and metric. What needs a
// layer above (today's on-call person, whether the team has a ladder) is
// decided by the caller and passed in. Every routine runs on the caller's
// querier; the transitions that only open incidents take return false when
// the incident is resolved or missing, and change nothing then.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "db/db.h"
#include "incidents/store.h"

namespace mirvak::incidents {

// --- Opening ------------------------------------------------------------------

struct NewIncident {
  int64_t teamID = 0;
  std::string groupKey{};
  std::string title{};
  LabelMap groupLabels{};
  std::optional<std::string> severity{};
  // Decided above: the person it is assigned to (today's on-call person) and
  // whether the team's ladder takes it (level 1 at once, not paged: the
  // opening page goes out anyway).
  std::optional<int64_t> assignee{};
  bool escalates = false;
  // Decided above as well: a maintenance window that holds the opening. It
  // is then neither paged nor escalated until the window ends; the timeline
  // records the window's note.
  struct Hold {
    int64_t windowID = 0;
    std::string note;  // "in maintenance: <reason> until <time>"
  };
  std::optional<Hold> hold{};
};

// Opens a triggered incident with its "triggered" (and "assigned") events
// and its opening page (or, held by a window, its "maintenance" event and
// the hold instead of the page and escalation); when a concurrent transaction opened one for the
// same group first, returns that one and records nothing.
int64_t openIncident(db::querier& q, const NewIncident& incident, const NotifyConfig& nc);

// A held incident whose window ended: paged now, as an opening is, when it
// is still open and unacknowledged (the caller then starts its escalation).
// Returns whether it was.
bool releaseHeldIncident(db::querier& q, int64_t incidentID, const NotifyConfig& nc);

// The team's unresolved incident for the key; nullopt when there is none.
std::optional<int64_t> existingOpenIncident(db::querier& q, int64_t teamID, std::string_view groupKey);

// Whether a silence (a dead heartbeat, a late or failed check) is already
// answered: the key has an open incident, or one opened at or after `since`
// (the source's last sign of life) even if somebody resolved it by hand. One
// problem, one incident.
bool silenceCovered(db::querier& q, int64_t teamID, std::string_view groupKey, int64_t since);

// --- Answering ----------------------------------------------------------------

// Moves a triggered incident to acknowledged and ends its escalation; true
// when this call did it (false when already acknowledged, resolved or
// missing: no event written).
bool acknowledgeIncident(db::querier& q, int64_t incidentID, ActorIDs by);
// An acknowledge link's person.
inline bool acknowledgeIncident(db::querier& q, int64_t incidentID, int64_t userID) {
  return acknowledgeIncident(q, incidentID, ActorIDs{userID, std::nullopt});
}
// The alert source's own acknowledgement (an event its integration sent): no
// person or account acknowledged; the event's detail names the integration.
bool acknowledgeIncidentBySource(db::querier& q, int64_t incidentID, std::string_view integrationName);
// Back to triggered, the acknowledgement forgotten.
bool unacknowledgeIncident(db::querier& q, int64_t incidentID, ActorIDs by);
// The caller checks that the person exists.
bool assignIncident(db::querier& q, int64_t incidentID, int64_t userID, ActorIDs by);
bool snoozeIncident(db::querier& q, int64_t incidentID, int64_t until, ActorIDs by);
bool unsnoozeIncident(db::querier& q, int64_t incidentID, ActorIDs by);

// --- Resolving ----------------------------------------------------------------

// Who resolves decides the rest: a person ("manual") ends escalation and
// queues no notice (they know); settlement ("alerts": linked alerts and none
// firing) ends escalation and queues the resolved notice; a dead-man
// heartbeat's return ("recovered") queues the notice and keeps the
// escalation columns, so the record shows the level it had reached.
enum class ResolvedBy { person, settlement, recovery };

struct Resolution {
  ResolvedBy source = ResolvedBy::person;
  ActorIDs by{};                // the person, for ResolvedBy::person
  std::string note{};           // a resolution note to record, if not empty
  std::optional<int64_t> at{};  // resolved_at; now when absent
};

// Resolves those of the incidents that are open (and, for settlement,
// settled), each with its "resolved" event, notice and count; returns the
// ones this call resolved, in ascending order.
std::vector<int64_t> resolveIncidents(db::querier& q, const std::vector<int64_t>& incidentIDs, const Resolution& how);
bool resolveIncident(db::querier& q, int64_t incidentID, const Resolution& how);

// Settlement: a sweep's slice, or one incident a body touched.
std::vector<int64_t> resolveSettled(db::querier& q, const std::vector<int64_t>& incidentIDs);
bool resolveIfSettled(db::querier& q, int64_t incidentID);

// --- Archive ------------------------------------------------------------------

// Any status; archiving again stamps the time again. False when missing.
bool archiveIncident(db::querier& q, int64_t incidentID, ActorIDs by);
bool unarchiveIncident(db::querier& q, int64_t incidentID, ActorIDs by);
// The sweep's archiving of incidents resolved before cutoff, among ids;
// skips rows a request holds. Records no events. Returns how many.
int64_t archiveResolvedIncidents(db::querier& q, const std::vector<int64_t>& incidentIDs, int64_t cutoff);

// --- Escalation ---------------------------------------------------------------

// Level 1 from now, round kept.
void startEscalation(db::querier& q, int64_t incidentID);

// --- Paging ---------------------------------------------------------------------

// Pages the person through their rules (outbox::pagePerson) and, when steps
// on a channel this server has no transport for were left out, says so on
// the timeline. False when nothing was queued.
bool pagePerson(db::querier& q, int64_t incidentID, int64_t userID, std::string_view kind, const NotifyConfig& nc);
// The engine's step: the level reached, when, and in which round.
void escalationStep(db::querier& q, int64_t incidentID, int64_t level, int64_t round, int64_t at);
// Ends escalation (level 0); the round is kept.
void stopEscalation(db::querier& q, int64_t incidentID);
// Many steps in one statement (for Tx::commitAfter): level 0 without an
// instant ends escalation, as stopEscalation does.
struct EscalationMove {
  int64_t incidentID = 0;
  int64_t level = 0;
  int64_t round = 0;
  std::optional<int64_t> at;
};
db::Statement escalationSteps(const std::vector<EscalationMove>& moves);

}  // namespace mirvak::incidents
