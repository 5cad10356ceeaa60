// What one body does when it carries many alerts at once: the same alert more
// than once, alerts of several incidents and heartbeats side by side, bodies
// near the size limit, and a sender that gives up before the commit.
#include <atomic>
#include <thread>

#include "alerts/intake.h"
#include "ingest_grouping_fixture.h"

namespace mirvak::test {
namespace {

const std::string kWatchdogSwitch =
    "INSERT INTO deadman_switches (team_id, name, matcher, timeout_seconds) "
    "VALUES ($1, 'watchdog', 'alertname=Watchdog', 300)";

TEST_F(IngestGrouping, OneBodyCarryingManyAlertsBehavesLikeThemOneAfterAnother) {
  // clang-format off
  const std::vector<GroupingCase> cases = {
      {"the same alert twice in one body: one link and one event",
       {body({firing("a1"), firing("a1")})},
       {"a1 firing T0"},
       {"G 'HighLoad' triggered @alice"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1"},
       {"I1 a1"}},
      {"firing then resolved in one body: linked, resolved, and the incident settles",
       {body({firing("a1"), resolved("a1")})},
       {"a1 resolved T0 alertmanager"},
       {"G 'HighLoad' resolved @alice by=alerts"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1", "I1 alert_resolved a1", "I1 resolved"},
       {"I1 a1"}},
      {"resolved then firing with the same start in one body: the firing one is refused",
       {body({resolved("a1"), firing("a1")})},
       {"a1 resolved T0 alertmanager"},
       {},
       {},
       {}},
      {"a later start then an earlier one in one body: the earlier one is refused",
       {body({firing("a1", kT1), resolved("a1", kT0)})},
       {"a1 firing T1"},
       {"G 'HighLoad' triggered @alice"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1"},
       {"I1 a1"}},
      {"an archived alert that fires again and resolves in one body leaves the archive",
       {body({firing("a1")}), body({resolved("a1")}), sql("UPDATE alerts SET archived_at = 5 WHERE team_id = $1"),
        body({firing("a1", kT1), resolved("a1", kT1)})},
       {"a1 resolved T1 alertmanager"},
       {"G 'HighLoad' resolved @alice by=alerts", "G 'HighLoad' resolved @alice by=alerts"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1", "I1 alert_resolved a1", "I1 resolved", "I2 triggered",
        "I2 assigned", "I2 alert_added a1", "I2 alert_resolved a1", "I2 resolved"},
       {"I1 a1", "I2 a1"}},
      {"new, re-sent and resolved alerts of two incidents and a heartbeat in one body",
       {sql(kWatchdogSwitch), body({firing("a1"), firing("a2")}, "G1"), body({firing("b1")}, "G2"),
        body({resolved("b1"), firing("a3"), named(firing("hb"), "Watchdog"), firing("a1"), resolved("a2")}, "G1")},
       {"a1 firing T0", "a2 resolved T0 alertmanager", "a3 firing T0", "b1 resolved T0 alertmanager",
        "hb firing T0"},
       {"G1 'HighLoad' triggered @alice", "G2 'HighLoad' resolved @alice by=alerts"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1", "I1 alert_added a2", "I2 triggered", "I2 assigned",
        "I2 alert_added b1", "I1 alert_added a3", "I2 alert_resolved b1", "I1 alert_resolved a2", "I2 resolved"},
       {"I1 a1", "I1 a2", "I1 a3", "I2 b1"}},
      {"a heartbeat ahead of the first firing alert does not name a groupless incident",
       {sql(kWatchdogSwitch), body({named(firing("hb"), "Watchdog"), named(firing("a1"), "DiskFull")}, "", {})},
       {"a1 firing T0", "hb firing T0"},
       {"groupless:DiskFull 'DiskFull' triggered @alice"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1"},
       {"I1 a1"}},
  };
  // clang-format on
  runCases(cases);
}

// The name is kept from the first alert that stored the row, even when a
// later alert of the same body carries another one.
TEST_F(IngestGrouping, NameComesFromTheFirstAlertOfTheBody) {
  const int64_t teamID = team("ops");
  const std::string key = integration(teamID);
  Response w = webhook(key, amBody("G", {named(firing("a1"), "First"), named(firing("a1", kT1), "Second")}));
  ASSERT_EQ(w.statusOr200(), 200) << w.body;
  auto r = db->queryRow("SELECT name, labels ->> 'alertname', starts_at FROM alerts WHERE team_id = $1", teamID);
  EXPECT_EQ(r->text(0), "First");
  EXPECT_EQ(r->text(1), "Second");
  EXPECT_EQ(r->i64(2), kT1);
}

// As many alerts as fit in the size limit, in an order unlike their
// fingerprints' (the order rows are locked in), a tenth of them stored
// before: every alert is stored and linked, and the new links are recorded
// in body order.
TEST_F(IngestGrouping, BodyNearTheSizeLimitIsStoredWholeInBodyOrder) {
  const int64_t teamID = team("ops");
  const std::string key = integration(teamID);
  constexpr int kAlerts = 76000;
  std::vector<std::string> fps;
  for (int i = 0; i < kAlerts; ++i) fps.push_back("f" + std::to_string((static_cast<int64_t>(i) * 7919) % kAlerts));

  auto bodyOf = [&](int step) {
    std::string s = R"({"groupKey":"G","groupLabels":{"alertname":"Storm"},"alerts":[)";
    for (int i = 0; i < kAlerts; i += step) {
      if (i) s += ",";
      s += R"({"status":"firing","labels":{"alertname":"Storm"},"startsAt":"2026-03-01T10:00:00Z","fingerprint":")" +
           fps[static_cast<size_t>(i)] + "\"}";
    }
    return s + "]}";
  };
  ASSERT_EQ(webhook(key, bodyOf(10)).statusOr200(), 200);
  const std::string big = bodyOf(1);
  ASSERT_LE(big.size(), static_cast<size_t>(alerts::kWebhookBodyLimit));
  ASSERT_GT(big.size(), static_cast<size_t>(alerts::kWebhookBodyLimit) * 9 / 10);
  Response w = webhook(key, big);
  ASSERT_EQ(w.statusOr200(), 200) << w.body;

  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE team_id = $1", teamID), kAlerts);
  EXPECT_EQ(count("SELECT count(*) FROM incidents WHERE team_id = $1", teamID), 1);
  EXPECT_EQ(
      count("SELECT count(*) FROM incident_alerts l JOIN alerts a ON a.id = l.alert_id WHERE a.team_id = $1", teamID),
      kAlerts);
  std::vector<std::string> want;
  for (int i = 0; i < kAlerts; i += 10) want.push_back(fps[static_cast<size_t>(i)]);
  for (int i = 0; i < kAlerts; ++i)
    if (i % 10 != 0) want.push_back(fps[static_cast<size_t>(i)]);
  std::vector<std::string> got;
  for (const auto& r : db->query("SELECT a.fingerprint FROM incident_events e JOIN alerts a ON a.id = e.alert_id "
                                 "WHERE a.team_id = $1 AND e.type = 'alert_added' ORDER BY e.id",
                                 teamID))
    got.push_back(r.text(0));
  EXPECT_TRUE(got == want) << "alert_added events: " << got.size() << " of " << want.size() << " or out of body order";
}

// A sender that goes away (or runs past its deadline) while ingestion waits
// is told nothing, so nothing of its body may be stored: the waiting
// statement is cancelled and the alerts already written roll back.
TEST_F(IngestGrouping, StoppedIngestionIsCancelledAndRolledBack) {
  const int64_t teamID = team("ops");
  const std::string key = integration(teamID);
  const int64_t integrationID = db->queryRow("SELECT id FROM integrations WHERE team_id = $1", teamID)->i64(0);
  ASSERT_EQ(webhook(key, amBody("G", {firing("a1")})).statusOr200(), 200);
  const int64_t incident = db->queryRow("SELECT id FROM incidents WHERE team_id = $1", teamID)->i64(0);

  // Linking needs the incident, which this transaction holds.
  db::Conn blocker(db.dsn());
  const int64_t blockerPID = blocker.queryRow("SELECT pg_backend_pid()")->i64(0);
  blocker.exec("BEGIN");
  blocker.exec("SELECT id FROM incidents WHERE id = $1 FOR UPDATE", incident);

  alerts::amPayload payload;
  payload.groupKey = "G";
  for (const char* fp : {"a1", "a2"}) {
    alerts::amAlert a;
    a.status = "firing";
    a.labels = {{"alertname", "HighLoad"}};
    a.startsAt = kT1;
    a.fingerprint = fp;
    payload.alerts.push_back(a);
  }
  std::stop_source sender;
  std::string failure;
  std::thread ingesting([&] {
    try {
      alerts::ingest(sender.get_token(), *db, integrationID, teamID, nc, payload);
    } catch (const std::exception& e) {
      failure = db::sqlstateOf(e);
    }
  });
  ASSERT_TRUE(waitForLockWaiters(*db, {.exceptPID = blockerPID}));
  sender.request_stop();
  ingesting.join();
  blocker.exec("ROLLBACK");

  EXPECT_EQ(failure, "57014");
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE team_id = $1 AND fingerprint = 'a2'", teamID), 0);
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE team_id = $1 AND starts_at = " + std::to_string(kT1), teamID), 0);
  // The pool is fit for the next body.
  ASSERT_EQ(webhook(key, amBody("G", {firing("a2")})).statusOr200(), 200);
  EXPECT_EQ(count("SELECT count(*) FROM incident_alerts WHERE incident_id = $1", incident), 2);
}

}  // namespace
}  // namespace mirvak::test
