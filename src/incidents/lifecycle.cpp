/*
 * Carries incidents through opening, acknowledgement, resolution and archiving, and keeps the
 * timeline, pages, chat announcements and metrics in step. The WHERE clause or conflict rule of
 * the SQL decides whether a guarded transition may happen, and events and messages follow only
 * when a row changed. Everything is written through the caller's querier and nothing here begins
 * or commits a transaction, so a change and its messages stand or fall together only when the
 * caller runs them in one. Escalation lives in columns of the incident row, which acknowledging
 * clears in the same UPDATE, as does a resolution by a person or by settlement.
 */
#include "incidents/lifecycle.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/metrics.h"
#include "core/time.h"
#include "outbox/outbox.h"
#include "outbox/pages.h"

namespace mirvak::incidents {

namespace {

// Every change that ends escalation sets these, and only these, columns.
constexpr std::string_view kEscalationReset = "escalation_level = 0, escalation_level_at = NULL";

// Supplies the comma between the caller's last assignment and the reset, so before must not end in
// one, and after must begin with WHERE. The reset leaves escalation_round as it is.
std::string withReset(std::string_view before, std::string_view after) {
  return fmt::format("{}, {} {}", before, kEscalationReset, after);
}

// An open incident's update with its event, by the actor; false when the
// incident is resolved or missing.
template <class... Args>
bool changeOpen(db::querier& q, std::string_view sql, int64_t incidentID, std::string_view event, EventFields f,
                Args&&... args) {
  // The incident id is bound as $1 and args follow from $2, so each statement passed in must
  // number its parameters that way. Returning before logEvent keeps a refused change off the
  // timeline.
  if (q.exec(sql, incidentID, std::forward<Args>(args)...) == 0) return false;
  logEvent(q, incidentID, event, std::move(f));
  return true;
}

// What each source of a resolution does.
struct ResolutionRule {
  std::string_view stored;  // resolution_source
  std::string_view metric;
  // Puts kEscalationReset into the resolving UPDATE. A recovery leaves the escalation columns as
  // they stand.
  bool endsEscalation;
  bool needsSettled;  // linked alerts and none firing
  // Queues outbox::enqueueResolved for the incident. The chat announcement does not depend on it.
  bool queuesNotice;
};

// The rules are static, so the returned reference stays valid. They drive both the SQL text and
// what resolveIncidents does afterwards, so a new source needs a case here and in its switch.
const ResolutionRule& ruleOf(ResolvedBy source) {
  static const ResolutionRule person{"manual", "manual", true, false, false};
  static const ResolutionRule settlement{"alerts", "alerts", true, true, true};
  static const ResolutionRule recovery{"recovered", "recovered", false, false, true};
  switch (source) {
    case ResolvedBy::settlement:
      return settlement;
    case ResolvedBy::recovery:
      return recovery;
    case ResolvedBy::person:
      break;
  }
  return person;
}

// Takes the incident ids as $1 and the time as $2. The resolved_at IS NULL condition makes a
// second resolution change nothing, and RETURNING names just the incidents this call closed. With
// needsSettled, an incident with one resolved and one firing alert stays open; once both are
// resolved it matches.
std::string resolveSQL(const ResolutionRule& rule) {
  // An incident without linked alerts is still being built, not settled.
  static constexpr std::string_view settled =
      " AND EXISTS (SELECT 1 FROM incident_alerts ia WHERE ia.incident_id = i.id) "
      "AND NOT EXISTS (SELECT 1 FROM incident_alerts ia JOIN alerts a ON a.id = ia.alert_id "
      "WHERE ia.incident_id = i.id AND a.status = 'firing')";
  // The stored source is pasted into the text between quotes, not bound, so it must remain a plain
  // constant from ruleOf.
  return fmt::format(
      "UPDATE incidents i SET status = 'resolved', resolved_at = $2, resolution_source = '{}'{}{} "
      "WHERE i.id = ANY($1::bigint[]) AND i.resolved_at IS NULL{} RETURNING i.id",
      rule.stored, rule.endsEscalation ? ", " : "", rule.endsEscalation ? kEscalationReset : "",
      rule.needsSettled ? settled : "");
}

// Steps left out for want of a transport are said on the timeline, so that
// a page never vanishes without a word.
void noteLeftOut(db::querier& q, int64_t incidentID, int64_t userID, std::string_view kind,
                 const outbox::Paged& paged) {
  if (std::string note = paged.note(kind); !note.empty())
    logEvent(q, incidentID, kEventNotifyFailed, {.who = {userID, std::nullopt}, .detail = std::move(note)});
}

void pageOpened(db::querier& q, int64_t incidentID, std::optional<int64_t> assignee, const NotifyConfig& nc) {
  // Runs with or without an assignee, but only an assignee gives the left-out note a person to
  // name.
  const outbox::Paged paged = outbox::enqueueOpened(q, incidentID, assignee, nc);
  if (assignee) noteLeftOut(q, incidentID, *assignee, "triggered", paged);
}

}  // namespace

// --- Opening ------------------------------------------------------------------

int64_t openIncident(db::querier& q, const NewIncident& n, const NotifyConfig& nc) {
  // The conflict target must match the partial unique index on open incidents. A resolved incident
  // with the same group key is outside that index and does not stop a new one from opening.
  static constexpr std::string_view sql =
      "INSERT INTO incidents (team_id, group_key, title, group_labels, signature, status, severity, "
      "triggered_at, assigned_to) VALUES ($1, $2, $3, $4::jsonb, $5, $6, $7, $8, $9) "
      "ON CONFLICT (team_id, md5(group_key)) WHERE resolved_at IS NULL DO NOTHING RETURNING id";
  auto row = q.queryRow(sql, n.teamID, n.groupKey, n.title, json::value(labelsToJSON(n.groupLabels)),
                        incidentSignature(n.groupLabels, n.title), "triggered", n.severity, nowUnix(), n.assignee);
  if (!row) {
    // A concurrent body opened it first (we waited for it on the unique
    // index): join that one; it alone records the opening.
    if (auto winner = existingOpenIncident(q, n.teamID, n.groupKey)) return *winner;
    throw BrokenInvariant("open incident: neither inserted nor found");
  }
  db::Cols c(*row);
  const int64_t id = c.i64();
  c.done();
  metrics::incidentOpened();
  logEvent(q, id, kEventTriggered);
  // This event names no actor, unlike the one assignIncident writes.
  if (n.assignee) logEvent(q, id, kEventAssigned, {.who = {n.assignee, std::nullopt}});
  if (n.hold) {
    // Paged when the window ends (releaseHeldIncident), not now.
    logEvent(q, id, kEventMaintenance, {.detail = n.hold->note});
    // The early return skips the page, the announcement and startEscalation. releaseHeldIncident
    // makes the first two later and does not touch the escalation columns.
    q.exec("INSERT INTO maintenance_holds (window_id, incident_id) VALUES ($1, $2)", n.hold->windowID, id);
    return id;
  }
  // The page and the start of escalation commit or roll back with the opening.
  pageOpened(q, id, n.assignee, nc);
  outbox::announce(q, id, "triggered");
  if (n.escalates) startEscalation(q, id);
  return id;
}

bool releaseHeldIncident(db::querier& q, int64_t incidentID, const NotifyConfig& nc) {
  // Locked: an acknowledgement arriving now either comes first (nothing to
  // page) or waits for this page.
  auto row = q.queryRow(
      "SELECT assigned_to FROM incidents WHERE id = $1 AND status = 'triggered' AND resolved_at IS NULL FOR UPDATE",
      incidentID);
  // Acknowledged, resolved or gone: nothing is logged or sent.
  if (!row) return false;
  // Read under the lock at release, so someone assigned during the window is paged rather than the
  // assignee at opening.
  const std::optional<int64_t> assignee = db::single<std::optional<int64_t>>(std::move(*row));
  logEvent(q, incidentID, kEventMaintenanceEnded);
  pageOpened(q, incidentID, assignee, nc);
  // Held quietly through the window; the chat hears of it with its page.
  outbox::announce(q, incidentID, "triggered");
  return true;
}

std::optional<int64_t> existingOpenIncident(db::querier& q, int64_t teamID, std::string_view groupKey) {
  // The digest comparison fits the index expression and the text comparison rules out a digest
  // collision. The unique index that openIncident relies on allows at most one open row per team
  // and key.
  auto row = q.queryRow(
      "SELECT id FROM incidents WHERE team_id = $1 AND md5(group_key) = md5($2) AND group_key = $2 "
      "AND resolved_at IS NULL",
      teamID, groupKey);
  if (!row) return std::nullopt;
  return db::single<int64_t>(std::move(*row));
}

bool silenceCovered(db::querier& q, int64_t teamID, std::string_view groupKey, int64_t since) {
  // The aggregate gives one row even when no incident exists, with 0 for both values.
  const auto [latest, open] = db::columns<int64_t, int64_t>(db::expectRow(
      q.queryRow("SELECT COALESCE(max(triggered_at), 0), count(*) FILTER (WHERE resolved_at IS NULL) FROM incidents "
                 "WHERE team_id = $1 AND md5(group_key) = md5($2) AND group_key = $2",
                 teamID, groupKey),
      "covering incident"));
  // An open incident covers the silence whatever its age. A resolved one must have been triggered
  // at or after since: with since 1000, one triggered at 1000 covers it and one at 999 does not.
  return open > 0 || latest >= since;
}

// --- Answering ----------------------------------------------------------------

bool acknowledgeIncident(db::querier& q, int64_t incidentID, ActorIDs by) {
  // Only a triggered incident matches, so a second acknowledgement returns false and the first
  // one's actor and time stay. The reset shares the statement, so the incident is never
  // acknowledged with its escalation still set.
  static const std::string sql = withReset(
      "UPDATE incidents SET status = 'acknowledged', acknowledged_by = $2, "
      "acknowledged_by_service_account_id = $3, acknowledged_at = $4",
      "WHERE id = $1 AND status = 'triggered'");
  if (!changeOpen(q, sql, incidentID, kEventAcknowledged, {.who = by}, by.userID, by.serviceAccountID, nowUnix()))
    return false;
  outbox::enqueueCleared(q, incidentID);
  outbox::announce(q, incidentID, "acknowledged");
  return true;
}

bool acknowledgeIncidentBySource(db::querier& q, int64_t incidentID, std::string_view integrationName) {
  // No person or service account answers here, so both columns are NULL and the integration's name
  // is kept in the event's detail alone. The time is $2, not $4 as in acknowledgeIncident.
  static const std::string sql = withReset(
      "UPDATE incidents SET status = 'acknowledged', acknowledged_by = NULL, "
      "acknowledged_by_service_account_id = NULL, acknowledged_at = $2",
      "WHERE id = $1 AND status = 'triggered'");
  if (!changeOpen(q, sql, incidentID, kEventAcknowledged, {.detail = fmt::format("by integration {}", integrationName)},
                  nowUnix()))
    return false;
  outbox::enqueueCleared(q, incidentID);
  outbox::announce(q, incidentID, "acknowledged");
  return true;
}

bool unacknowledgeIncident(db::querier& q, int64_t incidentID, ActorIDs by) {
  // Asks only that the incident is open, so a triggered one also matches and gets the event.
  // Escalation is not started again and no page is queued.
  static constexpr std::string_view sql =
      "UPDATE incidents SET status = 'triggered', acknowledged_by = NULL, "
      "acknowledged_by_service_account_id = NULL, acknowledged_at = NULL "
      "WHERE id = $1 AND resolved_at IS NULL";
  return changeOpen(q, sql, incidentID, kEventUnacknowledged, {.who = by});
}

bool assignIncident(db::querier& q, int64_t incidentID, int64_t userID, ActorIDs by) {
  static constexpr std::string_view sql = "UPDATE incidents SET assigned_to = $2 WHERE id = $1 AND resolved_at IS NULL";
  // Here who is the person assigned and actor the one who did it; the other transitions put the
  // one who acted in who. No page is queued: pagePerson is the separate step for that.
  return changeOpen(q, sql, incidentID, kEventAssigned, {.who = {userID, std::nullopt}, .actor = by}, userID);
}

bool snoozeIncident(db::querier& q, int64_t incidentID, int64_t until, ActorIDs by) {
  // The time is stored as given, without comparing it to now. Status and escalation columns stay
  // as they are.
  static constexpr std::string_view sql =
      "UPDATE incidents SET snoozed_until = $2 WHERE id = $1 AND resolved_at IS NULL";
  return changeOpen(q, sql, incidentID, kEventSnoozed, {.who = by, .detail = rfc3339(until)}, until);
}

bool unsnoozeIncident(db::querier& q, int64_t incidentID, ActorIDs by) {
  static constexpr std::string_view sql =
      "UPDATE incidents SET snoozed_until = NULL WHERE id = $1 AND resolved_at IS NULL";
  return changeOpen(q, sql, incidentID, kEventUnsnoozed, {.who = by});
}

// --- Resolving ----------------------------------------------------------------

std::vector<int64_t> resolveIncidents(db::querier& q, const std::vector<int64_t>& incidentIDs, const Resolution& how) {
  if (incidentIDs.empty()) return {};
  const ResolutionRule& rule = ruleOf(how.source);
  static const std::string byPerson = resolveSQL(ruleOf(ResolvedBy::person));
  static const std::string bySettlement = resolveSQL(ruleOf(ResolvedBy::settlement));
  static const std::string byRecovery = resolveSQL(ruleOf(ResolvedBy::recovery));
  // Read once, so all incidents of one call carry the same resolution time.
  const int64_t at = how.at.value_or(nowUnix());
  std::vector<int64_t> resolved;
  auto collect = [&](const db::Result& rows) {
    for (const db::Row& row : rows) {
      db::Cols c(row);
      resolved.push_back(c.i64());
      c.done();
    }
  };
  switch (how.source) {
    case ResolvedBy::person:
      collect(q.query(byPerson, incidentIDs, at));
      break;
    // Replanned: an incident may hold ten alerts or a hundred thousand.
    case ResolvedBy::settlement:
      collect(q.query(db::Replanned{bySettlement}, incidentIDs, at));
      break;
    case ResolvedBy::recovery:
      collect(q.query(byRecovery, incidentIDs, at));
      break;
  }
  // RETURNING promises no order; sorting makes events, messages and the returned list run by
  // ascending id.
  std::sort(resolved.begin(), resolved.end());
  // Covers only incidents the UPDATE changed. Ids that were missing, already resolved or not yet
  // settled get no event, message or count.
  for (int64_t id : resolved) {
    logEvent(q, id, kEventResolved, {.who = how.by});
    if (!how.note.empty()) logEvent(q, id, kEventResolutionNote, {.who = how.by, .detail = how.note});
    if (rule.queuesNotice) outbox::enqueueResolved(q, id);
    outbox::announce(q, id, "resolved");  // the team's chat hears of every resolution, a person's too
    metrics::incidentResolved(rule.metric);
  }
  return resolved;
}

bool resolveIncident(db::querier& q, int64_t incidentID, const Resolution& how) {
  // False therefore means that nothing changed, which for a settlement includes an incident with
  // an alert still firing or with none linked.
  return !resolveIncidents(q, {incidentID}, how).empty();
}

std::vector<int64_t> resolveSettled(db::querier& q, const std::vector<int64_t>& incidentIDs) {
  return resolveIncidents(q, incidentIDs, {.source = ResolvedBy::settlement});
}

bool resolveIfSettled(db::querier& q, int64_t incidentID) { return !resolveSettled(q, {incidentID}).empty(); }

// --- Archive ------------------------------------------------------------------

bool archiveIncident(db::querier& q, int64_t incidentID, ActorIDs by) {
  // There is no condition on status or on an earlier archiving: an open incident can be archived,
  // and archiving again moves the time to now and logs another event. False means the incident
  // does not exist.
  if (q.exec("UPDATE incidents SET archived_at = $2 WHERE id = $1", incidentID, nowUnix()) == 0) return false;
  logEvent(q, incidentID, kEventArchived, {.who = by});
  return true;
}

bool unarchiveIncident(db::querier& q, int64_t incidentID, ActorIDs by) {
  if (q.exec("UPDATE incidents SET archived_at = NULL WHERE id = $1", incidentID) == 0) return false;
  logEvent(q, incidentID, kEventUnarchived, {.who = by});
  return true;
}

int64_t archiveResolvedIncidents(db::querier& q, const std::vector<int64_t>& incidentIDs, int64_t cutoff) {
  // An open incident has a NULL resolved_at, which fails the comparison with the cutoff. The
  // cutoff itself is excluded: at 1000, one resolved at 999 is archived and one resolved at 1000
  // stays. SKIP LOCKED passes over rows another transaction holds, so the returned count may be
  // smaller than the number eligible. No timeline events are written.
  static constexpr std::string_view sql =
      "UPDATE incidents SET archived_at = floor(extract(epoch FROM now()))::bigint WHERE id IN ("
      "SELECT id FROM incidents WHERE id = ANY($2::bigint[]) AND resolved_at < $1 AND archived_at IS NULL "
      "FOR UPDATE SKIP LOCKED)";
  return q.exec(sql, cutoff, incidentIDs);
}

// --- Escalation ---------------------------------------------------------------

void startEscalation(db::querier& q, int64_t incidentID) {
  // Does not check that the incident is open, so the caller must know it is. The round is left
  // unchanged.
  q.exec("UPDATE incidents SET escalation_level = 1, escalation_level_at = $1 WHERE id = $2", nowUnix(), incidentID);
}

void escalationStep(db::querier& q, int64_t incidentID, int64_t level, int64_t round, int64_t at) {
  // The values are bound as level, at, round while the parameters run level, round, at. All are
  // int64_t, so the compiler would not notice a swap.
  q.exec("UPDATE incidents SET escalation_level = $1, escalation_level_at = $2, escalation_round = $3 WHERE id = $4",
         level, at, round, incidentID);
}

// Builds one statement for many moves and leaves running it to the caller. Entry i of each array
// belongs to the same move, so the arrays must stay equally long and in the order of m(id, level,
// round, at). An incident should appear once at most, because PostgreSQL applies just one of
// several joined rows and does not say which.
db::Statement escalationSteps(const std::vector<EscalationMove>& moves) {
  static constexpr std::string_view sql =
      "UPDATE incidents i SET escalation_level = m.level, escalation_level_at = m.at, escalation_round = m.round "
      "FROM unnest($1::bigint[], $2::bigint[], $3::bigint[], $4::bigint[]) AS m(id, level, round, at) "
      "WHERE i.id = m.id";
  std::vector<int64_t> ids, levels, rounds;
  std::vector<std::optional<int64_t>> ats;
  for (const EscalationMove& m : moves) {
    ids.push_back(m.incidentID);
    levels.push_back(m.level);
    rounds.push_back(m.round);
    // A move without a time becomes NULL and clears escalation_level_at.
    ats.push_back(m.at);
  }
  return db::querier::statement(sql, ids, levels, rounds, ats);
}

void stopEscalation(db::querier& q, int64_t incidentID) {
  // Leaves escalation_round alone and writes no event.
  static const std::string sql = fmt::format("UPDATE incidents SET {} WHERE id = $1", kEscalationReset);
  q.exec(sql, incidentID);
}

bool pagePerson(db::querier& q, int64_t incidentID, int64_t userID, std::string_view kind, const NotifyConfig& nc) {
  const outbox::Paged paged = outbox::pagePerson(q, incidentID, userID, kind, nc);
  // Comes before the result is looked at, so left-out steps reach the timeline whether the call
  // returns true or false.
  noteLeftOut(q, incidentID, userID, kind, paged);
  return static_cast<bool>(paged);
}

}  // namespace mirvak::incidents
