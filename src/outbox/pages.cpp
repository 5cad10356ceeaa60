/*
 * Turns a person's notification rules into rows of the outbox, and queues chat announcements
 * beside them. A new page runs through pagePerson: ruleSteps reads the steps this server can send,
 * personPages shapes them into rows, and enqueuePages builds the one insert that stores them.
 * failOver reads the steps again and picks the one after a dead page. Functions given a querier do
 * their reads and writes through it, so they share the caller's transaction, while enqueuePages
 * and announceAll return a statement for the caller to run.
 */
#include "outbox/pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/metrics.h"
#include "core/time.h"
#include "outbox/outbox.h"

namespace mirvak::outbox {

// The rows are turned into parallel arrays, one per column, which unnest zips together again, so a
// new column needs its push in the loop, its cast, its alias and its argument in the same place.
// Due times share one clock reading: at 1000, delays 0 and 300 give send_after 1000 and 1300.
// LIMIT 1 trims only the wake-up, since Postgres runs the insert in a WITH to its end. With no
// rows nothing is inserted and pg_notify is not called.
db::Statement enqueuePages(const std::vector<PageRow>& rows) {
  // One round trip for any number of rows, inserted in their order; the
  // notifiers wake once, when the surrounding transaction commits.
  static const std::string sql =
      "WITH ins AS (INSERT INTO notifications (incident_id, user_id, topic, kind, created_at, send_after, channel, "
      "contact_method_id, chat_hook_id, rule_position, follow_up, assignee_at_page) "
      "SELECT r.incident_id, r.user_id, r.topic, r.kind, $1::bigint, $1::bigint + r.delay, r.channel, r.cm, r.hook, "
      "r.pos, r.follow_up, r.assignee FROM unnest($2::bigint[], $3::bigint[], $4::text[], $5::text[], $6::bigint[], "
      "$7::text[], $8::bigint[], $9::bigint[], $10::integer[], $11::boolean[], $12::bigint[]) WITH ORDINALITY "
      "AS r(incident_id, user_id, topic, kind, delay, channel, cm, hook, pos, follow_up, assignee, n) "
      "ORDER BY r.n RETURNING id) "
      "SELECT pg_notify('" +
      std::string(kChannel) + "', '') FROM ins LIMIT 1";
  std::vector<int64_t> incidentIDs, delays;
  // Absent values stay in these arrays as empty optionals; skipping one would shift every later
  // row's value onto the wrong page.
  std::vector<std::optional<int64_t>> userIDs, methodIDs, hookIDs, positions, assignees;
  std::vector<std::string> addresses, kinds, channels, followUps;
  for (const PageRow& p : rows) {
    incidentIDs.push_back(p.incidentID);
    userIDs.push_back(p.userID);
    addresses.push_back(p.address);
    kinds.emplace_back(p.kind);
    delays.push_back(p.delaySeconds);
    channels.emplace_back(p.channel);
    methodIDs.push_back(p.contactMethodID);
    hookIDs.push_back(p.chatHookID);
    positions.push_back(p.rulePosition);
    // Sent as text, which the boolean[] cast in the statement parses.
    followUps.emplace_back(p.followUp ? "true" : "false");
    assignees.push_back(p.assigneeAtPage);
    metrics::outboxQueued(p.kind);
  }
  return db::querier::statement(sql, nowUnix(), incidentIDs, userIDs, addresses, kinds, delays, channels, methodIDs,
                                hookIDs, positions, followUps, assignees);
}

void enqueuePage(db::querier& q, const PageRow& p) { q.run(enqueuePages({p})); }

// Only ntfy and email depend on server settings; any other channel name, webhook and chat
// included, counts as configured.
bool channelConfigured(std::string_view channel, const NotifyConfig& nc) {
  if (channel == kChannelNtfy) return !nc.BaseURL.empty();
  if (channel == kChannelEmail) return nc.Smtp.enabled();
  return true;
}

// ORDER BY 1 DESC puts the rule rows before the fallback rows, so rules is complete when the first
// fallback row is read; the loop relies on that. The fallback keeps at most one method, with delay
// 0.
std::vector<RuleStep> ruleSteps(db::querier& q, int64_t userID, const NotifyConfig& nc, LeftOut* left) {
  // The rules and the methods to fall back on in one round trip: the
  // person's first topic, then their verified methods, in that order.
  static constexpr std::string_view sql =
      "SELECT true, r.position, m.id, m.kind, m.address, r.delay_seconds FROM notification_rules r "
      "JOIN contact_methods m ON m.id = r.contact_method_id "
      "WHERE r.user_id = $1 AND m.verified_at IS NOT NULL "
      "UNION ALL SELECT false, (row_number() OVER (ORDER BY kind <> 'ntfy', id) - 1)::integer, id, kind, address, "
      "0::bigint FROM contact_methods WHERE user_id = $1 AND address <> '' "
      "AND (kind = 'ntfy' OR verified_at IS NOT NULL) "
      "ORDER BY 1 DESC, 2";
  std::vector<RuleStep> rules, fallback;
  LeftOut out;
  bool replaced = false;  // the first left-out step has its stand-in
  // The largest value serves as "nothing left out", so std::min needs no special case for the
  // first one.
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  int64_t leftDelay = kNone;  // the earliest of the steps left out since the last usable one
  const auto leave = [&](const std::string& channel) {
    if (std::find(out.channels.begin(), out.channels.end(), channel) == out.channels.end())
      out.channels.push_back(channel);
  };
  for (const db::Row& r : q.query(sql, userID)) {
    db::Cols c(r);
    bool isRule = false;
    RuleStep s;
    c.into(isRule, s.position, s.contactMethodID, s.channel, s.address, s.delaySeconds);
    c.done();
    const bool usable = channelConfigured(s.channel, nc);
    if (!isRule) {
      // The default page is the first topic; a verified method stands in
      // only when the topic cannot go.
      if (!fallback.empty()) continue;
      // An unusable topic is reported only when no rule step can be used, because otherwise the
      // person would not have been paged on it anyway.
      if (usable) fallback.push_back(std::move(s));
      else if (s.channel == kChannelNtfy && rules.empty()) leave(s.channel);
      continue;
    }
    if (!usable) {
      leave(s.channel);
      leftDelay = std::min(leftDelay, s.delaySeconds);
      continue;
    }
    // The step inherits the earliest delay left out just before it: email at 0 and webhook at 300,
    // with email not configured, sends the webhook at 0. Clearing leftDelay afterwards lets later
    // steps keep their own delays.
    if (leftDelay != kNone) {
      s.delaySeconds = std::min(s.delaySeconds, leftDelay);
      if (!replaced) out.instead = s.channel;
      replaced = true;
    }
    leftDelay = kNone;
    rules.push_back(std::move(s));
  }
  // This may be set with no channel left out; LeftOut::note stays empty then, as it looks at
  // channels first.
  if (rules.empty() && !fallback.empty()) out.instead = fallback.front().channel;
  if (left) *left = std::move(out);
  return rules.empty() ? fallback : rules;
}

// An empty instead while the person was paged means that the left-out steps came after the last
// usable one, so nothing took their place.
std::string LeftOut::note(bool pagedAtAll) const {
  if (channels.empty()) return {};
  std::string list;
  for (const auto& ch : channels) list += (list.empty() ? "" : ", ") + ch;
  std::string out = fmt::format("{} {} not configured on this server; ", list, channels.size() == 1 ? "is" : "are");
  if (instead.empty()) return out + (pagedAtAll ? "that step is left out" : "no other method to page by");
  return out + fmt::format("paging by {} instead", instead);
}

std::string Paged::note(std::string_view kind) const {
  const std::string words = left.note(!channels.empty());
  return words.empty() ? words : fmt::format("{}: {}", kind, words);
}

// The rows' channel and kind are views into steps and the caller's kind, so both must outlive the
// rows.
std::vector<PageRow> personPages(int64_t incidentID, int64_t userID, std::string_view kind,
                                 const std::vector<RuleStep>& steps, std::optional<int64_t> assignee) {
  std::vector<PageRow> rows;
  for (size_t i = 0; i < steps.size(); ++i) {
    const RuleStep& s = steps[i];
    // followUp goes by index, not by rule position: if the rule at 0 was left out, the step at
    // position 1 is still the page itself.
    rows.push_back({.incidentID = incidentID,
                    .userID = userID,
                    .channel = s.channel,
                    .address = s.address,
                    .kind = kind,
                    .contactMethodID = s.contactMethodID,
                    .rulePosition = s.position,
                    .followUp = i > 0,
                    .assigneeAtPage = assignee,
                    .delaySeconds = s.delaySeconds});
  }
  return rows;
}

namespace {

std::optional<int64_t> assigneeOf(db::querier& q, int64_t incidentID) {
  auto row = db::expectRow(q.queryRow("SELECT assigned_to FROM incidents WHERE id = $1", incidentID), "read assignee");
  db::Cols c(row);
  auto who = c.opt_i64();
  c.done();
  return who;
}

}  // namespace

Paged pagePerson(db::querier& q, int64_t incidentID, int64_t userID, std::string_view kind, const NotifyConfig& nc) {
  Paged out;
  const auto steps = ruleSteps(q, userID, nc, &out.left);
  // out.left is already filled here, so the caller can still tell why nobody was paged.
  if (steps.empty()) return out;
  std::optional<int64_t> assignee;
  if (steps.size() > 1) assignee = assigneeOf(q, incidentID);
  q.run(enqueuePages(personPages(incidentID, userID, kind, steps, assignee)));
  for (const auto& s : steps) out.channels.push_back(s.channel);
  return out;
}

std::optional<std::string> failOver(db::querier& q, const DeadPage& dead, const NotifyConfig& nc) {
  const auto steps = ruleSteps(q, dead.userID, nc);
  const RuleStep* next = nullptr;
  for (const auto& s : steps) {
    // A dead page at position 1 rules out steps 0 and 1 and leaves 2 onwards; without a position
    // only the next two checks apply.
    if (dead.rulePosition && s.position <= *dead.rulePosition) continue;
    // The same method can stand again later in the rules, and would fail over to itself.
    if (dead.contactMethodID && s.contactMethodID == *dead.contactMethodID) continue;
    if (s.channel == dead.channel && s.address == dead.address) continue;  // the same receiver again
    next = &s;
    break;
  }
  if (!next) return std::nullopt;
  const int64_t now = nowUnix();
  // The step may be waiting for its delay already: then it goes now, once.
  const int64_t moved = q.exec(
      "UPDATE notifications SET send_after = $5 WHERE incident_id = $1 AND user_id = $2 "
      "AND contact_method_id = $3 AND kind = $4 AND sent_at IS NULL AND skipped_at IS NULL AND send_after > $5",
      dead.incidentID, dead.userID, next->contactMethodID, dead.kind, now);
  // delaySeconds stays 0, so the rule's own delay is not waited for. The assignee is carried over
  // from the dead page, not read afresh.
  if (moved == 0)
    enqueuePage(q, {.incidentID = dead.incidentID,
                    .userID = dead.userID,
                    .channel = next->channel,
                    .address = next->address,
                    .kind = dead.kind,
                    .contactMethodID = next->contactMethodID,
                    .rulePosition = next->position,
                    .followUp = true,
                    .assigneeAtPage = dead.assigneeAtPage});
  return next->channel;
}

// The joins give one row per incident and hook: two incidents of a team with three hooks make six.
// An incident whose team has no hook adds none, and if no row results the notifiers are not woken.
db::Statement announceAll(const std::vector<int64_t>& incidentIDs, std::string_view kind) {
  static const std::string sql =
      "WITH ins AS (INSERT INTO notifications (incident_id, topic, kind, created_at, send_after, channel, "
      "chat_hook_id) "
      "SELECT i.id, '', $2, $3, $3, 'chat', h.id FROM unnest($1::bigint[]) WITH ORDINALITY AS u(id, n) "
      "JOIN incidents i ON i.id = u.id JOIN chat_hooks h ON h.team_id = i.team_id ORDER BY u.n, h.id RETURNING id) "
      "SELECT pg_notify('" +
      std::string(kChannel) + "', '') FROM ins LIMIT 1";
  return db::querier::statement(sql, incidentIDs, kind, nowUnix());
}

void announce(db::querier& q, int64_t incidentID, std::string_view kind) { q.run(announceAll({incidentID}, kind)); }

}  // namespace mirvak::outbox
