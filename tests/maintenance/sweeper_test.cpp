// The maintenance pass: stale expiry with its grace, settlement, archiving,
// the purges, the fixed order of the steps, steps that go on after an
// earlier one failed, and one sweeper at a time across processes.
#include <thread>

#include "db/advisory_lock.h"
#include "db/periodic.h"
#include "fixture.h"

namespace mirvak::test {
namespace {

// Exercises the maintenance pass against a real database: a test seeds alerts, incidents or other
// rows with ages counted back from now, runs sweep() or a single step of it, and reads the tables
// back with SQL. Captured log lines are compared as well, because they show which steps did
// something and in what order. Some tests install a trigger that raises, so that one row or one
// step fails while the rest must go on. The last two go through the periodic worker and its
// advisory lock instead of running the pass directly.
class Sweeper : public MaintenanceTest {
 protected:
  // The fingerprint doubles as the instance label, so two such alerts differ in labels as well as
  // in fingerprint. The alertname is HighLoad, which a switch on alertname=Watchdog does not
  // match.
  int64_t plain(const std::string& fp, int64_t age, const std::string& status = "firing") {
    return alertAged(fp, age, {{"alertname", "HighLoad"}, {"instance", fp}}, status);
  }
  // Joins both columns so that one comparison checks them together. A null source becomes an empty
  // string: a firing alert reads "firing/", an expired one "resolved/expiry".
  std::string statusOf(int64_t alertID) {
    return text("SELECT status || '/' || COALESCE(resolution_source, '') FROM alerts WHERE id = $1", alertID);
  }
  // Writes the links directly, so the incident starts open even when its alerts are all resolved
  // already. An empty list gives an incident without alerts.
  int64_t incidentWith(std::vector<int64_t> alertIDs) {
    const int64_t id = seed::incident(*db, teamID);
    for (int64_t a : alertIDs) seed::link(*db, id, a);
    return id;
  }
  // Judges by resolved_at, not by the status column. The incident must exist, because the row is
  // dereferenced at once.
  bool resolved(int64_t incidentID) {
    return !db->queryRow("SELECT resolved_at FROM incidents WHERE id = $1", incidentID)->isNull(0);
  }
  // A table name cannot be a bind parameter, so it is concatenated; callers pass the literals
  // "alerts" or "incidents".
  bool archived(const std::string& table, int64_t id) {
    return !db->queryRow("SELECT archived_at FROM " + table + " WHERE id = $1", id)->isNull(0);
  }
};

// With an end time, that time plus the grace decides; without one, the age of the last receipt
// does. The cases bracket the grace between 240 and 360 seconds, and the receipt limit between
// 5h59m and 6h1s.
TEST_F(Sweeper, StaleAlertsByEndTimeWithGraceOrByLastReceipt) {
  const struct {
    const char* fp;
    int64_t receivedAge;
    std::optional<int64_t> endsAge;  // ends_at this long ago (negative: in the future)
    bool expired;
  } cases[] = {
      {"ends-4m-ago", 10, 240, false},
      {"ends-6m-ago", 10, 360, true},  // however recent its last webhook
      {"ends-ahead", 10, -3600, false},
      {"received-6h1s-ago", 6 * 3600 + 1, std::nullopt, true},
      {"received-5h59m-ago", 6 * 3600 - 60, std::nullopt, false},
  };
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases) {
    ids[c.fp] = plain(c.fp, c.receivedAge);
    // The age is subtracted from now, so -3600 stores an end one hour ahead. Cases without a value
    // skip the update and are judged by receipt.
    if (c.endsAge) db->exec("UPDATE alerts SET ends_at = $2 WHERE id = $1", ids[c.fp], now - *c.endsAge);
  }
  LogCapture log;
  sweep();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fp);
    EXPECT_EQ(statusOf(ids[c.fp]), c.expired ? "resolved/expiry" : "firing/");
  }
  // An expired alert keeps its own end time; one without gets the time of expiry.
  EXPECT_EQ(db->queryRow("SELECT ends_at FROM alerts WHERE id = $1", ids["ends-6m-ago"])->i64(0), now - 360);
  // Only a lower bound can be checked, since the pass may read the clock later than the fixture
  // did.
  EXPECT_GE(db->queryRow("SELECT ends_at FROM alerts WHERE id = $1", ids["received-6h1s-ago"])->i64(0), now);
  EXPECT_EQ(log.messages().front(), "sweeper: expired 2 stale firing alert(s)");
}

