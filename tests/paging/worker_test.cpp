// The notification worker: pages without a push server too, a tick runs every
// part and a wake-up only delivery, a commit anywhere on the database wakes
// delivery at once, a backlog drains pass after pass, and two workers on one
// database never overlap.
#include "paging/worker.h"

#include <thread>

#include "outbox/outbox.h"
#include "outbox/pages.h"
#include "paging/paging_fixture.h"
#include "support/log_capture.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;

class Worker : public PagingTest {
 protected:
  NtfyStandin ntfy;
  int64_t teamID = team("ops");
  int64_t alice = person("alice", "alice-topic");
  int64_t bob = person("bob", "bob-topic");

  Worker() { nc.BaseURL = ntfy.url(); }

  paging::NotifierOptions manual(std::chrono::milliseconds timeout = 2s) {
    paging::NotifierOptions o;
    o.every = 1h;
    o.listen = false;
    o.transport = paging::httpTransport(timeout);
    return o;
  }
};

// Webhooks (and mail) need no push server: without one the worker still
// runs, says so, and delivers the other channels' pages.
TEST_F(Worker, WithoutAPushServerTheOtherChannelsStillPage) {
  nc.BaseURL = "";
  const int64_t id = incident(teamID);
  const int64_t method = db->queryRow(
                               "INSERT INTO contact_methods (user_id, kind, address, secret, verified_at, "
                               "created_at) VALUES ($1, 'webhook', $2, 'whsec_c2VjcmV0', 1, 1) RETURNING id",
                               alice, ntfy.url() + "/hook")
                             ->i64(0);
  outbox::enqueuePage(*db, {.incidentID = id,
                            .userID = alice,
                            .channel = outbox::kChannelWebhook,
                            .address = ntfy.url() + "/hook",
                            .kind = "triggered",
                            .contactMethodID = method});
  LogCapture logs;
  auto n = paging::StartNotifier(db.pool(), db.dsn(), nc, manual());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(logs.messages().at(0), "notifier: no ntfy URL configured: paging by the other channels only");
  n->runOnce(Trigger::tick);
  n->waitIdle();
  ASSERT_TRUE(ntfy.waitFor(1));
  EXPECT_EQ(ntfy.publications().at(0).path, "/hook");
}

TEST_F(Worker, AWakeUpDeliversOnlyATickRemindsAndEscalates) {
  // Due for a reminder (a team without a ladder, delivered page an hour old).
  const int64_t quiet = incident(teamID);
  outbox::enqueueNotification(*db, quiet, alice, "alice-topic", "triggered");
  db->exec("UPDATE notifications SET created_at = created_at - 3600, sent_at = 1 WHERE incident_id = $1", quiet);
  // Due for escalation on a laddered team.
  const int64_t laddered = team("laddered");
  ladder(laddered, {{60, {{"user", alice}}}, {60, {{"user", bob}}}});
  const int64_t climbing = incident(laddered);
  db->exec("UPDATE incidents SET escalation_level = 1, escalation_level_at = $2 WHERE id = $1", climbing,
           nowUnix() - 120);
  // And one page waiting.
  const int64_t fresh = incident(teamID);
  outbox::enqueueNotification(*db, fresh, alice, "alice-topic", "triggered");

  paging::Notifier n(db.pool(), db.dsn(), nc, manual());
  n.runOnce(Trigger::wake);
  EXPECT_EQ(ntfy.count(), 1u);
  EXPECT_EQ(outbox(quiet).size(), 1u);
  EXPECT_TRUE(outbox(climbing).empty());

  n.runOnce(Trigger::tick);
  EXPECT_EQ(outbox(quiet).back(), "reminder:alice-topic:" + std::to_string(alice));
  EXPECT_EQ(outbox(climbing), std::vector<std::string>{"escalated:bob-topic:" + std::to_string(bob)});
  EXPECT_EQ(ntfy.count(), 3u);  // both delivered in the same pass
}

TEST_F(Worker, ACommitElsewhereWakesDeliveryAtOnce) {
  LogCapture logs;
  paging::NotifierOptions o;
  o.every = 1h;  // no tick during the test: only the pass at start and wake-ups
  o.transport = paging::httpTransport(2s);
  nc.BaseURL = ntfy.url() + "/";
  auto n = paging::StartNotifier(db.pool(), db.dsn(), nc, o);
  ASSERT_NE(n, nullptr);
  n->waitIdle();

  // Another process's commit: a session of another pool on the same database.
  auto other = db::Pool::create(db.dsn());
  const int64_t id = incident(teamID);
  {
    db::Tx tx(*other);
    outbox::enqueueNotification(tx, id, std::nullopt, "rolled-back", "triggered");
  }
  {
    db::Tx tx(*other);
    outbox::enqueueNotification(tx, id, alice, "alice-topic", "triggered");
    tx.commit();
  }
  ASSERT_TRUE(ntfy.waitFor(1));
  EXPECT_EQ(ntfy.publications()[0].json.at("topic"), "alice-topic");
  n->stop();
  EXPECT_EQ(ntfy.count(), 1u);
  EXPECT_EQ(logs.messages().front(), "notifier: publishing to " + ntfy.url() + "/");
  other->close();
}

