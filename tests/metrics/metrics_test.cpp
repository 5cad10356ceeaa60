// The metrics and readiness endpoints through the server's router: who may
// scrape, what each outcome counts (and what it must not), counts that wait
// for their transaction, the outbox and pool figures, and readiness against
// a live, a closed and a hanging database.
#include "core/metrics.h"

#include <thread>

#include "maintenance/sweeper.h"
#include "metrics/exposition.h"
#include "ops/ops.h"
#include "outbox/outbox.h"
#include "paging/notifier.h"
#include "paging/worker.h"
#include "support/ntfy_standin.h"
#include "support/paging_base.h"
#include "support/silent_listener.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;

// Exercises the metrics and readiness endpoints by sending requests through a router backed by a
// live test database. Most tests scrape, act, scrape again and compare the difference, because
// counters may already hold values from earlier work in the process. scrapeText() fetches the page
// with an administrator's key, parseExposition turns it into samples, and valueOr0 picks a series
// even if it does not exist yet. The scrape is itself a counted request, so tests select series by
// name and label and do not compare whole scrapes. Some tests build a second router or pool and
// still read its counts through the fixture's own router.
constexpr const char* kWebhookRoute = "/api/integrations/{key}/alertmanager";

// The members are initialised in the order they are declared, so the administrator has to stay
// above the key made for that person.
class Metrics : public PagingBase {
 protected:
  int64_t teamID = team("ops");
  int64_t admin = user("root", /*admin=*/true);
  Header adminKey = keyFor(admin);

  // The checks are EXPECT because a fatal ASSERT cannot be used in a function that returns a
  // value. After a failed check the body is still returned, so the caller goes on to parse
  // whatever came back.
  std::string scrapeText() {
    Response w = test::as(router, adminKey).get("/metrics");
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return w.body;
  }
  std::vector<Sample> scrape() { return parseExposition(scrapeText()); }
};

// A counter that may not exist yet reads as 0.
double valueOr0(const std::vector<Sample>& s, const std::string& name,
                const std::map<std::string, std::string>& labels = {}) {
  // sampleValue returns the first sample whose labels include the given ones, so a partial label
  // set picks one series and does not add several up. NaN has to become 0 here, since a difference
  // taken with NaN would equal nothing.
  double v = sampleValue(s, name, labels);
  return std::isnan(v) ? 0 : v;
}

TEST_F(Metrics, OnlyKeysOfAdministratorsAndInstanceServiceAccountsMayScrape) {
  const int64_t plain = user("pat");
  const seed::Keyed instanceSA = seed::serviceAccount(*db, "prometheus");
  const seed::Keyed teamSA = seed::serviceAccount(*db, "team-bot", teamID);
  // The session runs for another hour, so the refusal below is about the kind of credential and
  // not about an expired one.
  const std::string adminSession = seed::session(*db, admin, nowUnix() + 3600);

  // The rows separate two refusals: 401 where no identity could be established, 403 where the
  // caller is known but may not scrape. The error text is compared for refused rows alone, so the
  // accepted rows leave it empty.
  struct Case {
    const char* who;
    HeaderList headers;
    int status;
    std::string error;
    // clang-format off
  } cases[] = {
      {"nobody", {}, 401, "unauthorized"},
      {"an unknown key", {bearer("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")}, 401,
       "unauthorized"},
      {"an administrator's key", {adminKey}, 200, ""},
      {"an instance service account", {bearer(instanceSA.key)}, 200, ""},
      {"a team service account", {bearer(teamSA.key)}, 403,
       "metrics need the key of an administrator or an instance service account"},
      {"a person's key", {keyFor(plain)}, 403, "metrics need the key of an administrator or an instance service account"},
      {"an administrator's browser session", {cookie(adminSession)}, 403,
       "metrics need the key of an administrator or an instance service account"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    Response w = anonymous(router).send("GET", "/metrics", "", c.headers);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 200) {
      // A status of 200 alone would not prove that the metrics handler answered, so the body must
      // hold a line of the exposition too.
      EXPECT_NE(w.body.find("# TYPE mirvak_http_requests_total counter"), std::string::npos);
    } else {
      EXPECT_EQ(test::errorOf(w), c.error);
    }
  }
  EXPECT_EQ(test::as(router, adminKey).post("/metrics").status, 405);  // the static side's answer
}