// 3601 seconds of quiet is just past the stored 3600 but far inside the six hours other tests use,
// so only the settings row can explain the expiry.
TEST_F(Sweeper, StaleAfterComesFromTheRuntimeSetting) {
  const int64_t a = plain("one-hour-quiet", 3601);
  db->exec("INSERT INTO settings (key, value) VALUES ('stale_after_seconds', '3600')");
  sweep();
  EXPECT_EQ(statusOf(a), "resolved/expiry");
}

TEST_F(Sweeper, ExpiredAlertsIncidentGetsItsEventAndSettlesInTheSamePass) {
  const int64_t stale = plain("stale", 6 * 3600 + 1);
  const int64_t inc = incidentWith({stale});
  const int64_t firingToo = plain("fresh", 10);
  const int64_t busy = incidentWith({plain("stale-2", 6 * 3600 + 1), firingToo});
  // Expiry has to come before settlement: inc still has a firing alert when the pass begins and
  // can settle only once that alert is resolved.
  sweep();
  EXPECT_EQ(count("SELECT count(*) FROM incident_events WHERE incident_id = $1 AND type = 'alert_resolved' "
                  "AND alert_id IS NOT NULL AND user_id IS NULL",
                  inc),
            1);
  EXPECT_TRUE(resolved(inc));
  // The incident records "alerts" as its source even though the alert itself was resolved by
  // "expiry".
  EXPECT_EQ(text("SELECT resolution_source FROM incidents WHERE id = $1", inc), "alerts");
  EXPECT_EQ(count("SELECT count(*) FROM incident_events WHERE incident_id = $1 AND type = 'resolved'", inc), 1);
  // One member still fires: the event is written, the incident stays open.
  EXPECT_EQ(count("SELECT count(*) FROM incident_events WHERE incident_id = $1 AND type = 'alert_resolved'", busy), 1);
  EXPECT_FALSE(resolved(busy));
}

TEST_F(Sweeper, SettlementResolvesQuietIncidentsOnlyAndQueuesTheResolvedNotice) {
  const int64_t settled = incidentWith({plain("r1", 10, "resolved"), plain("r2", 10, "resolved")});
  // A triggered notice already sent to the owner, so that someone has been told of the incident
  // before it resolves.
  db->exec(
      "INSERT INTO notifications (incident_id, user_id, topic, kind, created_at, send_after, sent_at) "
      "VALUES ($1, $2, 'olivia-topic', 'triggered', $3, $3, $3)",
      settled, ownerID, now);
  const int64_t empty = incidentWith({});
  const int64_t firing = incidentWith({plain("f1", 10), plain("r3", 10, "resolved")});
  LogCapture log;
  sweep();
  EXPECT_TRUE(resolved(settled));
  EXPECT_FALSE(resolved(empty));  // still being built
  EXPECT_FALSE(resolved(firing));
  EXPECT_EQ(count("SELECT count(*) FROM notifications WHERE incident_id = $1 AND kind = 'resolved'", settled), 1);
  // Comparing the whole list also shows that no other step logged anything in this pass.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"sweeper: resolved 1 settled incident(s)"});
}

// Runs settlement alone to check its return value, which counts incidents resolved and not
// incidents tried. The failing one is the third of five, so there is work left on both sides of
// it.
TEST_F(Sweeper, OneFailingSettlementCostsOnlyItsOwnIncident) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(incidentWith({plain("r" + std::to_string(i), 10, "resolved")}));
  // Raising in a BEFORE INSERT trigger aborts the statement that writes the resolved event; RETURN
  // NEW lets other rows through unchanged. The id is concatenated because a function body is a
  // string literal, where $1 would not be bound.
  db->exec(
      "CREATE FUNCTION refuse_one() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.type = 'resolved' AND NEW.incident_id = " +
      std::to_string(ids[2]) + " THEN RAISE EXCEPTION 'refused for the test'; END IF; RETURN NEW; END $$");
  db->exec("CREATE TRIGGER refuse_one BEFORE INSERT ON incident_events FOR EACH ROW EXECUTE FUNCTION refuse_one()");
  LogCapture log;
  EXPECT_EQ(maintenance::resolveSettledIncidents({}, *db), 4);
  for (int64_t id : ids) EXPECT_EQ(resolved(id), id != ids[2]) << id;
  // Resolved with its event or not at all.
  EXPECT_EQ(count("SELECT count(*) FROM incident_events WHERE incident_id = $1", ids[2]), 0);
  const auto msgs = log.messages();
  ASSERT_EQ(msgs.size(), 2u);
  // rfind from position 0 is a starts-with test, so the database's own error text after the prefix
  // is left open.
  EXPECT_EQ(msgs[0].rfind("sweeper: resolve incident " + std::to_string(ids[2]) + ": ", 0), 0u) << msgs[0];
  EXPECT_EQ(msgs[1], "sweeper: resolved 4 settled incident(s)");
}

