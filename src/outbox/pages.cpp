#include "outbox/pages.h"

#include "core/metrics.h"
#include "core/time.h"
#include "outbox/outbox.h"

namespace mirvak::outbox {

void enqueuePage(db::querier& q, const PageRow& p) {
  static const std::string sql =
      "WITH ins AS (INSERT INTO notifications (incident_id, user_id, topic, kind, created_at, send_after, channel, "
      "contact_method_id, chat_hook_id, rule_position, follow_up, assignee_at_page) "
      "VALUES ($1, $2, $3, $4, $5::bigint, $5::bigint + $6::bigint, $7, $8, $9, $10, $11, $12) RETURNING id) "
      "SELECT pg_notify('" +
      std::string(kChannel) + "', '') FROM ins";
  q.exec(sql, p.incidentID, p.userID, p.address, p.kind, nowUnix(), p.delaySeconds, p.channel, p.contactMethodID,
         p.chatHookID, p.rulePosition, p.followUp, p.assigneeAtPage);
  metrics::outboxQueued(p.kind);
}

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
  for (size_t i = 0; i < steps.size(); ++i) {
    const RuleStep& s = steps[i];
    enqueuePage(q, {.incidentID = incidentID,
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

void announce(db::querier& q, int64_t incidentID, std::string_view kind) {
  static const std::string sql =
      "WITH ins AS (INSERT INTO notifications (incident_id, topic, kind, created_at, send_after, channel, "
      "chat_hook_id) "
      "SELECT i.id, '', $2, $3, $3, 'chat', h.id FROM incidents i JOIN chat_hooks h ON h.team_id = i.team_id "
      "WHERE i.id = $1 RETURNING id) "
      "SELECT pg_notify('" +
      std::string(kChannel) + "', '') FROM ins LIMIT 1";
  q.exec(sql, incidentID, kind, nowUnix());
}

}  // namespace mirvak::outbox