TEST_F(Metrics, EveryFamilyIsExposedUnderItsNameAndType) {
  // One of each event, so that families with labels have series.
  const std::string key = integration(teamID);
  // This has to succeed, because a refused webhook would leave labelled families without a series
  // and the label checks below with less to look at.
  ASSERT_EQ(webhook(key, amBody("g", {AM("fp")})).status, 200);
  { metrics::PassTimer pass("notifier"); }
  const std::string text = scrapeText();
  struct Family {
    const char* name;
    const char* type;
  } families[] = {
      {"mirvak_http_requests_total", "counter"},
      {"mirvak_http_request_duration_seconds", "histogram"},
      {"mirvak_webhooks_received_total", "counter"},
      {"mirvak_alerts_ingested_total", "counter"},
      {"mirvak_webhooks_refused_total", "counter"},
      {"mirvak_webhooks_unavailable_total", "counter"},
      {"mirvak_incidents_opened_total", "counter"},
      {"mirvak_incidents_resolved_total", "counter"},
      {"mirvak_outbox_queued_total", "counter"},
      {"mirvak_outbox_delivered_total", "counter"},
      {"mirvak_outbox_failed_total", "counter"},
      {"mirvak_outbox_dead_total", "counter"},
      {"mirvak_outbox_pending_rows", "gauge"},
      {"mirvak_outbox_dead_rows", "gauge"},
      {"mirvak_outbox_oldest_due_age_seconds", "gauge"},
      {"mirvak_worker_pass_duration_seconds", "histogram"},
      {"mirvak_worker_last_success_timestamp_seconds", "gauge"},
      {"mirvak_worker_pass_failures_total", "counter"},
      {"mirvak_db_pool_connections_open", "gauge"},
      {"mirvak_db_pool_connections_idle", "gauge"},
      {"mirvak_db_pool_waiters", "gauge"},
      {"mirvak_db_pool_waits_total", "counter"},
      {"mirvak_db_pool_wait_seconds_total", "counter"},
      {"mirvak_build_info", "gauge"},
  };
  // The space after the name keeps a longer family name from matching, and the newline makes the
  // type end its line.
  for (const auto& f : families)
    EXPECT_NE(text.find(std::string("# TYPE ") + f.name + " " + f.type + "\n"), std::string::npos) << f.name;

  const auto samples = parseExposition(text);
  // sampleValue is used without valueOr0 on purpose: a missing series gives NaN, which fails both
  // this equality and the comparison below.
  EXPECT_EQ(sampleValue(samples, "mirvak_build_info", {{"version", "test"}}), 1);
  // The pool serving this scrape has a connection open.
  EXPECT_GE(sampleValue(samples, "mirvak_db_pool_connections_open"), 1);
  // Nothing of a request's own values reaches a label: no key, no concrete path.
  for (const auto& s : samples)
    for (const auto& [k, v] : s.labels) {
      // The integration's key is part of the webhook's path, so a label built from the raw path
      // would expose it and add a series for each key.
      EXPECT_EQ(v.find(key), std::string::npos) << s.name;
      // The route pattern with its literal {key} is the one value allowed to start this way. Any
      // other value with that prefix would be a concrete path.
      EXPECT_FALSE(v.starts_with("/api/integrations/") && v != kWebhookRoute) << s.name << " " << v;
    }
}