TEST_F(Sweeper, ArchivingIsStrictlyOlderThanArchiveAfter) {
  const int64_t week = 7 * 86400;
  // Alerts judged by their end time, else by their receive time.
  const int64_t byEnd = plain("by-end", 10, "resolved");
  db->exec("UPDATE alerts SET ends_at = $2 WHERE id = $1", byEnd, now - week - 60);
  const int64_t byReceipt = plain("by-receipt", week + 60, "resolved");
  // Received more than a week ago but ended a minute ago: the end time wins over the receipt, so
  // it stays.
  const int64_t recentEnd = plain("recent-end", week + 60, "resolved");
  db->exec("UPDATE alerts SET ends_at = $2 WHERE id = $1", recentEnd, now - 60);
  const int64_t oldFiring = plain("old-firing", week + 60);
  const int64_t oldInc = seed::incident(*db, teamID, {.status = "resolved", .resolvedAt = now - week - 60});
  const int64_t recentInc = seed::incident(*db, teamID, {.status = "resolved", .resolvedAt = now - 3600});
  const int64_t openInc = seed::incident(*db, teamID, {.triggeredAt = now - 2 * week});
  LogCapture log;
  // The stale limit is raised to a year so that this same pass does not expire old-firing, which
  // must still be firing when the archiver looks at it.
  sweep(std::chrono::seconds(week), std::chrono::hours(24 * 365));
  EXPECT_TRUE(archived("alerts", byEnd));
  EXPECT_TRUE(archived("alerts", byReceipt));
  EXPECT_FALSE(archived("alerts", recentEnd));
  EXPECT_FALSE(archived("alerts", oldFiring));
  EXPECT_TRUE(archived("incidents", oldInc));
  EXPECT_FALSE(archived("incidents", recentInc));
  EXPECT_FALSE(archived("incidents", openInc));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"archiver: archived 2 resolved alert(s)",
                                                      "archiver: archived 1 resolved incident(s)"}));
}

// The end is t - 3600 and the limit 3600 seconds. At t the age equals the limit and the alert
// stays; at t + 1 it is 3601 and the alert goes. Passing the time in keeps the result independent
// of how long the test takes.
TEST_F(Sweeper, ArchivingExactlyArchiveAfterOldWaits) {
  // Exactly the limit, measured against the pass's own clock.
  const int64_t t = nowUnix();
  const int64_t edge = plain("edge", 10, "resolved");
  db->exec("UPDATE alerts SET ends_at = $2 WHERE id = $1", edge, t - 3600);
  maintenance::archiveResolved({}, *db, t, std::chrono::seconds(3600));
  EXPECT_FALSE(archived("alerts", edge));
  maintenance::archiveResolved({}, *db, t + 1, std::chrono::seconds(3600));
  EXPECT_TRUE(archived("alerts", edge));
}

TEST_F(Sweeper, BatchesCoverMoreRowsThanOneStatementChanges) {
  // Two full batches and a remainder of 7: a loop that stopped after one batch, or left out the
  // last partial one, would return less than n.
  const int64_t n = static_cast<int64_t>(maintenance::kSweepBatch) * 2 + 7;
  db->exec(
      "INSERT INTO alerts (fingerprint, name, status, starts_at, received_at, team_id) "
      "SELECT 'bulk-' || g, 'Bulk', 'firing', 0, $2, $1 FROM generate_series(1, $3) g",
      teamID, now - 7 * 3600, n);
  // The empty set means the heartbeats were read and there are none, so expiry goes ahead;
  // std::nullopt would make it skip.
  EXPECT_EQ(maintenance::expireStale({}, *db, now, std::chrono::hours(6), std::set<int64_t>{}), n);
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE team_id = $1 AND status = 'firing'", teamID), 0);
}

