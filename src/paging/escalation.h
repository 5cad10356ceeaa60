#pragma once
// The escalation engine: walks every unanswered incident of a team with a
// ladder up that ladder. When an incident has waited at its level for the
// level's timeout, the next level's people are paged; after the last level
// the ladder starts over as often as the policy's repeat count allows, then
// the policy's fallback topic is paged once and escalation ends. The engine
// only queues outbox rows and records "escalated" events.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/config.h"
#include "db/db.h"
#include "incidents/lifecycle.h"
#include "paging/policy.h"

namespace mirvak::paging {

// Where an opening comes from, for the maintenance windows that may hold it:
// the sending integration or the heartbeat check (neither for a dead-man
// switch) and the labels it is judged by besides its group labels (the first
// firing alert's), at now.
struct OpeningSource {
  std::optional<int64_t> integrationID{};
  std::optional<int64_t> checkID{};
  incidents::LabelMap labels{};
  std::optional<int64_t> at{};  // now when absent
};
// What an opening needs from paging: today's on-call person as the assignee,
// whether the team has a ladder for it to climb, and the maintenance window
// that holds it (paged and escalated only when the window ends), if any.
void decideOpening(db::querier& q, incidents::NewIncident& opening, const OpeningSource& source = {});
// Puts an open incident at level 1 when its team has a ladder (level 1 is
// not paged: the opening page went out already).
void startEscalation(db::querier& q, int64_t incidentID, int64_t teamID);
// Ends escalation for the incident (level 0); the round is kept.
using incidents::stopEscalation;

// One incident due for a step, as the pass reads it.
struct Pending {
  int64_t incidentID = 0;
  int64_t teamID = 0;
  int64_t level = 0;
  int64_t round = 0;
  int64_t levelAt = 0;  // epoch seconds
};

struct escalationPassResult {
  int64_t due = 0;       // candidates whose wait had run out
  int64_t advanced = 0;  // steps taken (pages queued or exhaustion)
  int64_t failed = 0;    // advances that failed and were rolled back
};

// One escalation pass at now (epoch seconds). Errors are logged, never
// thrown. The due incidents advance in batches, each in one transaction
// (a batch that fails is retried one incident per transaction).
escalationPassResult escalate(std::stop_token st, db::Pool& pool, const NotifyConfig& nc, int64_t now);

// Moves one incident one step in its own transaction. The incident is locked
// and re-checked first (still unresolved, unarchived, "triggered", not
// snoozed, at the level and round it was read with, and due under the
// ladder as it is now); otherwise nothing happens and false is returned.
// A step pages every distinct reachable person of the next level through
// their rules; after the last level of the last round it pages the policy's
// fallback topic once (if any) and ends escalation.
bool advanceEscalation(std::stop_token st, db::Pool& pool, const Pending& candidate, int64_t now,
                       const NotifyConfig& nc);

}  // namespace mirvak::paging
