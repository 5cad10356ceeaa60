#include "paging/escalation.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>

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

namespace {

// Due incidents advance in batches of at most this many, each batch in one
// transaction: its pages commit with their steps, and the incidents it
// locks wait for one batch, not for the whole pass.
constexpr size_t kBatch = 200;

// What one due incident does next under its ladder.
struct Move {
  const Pending* candidate = nullptr;
  std::optional<int64_t> assignee;
  const escalationPolicy* policy = nullptr;
  const escalationLevel* level = nullptr;  // the level to page; nullptr when the ladder is used up
  int64_t next = 0;
  int64_t round = 0;
  bool restarted = false;
  std::vector<int64_t> people;  // the level's distinct targets, in target order
};

// Locks the candidates and keeps those still waiting where they were read:
// an acknowledgement, resolution, archive or snooze that committed since
// the candidates were read must not page anybody. A row locked after
// waiting for another transaction is read as that one left it.
std::vector<Move> lockWaiting(db::querier& tx, std::span<const Pending> batch, int64_t now) {
  static constexpr std::string_view sql =
      "SELECT i.id, COALESCE(i.escalation_level = c.level AND i.escalation_round = c.round "
      "AND i.escalation_level_at = c.level_at AND i.resolved_at IS NULL AND i.archived_at IS NULL "
      "AND i.status = 'triggered' AND (i.snoozed_until IS NULL OR i.snoozed_until <= $2), false), i.assigned_to "
      "FROM incidents i JOIN unnest($1::bigint[], $3::bigint[], $4::bigint[], $5::bigint[]) "
      "AS c(id, level, round, level_at) ON i.id = c.id ORDER BY i.id FOR UPDATE OF i";
  std::vector<int64_t> ids, levels, rounds, levelAts;
  for (const Pending& c : batch) {
    ids.push_back(c.incidentID);
    levels.push_back(c.level);
    rounds.push_back(c.round);
    levelAts.push_back(c.levelAt);
  }
  std::map<int64_t, std::optional<int64_t>> waiting;  // the assignee of each
  for (const db::Row& row : tx.query(sql, ids, now, levels, rounds, levelAts)) {
    db::Cols c(row);
    int64_t id = 0;
    bool still = false;
    std::optional<int64_t> assignee;
    c.into(id, still, assignee);
    c.done();
    if (still) waiting[id] = assignee;
  }
  std::vector<Move> out;
  for (const Pending& c : batch)
    if (auto it = waiting.find(c.incidentID); it != waiting.end())
      out.push_back({.candidate = &c, .assignee = it->second});
  return out;
}

// The ladders as they are now (a save may have landed since the candidates
// were read): what each waiting incident does next. An incident whose ladder
// is gone, whose level no longer exists or whose wait has not run out under
// it stays where it is.
void decide(std::vector<Move>& moves, const std::map<int64_t, escalationPolicy>& policies, int64_t now) {
  std::erase_if(moves, [&](Move& m) {
    const Pending& c = *m.candidate;
    auto p = policies.find(c.teamID);
    if (p == policies.end() || !p->second.configured()) return true;
    m.policy = &p->second;
    const escalationLevel* current = m.policy->levelAt(c.level);
    if (!current || now - c.levelAt < current->timeout.count()) return true;
    m.next = c.level + 1;
    m.round = c.round;
    if (!m.policy->levelAt(m.next)) {
      if (c.round >= m.policy->repeatCount) return false;  // used up
      m.next = 1;
      m.round = c.round + 1;
      m.restarted = true;
    }
    m.level = m.policy->levelAt(m.next);
    return m.level == nullptr;
  });
}

// Advances the candidates still due in one transaction; returns how many.
// Its statements: the lock, the ladders, who is on call per team with an
// "oncall" target, the people, each person's rules, then every write with
// the commit in one round trip.
int64_t advanceBatch(std::stop_token st, db::Pool& pool, std::span<const Pending> batch, int64_t now,
                     const NotifyConfig& nc) {
  db::Tx tx(pool, st);
  std::vector<Move> moves = lockWaiting(tx, batch, now);
  if (moves.empty()) return 0;
  std::vector<int64_t> teamIDs;
  for (const Move& m : moves) teamIDs.push_back(m.candidate->teamID);
  std::sort(teamIDs.begin(), teamIDs.end());
  teamIDs.erase(std::unique(teamIDs.begin(), teamIDs.end()), teamIDs.end());
  const auto policies = loadEscalationPolicies(tx, teamIDs);
  decide(moves, policies, now);
  if (moves.empty()) return 0;

  // The people of each level, once per level (a person named twice, or
  // also on call, gets one page).
  std::map<int64_t, std::optional<int64_t>> onCall;  // by team, read once per batch
  std::vector<int64_t> everybody;
  for (Move& m : moves) {
    if (!m.level) continue;
    for (const auto& t : m.level->targets) {
      std::optional<int64_t> who = t.userID;
      if (t.kind == "oncall") {
        auto it = onCall.find(m.policy->teamID);
        if (it == onCall.end()) it = onCall.emplace(m.policy->teamID, currentOnCall(tx, m.policy->teamID)).first;
        who = it->second;
      }
      if (!who || std::find(m.people.begin(), m.people.end(), *who) != m.people.end()) continue;
      m.people.push_back(*who);
      everybody.push_back(*who);
    }
  }
  std::sort(everybody.begin(), everybody.end());
  everybody.erase(std::unique(everybody.begin(), everybody.end()), everybody.end());
  std::map<int64_t, std::string> usernames;  // the people not gone or disabled
  std::map<int64_t, std::vector<outbox::RuleStep>> steps;
  if (!everybody.empty()) {
    for (const db::Row& row :
         tx.query("SELECT id, username FROM users WHERE id = ANY($1::bigint[]) AND disabled_at IS NULL", everybody)) {
      db::Cols c(row);
      int64_t id = 0;
      std::string username;
      c.into(id, username);
      c.done();
      usernames.emplace(id, std::move(username));
    }
  }
  // Each person's rules once per batch, however many incidents page them;
  // steps left out for want of a transport are said in the level's event.
  std::map<int64_t, outbox::LeftOut> leftOut;
  for (const auto& [who, _] : usernames) {
    outbox::LeftOut left;
    if (auto s = outbox::ruleSteps(tx, who, nc, &left); !s.empty()) steps.emplace(who, std::move(s));
    if (!left.channels.empty()) leftOut.emplace(who, std::move(left));
  }

  std::vector<outbox::PageRow> pages;
  std::vector<incidents::EscalationMove> moved;
  std::vector<int64_t> logged, announced;
  std::vector<std::string> details;
  for (const Move& m : moves) {
    const int64_t id = m.candidate->incidentID;
    logged.push_back(id);
    if (!m.level) {
      // Used up: the policy's fallback topic once, and escalation ends.
      std::string detail = "escalation exhausted";
      if (!m.policy->fallbackTopic.empty() && !outbox::channelConfigured(outbox::kChannelNtfy, nc)) {
        detail += ": ntfy is not configured on this server for the fallback topic";
      } else if (!m.policy->fallbackTopic.empty()) {
        pages.push_back({.incidentID = id, .address = m.policy->fallbackTopic, .kind = kKindEscalated});
        detail += ": paged " + m.policy->fallbackTopic;
      } else {
        detail += ": no fallback topic configured";
      }
      moved.push_back({.incidentID = id, .level = 0, .round = m.candidate->round});
      details.push_back(std::move(detail));
      continue;
    }
    std::vector<std::string> paged, notes;
    for (int64_t who : m.people) {
      auto name = usernames.find(who);
      auto its = steps.find(who);
      if (auto l = leftOut.find(who); l != leftOut.end() && name != usernames.end())
        notes.push_back(fmt::format("{}: {}", name->second, l->second.note(its != steps.end())));
      // Gone or disabled, or nobody to page without a usable method.
      if (name == usernames.end() || its == steps.end()) continue;
      // The assignee matters only to later steps.
      const auto rows =
          outbox::personPages(id, who, kKindEscalated, its->second, its->second.size() > 1 ? m.assignee : std::nullopt);
      pages.insert(pages.end(), rows.begin(), rows.end());
      paged.push_back(name->second);
    }
    moved.push_back({.incidentID = id, .level = m.next, .round = m.round, .at = now});
    std::string detail = fmt::format("level {}", m.next);
    if (m.restarted) detail += fmt::format(" (round {})", m.round + 1);  // rounds count from 1 for people
    detail += paged.empty() ? ": nobody reachable" : fmt::format(": {}", fmt::join(paged, ", "));
    if (!notes.empty()) detail += fmt::format(" ({})", fmt::join(notes, "; "));
    details.push_back(std::move(detail));
    announced.push_back(id);
  }
  std::vector<db::Statement> writes;
  if (!pages.empty()) writes.push_back(outbox::enqueuePages(pages));
  writes.push_back(incidents::escalationSteps(moved));
  writes.push_back(incidents::logEvents(logged, incidents::kEventEscalated, details));
  if (!announced.empty()) writes.push_back(outbox::announceAll(announced, kKindEscalated));
  tx.commitAfter(std::move(writes));
  return static_cast<int64_t>(moves.size());
}

}  // namespace

bool advanceEscalation(std::stop_token st, db::Pool& pool, const Pending& c, int64_t now, const NotifyConfig& nc) {
  return advanceBatch(st, pool, {&c, 1}, now, nc) == 1;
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
  for (size_t from = 0; from < due.size() && !st.stop_requested(); from += kBatch) {
    const std::span<const Pending> batch(due.begin() + static_cast<long>(from), std::min(due.size() - from, kBatch));
    try {
      out.advanced += advanceBatch(st, pool, batch, now, nc);
      continue;
    } catch (const std::exception& e) {
      // One incident that cannot advance must not hold back the others:
      // the batch again, one incident per transaction.
      logf("escalation: advance {} incidents from {}: {}; one by one now", batch.size(), batch.front().incidentID,
           e.what());
    }
    for (const Pending& c : batch) {
      if (st.stop_requested()) break;
      try {
        if (advanceEscalation(st, pool, c, now, nc)) ++out.advanced;
      } catch (const std::exception& e) {
        ++out.failed;
        logf("escalation: advance incident {}: {}", c.incidentID, e.what());
      }
    }
  }
  return out;
}

}  // namespace mirvak::paging