TEST_F(Sweeper, HeartbeatsAreNeverExpiredWhileTheirSwitchExists) {
  // The switch waits 30 days, so a heartbeat 7 hours old is not yet silent for it, though it is
  // past the six-hour stale limit. Only the switch keeps it firing, as its removal then shows.
  const int64_t sw = addSwitch("alertname=Watchdog", 30 * 86400);
  const int64_t hb = watchdog("hb", 7 * 3600);
  sweep();
  EXPECT_EQ(statusOf(hb), "firing/");
  db->exec("DELETE FROM deadman_switches WHERE id = $1", sw);
  sweep();
  EXPECT_EQ(statusOf(hb), "resolved/expiry");
}

TEST_F(Sweeper, WithoutTheHeartbeatSetNothingIsExpired) {
  const int64_t hb = watchdog("hb", 7 * 3600);
  LogCapture log;
  // The heartbeat is past the limit, so an empty set would not protect it. With nullopt any stale
  // alert might be a heartbeat, and none is touched.
  EXPECT_EQ(maintenance::expireStale({}, *db, now, std::chrono::hours(6), std::nullopt), 0);
  EXPECT_EQ(statusOf(hb), "firing/");
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"sweeper: expire stale: skipped, the dead-man heartbeats could not be read"});
}

// At 7 hours both the 600-second switch and the stale limit apply. The source "deadman" shows that
// the dead-man step got to the alert first.
TEST_F(Sweeper, SilentHeartbeatOpensItsIncidentAndIsNotExpiredInTheSamePass) {
  addSwitch("alertname=Watchdog", 600);
  const int64_t hb = watchdog("hb", 7 * 3600);
  sweep();
  EXPECT_EQ(statusOf(hb), "resolved/deadman");
  EXPECT_EQ(openDeadmanIncidents(), 1);
}

TEST_F(Sweeper, PurgesExpiredTokensSessionsAndCounters) {
  const int64_t inc = seed::incident(*db, teamID);
  db->exec(
      "INSERT INTO incident_ack_tokens (token_hash, incident_id, user_id, created_at, expires_at) VALUES "
      "('old', $1, $2, 0, $3), ('live', $1, $2, 0, $4)",
      inc, ownerID, now - 10, now + 3600);
  seed::session(*db, ownerID, now - 10);
  seed::session(*db, ownerID, now + 3600);
  // The counters lie on either side of the cut: a window begun 901 seconds ago goes, one begun 10
  // seconds ago stays.
  db->exec("INSERT INTO rate_limit_counters (key, window_start, count) VALUES ('old', $1, 3), ('live', $2, 1)",
           now - 901, now - 10);
  sweep();
  // The condition is true for the bound 1 and only gives that argument a place. The aggregate
  // equals "live" only if the old row is gone and the live one is kept.
  EXPECT_EQ(text("SELECT string_agg(token_hash, ',') FROM incident_ack_tokens WHERE $1 > 0", 1), "live");
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE expires_at < $1", now), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE $1 > 0", 1), 1);
  EXPECT_EQ(text("SELECT string_agg(key, ',') FROM rate_limit_counters WHERE $1 > 0", 1), "live");
}

