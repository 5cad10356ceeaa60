// Concurrent bodies, deadlocks, the failures that the sender must retry and
// the faults it must not.
#include <atomic>
#include <thread>

#include "alerts/ingest.h"
#include "alerts/intake.h"
#include "http/error.h"
#include "ingest_fixture.h"
#include "support/child_env.h"

namespace mirvak::test {
namespace {

class IngestConcurrency : public TeamWebhookTest {};

TEST_F(IngestConcurrency, ConcurrentBodiesForOneNewGroupOpenExactlyOneIncident) {
  constexpr int kSenders = 8;
  for (int round = 0; round < 3; ++round) {
    const std::string group = "G" + std::to_string(round);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    std::atomic<bool> go{false};
    for (int i = 0; i < kSenders; ++i) {
      threads.emplace_back([&, i] {
        const std::string body = amBody(group, {AM{group + "-a" + std::to_string(i)}});
        while (!go) std::this_thread::yield();
        if (webhook(key, body).statusOr200() == 200) ++ok;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, kSenders);

    auto incidents = db->query("SELECT id FROM incidents WHERE team_id = $1 AND group_key = $2", teamID, group);
    ASSERT_EQ(incidents.size(), 1) << group;
    const int64_t id = incidents[0].i64(0);
    EXPECT_EQ(
        db->queryRow("SELECT count(*) FROM incident_events WHERE incident_id = $1 AND type = 'triggered'", id)->i64(0),
        1);
    EXPECT_EQ(db->queryRow("SELECT count(*) FROM incident_alerts WHERE incident_id = $1", id)->i64(0), kSenders);
    EXPECT_EQ(db->queryRow("SELECT count(*) FROM incident_events WHERE incident_id = $1 AND type = 'alert_added'", id)
                  ->i64(0),
              kSenders);
  }
}

// Each round sends two bodies carrying the same alerts in opposite orders,
// plus one alert of their own, so that each body's storage shows on its own.
TEST_F(IngestConcurrency, SameAlertsInOppositeOrdersAreBothStored) {
  constexpr int kRounds = 30;
  constexpr int kShared = 12;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<AM> forward;
    for (int i = 0; i < kShared; ++i) forward.push_back(AM{"r" + std::to_string(round) + "-s" + std::to_string(i)});
    std::vector<AM> backward(forward.rbegin(), forward.rend());
    forward.push_back(AM{"r" + std::to_string(round) + "-onlyA"});
    backward.push_back(AM{"r" + std::to_string(round) + "-onlyB"});
    const std::string group = "G" + std::to_string(round);
    const std::string bodies[2] = {amBody(group, forward), amBody(group, backward)};

    int status[2] = {0, 0};
    std::atomic<bool> go{false};
    std::thread a([&] {
      while (!go) std::this_thread::yield();
      status[0] = webhook(key, bodies[0]).statusOr200();
    });
    std::thread b([&] {
      while (!go) std::this_thread::yield();
      status[1] = webhook(key, bodies[1]).statusOr200();
    });
    go = true;
    a.join();
    b.join();

    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(status[i], 200) << "round " << round << " body " << i;
      const std::string own = "r" + std::to_string(round) + (i == 0 ? "-onlyA" : "-onlyB");
      EXPECT_TRUE(db->queryRow("SELECT 1 FROM alerts WHERE team_id = $1 AND fingerprint = $2", teamID, own))
          << "round " << round << ": body " << i << " answered 200 but was not stored";
    }
    EXPECT_EQ(db->queryRow("SELECT count(*) FROM alerts WHERE team_id = $1 AND fingerprint LIKE $2", teamID,
                           "r" + std::to_string(round) + "-%")
                  ->i64(0),
              kShared + 2);
    EXPECT_EQ(db->queryRow("SELECT count(*) FROM incident_alerts l JOIN incidents i ON i.id = l.incident_id "
                           "WHERE i.team_id = $1 AND i.group_key = $2",
                           teamID, group)
                  ->i64(0),
              kShared + 2);
  }
}

// Forces a real deadlock: a transaction of ours holds the open incident and
// then wants the alert row that ingestion holds while ingestion waits for the
// incident. Ingestion waits first and so is the one the server aborts; it
// must run again and store the body.
TEST_F(IngestConcurrency, DeadlockedIngestionIsRetriedAndStored) {
  if (movedClockSeconds() != 0)
    GTEST_SKIP() << "under a moved clock PostgreSQL never runs its deadlock check while a backend waits";
  ASSERT_EQ(webhook(key, amBody("G", {AM{"a1"}, AM{"a2", "resolved"}})).statusOr200(), 200);
  const int64_t incident = db->queryRow("SELECT id FROM incidents WHERE team_id = $1", teamID)->i64(0);
  const int64_t deadlocksBefore =
      db->queryRow("SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()")->i64(0);

  db::Conn blocker(db.dsn());
  const int64_t blockerPID = blocker.queryRow("SELECT pg_backend_pid()")->i64(0);
  blocker.exec("BEGIN");
  blocker.exec("SET LOCAL deadlock_timeout = '20s'");  // never the one that detects it
  blocker.exec("SELECT id FROM incidents WHERE id = $1 FOR UPDATE", incident);

  int status = 0;
  std::thread sender([&] { status = webhook(key, amBody("G", {AM{"a2", "firing", kT1}})).statusOr200(); });

  // Wait until ingestion is blocked on the incident (it already holds a2).
  ASSERT_TRUE(waitForLockWaiters(*db, {.exceptPID = blockerPID}));
  blocker.exec("UPDATE alerts SET received_at = received_at WHERE team_id = $1 AND fingerprint = 'a2'", teamID);
  blocker.exec("COMMIT");
  sender.join();

  EXPECT_EQ(status, 200);
  auto r = db->queryRow(
      "SELECT a.status, a.starts_at, (SELECT count(*) FROM incident_alerts l "
      "WHERE l.alert_id = a.id AND l.incident_id = $2) FROM alerts a "
      "WHERE a.team_id = $1 AND a.fingerprint = 'a2'",
      teamID, incident);
  EXPECT_EQ(r->text(0), "firing");
  EXPECT_EQ(r->i64(1), kT1);
  EXPECT_EQ(r->i64(2), 1);
  // The server's statistics arrive with a delay.
  int64_t deadlocks = deadlocksBefore;
  for (int i = 0; i < 50 && deadlocks == deadlocksBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    db->exec("SELECT pg_stat_clear_snapshot()");
    deadlocks = db->queryRow("SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()")->i64(0);
  }
  EXPECT_GT(deadlocks, deadlocksBefore) << "no deadlock happened: the test did not exercise the retry";
}

TEST_F(IngestConcurrency, DatabaseUnavailableAnswers503SoTheSenderRetries) {
  const int64_t integrationID = db->queryRow("SELECT id FROM integrations WHERE team_id = $1", teamID)->i64(0);
  const std::string body = amBody("G", {AM{"a1"}});

  // A pool that cannot reach any server.
  auto unreachable = db::Pool::create("host=127.0.0.1 port=1 user=postgres dbname=postgres connect_timeout=2");
  // A pool that has been closed.
  auto closed = db::Pool::create(db.dsn());
  closed->close();

  for (auto* pool : {unreachable.get(), closed.get()}) {
    Request r = makeRequest("POST", "/api/integrations/k/alertmanager", body);
    // Through the route boundary, which writes the refusal.
    Response w = anonymous(withErrorBoundary([&](Request& req, Response& res) {
                   alerts::receiveWebhook(res, req, *pool, integrationID, teamID, nc);
                 })).send(r);
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.body, "{\"error\":\"ingestion failed, retry\"}\n");
  }
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE team_id = $1", teamID), 0);
}

TEST(IngestFailureClass, ContentRefusalsAreFinalOutagesAreRetriedFaultsAreNeither) {
  using alerts::IngestFailure;
  const std::vector<std::pair<std::string, IngestFailure>> cases = {
      {"23514", IngestFailure::content},    // check violation: a status other than firing/resolved
      {"22021", IngestFailure::content},    // invalid byte sequence
      {"22P02", IngestFailure::content},    // invalid text representation
      {"23503", IngestFailure::content},    // foreign key violation
      {"54000", IngestFailure::content},    // program limit: an index row too large
      {"40P01", IngestFailure::transient},  // deadlock, after the retries
      {"40001", IngestFailure::transient},  // serialization failure
      {"08006", IngestFailure::transient},  // connection failure
      {"08003", IngestFailure::transient},  // no connection: the pool closed
      {"57P01", IngestFailure::transient},  // administrator shutdown
      {"53300", IngestFailure::transient},  // too many connections
      {"55P03", IngestFailure::transient},  // lock time-out
      {"57014", IngestFailure::transient},  // cancelled: the deadline, or the sender gone
      {"42703", IngestFailure::fault},      // undefined column: the statement is wrong
      {"42P01", IngestFailure::fault},      // undefined table
      {"XX000", IngestFailure::fault},      // the server's internal error
      {"", IngestFailure::fault},           // no SQLSTATE: a row decoded wrongly, a finished transaction
  };
  for (const auto& [state, want] : cases) {
    EXPECT_EQ(alerts::classifyIngestFailure(db::Error("x", state)), want) << state;
    EXPECT_EQ(alerts::isRetryable(db::Error("x", state)), state == "40P01" || state == "40001") << state;
  }
  EXPECT_EQ(alerts::classifyIngestFailure(db::wrap("upsert alert", db::Error("x", "23514"))), IngestFailure::content);
  EXPECT_EQ(alerts::classifyIngestFailure(BrokenInvariant("open incident: no row")), IngestFailure::fault);
  // A step prefix keeps a broken invariant what it is.
  try {
    try {
      throw BrokenInvariant("no row");
    } catch (...) {
      db::rethrowWrapped("count firing");
    }
  } catch (const BrokenInvariant& e) {
    EXPECT_EQ(e.step, "count firing: no row");
    EXPECT_STREQ(e.what(), "broken invariant: count firing: no row");
  }
}

}  // namespace
}  // namespace mirvak::test