TEST_F(Metrics, EachWebhookOutcomeCountsWhatItDidAndNothingElse) {
  const std::string key = integration(teamID);
  // A closed pool gives the "database is down" row its failure at once. The router built on it
  // counts into the same process-wide metrics, so a scrape through the working router shows what
  // it did.
  auto dead = db::Pool::create(db.dsn());
  dead->close();
  Handler down = testRouter(dead, cfg);

  // The status is part of the labels, so the refused rows below must leave this series unchanged.
  const std::map<std::string, std::string> ok200 = {{"route", kWebhookRoute}, {"method", "POST"}, {"status", "200"}};
  auto refused = [](const char* reason) { return std::map<std::string, std::string>{{"reason", reason}}; };
  // Every series a row may change; a row lists the ones it changes.
  struct Series {
    std::string name;
    std::map<std::string, std::string> labels;
  };
  // The rows below refer to these entries by index, from watched[0] for received to watched[9] for
  // the 200 responses. Append new series at the end, or every index after the insertion has to be
  // changed.
  const std::vector<Series> watched = {
      {"mirvak_webhooks_received_total", {}},
      {"mirvak_alerts_ingested_total", {}},
      {"mirvak_incidents_opened_total", {}},
      {"mirvak_incidents_resolved_total", {{"source", "alerts"}}},
      {"mirvak_webhooks_unavailable_total", {}},
      {"mirvak_webhooks_refused_total", refused("unknown_key")},
      {"mirvak_webhooks_refused_total", refused("malformed")},
      {"mirvak_webhooks_refused_total", refused("unstorable")},
      {"mirvak_webhooks_refused_total", refused("too_large")},
      {"mirvak_http_requests_total", ok200},
  };
  // The request is built by hand so that bodyTooLarge can be set on it, which tests the limit
  // without a body of that size.
  auto send = [&](const Handler& h, const std::string& k, const std::string& body, bool tooLarge = false) {
    Request r = makeRequest("POST", "/api/integrations/" + k + "/alertmanager", body);
    r.bodyTooLarge = tooLarge;
    return anonymous(h).send(r).statusOr200();
  };

  // The rows run in order and the first three share one incident. Alerts a and b open it: 2
  // ingested, 1 opened. Sending them again adds 2 ingested and opens nothing, and resolving both
  // adds 2 ingested and 1 resolved. Reordering these rows would change their expected counts. Each
  // row also adds 1 to received, the refused ones included.
  struct Row {
    const char* what;
    std::function<int()> act;
    int status;
    // The series this row moves and by how much. A series that is not listed is expected to stay
    // as it was.
    std::vector<std::pair<Series, double>> changes;
    // clang-format off
  } rows[] = {
      {"two new firing alerts open an incident", [&] { return send(router, key, amBody("g", {AM("a"), AM("b")})); },
       200,
       {{watched[0], 1}, {watched[1], 2}, {watched[2], 1}, {watched[9], 1}}},
      {"a re-send joins the open incident", [&] { return send(router, key, amBody("g", {AM("a"), AM("b")})); }, 200,
       {{watched[0], 1}, {watched[1], 2}, {watched[9], 1}}},
      {"both resolved settle it",
       [&] { return send(router, key, amBody("g", {AM("a", "resolved"), AM("b", "resolved")})); }, 200,
       {{watched[0], 1}, {watched[1], 2}, {watched[3], 1}, {watched[9], 1}}},
      {"an unknown key", [&] { return send(router, "nokey", amBody("g", {AM("a")})); }, 401,
       {{watched[0], 1}, {watched[5], 1}}},
      {"a body that is no JSON", [&] { return send(router, key, "{not json"); }, 400,
       {{watched[0], 1}, {watched[6], 1}}},
      {"an alert status the database cannot store", [&] { return send(router, key, amBody("g", {AM("a", "bogus")})); },
       400, {{watched[0], 1}, {watched[7], 1}}},
      {"a body over the limit", [&] { return send(router, key, amBody("g", {AM("c")}), /*tooLarge=*/true); }, 400,
       {{watched[0], 1}, {watched[8], 1}}},
      {"the database is down", [&] { return send(down, key, amBody("g", {AM("c")})); }, 503,
       {{watched[0], 1}, {watched[4], 1}}},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The scrapes before and after are GET requests to /metrics, so they do not disturb the POST
    // series watched here.
    const auto before = scrape();
    EXPECT_EQ(row.act(), row.status);
    const auto after = scrape();
    for (const auto& s : watched) {
      // Starting from 0 is what catches stray counts: a refusal that also counted as ingested, for
      // example, would show as a difference nobody listed.
      double want = 0;
      for (const auto& [c, d] : row.changes)
        if (c.name == s.name && c.labels == s.labels) want = d;
      EXPECT_EQ(valueOr0(after, s.name, s.labels) - valueOr0(before, s.name, s.labels), want) << s.name;
    }
  }
}

