#include "paging/escalation.h"

#include <fmt/format.h>

#include <set>

#include "core/log.h"
#include "core/time.h"
#include "incidents/store.h"
#include "outbox/outbox.h"
#include "outbox/pages.h"
#include "paging/render.h"
#include "paging/schedule.h"
#include "paging/windows.h"

namespace mirvak::paging {

namespace {

bool hasLadder(db::querier& q, int64_t teamID) {
  const auto policy = loadEscalationPolicy(q, teamID);
  return policy && policy->configured();
}

}  // namespace

void decideOpening(db::querier& q, incidents::NewIncident& opening, const OpeningSource& source) {
  opening.assignee = currentOnCall(q, opening.teamID);
  opening.escalates = hasLadder(q, opening.teamID);
  incidents::LabelMap labels = source.labels;
  labels.insert(opening.groupLabels.begin(), opening.groupLabels.end());  // the alert's own values first
  if (auto w = windowHolding(q, opening.teamID, {source.integrationID, source.checkID}, labels,
                             source.at.value_or(nowUnix())))
    opening.hold = incidents::NewIncident::Hold{w->id, w->note()};
}

void startEscalation(db::querier& q, int64_t incidentID, int64_t teamID) {
  if (hasLadder(q, teamID)) incidents::startEscalation(q, incidentID);
}

std::vector<std::string> pageLevel(db::querier& tx, const escalationPolicy& policy, int64_t incidentID,
                                   const std::vector<escalationTarget>& targets, const NotifyConfig& nc) {
  std::vector<std::string> paged;
  std::set<int64_t> handled;  // one page per person and level
  for (const auto& t : targets) {
    const std::optional<int64_t> who = t.kind == "oncall" ? currentOnCall(tx, policy.teamID) : t.userID;
    if (!who || !handled.insert(*who).second) continue;
    auto row = tx.queryRow("SELECT username FROM users WHERE id = $1 AND disabled_at IS NULL", *who);
    if (!row) continue;  // gone or disabled
    db::Cols c(*row);
    std::string username = c.text();
    c.done();
    // Through the person's rules; nobody to page without a usable method.
    if (!outbox::pagePerson(tx, incidentID, *who, kKindEscalated, nc)) continue;
    paged.push_back(std::move(username));
  }
  return paged;
}

void escalationExhausted(db::querier& tx, const escalationPolicy& policy, int64_t incidentID) {
  std::string detail = "escalation exhausted";
  if (!policy.fallbackTopic.empty()) {
    outbox::enqueueNotification(tx, incidentID, std::nullopt, policy.fallbackTopic, kKindEscalated);
    detail += ": paged " + policy.fallbackTopic;
  } else {
    detail += ": no fallback topic configured";
  }
  stopEscalation(tx, incidentID);
  incidents::logEvent(tx, incidentID, incidents::kEventEscalated, {.detail = detail});
}

bool advanceEscalation(std::stop_token st, db::Pool& pool, const Pending& c, int64_t now, const NotifyConfig& nc) {
  db::Tx tx(pool, st);
  // Lock the incident and check it still waits where it was read: an
  // acknowledgement, resolution, archive or snooze that committed since the
  // candidates were read must not page anybody.
  auto still = tx.queryRow(
      "SELECT 1 FROM incidents WHERE id = $1 AND resolved_at IS NULL AND archived_at IS NULL "
      "AND status = 'triggered' AND (snoozed_until IS NULL OR snoozed_until <= $2) "
      "AND escalation_level = $3 AND escalation_round = $4 AND escalation_level_at = $5 FOR UPDATE",
      c.incidentID, now, c.level, c.round, c.levelAt);
  if (!still) return false;

  // The ladder as it is now (a save may have landed since the candidates
  // were read).
  const auto policy = loadEscalationPolicy(tx, c.teamID);
  if (!policy || !policy->configured()) return false;
  const escalationLevel* current = policy->levelAt(c.level);
  if (!current || now - c.levelAt < current->timeout.count()) return false;

  int64_t next = c.level + 1;
  int64_t round = c.round;
  bool restarted = false;
  if (!policy->levelAt(next)) {
    if (c.round >= policy->repeatCount) {
      escalationExhausted(tx, *policy, c.incidentID);
      tx.commit();
      return true;
    }
    next = 1;
    round = c.round + 1;
    restarted = true;
  }
  const escalationLevel* level = policy->levelAt(next);
  if (!level) return false;

  const std::vector<std::string> paged = pageLevel(tx, *policy, c.incidentID, level->targets, nc);
  incidents::escalationStep(tx, c.incidentID, next, round, now);
  std::string detail = fmt::format("level {}", next);
  if (restarted) detail += fmt::format(" (round {})", round + 1);  // rounds count from 1 for people
  detail += paged.empty() ? ": nobody reachable" : fmt::format(": {}", fmt::join(paged, ", "));
  incidents::logEvent(tx, c.incidentID, incidents::kEventEscalated, {.detail = detail});
  outbox::announce(tx, c.incidentID, kKindEscalated);
  tx.commit();
  return true;
}

escalationPassResult escalate(std::stop_token st, db::Pool& pool, const NotifyConfig& nc, int64_t now) {
  // Only incidents whose wait at their level has run out under the current
  // ladder: the rest would be read just to be skipped. An incident whose
  // level no longer exists (the ladder was shortened) stays where it is.
  static constexpr std::string_view sql =
      "SELECT i.id, i.team_id, i.escalation_level, i.escalation_round, i.escalation_level_at "
      "FROM incidents i JOIN escalation_levels l ON l.team_id = i.team_id AND l.\"position\" = i.escalation_level "
      "WHERE i.resolved_at IS NULL AND i.status = 'triggered' AND i.archived_at IS NULL "
      "AND (i.snoozed_until IS NULL OR i.snoozed_until <= $1) "
      "AND i.escalation_level > 0 AND i.escalation_level_at IS NOT NULL "
      "AND i.escalation_level_at <= $1 - l.timeout_seconds "
      "ORDER BY i.id";
  escalationPassResult out;
  std::vector<Pending> due;
  try {
    for (const db::Row& row : pool.query(sql, now)) {
      db::Cols c(row);
      // A braced list is read left to right: the columns in select order.
      due.push_back({.incidentID = c.i64(), .teamID = c.i64(), .level = c.i64(), .round = c.i64(), .levelAt = c.i64()});
      c.done();
    }
  } catch (const std::exception& e) {
    logf("escalation: find due: {}", e.what());
    return out;
  }
  out.due = static_cast<int64_t>(due.size());
  for (const Pending& c : due) {
    if (st.stop_requested()) break;
    try {
      if (advanceEscalation(st, pool, c, now, nc)) ++out.advanced;
    } catch (const std::exception& e) {
      ++out.failed;
      logf("escalation: advance incident {}: {}", c.incidentID, e.what());
    }
  }
  return out;
}

}  // namespace mirvak::paging