// More due pages than one pass delivers, and no tick or wake-up after the
// pass at start: the passes that follow at once send them all.
TEST_F(Worker, ABacklogOfMoreThanABatchDrainsWithoutWaitingForTicks) {
  const int64_t id = incident(teamID);
  auto backlog = [&](int n) {
    db->exec(
        "INSERT INTO notifications (incident_id, topic, kind, created_at, send_after) "
        "SELECT $1, 'backlog-' || g, 'escalated', $2, $2 FROM generate_series(1, $3::int) g",
        id, nowUnix(), n);
  };
  backlog(250);
  paging::Notifier n(db.pool(), db.dsn(), nc, manual());
  n.start();
  ASSERT_TRUE(ntfy.waitFor(250, 20s)) << ntfy.count() << " of 250 delivered";
  n.waitIdle();
  EXPECT_EQ(ntfy.count(), 250u);
  EXPECT_EQ(scalar("SELECT count(*) FROM notifications WHERE incident_id = $1 AND sent_at IS NULL", id), 0);

  // One synchronous run drains one as well.
  backlog(201);
  n.runOnce(Trigger::wake);
  EXPECT_EQ(ntfy.count(), 451u);
  EXPECT_EQ(scalar("SELECT count(*) FROM notifications WHERE incident_id = $1 AND sent_at IS NULL", id), 0);
}

TEST_F(Worker, TwoWorkersOnOneDatabaseNeverOverlap) {
  const int64_t id = incident(teamID);
  outbox::enqueueNotification(*db, id, alice, "alice-topic", "triggered");
  outbox::enqueueNotification(*db, id, std::nullopt, "fb", "escalated");
  ntfy.hangNext(1);

  auto poolB = db::Pool::create(db.dsn());
  paging::Notifier a(db.pool(), db.dsn(), nc, manual(3s));
  paging::Notifier b(poolB, db.dsn(), nc, manual(3s));
  std::thread passA([&] { a.runOnce(Trigger::wake); });
  ASSERT_TRUE(ntfy.waitFor(2));  // A is inside its pass: both rows on their way, one held

  // B's passes, while A's runs, are skipped: neither row goes out twice.
  b.runOnce(Trigger::wake);
  b.runOnce(Trigger::tick);
  EXPECT_EQ(ntfy.count(), 2u);
  passA.join();  // the held request times out

  // B's pass now finds nothing due: one row sent, the other waits out its back-off.
  b.runOnce(Trigger::wake);
  EXPECT_EQ(ntfy.count(), 2u);
  EXPECT_EQ(scalar("SELECT count(*) FROM notifications WHERE incident_id = $1 AND sent_at IS NOT NULL", id), 1);
  EXPECT_EQ(scalar("SELECT sum(attempts) FROM notifications WHERE incident_id = $1", id), 2);
  poolB->close();
}

TEST_F(Worker, ARowInFlightIsNotSentAgainByAnotherProcess) {
  // A running worker hands its sends to their own threads and ends its
  // pass: the lock is free while the held request waits. The row's lease
  // keeps the other process's passes off it.
  const int64_t id = incident(teamID);
  outbox::enqueueNotification(*db, id, alice, "alice-topic", "triggered");
  ntfy.hangNext(1);
  auto poolB = db::Pool::create(db.dsn());
  paging::Notifier a(db.pool(), db.dsn(), nc, manual(2s));
  paging::Notifier b(poolB, db.dsn(), nc, manual(2s));
  a.start();
  ASSERT_TRUE(ntfy.waitFor(1));
  for (int i = 0; i < 5; ++i) b.runOnce(Trigger::wake);
  a.waitIdle();  // the held request timed out: one failed attempt
  b.runOnce(Trigger::wake);
  EXPECT_EQ(ntfy.count(), 1u);
  EXPECT_EQ(scalar("SELECT attempts FROM notifications WHERE incident_id = $1", id), 1);
  a.stop();
  poolB->close();
}

}  // namespace
}  // namespace mirvak::test