// Labels must come from a fixed set, or callers could create series without end by inventing
// methods and paths.
TEST_F(Metrics, RequestLabelsFoldWhatIsNotFromTheRouteTable) {
  anonymous(router).send("BREW", "/api/incidents/123");
  anonymous(router).get("/api/incidents/123/nothing-here");
  const auto s = scrape();
  // An invented method becomes "other" and its route "unmatched". The checks ask for at least 1,
  // not an exact number, because no scrape was taken beforehand.
  EXPECT_GE(valueOr0(s, "mirvak_http_requests_total", {{"route", "unmatched"}, {"method", "other"}, {"status", "405"}}),
            1);
  EXPECT_GE(valueOr0(s, "mirvak_http_requests_total", {{"route", "/api/*"}, {"method", "GET"}, {"status", "404"}}), 1);
  EXPECT_GE(valueOr0(s, "mirvak_http_request_duration_seconds_count", {{"route", "/api/*"}, {"method", "GET"}}), 1);
  // 123 stood in both request paths, so finding it in a label would mean that a raw path got
  // through.
  for (const auto& x : s)
    for (const auto& [k, v] : x.labels) EXPECT_EQ(v.find("123"), std::string::npos) << x.name;
}

// incidentOpened() is not handed a transaction, so whether it counts at once or waits depends on
// the transaction open at the time of the call.
TEST_F(Metrics, CountsMadeInATransactionApplyOnlyWhenItCommits) {
  auto opened = [&] { return valueOr0(scrape(), "mirvak_incidents_opened_total"); };
  const double start = opened();
  {
    db::Tx tx(*db);
    metrics::incidentOpened();
    EXPECT_EQ(opened(), start);  // not before the commit
    tx.rollback();
    metrics::incidentOpened();  // after the end: counted at once
  }
  // The count made before the rollback is dropped, and the one made after it gives the single step
  // up.
  EXPECT_EQ(opened(), start + 1);
  {
    db::Tx dropped(*db);
    metrics::incidentOpened();
  }  // rolled back by the destructor
  EXPECT_EQ(opened(), start + 1);
  {
    db::Tx outer(*db);
    metrics::incidentOpened();
    {
      // Another transaction of its own: its commit does not wait for the outer one.
      db::Tx inner(*db);
      metrics::incidentOpened();
      inner.commit();
      metrics::incidentOpened();  // the inner one has ended: this belongs to the outer
    }
    // Of the three counts so far only the inner transaction's own has been committed: start + 1
    // from the first block, plus 1.
    EXPECT_EQ(opened(), start + 2);
    outer.commit();
  }
  // The outer commit releases the two counts it held, the one made before the inner transaction
  // began and the one made after it ended, which takes start + 2 to start + 4.
  EXPECT_EQ(opened(), start + 4);

  // The outbox counts queued rows the same way.
  const int64_t id = incident(teamID);
  auto queued = [&] { return valueOr0(scrape(), "mirvak_outbox_queued_total", {{"kind", "reminder"}}); };
  const double q0 = queued();
  {
    db::Tx tx(*db);
    // This transaction is left without a commit, so the queued row and its count must both
    // disappear.
    outbox::enqueueNotification(tx, id, std::nullopt, "ops-topic", "reminder");
  }
  EXPECT_EQ(queued(), q0);
  {
    db::Tx tx(*db);
    outbox::enqueueNotification(tx, id, std::nullopt, "ops-topic", "reminder");
    tx.commit();
  }
  EXPECT_EQ(queued(), q0 + 1);
}

