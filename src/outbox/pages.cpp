#include "outbox/pages.h"

#include "core/metrics.h"
#include "core/time.h"
#include "outbox/outbox.h"

namespace mirvak::outbox {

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
    followUps.emplace_back(p.followUp ? "true" : "false");
    assignees.push_back(p.assigneeAtPage);
    metrics::outboxQueued(p.kind);
  }
  return db::querier::statement(sql, nowUnix(), incidentIDs, userIDs, addresses, kinds, delays, channels, methodIDs,
                                hookIDs, positions, followUps, assignees);
}

void enqueuePage(db::querier& q, const PageRow& p) { q.run(enqueuePages({p})); }

bool channelConfigured(std::string_view channel, const NotifyConfig& nc) {
  if (channel == kChannelNtfy) return !nc.BaseURL.empty();
  if (channel == kChannelEmail) return nc.Smtp.enabled();
  return true;
}

std::vector<RuleStep> ruleSteps(db::querier& q, int64_t userID, const NotifyConfig& nc) {
  // The rules and the first topic in one round trip: the topic is the
  // person's page only when no rule can be used.
  static constexpr std::string_view sql =
      "SELECT true, r.position, m.id, m.kind, m.address, r.delay_seconds FROM notification_rules r "
      "JOIN contact_methods m ON m.id = r.contact_method_id "
      "WHERE r.user_id = $1 AND m.verified_at IS NOT NULL "
      "UNION ALL (SELECT false, 0::integer, id, kind, address, 0::bigint FROM contact_methods "
      "WHERE user_id = $1 AND kind = 'ntfy' AND address <> '' ORDER BY id LIMIT 1) "
      "ORDER BY 1 DESC, 2";
  std::vector<RuleStep> rules, topic;
  for (const db::Row& r : q.query(sql, userID)) {
    db::Cols c(r);
    bool isRule = false;
    RuleStep s;
    c.into(isRule, s.position, s.contactMethodID, s.channel, s.address, s.delaySeconds);
    c.done();
    if (channelConfigured(s.channel, nc)) (isRule ? rules : topic).push_back(std::move(s));
  }
  return rules.empty() ? topic : rules;
}

std::vector<PageRow> personPages(int64_t incidentID, int64_t userID, std::string_view kind,
                                 const std::vector<RuleStep>& steps, std::optional<int64_t> assignee) {
  std::vector<PageRow> rows;
  for (size_t i = 0; i < steps.size(); ++i) {
    const RuleStep& s = steps[i];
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

bool pagePerson(db::querier& q, int64_t incidentID, int64_t userID, std::string_view kind, const NotifyConfig& nc) {
  const auto steps = ruleSteps(q, userID, nc);
  if (steps.empty()) return false;
  std::optional<int64_t> assignee;
  if (steps.size() > 1) assignee = assigneeOf(q, incidentID);
  q.run(enqueuePages(personPages(incidentID, userID, kind, steps, assignee)));
  return true;
}

std::optional<std::string> failOver(db::querier& q, const DeadPage& dead, const NotifyConfig& nc) {
  const auto steps = ruleSteps(q, dead.userID, nc);
  const RuleStep* next = nullptr;
  for (const auto& s : steps) {
    if (dead.rulePosition && s.position <= *dead.rulePosition) continue;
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
