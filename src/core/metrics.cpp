// The metrics registry over prometheus-cpp: the only file that includes it.
#include "core/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace mirvak::metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// The label value that replaces input outside the lists below. Prometheus keeps one series for
// each distinct label set, so free text from callers must not reach the labels unchecked.
constexpr std::string_view kOther = "other";

// value when it is one of allowed, otherwise "other".
template <size_t N>
std::string bounded(std::string_view value, const std::array<std::string_view, N>& allowed) {
  // The match is exact and case-sensitive: "GET" stays "GET", while "get" becomes "other". The
  // result owns its characters, so a deferred update may keep it after the caller's view is gone.
  for (auto a : allowed)
    if (a == value) return std::string(a);
  return std::string(kOther);
}

constexpr std::array<std::string_view, 9> kMethods = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                      "DELETE", "OPTIONS", "CONNECT", "TRACE"};
// A kind missing from this list is counted as "other" by the outbox functions. The same list
// drives the series made in the Registry constructor, so a new kind needs adding only here.
constexpr std::array<std::string_view, 5> kKinds = {"triggered", "reminder", "resolved", "escalated", "shift"};
constexpr std::array<std::string_view, 4> kChannelNames = {"ntfy", "email", "webhook", "chat"};
constexpr std::array<std::string_view, 3> kChannelResults = {"delivered", "failed", "skipped"};
constexpr std::array<std::string_view, 3> kSources = {"alerts", "manual", "recovered"};
constexpr std::array<std::string_view, 3> kEventActions = {"trigger", "acknowledge", "resolve"};
constexpr std::array<std::string_view, 4> kEventResults = {"accepted", "invalid", "unknown_key", "unavailable"};
constexpr std::array<std::string_view, 3> kPingKinds = {"success", "start", "fail"};
constexpr std::array<std::string_view, 3> kPingResults = {"recorded", "unknown_token", "unavailable"};
constexpr std::array<std::string_view, 3> kWorkers = {"notifier", "sweeper", "schedule"};

// The switch has no default, so a compiler with that warning enabled can point out a new
// enumerator without a label. Refusal::other reaches the shared return below.
std::string_view refusalLabel(Refusal r) {
  switch (r) {
    case Refusal::unknownKey:
      return "unknown_key";
    case Refusal::tooLarge:
      return "too_large";
    case Refusal::malformed:
      return "malformed";
    case Refusal::unstorable:
      return "unstorable";
    case Refusal::other:
      break;
  }
  return kOther;
}
// Lists the reasons whose series exist from the start. A reason left out here would still be
// counted, but its series would appear only with its first refusal.
constexpr std::array<Refusal, 5> kRefusals = {Refusal::unknownKey, Refusal::tooLarge, Refusal::malformed,
                                              Refusal::unstorable, Refusal::other};

std::string_view connectionRefusalLabel(ConnectionRefusal r) {
  switch (r) {
    case ConnectionRefusal::serverCap:
      return "server_cap";
    case ConnectionRefusal::clientCap:
      return "client_cap";
    case ConnectionRefusal::noDescriptors:
      return "no_descriptors";
  }
  return kOther;
}
// The order here is free, but each enumerator's numeric value must stay below 3, because it is
// used as the index into connectionRefusals.
constexpr std::array<ConnectionRefusal, 3> kConnectionRefusals = {
    ConnectionRefusal::serverCap, ConnectionRefusal::clientCap, ConnectionRefusal::noDescriptors};

// Prometheus durations are in seconds, with fractions kept: 1,500,000 ns gives 0.0015.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Holds the metrics as references into reg, which owns the families and their series. Code that
// records a value goes through registry() and updates the series in place.
struct Registry {
  // Must stay the first member: members are initialised in declaration order, and the initialisers
  // below register themselves in reg.
  prometheus::Registry reg;

  // A Family holds one series per label set. Add returns the existing series when the labels are
  // already known, so the functions below can call it for each event.
  Family<Counter>& httpRequests = prometheus::BuildCounter()
                                      .Name("mirvak_http_requests_total")
                                      .Help("HTTP requests answered, by route pattern, method and status.")
                                      .Register(reg);
  // The bucket limits are not given here but with each Add, so the calls for one family must pass
  // the same list.
  Family<Histogram>& httpDuration = prometheus::BuildHistogram()
                                        .Name("mirvak_http_request_duration_seconds")
                                        .Help("Time from routing to the answer, by route pattern and method.")
                                        .Register(reg);

