#include "outbox/outbox.h"

#include "core/metrics.h"
#include "core/time.h"
#include "outbox/pages.h"

namespace mirvak::outbox {

void enqueueNotification(db::querier& q, int64_t incidentID, std::optional<int64_t> userID, std::string_view topic,
                         std::string_view kind) {
  // One round trip: the row and the wake-up of the notifiers, which the
  // database sends only when the surrounding transaction commits.
  static const std::string sql =
      "WITH ins AS (INSERT INTO notifications (incident_id, user_id, topic, kind, created_at, send_after) "
      "VALUES ($1, $2, $3, $4, $5, $5) RETURNING id) "
      "SELECT pg_notify('" +
      std::string(kChannel) + "', '') FROM ins";
  q.exec(sql, incidentID, userID, topic, kind, nowUnix());
  metrics::outboxQueued(kind);
}

void enqueueMessage(db::querier& q, int64_t userID, int64_t contactMethodID, std::string_view topic,
                    std::string_view kind, std::string_view title, std::string_view message) {
  static const std::string sql =
      "WITH ins AS (INSERT INTO notifications (user_id, topic, kind, title, message, created_at, send_after, "
      "channel, contact_method_id) VALUES ($1, $2, $3, $4, $5, $6, $6, $7, $8) RETURNING id) "
      "SELECT pg_notify('" +
      std::string(kChannel) + "', '') FROM ins";
  q.exec(sql, userID, topic, kind, title, message, nowUnix(), kChannelNtfy, contactMethodID);
  metrics::outboxQueued(kind);
}

Paged enqueueOpened(db::querier& q, int64_t incidentID, std::optional<int64_t> assignee, const NotifyConfig& nc) {
  // The assignee through their rules; the instance fallback topic when they
  // have no method this server can use.
  Paged paged;
  if (assignee) paged = pagePerson(q, incidentID, *assignee, "triggered", nc);
  if (paged || nc.FallbackTopic.empty() || !channelConfigured(kChannelNtfy, nc)) return paged;
  enqueueNotification(q, incidentID, std::nullopt, nc.FallbackTopic, "triggered");
  return paged;
}

void enqueueCleared(db::querier& q, int64_t incidentID) {
  static const std::string sql =
      "WITH ins AS (INSERT INTO notifications (incident_id, user_id, topic, kind, created_at, send_after, channel, "
      "contact_method_id) "
      "SELECT DISTINCT ON (user_id, topic) $1::bigint, user_id, topic, 'cleared', $2::bigint, $2::bigint, 'ntfy', "
      "contact_method_id FROM notifications WHERE incident_id = $1 AND channel = 'ntfy' "
      "AND kind NOT IN ('cleared', 'resolved') AND skipped_at IS NULL ORDER BY user_id, topic, id DESC "
      "RETURNING id) "
      "SELECT pg_notify('" +
      std::string(kChannel) + "', '') FROM ins LIMIT 1";
  q.exec(sql, incidentID, nowUnix());
}

void enqueueResolved(db::querier& q, int64_t incidentID) {
  // The newest page to somebody (chat announcements reach nobody, a clear
  // is no page), sent or not; a step skipped because the incident was
  // answered was never a page.
  auto row = q.queryRow(
      "SELECT topic, user_id, channel, contact_method_id FROM notifications "
      "WHERE incident_id = $1 AND channel <> 'chat' AND kind <> 'cleared' AND skipped_at IS NULL "
      "ORDER BY id DESC LIMIT 1",
      incidentID);
  if (!row) return;
  db::Cols c(*row);
  std::string channel;
  PageRow p{.incidentID = incidentID, .kind = "resolved"};
  c.into(p.address, p.userID, channel, p.contactMethodID);
  c.done();
  p.channel = channel;
  enqueuePage(q, p);
}

}  // namespace mirvak::outbox
