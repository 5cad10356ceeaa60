// kill -9 of the server in the middle of a storm, then a restart on the same
// database: every body answered 200 has all its alerts, their links and one
// opening page per incident; a body answered otherwise (or not at all) is
// stored whole or not at all.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "e2e/child_process.h"
#include "support/ntfy_standin.h"
#include "support/seed.h"
#include "support/testdb.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;

// Four sender threads post numbered bodies to one port while the test thread kills the first
// process and starts a second on the same port and database. A shared counter hands out the
// numbers, and status keeps each answer under its number. Once the senders are joined, the number
// leads back to the body's alerts and group key, so its answer can be held against the stored
// rows.
constexpr int kBodies = 400, kAlertsPerBody = 3, kGroups = 10, kSenders = 4;

// The number alone fixes the group and the fingerprints: body 17 goes to storm-g7 with storm-17-0
// to storm-17-2, and the queries after the storm rebuild those same strings.
std::string body(int i) {
  const std::string group = "storm-g" + std::to_string(i % kGroups);
  std::string s = R"({"version":"4","status":"firing","groupKey":")" + group + R"(","groupLabels":{"alertname":"Storm"},"alerts":[)";
  for (int j = 0; j < kAlertsPerBody; ++j) {
    const std::string fp = "storm-" + std::to_string(i) + "-" + std::to_string(j);
    s += (j ? "," : "") + std::string(R"({"status":"firing","labels":{"alertname":"Storm","instance":")") + fp +
         R"("},"annotations":{},"startsAt":"2026-03-01T10:00:00Z","fingerprint":")" + fp + "\"}";
  }
  return s + "]}";
}

TEST(ServerKilled, EveryBodyAnswered200IsWholeAfterAKillAndARestart) {
  TestDB db;
  NtfyStandin ntfy;
  const int64_t team = seed::team(*db, "ops");
  const std::string target = "/api/integrations/" + seed::integration(*db, team) + "/alertmanager";
  const uint16_t port = freePort();
  ::setenv("MIRVAK_ADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("MIRVAK_DB_DSN", db.dsn().c_str(), 1);
  ::setenv("MIRVAK_NTFY_URL", ntfy.url().c_str(), 1);
  ::setenv("MIRVAK_NTFY_FALLBACK_TOPIC", "storm", 1);
  ::setenv("MIRVAK_PUBLIC_URL", "https://pager.example.com", 1);

  // Declared before the senders, so an early return joins the threads first and stops the servers
  // after.
  ChildProcess first("mirvak-killed-"), second("mirvak-restarted-");
  first.start({MIRVAK_SERVER_BIN});
  ASSERT_TRUE(ChildProcess::waitReady(port, "/healthz")) << first.output();

  std::vector<int> status(kBodies, -1);  // -1: no answer (refused or cut off)
  std::atomic<int> next{0}, answered{0};
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      // The atomic next++ gives each number to one thread, so no two threads write the same status
      // element.
      for (int i; (i = next++) < kBodies;) {
        try {
          status[i] = httpRequest(port, "POST", target, body(i), {{"Content-Type", "application/json"}}, 10s).status;
        } catch (const std::exception&) {
          status[i] = -1;
        }
        if (status[i] == 200) ++answered;
        else std::this_thread::sleep_for(20ms);  // down: do not spin through the bodies
      }
    });
  }
  while (answered < kBodies / 4 && next < kBodies) std::this_thread::sleep_for(1ms);
  // Reached after 100 answers of 200, or when the numbers run out, so a failing server cannot hang
  // the wait.
  first.kill();
  second.start({MIRVAK_SERVER_BIN});
  ASSERT_TRUE(ChildProcess::waitReady(port, "/healthz")) << second.output();
  // Must come before the checks: until the join, status is still being written and bodies may
  // still be stored.
  senders.clear();  // joins

  int ok = 0, notOk = 0;
  for (int i = 0; i < kBodies; ++i) {
    // The dash before % keeps body 1 from also matching storm-10-0.
    const int64_t stored = seed::count(*db, "SELECT count(*) FROM alerts WHERE fingerprint LIKE $1",
                                       "storm-" + std::to_string(i) + "-%");
    // Counts link rows into the body's own group, so a missing link gives less than 3 and a
    // doubled one more.
    const int64_t linked = seed::count(*db,
                                       "SELECT count(*) FROM alerts a JOIN incident_alerts ia ON ia.alert_id = a.id "
                                       "JOIN incidents inc ON inc.id = ia.incident_id "
                                       "WHERE a.fingerprint LIKE $1 AND inc.group_key = $2",
                                       "storm-" + std::to_string(i) + "-%", "storm-g" + std::to_string(i % kGroups));
    if (status[i] == 200) {
      ++ok;
      EXPECT_EQ(stored, kAlertsPerBody) << "body " << i << " was answered 200";
      EXPECT_EQ(linked, kAlertsPerBody) << "body " << i << " was answered 200";
    } else {
      ++notOk;
      EXPECT_TRUE(stored == 0 || stored == kAlertsPerBody) << "body " << i << " half stored: " << stored;
      // Rules out alerts stored without their links: only 0 and 0 or 3 and 3 pass both checks.
      EXPECT_EQ(linked, stored) << "body " << i;
    }
  }
  EXPECT_GT(notOk, 0) << "the kill came after the storm";
  EXPECT_GT(ok, kBodies / 4);
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM incidents"), kGroups);
  // Counts the incidents that break the rule, so no opening page and two of them both show up.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM incidents i WHERE (SELECT count(*) FROM notifications n "
                             "WHERE n.incident_id = i.id AND n.kind = 'triggered') <> 1"),
            0);
  std::printf("drill server-killed: %d bodies, %d answered 200, %d otherwise; lost 0\n", kBodies, ok, notOk);
}

}  // namespace
}  // namespace mirvak::test