  // Add({}) creates the single series without labels. Keeping the reference to it spares a label
  // lookup on each update and shows the metric as 0 before its first change.
  Gauge& httpConnections = prometheus::BuildGauge()
                               .Name("mirvak_http_connections_open")
                               .Help("Client connections open.")
                               .Register(reg)
                               .Add({});
  Family<Counter>& httpConnectionsRefused = prometheus::BuildCounter()
                                                .Name("mirvak_http_connections_refused_total")
                                                .Help("New client connections closed as soon as accepted, by reason.")
                                                .Register(reg);
  // Series of httpConnectionsRefused, indexed by the enumerator's value and filled in by the
  // constructor. The family owns them, and nothing removes them, so the pointers stay valid.
  std::array<Counter*, 3> connectionRefusals{};

  Counter& webhooksReceived = prometheus::BuildCounter()
                                  .Name("mirvak_webhooks_received_total")
                                  .Help("Alertmanager webhook bodies received.")
                                  .Register(reg)
                                  .Add({});
  Counter& alertsIngested = prometheus::BuildCounter()
                                .Name("mirvak_alerts_ingested_total")
                                .Help("Alerts of webhook bodies that were stored.")
                                .Register(reg)
                                .Add({});
  Family<Counter>& webhooksRefused = prometheus::BuildCounter()
                                         .Name("mirvak_webhooks_refused_total")
                                         .Help("Webhook bodies refused (401 or 400), by reason.")
                                         .Register(reg);
  Counter& webhooksUnavailable = prometheus::BuildCounter()
                                     .Name("mirvak_webhooks_unavailable_total")
                                     .Help("Webhook bodies answered 503; the sender sends them again.")
                                     .Register(reg)
                                     .Add({});

  Family<Counter>& events = prometheus::BuildCounter()
                                .Name("mirvak_events_total")
                                .Help("Events of the events endpoint, by action and result.")
                                .Register(reg);
  Family<Counter>& pings = prometheus::BuildCounter()
                               .Name("mirvak_pings_total")
                               .Help("Heartbeat pings of checks, by kind and result.")
                               .Register(reg);

  Counter& incidentsOpened =
      prometheus::BuildCounter().Name("mirvak_incidents_opened_total").Help("Incidents opened.").Register(reg).Add({});
  Family<Counter>& incidentsResolved = prometheus::BuildCounter()
                                           .Name("mirvak_incidents_resolved_total")
                                           .Help("Incidents resolved, by how.")
                                           .Register(reg);

  Family<Counter>& outboxQueued = prometheus::BuildCounter()
                                      .Name("mirvak_outbox_queued_total")
                                      .Help("Notifications queued in the outbox, by kind.")
                                      .Register(reg);
  Family<Counter>& outboxDelivered = prometheus::BuildCounter()
                                         .Name("mirvak_outbox_delivered_total")
                                         .Help("Notifications published to ntfy, by kind.")
                                         .Register(reg);
  Family<Counter>& outboxFailed = prometheus::BuildCounter()
                                      .Name("mirvak_outbox_failed_total")
                                      .Help("Failed delivery attempts, by kind.")
                                      .Register(reg);
  Family<Counter>& outboxDead = prometheus::BuildCounter()
                                    .Name("mirvak_outbox_dead_total")
                                    .Help("Notifications given up after their last attempt failed, by kind.")
                                    .Register(reg);
  Family<Counter>& channelSends =
      prometheus::BuildCounter()
          .Name("mirvak_channel_sends_total")
          .Help("Outbox rows by channel and result (delivered, failed attempt, skipped follow-up).")
          .Register(reg);
  // This gauge and the next two hold what setOutboxBacklog last stored, or NaN after
  // outboxBacklogUnknown. Nothing here reads the table by itself.
  Gauge& outboxPending = prometheus::BuildGauge()
                             .Name("mirvak_outbox_pending_rows")
                             .Help("Outbox rows not yet delivered and not given up (read at scrape time).")
                             .Register(reg)
                             .Add({});
  Gauge& outboxDeadRows = prometheus::BuildGauge()
                              .Name("mirvak_outbox_dead_rows")
                              .Help("Outbox rows given up, still in the table (read at scrape time).")
                              .Register(reg)
                              .Add({});
  Gauge& outboxOldestDue = prometheus::BuildGauge()
                               .Name("mirvak_outbox_oldest_due_age_seconds")
                               .Help("Age of the oldest outbox row due for delivery now; 0 when none is.")
                               .Register(reg)
                               .Add({});

