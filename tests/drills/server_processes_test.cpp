// Real server processes on one database under a webhook storm: three
// processes sharing the groups, and one killed with kill -9 and restarted.
// Every body answered 200 has all its alerts and their links; a body
// answered otherwise (or not at all) is stored whole or not at all; one
// incident per group, one opening page per incident. And two processes
// delivering one backlog of pages on two channels: each page once.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/time.h"
#include "e2e/child_process.h"
#include "support/ntfy_standin.h"
#include "support/seed.h"
#include "support/testdb.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;

constexpr int kAlertsPerBody = 3, kGroups = 10, kSenders = 4;

std::string body(int i) {
  const std::string group = "storm-g" + std::to_string(i % kGroups);
  std::string s = R"({"version":"4","status":"firing","groupKey":")" + group +
                  R"(","groupLabels":{"alertname":"Storm"},"alerts":[)";
  for (int j = 0; j < kAlertsPerBody; ++j) {
    const std::string fp = "storm-" + std::to_string(i) + "-" + std::to_string(j);
    s += (j ? "," : "") + std::string(R"({"status":"firing","labels":{"alertname":"Storm","instance":")") + fp +
         R"("},"annotations":{},"startsAt":"2026-03-01T10:00:00Z","fingerprint":")" + fp + "\"}";
  }
  return s + "]}";
}

class ServerProcesses : public ::testing::Test {
 protected:
  TestDB db;
  NtfyStandin ntfy;
  int64_t team = seed::team(*db, "ops");
  std::string target = "/api/integrations/" + seed::integration(*db, team) + "/alertmanager";

  ServerProcesses() {
    ::setenv("MIRVAK_DB_DSN", db.dsn().c_str(), 1);
    ::setenv("MIRVAK_NTFY_URL", ntfy.url().c_str(), 1);
    ::setenv("MIRVAK_NTFY_FALLBACK_TOPIC", "storm", 1);
    ::setenv("MIRVAK_PUBLIC_URL", "https://pager.example.com", 1);
  }

  // Starts build/mirvak-server on port and waits until it serves.
  static void start(ChildProcess& p, uint16_t port) {
    ::setenv("MIRVAK_ADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    p.start({MIRVAK_SERVER_BIN});
    ASSERT_TRUE(ChildProcess::waitReady(port, "/healthz")) << p.output();
  }

  // Sends bodies 0..n-1 from kSenders threads, body i to ports[i % size];
  // status[i] is the answer, -1 for none. Runs in the background until
  // joined (the destructor of the returned threads).
  std::vector<int> status;
  std::atomic<int> next{0}, answered{0};
  std::vector<std::jthread> storm(int n, std::vector<uint16_t> ports) {
    status.assign(static_cast<size_t>(n), -1);
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([this, n, ports] {
        for (int i; (i = next++) < n;) {
          int st = -1;
          try {
            st = httpRequest(ports[static_cast<size_t>(i) % ports.size()], "POST", target, body(i),
                             {{"Content-Type", "application/json"}}, 10s)
                     .status;
          } catch (const std::exception&) {
            // Refused: the server is down.
          }
          status[static_cast<size_t>(i)] = st;
          if (st == 200) ++answered;
          else std::this_thread::sleep_for(20ms);  // down: do not spin through the bodies
        }
      });
    }
    return senders;
  }

  // Checks every body against the database; returns {answered 200, otherwise}.
  std::pair<int, int> checkBodies() {
    int ok = 0, notOk = 0;
    for (size_t i = 0; i < status.size(); ++i) {
      const std::string like = "storm-" + std::to_string(i) + "-%";
      const int64_t stored = seed::count(*db, "SELECT count(*) FROM alerts WHERE fingerprint LIKE $1", like);
      const int64_t linked = seed::count(*db,
                                         "SELECT count(*) FROM alerts a JOIN incident_alerts ia ON ia.alert_id = a.id "
                                         "JOIN incidents inc ON inc.id = ia.incident_id "
                                         "WHERE a.fingerprint LIKE $1 AND inc.group_key = $2",
                                         like, "storm-g" + std::to_string(i % kGroups));
      if (status[i] == 200) {
        ++ok;
        EXPECT_EQ(stored, kAlertsPerBody) << "body " << i << " was answered 200";
        EXPECT_EQ(linked, kAlertsPerBody) << "body " << i << " was answered 200";
      } else {
        ++notOk;
        EXPECT_TRUE(stored == 0 || stored == kAlertsPerBody) << "body " << i << " half stored: " << stored;
        EXPECT_EQ(linked, stored) << "body " << i;
      }
    }
    EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM incidents"), kGroups);
    EXPECT_EQ(seed::count(*db,
                          "SELECT count(*) FROM incidents i WHERE (SELECT count(*) FROM notifications n "
                          "WHERE n.incident_id = i.id AND n.kind = 'triggered') <> 1"),
              0);
    return {ok, notOk};
  }
};

