#pragma once
// The process's metrics, exposed in the Prometheus text format. Every layer
// records through these functions; only metrics.cpp knows the library.
//
// Label values are never taken from a request as they are: routes are the
// router's patterns, methods outside the known set fold into "other", and
// kinds, sources and worker names outside their fixed sets do the same, so
// no label can grow without bound.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::metrics {

// --- HTTP ---------------------------------------------------------------------
// One answered request: route pattern ("unmatched" when none), method, status.
void observeRequest(std::string_view route, std::string_view method, int status, std::chrono::nanoseconds elapsed);

// Client connections: one accepted and kept, one closed; one closed as soon
// as it was accepted, and why.
void connectionOpened();
void connectionClosed();
enum class ConnectionRefusal { serverCap, clientCap, noDescriptors };
void connectionRefused(ConnectionRefusal why);

// --- webhooks -----------------------------------------------------------------
void webhookReceived();
// Alerts of a body that was stored.
void alertsIngested(size_t n);
enum class Refusal { unknownKey, tooLarge, malformed, unstorable, other };
void webhookRefused(Refusal reason);
// A body answered 503: not stored, the sender sends it again.
void webhookUnavailable();

// --- events and heartbeat pings -----------------------------------------------
// One event of the events endpoint, by its action ("trigger", "acknowledge",
// "resolve"; anything else folds into "other") and its result ("accepted",
// "invalid", "unknown_key", "unavailable").
void eventReceived(std::string_view action, std::string_view result);
// One heartbeat ping, by kind ("success", "start", "fail") and result
// ("recorded", "unknown_token", "unavailable").
void pingReceived(std::string_view kind, std::string_view result);

// --- incidents (counted when the surrounding transaction commits) --------------
void incidentOpened();
// source: how it was resolved, as incidents.resolution_source says ("alerts",
// "manual", "recovered").
void incidentResolved(std::string_view source);

// --- outbox -------------------------------------------------------------------
// kind: "triggered", "reminder", "resolved", "escalated" or "shift".
void outboxQueued(std::string_view kind);  // counted on commit
void outboxDelivered(std::string_view kind);
void outboxFailed(std::string_view kind);  // one failed attempt
void outboxDead(std::string_view kind);    // the last attempt failed: the row is given up
// By channel ("ntfy", "email", "webhook", "chat"): sends that reached their
// receiver, failed attempts, and follow-up steps skipped because the
// incident was answered first.
void channelDelivered(std::string_view channel);
void channelFailed(std::string_view channel);
void channelSkipped(std::string_view channel);
// Read at scrape time: rows still to deliver, rows given up, and the age of
// the oldest row that is due now (0 when none is).
void setOutboxBacklog(int64_t pending, int64_t dead, int64_t oldestDueAgeSeconds);
// The backlog could not be read: the three read as NaN, never as stale numbers.
void outboxBacklogUnknown();

// --- schedules ----------------------------------------------------------------
// Seconds with nobody on call in the coming 14 days, by team id (never a
// name); teams left out of the map lose their series.
void setScheduleGaps(const std::map<int64_t, int64_t>& secondsByTeam);

// --- background workers -------------------------------------------------------
// Times one pass of a worker ("notifier", "sweeper"): its duration, and when it
// ends without an exception, the time of its last success. Construct it first
// thing in the pass.
class PassTimer {
 public:
  explicit PassTimer(std::string_view worker);
  ~PassTimer();
  PassTimer(const PassTimer&) = delete;
  PassTimer& operator=(const PassTimer&) = delete;

 private:
  std::string worker_;
  std::chrono::steady_clock::time_point start_;
  int uncaught_;
};

// --- database pool ------------------------------------------------------------
// A borrower that had to queue for a connection, and for how long.
void poolWaited(std::chrono::nanoseconds waited);
// A borrower that gave up waiting (its request answers 503).
void poolTimedOut();
void setPoolConnections(int open, int idle, int waiting);

// --- build --------------------------------------------------------------------
void setBuildInfo(std::string_view version);

// Everything recorded so far, in the Prometheus text exposition format.
std::string exposition();
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Counts recorded while a transaction is open on this thread must only count
// once it commits: a rolled-back or retried opening opened nothing. A
// transaction holds one scope; increments made on its thread while it is the
// innermost scope wait in it, and commit() applies them.
class TxScope {
 public:
  TxScope();
  ~TxScope();  // discards what has not been committed
  TxScope(const TxScope&) = delete;
  TxScope& operator=(const TxScope&) = delete;
  // Both close the scope: later increments pass it by.
  void commit();
  void discard();

  // Runs apply now, or when the innermost open scope of this thread commits.
  static void deferred(std::function<void()> apply);

 private:
  TxScope* outer_;
  bool open_ = true;
  std::vector<std::function<void()>> pending_;
};

}  // namespace mirvak::metrics