  Family<Gauge>& scheduleGaps = prometheus::BuildGauge()
                                    .Name("mirvak_schedule_gap_seconds")
                                    .Help("Seconds in the next 14 days with nobody on call, by team id.")
                                    .Register(reg);
  // Guards scheduleGapGauges and keeps the removal and creation of team series in one step, so two
  // concurrent updates cannot mix.
  std::mutex scheduleGapsMu;
  // Team id to its series in scheduleGaps. The family owns the gauge, so an entry must go when its
  // series is removed.
  std::map<int64_t, Gauge*> scheduleGapGauges;

  Family<Histogram>& passDuration = prometheus::BuildHistogram()
                                        .Name("mirvak_worker_pass_duration_seconds")
                                        .Help("Duration of the background workers' passes run by this process.")
                                        .Register(reg);
  // Not created in the constructor: a worker without a successful pass has no series, where a 0
  // would read as a success in 1970.
  Family<Gauge>& passLastSuccess = prometheus::BuildGauge()
                                       .Name("mirvak_worker_last_success_timestamp_seconds")
                                       .Help("Unix time at which a worker's last pass in this process ended well.")
                                       .Register(reg);
  Family<Counter>& passFailures = prometheus::BuildCounter()
                                      .Name("mirvak_worker_pass_failures_total")
                                      .Help("Worker passes that ended with an error.")
                                      .Register(reg);

  Gauge& poolOpen = prometheus::BuildGauge()
                        .Name("mirvak_db_pool_connections_open")
                        .Help("Database connections open (lent and idle).")
                        .Register(reg)
                        .Add({});
  Gauge& poolIdle = prometheus::BuildGauge()
                        .Name("mirvak_db_pool_connections_idle")
                        .Help("Database connections open and idle.")
                        .Register(reg)
                        .Add({});
  Gauge& poolWaiters = prometheus::BuildGauge()
                           .Name("mirvak_db_pool_waiters")
                           .Help("Borrowers waiting for a database connection.")
                           .Register(reg)
                           .Add({});
  // Divided into poolWaitSeconds this gives the mean wait: 4 waits and 2 seconds make 0.5 s each.
  Counter& poolWaits = prometheus::BuildCounter()
                           .Name("mirvak_db_pool_waits_total")
                           .Help("Borrowers that had to wait for a database connection.")
                           .Register(reg)
                           .Add({});
  Counter& poolWaitSeconds = prometheus::BuildCounter()
                                 .Name("mirvak_db_pool_wait_seconds_total")
                                 .Help("Time spent waiting for a database connection.")
                                 .Register(reg)
                                 .Add({});
  Counter& poolTimeouts = prometheus::BuildCounter()
                              .Name("mirvak_db_pool_timeouts_total")
                              .Help("Borrowers that gave up waiting for a database connection.")
                              .Register(reg)
                              .Add({});

  Family<Gauge>& buildInfo = prometheus::BuildGauge()
                                 .Name("mirvak_build_info")
                                 .Help("Always 1; the labels tell the running version.")
                                 .Register(reg);

