// A rolling upgrade: two server processes on one database behind a balancer,
// under webhooks and API reads; one is taken out of the balancer, stopped
// with SIGTERM and replaced by the next release's build, whose migration adds
// a column while the other process keeps serving; then it goes back in.
// Nothing is refused or answered other than 200, nothing stored is lost,
// every opening page goes out. MIRVAK_DRILL_SCALE=drill makes it the longer
// drill of bench/drills.sh.
#include <cstdio>
#include <regex>
#include <sstream>

#include "drills/load.h"
#include "e2e/child_process.h"
#include "support/seed.h"
#include "support/testdb.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;
using drill::Clock;
using drill::msSince;

constexpr int kGroups = 10, kAlertsPerBody = 3;

TEST(Upgrade, OneOfTwoProcessesReplacedByABuildWhoseMigrationAddsAColumnNothingRefusedOrLost) {
  const bool large = drill::atDrillScale();
  const int senders = large ? 8 : 4, readers = large ? 2 : 1;
  const auto phase = large ? 5s : 1s;

  TestDB db;
  NtfyStandin ntfy;
  const seed::Keyed admin = seed::person(*db, "upgrader", {.admin = true});
  const int64_t team = seed::team(*db, "ops");
  seed::member(*db, team, admin.id, "owner");
  const std::string key = seed::integration(*db, team);
  const drill::HeaderList auth = {{"Authorization", "Bearer " + admin.key}};
  auto start = [&](ChildProcess& p, const char* program, uint16_t port) {
    drill::serverEnv(db.dsn(), port, ntfy);
    p.start({program});
    return ChildProcess::waitReady(port, "/healthz");
  };
  ChildProcess a("mirvak-upgrade-a-"), b("mirvak-upgrade-b-"), next("mirvak-upgrade-next-");
  const uint16_t pa = freePort(), pb = freePort();
  ASSERT_TRUE(start(a, MIRVAK_SERVER_BIN, pa)) << a.output();
  ASSERT_TRUE(start(b, MIRVAK_SERVER_BIN, pb)) << b.output();

  // An incident to read while the load runs: its record and timeline.
  ASSERT_EQ(httpRequest(pa, "POST", "/api/integrations/" + key + "/alertmanager", drill::stormBody("uq", 0, 1, 2),
                        drill::kJson)
                .status,
            200);
  const int64_t watched = db->queryRow("SELECT id FROM incidents WHERE group_key = 'uq-g0'")->i64(0);
  const std::vector<std::string> reads = {"/api/incidents", fmt::format("/api/incidents/{}", watched),
                                          fmt::format("/api/incidents/{}/timeline", watched)};

  const auto t0 = Clock::now();
  drill::Balancer lb({pa, pb});
  drill::Load storm(lb, t0, senders, drill::stormOf(key, "up", kGroups, kAlertsPerBody), drill::kJson);
  drill::Load reader(
      lb, t0, readers,
      [&](int64_t i, std::string& method, std::string& target, std::string&) {
        method = "GET";
        target = reads[static_cast<size_t>(i) % reads.size()];
      },
      auth, 20ms);
  std::this_thread::sleep_for(phase);

  // As a balancer drains a process: out of the rotation, requests already
  // sent to it finish, then SIGTERM.
  const int64_t tOut = msSince(t0);
  lb.remove(pb);
  std::this_thread::sleep_for(1s);
  const int stopped = b.stop();
  const int64_t tStopped = msSince(t0);
  ASSERT_TRUE(start(next, MIRVAK_SERVER_NEXT_BIN, pb)) << next.output();
  const int64_t tNext = msSince(t0);
  const bool column = db->queryRow(
                            "SELECT count(*) FROM information_schema.columns WHERE table_name = 'incidents' "
                            "AND column_name = 'handover_note'")
                          ->i64(0) == 1;
  lb.add(pb);
  std::this_thread::sleep_for(phase);
  storm.stop();
  reader.stop();
  const int64_t tEnd = msSince(t0);

  drill::Stored st;
  for (int i = 0; i < 300; ++i) {
    st = drill::checkStored(*db, "up", storm.byNumber(), kGroups, kAlertsPerBody);
    if (st.unsent == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  std::map<int64_t, int> pages;
  int64_t unpaged = 0;
  for (int i = 0; i < 100; ++i) {
    pages = drill::pagesByIncident(ntfy);
    unpaged = 0;
    for (int64_t id : st.incidentIDs) unpaged += !pages.contains(id);
    if (unpaged == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  int64_t twice = 0;
  for (int64_t id : st.incidentIDs) twice += pages.contains(id) && pages[id] > 1;
  const auto hooks = storm.answers(), got = reader.answers();
  // The log of the process that kept serving: request lines answered 2xx,
  // its start-up lines and its deliveries; anything else is a fault.
  std::vector<std::string> faults;
  {
    static const std::regex normal(
        R"(^\S+ \S+ ("[A-Z]+" "[^"]*" 2\d\d |open files: |mirvak-server .* listening on |notifier: (publishing to|delivered)))");
    std::istringstream lines(a.output());
    for (std::string line; std::getline(lines, line);)
      if (!std::regex_search(line, normal)) faults.push_back(line);
  }
  int64_t badReads = 0;
  for (const auto& r : reader.answers()) badReads += r.status != 200;

  std::printf(
      "drill upgrade: two processes, one taken out at +%.1f s, stopped (exit status %d) %lld ms later, the next "
      "release serving on its port %lld ms after that (migration adding incidents.handover_note: %s), back in until "
      "+%.1f s; %s; webhooks: %s; API reads: %s; the process that kept serving: %s, %zu other lines in its log; "
      "opening "
      "pages published for %zu of %lld incidents (%lld twice, %lld never)\n",
      tOut / 1000.0, stopped, static_cast<long long>(tStopped - tOut), static_cast<long long>(tNext - tStopped),
      column ? "applied" : "missing", tEnd / 1000.0, st.summary().c_str(), drill::statuses(hooks).c_str(),
      drill::statuses(got).c_str(), a.running() ? "running" : "gone", faults.size(),
      static_cast<size_t>(st.incidents - unpaged), static_cast<long long>(st.incidents), static_cast<long long>(twice),
      static_cast<long long>(unpaged));

  EXPECT_EQ(stopped, 0) << "SIGTERM: exit status";
  EXPECT_TRUE(column) << next.output();
  EXPECT_EQ(st.notOk, 0) << "webhooks not answered 200: " << drill::statuses(hooks);
  EXPECT_EQ(badReads, 0) << "API reads not answered 200: " << drill::statuses(got);
  EXPECT_EQ(st.lost, 0);
  EXPECT_EQ(st.incidents, kGroups);
  EXPECT_EQ(st.badPages, 0);
  EXPECT_EQ(st.unsent, 0);
  EXPECT_EQ(unpaged, 0);
  EXPECT_TRUE(a.running() && next.running());
  for (const auto& f : faults) ADD_FAILURE() << "in the log of the process that kept serving: " << f;
}

}  // namespace
}  // namespace mirvak::test