TEST_F(Sweeper, StepsRunInTheirOrderAndGoOnAfterAFailure) {
  // From here to the first pass, work is seeded for the steps so that each leaves a log line. No
  // ack token is among it, so two purge lines are expected, for the session and the counter.
  addSwitch("alertname=Watchdog", 600);
  watchdog("hb", 900);
  const int64_t stale = plain("stale", 7 * 3600);
  const int64_t settled = incidentWith({plain("done", 10, "resolved")});
  plain("old-resolved", 8 * 86400, "resolved");
  seed::incident(*db, teamID, {.status = "resolved", .resolvedAt = now - 8 * 86400});
  seed::session(*db, ownerID, now - 10);
  db->exec("INSERT INTO rate_limit_counters (key, window_start, count) VALUES ('old', $1, 3)", now - 901);

  LogCapture ordered;
  sweep();
  std::vector<std::string> prefixes;
  // Cuts each message before its second space: "sweeper: expired 1 stale firing alert(s)" becomes
  // "sweeper: expired". With fewer than two spaces the search yields npos or starts over, so
  // messages here need at least two.
  for (const auto& m : ordered.messages()) prefixes.push_back(m.substr(0, m.find(' ', m.find(' ') + 1)));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"deadman: Watchdog", "sweeper: expired", "sweeper: resolved",
                                                "archiver: archived", "archiver: archived", "sweeper: purged",
                                                "sweeper: purged"}));
  EXPECT_TRUE(resolved(settled));

  // Now expiry fails in the database: the steps after it still run.
  const int64_t stale2 = plain("stale-2", 7 * 3600);
  const int64_t settled2 = incidentWith({plain("done-2", 10, "resolved")});
  seed::session(*db, ownerID, now - 10);
  // Refuses only alert updates that carry the source "expiry", so settlement and the purges do not
  // meet it.
  db->exec(
      "CREATE FUNCTION refuse_expiry() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.resolution_source = 'expiry' THEN RAISE EXCEPTION 'expiry refused for the test'; END IF; "
      "RETURN NEW; END $$");
  db->exec("CREATE TRIGGER refuse_expiry BEFORE UPDATE ON alerts FOR EACH ROW EXECUTE FUNCTION refuse_expiry()");
  LogCapture failing;
  sweep();
  const auto msgs = failing.messages();
  ASSERT_FALSE(msgs.empty());
  // The failure comes first because the dead-man step, which runs earlier, has nothing left to
  // report after the first pass.
  EXPECT_EQ(msgs[0].rfind("sweeper: expire stale: ", 0), 0u) << msgs[0];
  EXPECT_NE(msgs[0].find("expiry refused for the test"), std::string::npos);
  EXPECT_EQ(statusOf(stale2), "firing/");
  EXPECT_EQ(statusOf(stale), "resolved/expiry");
  EXPECT_TRUE(resolved(settled2));
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE expires_at < $1", now), 0);
}

TEST_F(Sweeper, OneSweeperAtATimeOnOneDatabase) {
  const int64_t stale = plain("stale", 7 * 3600);
  // Another server process holds the sweeper's lock: this one skips its pass.
  db::Conn other(db.dsn());
  // Advisory locks belong to a session and can be taken again by their holder, so the competing
  // lock needs a connection of its own. The same connection must also release it.
  other.exec("SELECT pg_advisory_lock($1)", maintenance::kSweeperLockKey);
  auto worker = std::make_unique<db::PeriodicWorker>(
      db.pool(), maintenance::kSweeperLockKey, "sweeper", maintenance::kSweepInterval,
      [this](std::stop_token st, Trigger) { maintenance::Sweep(st, *db, 168h, 6h, nc); });
  // Returns without a pass while the lock is held elsewhere; if it waited for the lock, the test
  // would hang here, as the unlock comes after it.
  worker->runOnce();
  EXPECT_EQ(statusOf(stale), "firing/");
  other.exec("SELECT pg_advisory_unlock($1)", maintenance::kSweeperLockKey);
  worker->runOnce();
  EXPECT_EQ(statusOf(stale), "resolved/expiry");

  // Two sweepers started together on one database: their passes never overlap.
  std::atomic<int> inside{0}, overlaps{0}, passes{0};
  auto pass = [&](std::stop_token st, Trigger) {
    // fetch_add returns the count from before, so anything but 0 means the other worker is still
    // inside its pass.
    if (inside.fetch_add(1) != 0) overlaps++;
    passes++;
    maintenance::Sweep(st, *db, 168h, 6h, nc);
    inside.fetch_sub(1);
  };
  db::PeriodicWorker a(db.pool(), maintenance::kSweeperLockKey, "sweeper", 1h, pass);
  db::PeriodicWorker b(db.pool(), maintenance::kSweeperLockKey, "sweeper", 1h, pass);
  std::thread ta([&] {
    for (int i = 0; i < 20; ++i) a.runOnce();
  });
  std::thread tb([&] {
    for (int i = 0; i < 20; ++i) b.runOnce();
  });
  // Both threads use the counters by reference, so they must end before the counters are read or
  // go out of scope.
  ta.join();
  tb.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Of the 40 calls, those that find the lock taken run no pass and are not counted, so only one
  // pass is certain.
  EXPECT_GE(passes.load(), 1);
}

TEST_F(Sweeper, StartArchiverRunsOnePassAtStart) {
  const int64_t stale = plain("stale", 7 * 3600);
  auto worker = maintenance::StartArchiver(db.pool(), 168h, 6h, nc);
  // The pass receives a stop token, so stopping without waiting first could end it before the
  // alert is expired.
  worker->waitIdle();
  worker->stop();
  EXPECT_EQ(statusOf(stale), "resolved/expiry");
}

}  // namespace
}  // namespace mirvak::test