  // The body runs once the families above are registered. Request series are not made here because
  // their routes are known only when requests come, and neither are team series, which follow the
  // ids given to setScheduleGaps.
  Registry() {
    // Series of fixed label sets exist from the start, so that rates over
    // them work before the first event.
    for (auto r : kRefusals) webhooksRefused.Add({{"reason", std::string(refusalLabel(r))}});
    // Every pair is created: 3 actions times 4 results make 12 series. Pairs holding "other"
    // appear only when such a value is first counted.
    for (auto a : kEventActions)
      for (auto res : kEventResults) events.Add({{"action", std::string(a)}, {"result", std::string(res)}});
    for (auto k : kPingKinds)
      for (auto res : kPingResults) pings.Add({{"kind", std::string(k)}, {"result", std::string(res)}});
    for (auto s : kSources) incidentsResolved.Add({{"source", std::string(s)}});
    for (auto k : kKinds) {
      // The four outbox families share the same label set, so their series can be compared kind by
      // kind in a query.
      const prometheus::Labels l{{"kind", std::string(k)}};
      outboxQueued.Add(l);
      outboxDelivered.Add(l);
      outboxFailed.Add(l);
      outboxDead.Add(l);
    }
    for (auto c : kChannelNames)
      for (auto r : kChannelResults) channelSends.Add({{"channel", std::string(c)}, {"result", std::string(r)}});
    for (auto w : kWorkers) passFailures.Add({{"worker", std::string(w)}});
    // Add returns a reference to a series that stays in place, so its address can be kept and
    // connectionRefused needs no label lookup.
    for (auto why : kConnectionRefusals)
      connectionRefusals[static_cast<size_t>(why)] =
          &httpConnectionsRefused.Add({{"reason", std::string(connectionRefusalLabel(why))}});
  }
};

// Built on the first call. The language makes concurrent first callers wait until the constructor
// is done, so the functions below need no separate start-up step.
Registry& registry() {
  static Registry r;
  return r;
}

// Upper limits in seconds, which must rise. A request of 0.03 s falls in the 0.05 bucket; one
// longer than 15 s is counted only in the implicit last bucket without a limit.
const Histogram::BucketBoundaries kRequestBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,  0.5,    1,     2.5,  5,     10,   15};
// Background passes may run far longer than requests, so these limits are coarser and reach five
// minutes.
const Histogram::BucketBoundaries kPassBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};

// Keeps the label within 100 to 599 plus "other": 404 gives "404", while 0 and 600 give "other".
std::string statusLabel(int status) {
  if (status < 100 || status > 599) return std::string(kOther);
  return std::to_string(status);
}

// The innermost scope of this thread, head of a list linked through outer_; null when there is
// none. It takes no lock, so a scope must end on the thread that started it.
thread_local TxScope* tCurrent = nullptr;

}  // namespace

// route is used as given, without a list to bound it, so callers must pass the route pattern and
// not the requested path; otherwise each id in a path would make new series. An empty route is
// counted as "unmatched".
void observeRequest(std::string_view route, std::string_view method, int status, std::chrono::nanoseconds elapsed) {
  Registry& r = registry();
  std::string m = bounded(method, kMethods);
  std::string path(route.empty() ? "unmatched" : route);
  r.httpRequests.Add({{"route", path}, {"method", m}, {"status", statusLabel(status)}}).Increment();
  // path and m are moved from here, so this must stay after the counter line, which copies them.
  // The histogram has no status label, which keeps its many bucket series from multiplying by
  // status.
  r.httpDuration.Add({{"route", std::move(path)}, {"method", std::move(m)}}, kRequestBuckets).Observe(seconds(elapsed));
}

// Each call must be matched by one connectionClosed, or the gauge drifts for the rest of the
// process.
void connectionOpened() { registry().httpConnections.Increment(); }
void connectionClosed() { registry().httpConnections.Decrement(); }
void connectionRefused(ConnectionRefusal why) { registry().connectionRefusals[static_cast<size_t>(why)]->Increment(); }

void webhookReceived() { registry().webhooksReceived.Increment(); }
// Adds the number of alerts, not of bodies: n = 5 raises the counter by 5, and n = 0 leaves it as
// it was.
void alertsIngested(size_t n) { registry().alertsIngested.Increment(static_cast<double>(n)); }
void webhookRefused(Refusal reason) {
  registry().webhooksRefused.Add({{"reason", std::string(refusalLabel(reason))}}).Increment();
}
void webhookUnavailable() { registry().webhooksUnavailable.Increment(); }

// Both values are bounded separately, so a known action with an unexpected result still counts
// under its own action, with result "other".
void eventReceived(std::string_view action, std::string_view result) {
  registry()
      .events.Add({{"action", bounded(action, kEventActions)}, {"result", bounded(result, kEventResults)}})
      .Increment();
}
void pingReceived(std::string_view kind, std::string_view result) {
  registry().pings.Add({{"kind", bounded(kind, kPingKinds)}, {"result", bounded(result, kPingResults)}}).Increment();
}

