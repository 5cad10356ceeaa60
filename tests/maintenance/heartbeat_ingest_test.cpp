// Heartbeats at ingestion: stored and kept current like any alert, never
// linked into an incident; a heartbeat the evaluation marked resolved comes
// back with its sender's next re-send, and the next pass resolves the
// dead-man incident.
#include "maintenance/deadman.h"
#include "support/api_fixture.h"

namespace mirvak::test {
namespace {

class HeartbeatIngest : public TeamWebhookTest {
 protected:
  int64_t ownerID = user("olivia");

  void SetUp() override {
    member(teamID, ownerID, "owner");
    onCall(teamID, ownerID);
    db->exec(
        "INSERT INTO deadman_switches (team_id, name, matcher, timeout_seconds) "
        "VALUES ($1, 'wd', 'alertname=Watchdog,cluster=prod', 600)",
        teamID);
  }
  static AM heartbeat(const std::string& fp, const std::string& cluster = "prod") {
    AM a(fp);
    a.labels = {{"alertname", "Watchdog"}, {"cluster", cluster}};
    return a;
  }
  int64_t alertID(const std::string& fp) {
    return db->queryRow("SELECT id FROM alerts WHERE fingerprint = $1", fp)->i64(0);
  }
};

TEST_F(HeartbeatIngest, HeartbeatsAreStoredButJoinNoIncident) {
  // A body of heartbeats only opens nothing.
  ASSERT_EQ(webhook(key, amBody("wd-group", {heartbeat("hb-1")}, {{"alertname", "Watchdog"}})).status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE team_id = $1", teamID), 1);
  EXPECT_EQ(count("SELECT count(*) FROM incidents WHERE team_id = $1", teamID), 0);

  // Mixed with an ordinary alert: only that one is linked. A Watchdog of
  // another cluster matches no switch and is ordinary too.
  AM load("load-1");
  ASSERT_EQ(webhook(key, amBody("mixed", {heartbeat("hb-2"), load, heartbeat("dev-1", "dev")})).status, 200);
  const int64_t inc = db->queryRow("SELECT id FROM incidents WHERE team_id = $1", teamID)->i64(0);
  std::vector<std::string> linked;
  for (const auto& r : db->query("SELECT a.fingerprint FROM incident_alerts ia JOIN alerts a ON a.id = ia.alert_id "
                                 "WHERE ia.incident_id = $1 ORDER BY a.fingerprint",
                                 inc))
    linked.push_back(r.text(0));
  EXPECT_EQ(linked, (std::vector<std::string>{"dev-1", "load-1"}));

  // A heartbeat reported resolved records no event on any incident.
  AM gone = heartbeat("hb-2");
  gone.status = "resolved";
  ASSERT_EQ(webhook(key, amBody("mixed", {gone, load})).status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM incident_events WHERE type = 'alert_resolved' AND incident_id IN "
                  "(SELECT id FROM incidents WHERE team_id = $1)",
                  teamID),
            0);
  EXPECT_EQ(db->queryRow("SELECT status FROM alerts WHERE fingerprint = 'hb-2'")->text(0), "resolved");
}

TEST_F(HeartbeatIngest, ResendAfterASilenceRevivesTheHeartbeatAndThePassResolves) {
  NotifyConfig paging = nc;
  paging.BaseURL = "http://ntfy.invalid";
  ASSERT_EQ(webhook(key, amBody("wd", {heartbeat("hb-1")}, {{"alertname", "Watchdog"}})).status, 200);
  const int64_t hb = alertID("hb-1");
  db->exec("UPDATE alerts SET received_at = received_at - 601 WHERE id = $1", hb);
  maintenance::sweepDeadman({}, *db, paging);
  EXPECT_EQ(db->queryRow("SELECT status || '/' || resolution_source FROM alerts WHERE id = $1", hb)->text(0),
            "resolved/deadman");
  ASSERT_EQ(count("SELECT count(*) FROM incidents WHERE team_id = $1 AND resolved_at IS NULL", teamID), 1);

  // The sender re-sends the same occurrence: firing again, and the next
  // pass resolves the dead-man incident.
  ASSERT_EQ(webhook(key, amBody("wd", {heartbeat("hb-1")}, {{"alertname", "Watchdog"}})).status, 200);
  EXPECT_EQ(db->queryRow("SELECT status FROM alerts WHERE id = $1", hb)->text(0), "firing");
  maintenance::sweepDeadman({}, *db, paging);
  EXPECT_EQ(count("SELECT count(*) FROM incidents WHERE team_id = $1 AND resolved_at IS NULL", teamID), 0);
  EXPECT_EQ(db->queryRow("SELECT resolution_source FROM incidents WHERE team_id = $1", teamID)->text(0), "recovered");
}

}  // namespace
}  // namespace mirvak::test
