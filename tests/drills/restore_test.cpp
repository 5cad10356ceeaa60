// A backup taken while the server is in use, restored into a new cluster: a
// second server started on the restore serves the same incidents (records and
// timelines) and the same rota; the dump is one consistent instant (every body
// answered 200 before the dump began is in it, no body half in it); the
// restored server goes on opening incidents and paging. MIRVAK_DRILL_SCALE=drill
// makes it the longer drill of bench/drills.sh.
#include <sys/stat.h>

#include <cstdio>

#include "drills/load.h"
#include "e2e/child_process.h"
#include "support/pg_cluster.h"
#include "support/seed.h"
#include "support/testdb.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;
using drill::Clock;
using drill::msSince;

constexpr int kGroups = 20, kAlertsPerBody = 3, kQuiet = 5;

// A server process on dsn, paging through ntfy; waits until it serves.
void startServer(ChildProcess& p, const std::string& dsn, uint16_t port, const NtfyStandin& ntfy) {
  drill::serverEnv(dsn, port, ntfy);
  p.start({MIRVAK_SERVER_BIN});
  ASSERT_TRUE(ChildProcess::waitReady(port, "/healthz")) << p.output();
}

TEST(Restore, ADumpOfADatabaseInUseRestoredIntoANewClusterServesTheSameIncidentsAndRota) {
  const bool large = drill::atDrillScale();
  const int senders = large ? 8 : 2;
  const auto loadBefore = large ? 10s : 1s;

  TestDB db;
  NtfyStandin ntfy;
  const seed::Keyed admin = seed::person(*db, "restorer", {.admin = true});
  const int64_t team = seed::team(*db, "ops");
  seed::member(*db, team, admin.id, "owner");
  const int64_t bob = seed::user(*db, "bob");
  seed::member(*db, team, bob);
  const std::vector<std::string> days = {"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04"};
  for (size_t i = 0; i < days.size(); ++i) seed::onCall(*db, team, i % 2 ? bob : admin.id, days[i]);
  const std::string key = seed::integration(*db, team);
  const drill::HeaderList auth = {{"Authorization", "Bearer " + admin.key}};
  const std::string hook = "/api/integrations/" + key + "/alertmanager";

  ChildProcess source("mirvak-restore-a-");
  const uint16_t sourcePort = freePort();
  startServer(source, db.dsn(), sourcePort, ntfy);

  // The incidents that stay still while the dump runs, with work done on them.
  std::vector<int64_t> quiet;
  for (int g = 0; g < kQuiet; ++g) {
    ASSERT_EQ(httpRequest(sourcePort, "POST", hook, drill::stormBody("rq", g, kQuiet, 2), drill::kJson).status, 200);
    quiet.push_back(db->queryRow("SELECT id FROM incidents WHERE group_key = $1", "rq-g" + std::to_string(g))->i64(0));
  }
  ASSERT_EQ(httpRequest(sourcePort, "POST", fmt::format("/api/incidents/{}/acknowledge", quiet[0]), "", auth).status,
            200);
  ASSERT_EQ(httpRequest(sourcePort, "POST", fmt::format("/api/incidents/{}/notes", quiet[1]),
                        R"({"content":"the disk was full"})", {{"Content-Type", "application/json"}, auth[0]})
                .status,
            201);

  // The storm that keeps the database in use during the dump.
  const auto t0 = Clock::now();
  drill::Balancer lb({sourcePort});
  drill::Load storm(lb, t0, senders, drill::stormOf(key, "rs", kGroups, kAlertsPerBody), drill::kJson);
  std::this_thread::sleep_for(loadBefore);

  PgCluster target({"fsync=off", "timezone=Pacific/Kiritimati"});
  const std::string dump = target.dir() + "/mirvak.dump";
  const int64_t dumpStart = msSince(t0);
  ASSERT_EQ(target.runTool("pg_dump", {"-d", db.dsn(), "-Fc", "-f", dump}), 0) << target.log();
  const int64_t dumpEnd = msSince(t0);
  std::this_thread::sleep_for(500ms);
  storm.stop();
  const auto bodies = storm.byNumber();

  target.start();
  db::Conn(target.dsn()).execScript("CREATE DATABASE mirvak");
  const auto restoreStart = Clock::now();
  ASSERT_EQ(target.runTool("pg_restore", {"-d", target.dsn("mirvak"), "--no-owner", "--exit-on-error", dump}), 0)
      << target.log();
  const int64_t restoreMs = msSince(restoreStart);
  struct stat dumpStat {};
  ::stat(dump.c_str(), &dumpStat);

  const size_t pagesBefore = ntfy.count();
  ChildProcess restored("mirvak-restore-b-");
  const uint16_t restoredPort = freePort();
  startServer(restored, target.dsn("mirvak"), restoredPort, ntfy);
  std::shared_ptr<db::Pool> restoredDB = db::Open(target.dsn("mirvak"));

  // The same records, timelines and rota from both servers.
  int sameIncidents = 0;
  auto both = [&](const std::string& target) {
    const HttpResult a = httpRequest(sourcePort, "GET", target, "", auth);
    const HttpResult b = httpRequest(restoredPort, "GET", target, "", auth);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(b.status, 200) << target << ": " << b.body;
    EXPECT_EQ(b.body, a.body) << target;
    return a.status == 200 && a.body == b.body;
  };
  for (int64_t id : quiet)
    if (both(fmt::format("/api/incidents/{}", id)) & both(fmt::format("/api/incidents/{}/timeline", id)))
      ++sameIncidents;
  const std::string rota = fmt::format("/api/teams/{}/schedule?from=2026-03-01&to=2026-03-31", team);
  const bool sameRota = both(rota);
  const std::string rotaBody = httpRequest(restoredPort, "GET", rota, "", auth).body;
  for (const auto& day : days) EXPECT_NE(rotaBody.find(day), std::string::npos) << day << " missing from " << rotaBody;

  // One instant: what was answered 200 before the dump began is in it, and
  // every body is in it whole or not at all.
  std::map<int64_t, drill::Answer> early, asIfRefused;
  for (const auto& [i, a] : bodies) {
    if (a.status == 200 && a.answered < dumpStart) early[i] = a;
    drill::Answer refused = a;
    refused.status = 503;  // counted as "half" when partly present
    asIfRefused[i] = refused;
  }
  const drill::Stored earlyIn = drill::checkStored(*restoredDB, "rs", early, kGroups, kAlertsPerBody);
  const drill::Stored all = drill::checkStored(*restoredDB, "rs", asIfRefused, kGroups, kAlertsPerBody);
  int64_t answered = 0;
  for (const auto& [i, a] : bodies) answered += a.status == 200;

  // The restored server goes on: a new incident gets a new number and a page.
  const int64_t maxBefore = restoredDB->queryRow("SELECT max(id) FROM incidents")->i64(0);
  ASSERT_EQ(httpRequest(restoredPort, "POST", hook, drill::stormBody("rn", 0, 1, 1), drill::kJson).status, 200);
  const int64_t fresh = restoredDB->queryRow("SELECT id FROM incidents WHERE group_key = 'rn-g0'")->i64(0);
  bool paged = false;
  for (int i = 0; i < 100 && !(paged = drill::pagesByIncident(ntfy).contains(fresh)); ++i)
    std::this_thread::sleep_for(100ms);
  // Pages still queued in the dump go out from the restored server, a second time.
  std::this_thread::sleep_for(500ms);
  const int64_t again = static_cast<int64_t>(ntfy.count() - pagesBefore) - (paged ? 1 : 0);

  std::printf(
      "drill restore: pg_dump of %lld KB taken in %lld ms while %d senders kept posting (%zu bodies, %lld answered "
      "200); restored into a new cluster in %lld ms; incidents with identical record and timeline on both servers: "
      "%d of %d; rota identical: %s; bodies answered 200 before the dump began: %lld, missing from the restore: %lld; "
      "bodies in the restore: %lld whole, %lld half; new incident %lld on the restored server (restored ids up to "
      "%lld), "
      "paged: %s; pages the restored server sent again: %lld\n",
      static_cast<long long>(dumpStat.st_size / 1024), static_cast<long long>(dumpEnd - dumpStart), senders,
      bodies.size(), static_cast<long long>(answered), static_cast<long long>(restoreMs), sameIncidents, kQuiet,
      sameRota ? "yes" : "no", static_cast<long long>(earlyIn.sent), static_cast<long long>(earlyIn.lost),
      static_cast<long long>(all.whole), static_cast<long long>(all.half), static_cast<long long>(fresh),
      static_cast<long long>(maxBefore), paged ? "yes" : "no", static_cast<long long>(again));

  EXPECT_EQ(sameIncidents, kQuiet);
  EXPECT_TRUE(sameRota);
  EXPECT_GT(earlyIn.sent, 0) << "no body was stored before the dump";
  EXPECT_EQ(earlyIn.lost, 0) << "bodies answered 200 before the dump began are missing from it";
  EXPECT_EQ(all.half, 0) << "bodies half in the dump";
  EXPECT_GT(fresh, maxBefore);
  EXPECT_TRUE(paged);
  EXPECT_TRUE(source.running() && restored.running());
}

}  // namespace
}  // namespace mirvak::test