// Handed to the current transaction scope, so an incident whose transaction is discarded is not
// counted. With no open scope it is counted at once.
void incidentOpened() {
  TxScope::deferred([] { registry().incidentsOpened.Increment(); });
}
// The label is computed now and stored in the lambda, because the view behind source may be gone
// when the transaction commits.
void incidentResolved(std::string_view source) {
  TxScope::deferred([s = bounded(source, kSources)] { registry().incidentsResolved.Add({{"source", s}}).Increment(); });
}

void outboxQueued(std::string_view kind) {
  TxScope::deferred([k = bounded(kind, kKinds)] { registry().outboxQueued.Add({{"kind", k}}).Increment(); });
}
// Counted at once even inside an open TxScope, unlike outboxQueued, so a later discard does not
// take it back.
void outboxDelivered(std::string_view kind) {
  registry().outboxDelivered.Add({{"kind", bounded(kind, kKinds)}}).Increment();
}
void outboxFailed(std::string_view kind) { registry().outboxFailed.Add({{"kind", bounded(kind, kKinds)}}).Increment(); }
void outboxDead(std::string_view kind) { registry().outboxDead.Add({{"kind", bounded(kind, kKinds)}}).Increment(); }

namespace {
// result is not bounded here: the three callers below pass fixed words. A new word belongs in
// kChannelResults too, so that its series exists from the start.
void channelSend(std::string_view channel, std::string_view result) {
  registry()
      .channelSends.Add({{"channel", bounded(channel, kChannelNames)}, {"result", std::string(result)}})
      .Increment();
}
}  // namespace
void channelDelivered(std::string_view channel) { channelSend(channel, "delivered"); }
void channelFailed(std::string_view channel) { channelSend(channel, "failed"); }
void channelSkipped(std::string_view channel) { channelSend(channel, "skipped"); }

// Replaces the three values one after the other, without a common lock, so a concurrent scrape may
// see some new and some old ones.
void setOutboxBacklog(int64_t pending, int64_t dead, int64_t oldestDueAgeSeconds) {
  Registry& r = registry();
  r.outboxPending.Set(static_cast<double>(pending));
  r.outboxDeadRows.Set(static_cast<double>(dead));
  r.outboxOldestDue.Set(static_cast<double>(oldestDueAgeSeconds));
}

// secondsByTeam is the full picture, not a change to it. With series for teams 1 and 2, the input
// {2: 3600, 3: 0} removes team 1, sets team 2 to 3600 and creates team 3 at 0. An empty map
// removes them all.
void setScheduleGaps(const std::map<int64_t, int64_t>& secondsByTeam) {
  Registry& r = registry();
  std::lock_guard g(r.scheduleGapsMu);
  // The loop has no step of its own: erase already returns the next entry, and a further increment
  // would skip one.
  for (auto it = r.scheduleGapGauges.begin(); it != r.scheduleGapGauges.end();) {
    if (secondsByTeam.count(it->first)) {
      ++it;
      continue;
    }
    // Must come before the erase, which destroys the entry holding the pointer. Remove deletes the
    // gauge, so the pointer must not be used again.
    r.scheduleGaps.Remove(it->second);  // the team is gone
    it = r.scheduleGapGauges.erase(it);
  }
  for (const auto& [team, seconds] : secondsByTeam) {
    // operator[] gives a new team a null pointer. Binding by reference lets the next line store
    // the created gauge in the map, so later calls find it.
    Gauge*& gauge = r.scheduleGapGauges[team];
    if (!gauge) gauge = &r.scheduleGaps.Add({{"team", std::to_string(team)}});
    gauge->Set(static_cast<double>(seconds));
  }
}

// NaN marks a backlog that could not be read, where 0 would look like an empty outbox and the old
// figures like current ones. It stays until the next setOutboxBacklog.
void outboxBacklogUnknown() {
  Registry& r = registry();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  r.outboxPending.Set(nan);
  r.outboxDeadRows.Set(nan);
  r.outboxOldestDue.Set(nan);
}

