// The real Alertmanager delivering to the server, through its webhook and
// through its receiver for the events format: alerts pushed to it open one
// incident assigned to the person on call, and resolving them there settles
// the incident.
#include "e2e/alertmanager.h"

#include <chrono>
#include <thread>

#include "core/time.h"
#include "support/api_fixture.h"
#include "support/test_server.h"

namespace mirvak::test {
namespace {

class AlertmanagerE2E : public ApiTest {
 protected:
  void SetUp() override {
    if (::access(kAlertmanagerBin, X_OK) != 0)
      GTEST_SKIP() << kAlertmanagerBin << " is not installed (scripts/deps.sh installs prometheus-alertmanager)";
    member(teamID, alice, "owner");
    // Tomorrow too: a loaded run may cross a midnight before the page.
    onCall(teamID, alice);
    onCall(teamID, alice, utcDate(nowUnix() + 86400));
  }

  // Alerts of the group HighLoad, one per instance (with its severity label
  // when given), all started a minute ago on Alertmanager's clock.
  std::string alertsJSON(const std::vector<std::pair<std::string, std::string>>& instances,
                         std::optional<int64_t> endsAt) {
    json::array list;
    for (const auto& [instance, severity] : instances) {
      json::object a;
      a["labels"] = json::object{{"alertname", "HighLoad"}, {"instance", instance}};
      if (!severity.empty()) a["labels"].as_object()["severity"] = severity;
      a["annotations"] = json::object{{"summary", "load on " + instance}};
      a["startsAt"] = rfc3339(start);
      if (endsAt) a["endsAt"] = rfc3339(*endsAt);
      a["generatorURL"] = "http://prometheus.example/graph";
      list.emplace_back(std::move(a));
    }
    return json::serialize(list);
  }
  // Polls the one-row boolean statement over the team for up to 30 s.
  bool waitFor(const std::string& sql) {
    for (int i = 0; i < 300; ++i) {
      if (db->queryRow(sql, teamID)->boolean(0)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::vector<std::string> eventTypes(int64_t incident) {
    std::vector<std::string> types;
    for (const auto& r : db->query("SELECT type FROM incident_events WHERE incident_id = $1 ORDER BY id", incident))
      types.push_back(r.text(0));
    return types;
  }
  std::string serverURL(const std::string& path) { return "http://127.0.0.1:" + std::to_string(srv.port()) + path; }

  TestServer srv{router};
  const int64_t teamID = team("ops");
  const int64_t alice = user("alice");
  const std::string key = integration(teamID);
  const int64_t start = Alertmanager::now() - 60;
};

TEST_F(AlertmanagerE2E, PushedAlertsOpenOneIncidentAndSettleWhenResolved) {
  Alertmanager am(serverURL("/api/integrations/" + key + "/alertmanager"));
  ASSERT_TRUE(am.waitReady()) << am.output();
  const std::vector<std::pair<std::string, std::string>> instances = {{"db1", "warning"}, {"db2", "critical"}};

  ASSERT_EQ(am.post(alertsJSON(instances, std::nullopt)), 200) << am.output();
  ASSERT_TRUE(
      waitFor("SELECT count(*) = 2 FROM incident_alerts l JOIN incidents i ON i.id = l.incident_id "
              "WHERE i.team_id = $1"))
      << am.output();

  auto incidents = db->query(
      "SELECT i.id, i.title, i.group_key, i.status, i.assigned_to, i.severity, i.group_labels::text "
      "FROM incidents i WHERE i.team_id = $1",
      teamID);
  ASSERT_EQ(incidents.size(), 1);
  const int64_t incident = incidents[0].i64(0);
  EXPECT_EQ(incidents[0].text(1), "HighLoad");
  EXPECT_EQ(incidents[0].text(2), "{}:{alertname=\"HighLoad\"}");
  EXPECT_EQ(incidents[0].text(3), "triggered");
  EXPECT_EQ(incidents[0].opt_i64(4), alice);
  EXPECT_EQ(incidents[0].opt_text(5), "critical");
  EXPECT_EQ(json::parse(incidents[0].text(6)), json::parse(R"({"alertname":"HighLoad"})"));
  auto alertRows = db->query("SELECT status, starts_at, ends_at FROM alerts WHERE team_id = $1", teamID);
  ASSERT_EQ(alertRows.size(), 2);
  for (const auto& r : alertRows) {
    EXPECT_EQ(r.text(0), "firing");
    EXPECT_EQ(r.i64(1), start);
    EXPECT_TRUE(r.isNull(2));  // Alertmanager sends the zero time for a firing alert
  }

  // Resolve both through Alertmanager: the same alerts with an end in the past.
  ASSERT_EQ(am.post(alertsJSON(instances, Alertmanager::now() - 1)), 200) << am.output();
  ASSERT_TRUE(
      waitFor("SELECT bool_and(status = 'resolved' AND resolution_source = 'alerts') FROM incidents "
              "WHERE team_id = $1"))
      << am.output();

  EXPECT_EQ(eventTypes(incident), (std::vector<std::string>{"triggered", "assigned", "alert_added", "alert_added",
                                                            "alert_resolved", "alert_resolved", "resolved"}));
  EXPECT_EQ(db->queryRow("SELECT count(*) FROM alerts WHERE team_id = $1 AND status = 'resolved' "
                         "AND resolution_source = 'alertmanager' AND ends_at IS NOT NULL",
                         teamID)
                ->i64(0),
            2);
  EXPECT_EQ(db->queryRow("SELECT count(*) FROM incidents WHERE team_id = $1", teamID)->i64(0), 1);
}

// Its receiver for the events format, pointed at /v2/enqueue with the
// integration key as routing key: the group raises one incident, a change of
// the group refreshes the same alert, and resolving there resolves it.
TEST_F(AlertmanagerE2E, ItsEventsReceiverTriggersRefreshesAndResolves) {
  Alertmanager am(Alertmanager::PagerDuty{serverURL("/v2/enqueue"), key});
  ASSERT_TRUE(am.waitReady()) << am.output();

  ASSERT_EQ(am.post(alertsJSON({{"db1", ""}, {"db2", ""}}, std::nullopt)), 200) << am.output();
  // A loaded machine may let Alertmanager flush the group with one alert
  // before the other joins; its next flush then says two.
  ASSERT_TRUE(waitFor("SELECT count(*) = 1 FROM incidents WHERE team_id = $1")) << am.output();
  ASSERT_TRUE(
      waitFor("SELECT count(*) = 1 AND bool_and(annotations->>'num_firing' = '2') FROM alerts "
              "WHERE team_id = $1"))
      << am.output();
  auto inc = db->queryRow("SELECT id, title, group_key, status, assigned_to FROM incidents WHERE team_id = $1", teamID);
  const int64_t incident = inc->i64(0);
  EXPECT_TRUE(inc->text(1).starts_with("[FIRING:")) << inc->text(1);
  EXPECT_NE(inc->text(1).find("] HighLoad"), std::string::npos) << inc->text(1);
  EXPECT_TRUE(inc->text(2).starts_with("event:")) << inc->text(2);
  EXPECT_EQ(inc->text(3), "triggered");
  EXPECT_EQ(inc->opt_i64(4), alice);
  auto alert =
      db->queryRow("SELECT labels->>'severity', annotations->>'num_firing' FROM alerts WHERE team_id = $1", teamID);
  EXPECT_EQ(alert->opt_text(0), "error");  // the receiver's default severity
  EXPECT_EQ(alert->opt_text(1), "2");

  // A third alert joins the group: the receiver sends the same key again.
  ASSERT_EQ(am.post(alertsJSON({{"db1", ""}, {"db2", ""}, {"db3", ""}}, std::nullopt)), 200) << am.output();
  ASSERT_TRUE(waitFor("SELECT bool_and(annotations->>'num_firing' = '3') FROM alerts WHERE team_id = $1"))
      << am.output();
  EXPECT_EQ(db->queryRow("SELECT count(*) FROM incidents WHERE team_id = $1", teamID)->i64(0), 1);
  EXPECT_EQ(db->queryRow("SELECT count(*) FROM alerts WHERE team_id = $1", teamID)->i64(0), 1);

  ASSERT_EQ(am.post(alertsJSON({{"db1", ""}, {"db2", ""}, {"db3", ""}}, Alertmanager::now() - 1)), 200) << am.output();
  ASSERT_TRUE(
      waitFor("SELECT bool_and(status = 'resolved' AND resolution_source = 'alerts') FROM incidents "
              "WHERE team_id = $1"))
      << am.output();
  EXPECT_EQ(eventTypes(incident),
            (std::vector<std::string>{"triggered", "assigned", "alert_added", "alert_resolved", "resolved"}));
}

}  // namespace
}  // namespace mirvak::test