TEST_F(Metrics, DeliveryOutcomesAndTheBacklogAsTheTableHasIt) {
  NtfyStandin ntfy;
  nc.BaseURL = ntfy.url();
  const int64_t id = incident(teamID);
  const int64_t now = nowUnix();
  // Due for a minute; due but on its last attempt; waiting for a retry; sent; given up.
  auto row = [&](const std::string& kind, int64_t createdAgo, int64_t sendAfter, int64_t attempts,
                 std::optional<int64_t> sentAt, const std::string& topic = "ops") {
    // The rows are inserted directly so that creation time, due time and attempts can be set
    // independently of each other.
    db->exec(
        "INSERT INTO notifications (incident_id, topic, kind, created_at, send_after, attempts, sent_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        id, topic, kind, now - createdAgo, sendAfter, attempts, sentAt);
  };
  row("triggered", 60, now - 60, 0, std::nullopt);
  row("escalated", 600, now - 5, paging::kMaxAttempts - 1, std::nullopt, "ops-last");
  row("reminder", 900, now + 300, 2, std::nullopt);
  row("triggered", 1200, now - 1200, 1, now - 1100);
  row("resolved", 3000, now - 2000, paging::kMaxAttempts, std::nullopt);

  const ops::OutboxBacklog b = ops::readOutboxBacklog(*db, now);
  // Pending are the triggered row due for a minute, the escalated row and the reminder waiting for
  // its retry. The sent row counts nowhere, and the resolved row has used up its attempts, so it
  // is the dead one.
  EXPECT_EQ(b.pending, 3);
  EXPECT_EQ(b.dead, 1);
  // The age runs from creation, not from the due time: the escalated row became due 5 seconds ago
  // but was created 600 seconds ago. The reminder is older at 900 but does not count before its
  // time.
  EXPECT_EQ(b.oldestDueAge, 600);  // the escalated row; the retry waiting is not due
  EXPECT_EQ(ops::readOutboxBacklog(*db, now - 3600).oldestDueAge, 0);  // nothing due then

  const auto before = scrape();
  EXPECT_EQ(sampleValue(before, "mirvak_outbox_pending_rows"), 3);
  EXPECT_EQ(sampleValue(before, "mirvak_outbox_dead_rows"), 1);
  // At least 600, not exactly, because the scrape reads the clock later than now was taken.
  EXPECT_GE(sampleValue(before, "mirvak_outbox_oldest_due_age_seconds"), 600);

  // The two due rows go out at once, in either order: the escalated row's
  // last attempt is refused by its topic, the triggered row taken.
  ntfy.answerTopic("ops-last", 500);
  paging::deliverPending({}, *db, nc, *paging::httpTransport(5s));
  const auto after = scrape();
  auto delta = [&](const char* name, const char* kind) {
    return valueOr0(after, name, {{"kind", kind}}) - valueOr0(before, name, {{"kind", kind}});
  };
  // The escalated row stood one attempt below the limit, so a single refusal counts as failed and
  // as dead. The triggered row counts as delivered alone.
  EXPECT_EQ(delta("mirvak_outbox_delivered_total", "triggered"), 1);
  EXPECT_EQ(delta("mirvak_outbox_delivered_total", "escalated"), 0);
  EXPECT_EQ(delta("mirvak_outbox_failed_total", "escalated"), 1);
  EXPECT_EQ(delta("mirvak_outbox_dead_total", "escalated"), 1);
  EXPECT_EQ(delta("mirvak_outbox_failed_total", "triggered"), 0);
  // Only the reminder is still pending. The escalated row has joined the resolved one among the
  // dead, which makes 2.
  EXPECT_EQ(sampleValue(after, "mirvak_outbox_pending_rows"), 1);
  EXPECT_EQ(sampleValue(after, "mirvak_outbox_dead_rows"), 2);
}

TEST_F(Metrics, NotifierPassesAreTimedAndTheirLastSuccessStamped) {
  NtfyStandin ntfy;
  nc.BaseURL = ntfy.url();
  paging::NotifierOptions o;
  // With an hour between passes and no listening, the two runOnce calls are the only passes that
  // can fall between the scrapes, so the difference of exactly 2 holds.
  o.every = 1h;
  o.listen = false;
  o.transport = paging::httpTransport(2s);
  paging::Notifier n(db.pool(), db.dsn(), nc, o);
  const auto before = scrape();
  // Taken before the passes, so that a stamp left by an earlier test cannot satisfy the check
  // unless it falls in the same second.
  const int64_t startedAt = nowUnix();
  n.runOnce(Trigger::tick);
  n.runOnce(Trigger::wake);
  const auto after = scrape();
  const std::map<std::string, std::string> notifier = {{"worker", "notifier"}};
  EXPECT_EQ(valueOr0(after, "mirvak_worker_pass_duration_seconds_count", notifier) -
                valueOr0(before, "mirvak_worker_pass_duration_seconds_count", notifier),
            2);
  EXPECT_GE(sampleValue(after, "mirvak_worker_last_success_timestamp_seconds", notifier), startedAt);
  EXPECT_EQ(valueOr0(after, "mirvak_worker_pass_failures_total", notifier),
            valueOr0(before, "mirvak_worker_pass_failures_total", notifier));

  // A pass that throws is timed and counted as failed; its last success stays.
  const double lastOK = sampleValue(after, "mirvak_worker_last_success_timestamp_seconds", notifier);
  // The timer has to be created inside the try block: it is destroyed while the exception unwinds
  // the stack, and that is how the pass ends as a failure without any call to report one.
  try {
    metrics::PassTimer timer("notifier");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  const auto failed = scrape();
  EXPECT_EQ(valueOr0(failed, "mirvak_worker_pass_failures_total", notifier) -
                valueOr0(after, "mirvak_worker_pass_failures_total", notifier),
            1);
  EXPECT_EQ(sampleValue(failed, "mirvak_worker_last_success_timestamp_seconds", notifier), lastOK);
  // Names outside the workers' set fold into one series.
  { metrics::PassTimer timer("a-worker-nobody-knows"); }
  // An unknown worker name becomes "other", which keeps the set of worker labels fixed.
  EXPECT_GE(valueOr0(scrape(), "mirvak_worker_pass_duration_seconds_count", {{"worker", "other"}}), 1);
}

TEST_F(Metrics, SweeperPassesAreTimedUnderTheirOwnName) {
  const std::map<std::string, std::string> sweeper = {{"worker", "sweeper"}};
  const double before = valueOr0(scrape(), "mirvak_worker_pass_duration_seconds_count", sweeper);
  auto w = maintenance::StartArchiver(db.pool(), std::chrono::hours(168), std::chrono::hours(6), nc);
  w->waitIdle();  // the pass at start
  w->stop();
  const auto after = scrape();
  // Waiting for the first pass before stopping makes the count settled. The durations given are
  // hours long, so no further pass is expected.
  EXPECT_EQ(valueOr0(after, "mirvak_worker_pass_duration_seconds_count", sweeper), before + 1);
  EXPECT_GT(valueOr0(after, "mirvak_worker_last_success_timestamp_seconds", sweeper), 0);
}

TEST_F(Metrics, ABorrowerThatQueuesForAConnectionIsCounted) {
  // With a limit of one connection, holding it forces the next borrower to queue. The fixture's
  // pool serves the scrapes, so they do not compete for it.
  auto pool = db::Pool::create(db.dsn(), {.maxOpen = 1});
  auto waits = [&] { return valueOr0(scrape(), "mirvak_db_pool_waits_total"); };
  const double w0 = waits();
  db::PooledConn held = pool->acquire();
  // The loop below waits until this thread is really queued. Releasing the connection earlier
  // could let it borrow without waiting, and the counter would not move.
  std::thread borrower([&] { pool->acquire().exec("SELECT 1"); });
  while (pool->stats().waiting == 0) std::this_thread::sleep_for(1ms);
  // Assigning an empty connection gives up the held one. Without this the borrower would never
  // finish and join() would hang.
  held = db::PooledConn{};  // handed to the waiter
  borrower.join();
  EXPECT_EQ(waits(), w0 + 1);
  pool->acquire();  // free now: no wait
  EXPECT_EQ(waits(), w0 + 1);
}

TEST_F(Metrics, ReadinessFollowsTheDatabaseAndHealthDoesNot) {
  Response live = anonymous(router).get("/readyz");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "{\"status\":\"ok\"}\n");

  auto closed = db::Pool::create(db.dsn());
  closed->close();
  Handler down = testRouter(closed, cfg);
  Response w = anonymous(down).get("/readyz");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(test::errorOf(w), "service unavailable");
  // Health is asked of the same router whose pool is closed, so the 200 shows that it does not
  // depend on the database.
  EXPECT_EQ(anonymous(down).get("/healthz").status, 200);

  // A database that takes the connection and never answers: not ready once
  // the deadline passes, and a second poll does not start a second attempt.
  SilentListener hung;
  auto stuck = db::Pool::create("host=127.0.0.1 port=" + std::to_string(hung.port()) + " dbname=x user=x");
  // The handler is built directly to give it a deadline of 200 ms, which keeps both polls short.
  Handler readyz = ops::handleReadyz(stuck, 200ms);
  EXPECT_EQ(anonymous(readyz).get("/readyz").status, 503);
  EXPECT_EQ(anonymous(readyz).get("/readyz").status, 503);
  // The first poll's connection attempt is still open after its deadline. A count of 1 after two
  // polls shows that the second did not add another, so frequent polling cannot fill the pool with
  // stuck attempts.
  EXPECT_EQ(stuck->stats().open, 1);
}

}  // namespace
}  // namespace mirvak::test