// Remembers how many exceptions are in flight now, so that the destructor can tell a new one from
// one that was already unwinding.
PassTimer::PassTimer(std::string_view worker)
    : worker_(bounded(worker, kWorkers)),
      start_(std::chrono::steady_clock::now()),
      uncaught_(std::uncaught_exceptions()) {}

// Decides the outcome by how the scope is left: more exceptions in flight than at the start means
// failure. Started at 1 and ended at 1 is a success; ended at 2 is a failure. An error caught
// before the timer ends therefore counts as success.
PassTimer::~PassTimer() {
  Registry& r = registry();
  const prometheus::Labels l{{"worker", worker_}};
  // Recorded for failed passes too. The steady clock keeps the length right when the system time
  // is changed during a pass.
  r.passDuration.Add(l, kPassBuckets).Observe(seconds(std::chrono::steady_clock::now() - start_));
  if (std::uncaught_exceptions() > uncaught_) {
    r.passFailures.Add(l).Increment();
    return;
  }
  // A timestamp must be Unix time, hence the system clock here. A failed pass returned above, so
  // the time of the last success stays visible.
  r.passLastSuccess.Add(l).Set(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One call per borrower that waited: the count rises by one and the total by the length of the
// wait, fractions included.
void poolWaited(std::chrono::nanoseconds waited) {
  Registry& r = registry();
  r.poolWaits.Increment();
  r.poolWaitSeconds.Increment(seconds(waited));
}

// Leaves the wait counters alone; a wait that timed out appears in them only if poolWaited is
// called for it as well.
void poolTimedOut() { registry().poolTimeouts.Increment(); }

void setPoolConnections(int open, int idle, int waiting) {
  Registry& r = registry();
  r.poolOpen.Set(open);
  r.poolIdle.Set(idle);
  r.poolWaiters.Set(waiting);
}

// Each different version would add a series of its own and leave the earlier one at 1, so a
// process should set only one.
void setBuildInfo(std::string_view version) { registry().buildInfo.Add({{"version", std::string(version)}}).Set(1); }

// Renders the values as they stand. Gauges that mirror outside state, such as the outbox backlog,
// must be set before this call to be current.
std::string exposition() { return prometheus::TextSerializer().Serialize(registry().reg.Collect()); }

// ---- transaction scopes ----------------------------------------------------------

TxScope::TxScope() : outer_(tCurrent) { tCurrent = this; }

// Only unlinks the scope. Updates still pending, because neither commit nor discard was called,
// are dropped with it and never applied.
TxScope::~TxScope() {
  // Scopes end in reverse order of their start, except when a transaction is
  // kept in an object that outlives a later one: unlink from wherever it is.
  if (tCurrent == this) {
    tCurrent = outer_;
    return;
  }
  // With scope B started inside A and A ending first, the walk finds B, whose outer_ is A, and
  // points it at A's outer scope. Otherwise B would keep a pointer to a destroyed scope.
  for (TxScope* s = tCurrent; s; s = s->outer_)
    if (s->outer_ == this) {
      s->outer_ = outer_;
      return;
    }
}

void TxScope::commit() {
  // Closed before the updates run, so that a deferred call made by one of them is not queued here
  // again.
  open_ = false;
  // The updates run from a local list, so nothing they do can change the list being walked.
  auto pending = std::move(pending_);
  // A moved-from container has no guaranteed content; clearing it makes a second commit apply
  // nothing.
  pending_.clear();
  // Runs the updates in the order they were queued, and at once, even when an outer scope is still
  // open.
  for (auto& apply : pending) apply();
}

// Drops the updates of a transaction that did not take effect, so the counters never show them.
// Updates queued in other scopes are untouched.
void TxScope::discard() {
  open_ = false;
  pending_.clear();
}

// Queues apply in the innermost scope that is still open. A committed or discarded scope stays
// linked until it is destroyed, so it must be passed over: an update queued there would be lost.
void TxScope::deferred(std::function<void()> apply) {
  for (TxScope* s = tCurrent; s; s = s->outer_)
    if (s->open_) {
      s->pending_.push_back(std::move(apply));
      return;
    }
  // No transaction is open on this thread, so there is no commit to wait for.
  apply();
}

}  // namespace mirvak::metrics
