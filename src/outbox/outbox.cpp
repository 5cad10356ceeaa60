#include "outbox/outbox.h"

#include "core/metrics.h"
#include "core/time.h"

namespace mirvak::outbox {

void enqueueNotification(db::querier& q, int64_t incidentID, std::optional<int64_t> userID,
                         std::string_view topic, std::string_view kind) {
  // One round trip: the row and the wake-up of the notifiers, which the
  // database sends only when the surrounding transaction commits.
  static const std::string sql =
      "WITH ins AS (INSERT INTO notifications (incident_id, user_id, topic, kind, created_at, send_after) "
      "VALUES ($1, $2, $3, $4, $5, $5) RETURNING id) "
      "SELECT pg_notify('" + std::string(kChannel) + "', '') FROM ins";
  q.exec(sql, incidentID, userID, topic, kind, nowUnix());
  metrics::outboxQueued(kind);
}

std::pair<std::string, std::optional<int64_t>> notifyTarget(db::querier& q, std::optional<int64_t> userID,
                                                            const NotifyConfig& nc) {
  if (userID) {
    // A failed read is not turned into the fallback page: inside the
    // caller's transaction it has failed the transaction anyway.
    auto row = q.queryRow("SELECT ntfy_topic FROM users WHERE id = $1", *userID);
    if (row) {
      std::string topic = db::single<std::optional<std::string>>(*row).value_or("");
      if (!topic.empty()) return {std::move(topic), userID};
    }
  }
  return {nc.FallbackTopic, std::nullopt};
}

void enqueueOpened(db::querier& q, int64_t incidentID, std::optional<int64_t> assignee, const NotifyConfig& nc) {
  if (nc.BaseURL.empty()) return;
  auto [topic, user] = notifyTarget(q, assignee, nc);
  if (topic.empty()) return;
  enqueueNotification(q, incidentID, user, topic, "triggered");
}

void enqueueResolved(db::querier& q, int64_t incidentID) {
  auto row = q.queryRow("SELECT topic, user_id FROM notifications WHERE incident_id = $1 ORDER BY id DESC LIMIT 1",
                        incidentID);
  if (!row) return;
  db::Cols c(*row);
  std::string topic;
  std::optional<int64_t> userID;
  c.into(topic, userID);
  c.done();
  enqueueNotification(q, incidentID, userID, topic, "resolved");
}

}  // namespace mirvak::outbox
