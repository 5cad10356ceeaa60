// The whole road of a page: an alert pushed into the real Alertmanager
// reaches the server, the person on call gets the opening page with an
// Acknowledge button at once, pressing it (no session) acknowledges the
// incident and nothing more is paged; resolving the alert sends the
// resolved notice to the same topic.
#include <chrono>
#include <mutex>
#include <thread>

#include "core/time.h"
#include "e2e/alertmanager.h"
#include "paging/worker.h"
#include "support/api_fixture.h"
#include "support/ntfy_standin.h"
#include "support/test_server.h"

namespace mirvak::test {
namespace {

class PagingE2E : public ApiTest {};

TEST_F(PagingE2E, AlertToPageToAcknowledgeToResolvedNotice) {
  if (::access(kAlertmanagerBin, X_OK) != 0)
    GTEST_SKIP() << kAlertmanagerBin << " is not installed (scripts/deps.sh installs prometheus-alertmanager)";

  NtfyStandin ntfy;
  // The server's own address is its public one, so the button points back at it.
  std::mutex mu;
  Handler server;
  TestServer srv([&](Request& r, Response& w) {
    Handler h;
    {
      std::lock_guard g(mu);
      h = server;
    }
    h(r, w);
  });
  Config c = cfg;
  c.NtfyURL = ntfy.url();
  c.PublicURL = "http://127.0.0.1:" + std::to_string(srv.port());
  const NotifyConfig pagingNC = notifyConfigFrom(c);
  {
    std::lock_guard g(mu);
    server = NewRouter(db.pool(), "test", pagingNC, c).handler;
  }

  const int64_t teamID = team("ops");
  const int64_t alice = user("alice");
  db->exec("UPDATE users SET ntfy_topic = 'alice-pager' WHERE id = $1", alice);
  const int64_t bob = user("bob");
  db->exec("UPDATE users SET ntfy_topic = 'bob-pager' WHERE id = $1", bob);
  member(teamID, alice, "owner");
  member(teamID, bob);
  // Tomorrow too: a loaded run may cross a midnight before the page.
  onCall(teamID, alice);
  onCall(teamID, alice, utcDate(nowUnix() + 86400));
  // A ladder that would page bob after level 1's wait.
  db->exec("INSERT INTO escalation_policies (team_id) VALUES ($1)", teamID);
  for (auto [pos, who] : std::vector<std::pair<int64_t, int64_t>>{{1, alice}, {2, bob}}) {
    const int64_t level = db->queryRow(
                                "INSERT INTO escalation_levels (team_id, \"position\", timeout_seconds) "
                                "VALUES ($1, $2, 60) RETURNING id",
                                teamID, pos)
                              ->i64(0);
    db->exec("INSERT INTO escalation_targets (level_id, kind, user_id) VALUES ($1, 'user', $2)", level, who);
  }

  paging::NotifierOptions opts;
  opts.transport = paging::httpTransport(std::chrono::seconds(5));
  auto notifier = paging::StartNotifier(db.pool(), db.dsn(), pagingNC, opts);
  ASSERT_NE(notifier, nullptr);

  const std::string key = integration(teamID);
  Alertmanager am("http://127.0.0.1:" + std::to_string(srv.port()) + "/api/integrations/" + key + "/alertmanager");
  ASSERT_TRUE(am.waitReady()) << am.output();

  const int64_t start = Alertmanager::now() - 60;
  auto alertJSON = [&](std::optional<int64_t> endsAt) {
    json::object a;
    a["labels"] = json::object{{"alertname", "DiskFull"}, {"cluster", "prod"}, {"severity", "critical"}};
    a["startsAt"] = rfc3339(start);
    if (endsAt) a["endsAt"] = rfc3339(*endsAt);
    return json::serialize(json::array{a});
  };

  // The opening page: delivered on the commit's wake-up, not the next tick.
  ASSERT_EQ(am.post(alertJSON(std::nullopt)), 200) << am.output();
  ASSERT_TRUE(ntfy.waitFor(1, std::chrono::seconds(60))) << am.output();
  const auto page = ntfy.publications()[0];
  EXPECT_EQ(page.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(page.json.at("topic"), "alice-pager");
  EXPECT_EQ(page.json.at("title"), "DiskFull");  // grouped by alertname only: no cluster label
  EXPECT_EQ(page.json.at("priority"), 5);
  const json::object& action = page.json.at("actions").at(0).as_object();
  EXPECT_EQ(action.at("label"), "Acknowledge");
  EXPECT_EQ(action.at("method"), "POST");
  const std::string url(action.at("url").as_string());
  const std::string prefix = c.PublicURL + "/api/notify/ack/";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;

  // Pressing the button: a bare POST to that address over the wire, no session.
  HttpResult pressed = httpRequest(srv.port(), "POST", url.substr(c.PublicURL.size()));
  EXPECT_EQ(pressed.status, 200) << pressed.body;
  EXPECT_EQ(json::parse(pressed.body).at("status"), "acknowledged");
  const int64_t incidentID = db->queryRow("SELECT id FROM incidents WHERE team_id = $1", teamID)->i64(0);
  const auto row =
      db->queryRow("SELECT status, acknowledged_by, escalation_level FROM incidents WHERE id = $1", incidentID);
  EXPECT_EQ(row->text(0), "acknowledged");
  EXPECT_EQ(row->opt_i64(1), alice);
  EXPECT_EQ(row->i64(2), 0);

  // Later ticks page nobody: not the ladder's next level (its wait long
  // over), and, with the ladder gone, no reminder either.
  notifier->waitIdle();
  db->exec("UPDATE incidents SET escalation_level_at = $2 WHERE id = $1", incidentID, nowUnix() - 3600);
  notifier->runOnce(Trigger::tick);
  db->exec("DELETE FROM escalation_policies WHERE team_id = $1", teamID);
  db->exec("UPDATE notifications SET created_at = created_at - 7200 WHERE incident_id = $1", incidentID);
  notifier->runOnce(Trigger::tick);
  notifier->waitIdle();
  // The acknowledgement took the page off alice's devices, and that is all.
  ASSERT_EQ(ntfy.count(), 2u);
  EXPECT_EQ(ntfy.clears().size(), 1u);
  EXPECT_EQ(ntfy.publications()[1].sequenceID(), page.sequenceID());

  // Resolved in Alertmanager: the notice follows to the same topic, in the page's place.
  ASSERT_EQ(am.post(alertJSON(Alertmanager::now() - 1)), 200) << am.output();
  ASSERT_TRUE(ntfy.waitFor(3, std::chrono::seconds(60))) << am.output();
  const auto notice = ntfy.publications()[2];
  EXPECT_EQ(notice.sequenceID(), page.sequenceID());
  EXPECT_EQ(notice.json.at("topic"), "alice-pager");
  EXPECT_EQ(notice.json.at("title"), "Resolved: DiskFull");
  EXPECT_FALSE(notice.json.as_object().contains("actions"));
  notifier->stop();

  std::vector<std::string> kinds;
  for (const auto& r : db->query("SELECT coalesce(detail, '') FROM incident_events WHERE incident_id = $1 "
                                 "AND type = 'notified' ORDER BY id",
                                 incidentID))
    kinds.push_back(r.text(0));
  EXPECT_EQ(kinds, (std::vector<std::string>{"triggered", "resolved"}));
}

}  // namespace
}  // namespace mirvak::test
