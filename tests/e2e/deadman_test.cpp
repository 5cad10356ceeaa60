// A dead-man switch with the real Alertmanager: a watchdog alert that
// Alertmanager keeps re-sending is a healthy heartbeat and opens nothing;
// once the re-sends stop, one maintenance pass opens the dead-man incident
// and the person on call is paged.
#include <chrono>
#include <memory>
#include <thread>

#include "core/time.h"
#include "e2e/alertmanager.h"
#include "maintenance/sweeper.h"
#include "paging/worker.h"
#include "support/api_fixture.h"
#include "support/ntfy_standin.h"
#include "support/test_server.h"

namespace mirvak::test {
namespace {

class DeadmanE2E : public ApiTest {};

TEST_F(DeadmanE2E, ResentWatchdogStaysHealthyItsSilencePages) {
  if (::access(kAlertmanagerBin, X_OK) != 0)
    GTEST_SKIP() << kAlertmanagerBin << " is not installed (scripts/deps.sh installs prometheus-alertmanager)";

  NtfyStandin ntfy;
  Config c = cfg;
  c.NtfyURL = ntfy.url();
  const NotifyConfig pagingNC = notifyConfigFrom(c);
  TestServer srv(NewRouter(db.pool(), "test", pagingNC, c));

  const int64_t teamID = team("ops");
  const int64_t alice = user("alice");
  db->exec("UPDATE users SET ntfy_topic = 'alice-pager' WHERE id = $1", alice);
  member(teamID, alice, "owner");
  // Tomorrow too: a loaded run may cross a midnight before the page.
  onCall(teamID, alice);
  onCall(teamID, alice, utcDate(nowUnix() + 86400));
  db->exec(
      "INSERT INTO deadman_switches (team_id, name, matcher, timeout_seconds) "
      "VALUES ($1, 'watchdog', 'alertname=Watchdog', 600)",
      teamID);

  const std::string key = integration(teamID);
  // Re-sends the unchanged group every second, as a watchdog needs.
  auto am = std::make_unique<Alertmanager>(
      "http://127.0.0.1:" + std::to_string(srv.port()) + "/api/integrations/" + key + "/alertmanager", "1s");
  ASSERT_TRUE(am->waitReady()) << am->output();

  auto waitFor = [&](const std::string& sql) {
    for (int i = 0; i < 600; ++i) {
      if (db->queryRow(sql, teamID)->boolean(0)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  auto sweep = [&] { maintenance::Sweep({}, *db, std::chrono::hours(168), std::chrono::hours(6), pagingNC); };

  json::object watchdog;
  watchdog["labels"] = json::object{{"alertname", "Watchdog"}, {"severity", "none"}};
  watchdog["annotations"] = json::object{{"summary", "the alerting pipeline works"}};
  watchdog["startsAt"] = rfc3339(Alertmanager::now() - 60);
  ASSERT_EQ(am->post(json::serialize(json::array{watchdog})), 200) << am->output();
  ASSERT_TRUE(waitFor("SELECT count(*) = 1 FROM alerts WHERE team_id = $1 AND name = 'Watchdog'")) << am->output();

  // Re-sends keep it current: pushed an hour into the past, it comes back.
  db->exec("UPDATE alerts SET received_at = $2 WHERE team_id = $1", teamID, nowUnix() - 3600);
  ASSERT_TRUE(
      waitFor("SELECT bool_and(received_at > " + std::to_string(nowUnix() - 600) + ") FROM alerts WHERE team_id = $1"))
      << am->output();
  sweep();
  EXPECT_EQ(db->queryRow("SELECT count(*) FROM incidents WHERE team_id = $1", teamID)->i64(0), 0);
  EXPECT_EQ(db->queryRow("SELECT status FROM alerts WHERE team_id = $1", teamID)->text(0), "firing");

  // The monitoring path goes quiet: no more re-sends, and the last one is
  // now older than the switch allows.
  am.reset();
  db->exec("UPDATE alerts SET received_at = $2 WHERE team_id = $1", teamID, nowUnix() - 601);
  sweep();
  auto inc =
      db->queryRow("SELECT id, title, group_key, assigned_to, severity FROM incidents WHERE team_id = $1", teamID);
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->text(1), "No heartbeat from Watchdog");
  EXPECT_EQ(inc->text(2).rfind("deadman:", 0), 0u);
  EXPECT_EQ(inc->opt_i64(3), alice);
  EXPECT_EQ(inc->opt_text(4), "critical");

  paging::NotifierOptions opts;
  opts.transport = paging::httpTransport(std::chrono::seconds(5));
  auto notifier = paging::StartNotifier(db.pool(), db.dsn(), pagingNC, opts);
  ASSERT_NE(notifier, nullptr);
  ASSERT_TRUE(ntfy.waitFor(1, std::chrono::seconds(60)));
  notifier->stop();
  const auto page = ntfy.publications()[0];
  EXPECT_EQ(page.json.at("topic"), "alice-pager");
  EXPECT_NE(std::string(page.json.at("title").as_string()).find("No heartbeat from Watchdog"), std::string::npos)
      << page.body;
  EXPECT_EQ(ntfy.count(), 1u);
}

}  // namespace
}  // namespace mirvak::test
