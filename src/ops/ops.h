#pragma once
// What the people running the server look at: the metrics a Prometheus
// scrapes, the readiness a load balancer polls, and the counting of webhook
// outcomes around the intake.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "db/db.h"
#include "http/request.h"

namespace mirvak::ops {

// GET /metrics: the text exposition, with the pool and the outbox backlog
// read at scrape time. Behind AuthMiddleware and requireMetricsReader.
Handler handleMetrics(std::shared_ptr<db::Pool> pool, std::string version);

// Metrics are for automation and the people who run the instance: the API key
// of an administrator or the key of an instance-scoped service account. A
// browser session is no key (403), nor is a team-scoped account's.
Handler requireMetricsReader(Handler next);

// GET /readyz: 200 {"status":"ready"} when the database answers within the
// deadline, 503 {"error":"database unavailable"} otherwise.
Handler handleReadyz(std::shared_ptr<db::Pool> pool, std::chrono::milliseconds deadline = std::chrono::seconds(1));

// Wraps the webhook handler: counts every body received and what it was
// answered (stored, refused and why, 503).
Handler countWebhooks(Handler webhook);

struct OutboxBacklog {
  int64_t pending = 0;
  int64_t dead = 0;
  int64_t oldestDueAge = 0;  // seconds
};
// One query over the rows not yet delivered.
OutboxBacklog readOutboxBacklog(db::querier& q, int64_t now);

}  // namespace mirvak::ops
