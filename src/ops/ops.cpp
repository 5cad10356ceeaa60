#include "ops/ops.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/error.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/strings.h"
#include "core/time.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "paging/notifier.h"

namespace mirvak::ops {

OutboxBacklog readOutboxBacklog(db::querier& q, int64_t now) {
  // Rows not yet sent: the partial index on pending rows serves this.
  static constexpr std::string_view sql =
      "SELECT count(*) FILTER (WHERE attempts < $2), count(*) FILTER (WHERE attempts >= $2), "
      "COALESCE(max($1 - created_at) FILTER (WHERE attempts < $2 AND send_after <= $1), 0) "
      "FROM notifications WHERE sent_at IS NULL";
  db::Cols c(db::expectRow(q.queryRow(sql, now, paging::kMaxAttempts), "outbox backlog"));
  OutboxBacklog b;
  c.into(b.pending, b.dead, b.oldestDueAge);
  c.done();
  b.oldestDueAge = std::max<int64_t>(b.oldestDueAge, 0);
  return b;
}

Handler handleMetrics(std::shared_ptr<db::Pool> pool, std::string version) {
  metrics::setBuildInfo(version);
  return [pool](Request& r, Response& w) {
    const db::Pool::Stats s = pool->stats();
    metrics::setPoolConnections(s.open, s.idle, s.waiting);
    // Metrics matter most while the database is in trouble: the scrape
    // still answers, with the backlog unknown.
    try {
      db::PooledConn conn = pool->acquire(r.cancel);
      const OutboxBacklog b = readOutboxBacklog(conn, nowUnix());
      metrics::setOutboxBacklog(b.pending, b.dead, b.oldestDueAge);
    } catch (const Failure& e) {
      logDebugf("metrics: outbox backlog: {}", clip(e.what(), 256));
      metrics::outboxBacklogUnknown();
    }
    w.headers.set("Content-Type", std::string(metrics::kContentType));
    w.write(200, metrics::exposition());
  };
}

Handler requireMetricsReader(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    const identity::Caller& c = identity::callerOf(r);
    const bool keyOfAdmin = c.IsAdmin() && c.sessionID == 0;
    if (!keyOfAdmin && !c.IsInstanceServiceAccount())
      refuse(403, "metrics need the key of an administrator or an instance service account");
    next(r, w);
  };
}

namespace {

// One probe at a time: callers that arrive while it runs wait for the same
// outcome, so a database that hangs holds one connection attempt, not one
// per poll of the load balancer.
class ReadinessProbe : public std::enable_shared_from_this<ReadinessProbe> {
 public:
  explicit ReadinessProbe(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  bool ready(std::chrono::milliseconds deadline) {
    std::unique_lock lk(mu_);
    const uint64_t mine = running_ ? round_ : start(lk);
    const bool answered = cv_.wait_for(lk, deadline, [&] { return finished_ >= mine; });
    if (!answered) {
      // Stops a wait for a pool connection; a statement or connection
      // attempt in flight ends on its own and only then frees the probe.
      stop_.request_stop();
      return false;
    }
    return finished_ == mine && lastOK_;
  }

 private:
  uint64_t start(std::unique_lock<std::mutex>&) {
    running_ = true;
    stop_ = std::stop_source();
    const uint64_t round = ++round_;
    std::thread([self = shared_from_this(), st = stop_.get_token(), round] {
      bool ok = false;
      try {
        db::PooledConn conn = self->pool_->acquire(st);
        conn.exec("SELECT 1");
        ok = true;
      } catch (const std::exception&) {
        // Not ready; the answer says so.
      }
      std::lock_guard g(self->mu_);
      self->running_ = false;
      self->finished_ = round;
      self->lastOK_ = ok;
      self->cv_.notify_all();
    }).detach();
    return round;
  }

  std::shared_ptr<db::Pool> pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  uint64_t round_ = 0;     // probes started
  uint64_t finished_ = 0;  // the last probe that ended
  bool lastOK_ = false;
  std::stop_source stop_;
};

}  // namespace

Handler handleReadyz(std::shared_ptr<db::Pool> pool, std::chrono::milliseconds deadline) {
  auto probe = std::make_shared<ReadinessProbe>(std::move(pool));
  return [probe, deadline](Request&, Response& w) {
    if (probe->ready(deadline)) {
      respond(w, 200, json::object{{"status", "ok"}});
      return;
    }
    respond(w, 503, errResp("service unavailable"));
  };
}

namespace {

void countRefusal(const Request& r, const ApiError& e) {
  switch (e.status) {
    case 503:
      metrics::webhookUnavailable();
      return;
    case 401:
      metrics::webhookRefused(metrics::Refusal::unknownKey);
      return;
    case 400:
      if (r.bodyTooLarge) metrics::webhookRefused(metrics::Refusal::tooLarge);
      // "invalid payload: <why>" names what the database cannot store.
      else if (hasPrefix(e.message, "invalid payload: ")) metrics::webhookRefused(metrics::Refusal::unstorable);
      else metrics::webhookRefused(metrics::Refusal::malformed);
      return;
    default:
      metrics::webhookRefused(metrics::Refusal::other);
  }
}

}  // namespace

Handler countWebhooks(Handler webhook) {
  return [webhook = std::move(webhook)](Request& r, Response& w) {
    metrics::webhookReceived();
    try {
      webhook(r, w);
    } catch (const ApiError& e) {
      countRefusal(r, e);
      throw;
    } catch (const Failure& e) {
      // The boundary answers 503 for a database that cannot be reached.
      if (db::isUnavailable(e)) metrics::webhookUnavailable();
      throw;
    }
  };
}

}  // namespace mirvak::ops