TEST_F(ServerProcesses, ThreeProcessesOneIncidentAndOnePagePerGroup) {
  ChildProcess a("mirvak-a-"), b("mirvak-b-"), c("mirvak-c-");
  const uint16_t pa = freePort(), pb = freePort(), pc = freePort();
  start(a, pa);
  start(b, pb);
  start(c, pc);
  storm(300, {pa, pb, pc}).clear();  // joins

  const auto [ok, notOk] = checkBodies();
  EXPECT_EQ(notOk, 0);
  // Each opening page reaches ntfy once, whichever process delivered it.
  ASSERT_TRUE(ntfy.waitFor(kGroups));
  std::this_thread::sleep_for(500ms);  // room for a second publication, if one were coming
  std::map<std::string, int> perIncident;
  for (const auto& p : ntfy.publications()) ++perIncident[std::string(p.json.at("click").as_string())];
  EXPECT_EQ(perIncident.size(), static_cast<size_t>(kGroups));
  for (const auto& [click, n] : perIncident) EXPECT_EQ(n, 1) << click;
  std::printf("drill three-processes: %d bodies answered 200, %zu publications for %zu incidents\n", ok, ntfy.count(),
              perIncident.size());
}

// Both processes wake on the one commit that queues the backlog and race
// for it: the lease on each row lets exactly one of them send it. (A page
// goes twice only when a send outlives its lease, 90 s: not here, every
// receiver answers at once.)
TEST_F(ServerProcesses, TwoProcessesDeliverABacklogOnTwoChannelsEachPageOnce) {
  constexpr int kPages = 60;  // per channel
  NtfyStandin hook;
  const int64_t alice = seed::user(*db, "alice", {.ntfyTopic = "alice-topic"});
  const int64_t topicMethod =
      seed::count(*db, "SELECT id FROM contact_methods WHERE user_id = $1 AND kind = 'ntfy'", alice);
  const int64_t hookMethod = db->queryRow(
                                   "INSERT INTO contact_methods (user_id, kind, address, secret, verified_at, "
                                   "created_at) VALUES ($1, 'webhook', $2, 'whsec_c2VjcmV0', 1, 1) RETURNING id",
                                   alice, hook.url() + "/hook")
                                 ->i64(0);
  std::vector<int64_t> incidents;
  for (int i = 0; i < kPages; ++i)
    incidents.push_back(seed::incident(
        *db, team,
        {.title = "Page" + std::to_string(i), .triggeredAt = nowUnix(), .groupLabels = {}, .assignedTo = alice}));

  ChildProcess a("mirvak-deliver-a-"), b("mirvak-deliver-b-");
  const uint16_t pa = freePort(), pb = freePort();
  start(a, pa);
  start(b, pb);
  db->exec(
      "WITH ins AS (INSERT INTO notifications (incident_id, user_id, topic, kind, created_at, send_after, channel, "
      "contact_method_id) SELECT i, $2, m.address, 'triggered', $3, $3, m.kind, m.id FROM unnest($1::bigint[]) AS i "
      "CROSS JOIN contact_methods m WHERE m.id IN ($4, $5) RETURNING id) "
      "SELECT pg_notify('mirvak_outbox', '') FROM ins LIMIT 1",
      incidents, alice, nowUnix(), topicMethod, hookMethod);

  ASSERT_TRUE(ntfy.waitFor(kPages, 60s)) << a.output() << b.output();
  ASSERT_TRUE(hook.waitFor(kPages, 60s)) << a.output() << b.output();
  std::this_thread::sleep_for(500ms);  // room for a second send, if one were coming
  std::map<std::string, int> pushes, posts;
  for (const auto& p : ntfy.publications()) ++pushes[p.sequenceID()];
  for (const auto& p : hook.publications()) ++posts[std::string(p.headers.get("webhook-id"))];
  EXPECT_EQ(pushes.size(), static_cast<size_t>(kPages));
  EXPECT_EQ(posts.size(), static_cast<size_t>(kPages));
  for (const auto& [id, n] : pushes) EXPECT_EQ(n, 1) << id;
  for (const auto& [id, n] : posts) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM notifications WHERE sent_at IS NULL OR attempts <> 1"), 0);
  std::printf("drill two-deliverers: %zu pushes, %zu webhook posts for %d pages each\n", ntfy.count(), hook.count(),
              kPages);
}

TEST_F(ServerProcesses, KilledInAStormAndRestartedLosesNothing) {
  ChildProcess first("mirvak-killed-"), second("mirvak-restarted-");
  const uint16_t port = freePort();
  start(first, port);
  const int bodies = 400;
  auto senders = storm(bodies, {port});
  while (answered < bodies / 4 && next < bodies) std::this_thread::sleep_for(1ms);
  first.kill();
  start(second, port);
  senders.clear();  // joins

  const auto [ok, notOk] = checkBodies();
  EXPECT_GT(notOk, 0) << "the kill came after the storm";
  std::printf("drill server-killed: %d bodies, %d answered 200, %d otherwise\n", bodies, ok, notOk);
}

}  // namespace
}  // namespace mirvak::test
