// The database failing over under load: a primary and a streaming standby
// made with pg_basebackup (replication synchronous), one server process given
// both in a multi-host DSN with target_session_attrs=read-write, a webhook
// storm, API readers and a readiness probe. The primary is stopped with an
// immediate shutdown and the standby promoted. The same process carries on
// against the new primary: its pool drops the connections that failed, its
// listener for prompt delivery comes back, the notifier's lock is taken on the
// new primary. Every body answered 200 is stored whole there, no other is half
// stored, every opening page goes out. MIRVAK_DRILL_SCALE=drill makes it the
// longer drill of bench/drills.sh.
#include <cstdio>

#include "drills/load.h"
#include "e2e/child_process.h"
#include "metrics/exposition.h"
#include "support/pg_cluster.h"
#include "support/seed.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;
using drill::Clock;
using drill::msSince;

constexpr int kGroups = 10, kAlertsPerBody = 3;

struct Scale {
  int senders, readers;
  std::chrono::milliseconds before, detect, after;
};

Scale scale() { return drill::atDrillScale() ? Scale{8, 2, 10s, 5s, 10s} : Scale{4, 1, 2s, 500ms, 2s}; }

// The first answer with status 200 to a request sent at or after from; nullptr when none.
const drill::Answer* firstOkFrom(const std::vector<drill::Answer>& answers, int64_t from) {
  const drill::Answer* first = nullptr;
  for (const auto& a : answers)
    if (a.status == 200 && a.sent >= from && (!first || a.answered < first->answered)) first = &a;
  return first;
}

template <class Pred>
bool waitUntil(std::chrono::milliseconds limit, Pred pred) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

TEST(Failover, ThePrimaryStopsTheStandbyIsPromotedAndNothingAnswered200IsLost) {
  const Scale sc = scale();
  const std::vector<std::string> settings = {"fsync=off", "timezone=Pacific/Kiritimati", "max_connections=100"};
  PgCluster primary(settings);
  primary.start();
  db::Conn(primary.dsn()).execScript("CREATE DATABASE mirvak");
  std::vector<std::string> standbySettings = settings;
  standbySettings.push_back("cluster_name=standby");  // its name at the primary
  PgCluster standby(primary, standbySettings);
  standby.start();
  {
    db::Conn c(primary.dsn());
    c.execScript("ALTER SYSTEM SET synchronous_standby_names = 'standby'");
    c.query("SELECT pg_reload_conf()");
    ASSERT_TRUE(waitUntil(20s, [&] {
      return c.query(
                  "SELECT count(*) FROM pg_stat_replication WHERE application_name = 'standby' "
                  "AND sync_state = 'sync' AND state = 'streaming'")[0]
                 .i64(0) == 1;
    })) << standby.log();
  }
  const std::string dsn =
      fmt::format("host=127.0.0.1,127.0.0.1 port={},{} user=postgres dbname=mirvak target_session_attrs=read-write",
                  primary.port(), standby.port());

  NtfyStandin ntfy;
  const uint16_t port = freePort();
  drill::serverEnv(dsn, port, ntfy);
  ChildProcess server("mirvak-failover-");
  server.start({MIRVAK_SERVER_BIN});
  ASSERT_TRUE(ChildProcess::waitReady(port, "/healthz")) << server.output();

  // The test's own pool follows the primary through the same DSN.
  std::shared_ptr<db::Pool> pool = db::Open(dsn);
  const int64_t team = seed::team(*pool, "ops");
  const std::string key = seed::integration(*pool, team);
  const seed::Keyed admin = seed::person(*pool, "drill-admin", {.admin = true});
  const drill::HeaderList auth = {{"Authorization", "Bearer " + admin.key}};

  const auto t0 = Clock::now();
  drill::Balancer lb({port});
  drill::Load storm(lb, t0, sc.senders, drill::stormOf(key, "fo", kGroups, kAlertsPerBody), drill::kJson);
  drill::Load readers(lb, t0, sc.readers, drill::get("/api/incidents"), auth, 50ms);
  drill::Load ready(lb, t0, 1, drill::get("/readyz"), {}, 100ms);
  std::this_thread::sleep_for(sc.before);

  const int64_t tStop = msSince(t0);
  primary.stopImmediately();
  std::this_thread::sleep_for(sc.detect);  // a failover manager notices, then promotes
  const int64_t tPromote = msSince(t0);
  const auto wallPromoted = std::chrono::system_clock::now();
  standby.promote();
  const int64_t tPromoted = msSince(t0);
  waitUntil(30s, [&] { return firstOkFrom(storm.answers(), tPromoted) != nullptr; });
  std::this_thread::sleep_for(sc.after);
  storm.stop();
  readers.stop();
  ready.stop();
  const int64_t tEnd = msSince(t0);

  // Every opening page goes out from the new primary.
  drill::Stored st;
  waitUntil(60s, [&] {
    st = drill::checkStored(*pool, "fo", storm.byNumber(), kGroups, kAlertsPerBody);
    return st.unsent == 0;
  });
  std::map<int64_t, int> pages;
  waitUntil(10s, [&] {
    pages = drill::pagesByIncident(ntfy);
    for (int64_t id : st.incidentIDs)
      if (!pages.contains(id)) return false;
    return true;
  });
  int64_t unpaged = 0, twice = 0;
  for (int64_t id : st.incidentIDs) {
    if (!pages.contains(id)) ++unpaged;
    else if (pages[id] > 1) ++twice;
  }

  // The listener is back on the new primary: the page of an incident opened
  // now goes out at once, not at the next 30-s tick.
  const bool listening =
      waitUntil(40s, [&] { return server.output().find("notifier: listening again") != std::string::npos; });
  const auto tProbe = Clock::now();
  ASSERT_EQ(httpRequest(port, "POST", "/api/integrations/" + key + "/alertmanager", drill::stormBody("fl", 0, 1, 1),
                        drill::kJson)
                .status,
            200);
  const int64_t probeIncident = pool->queryRow("SELECT id FROM incidents WHERE group_key = 'fl-g0'")->i64(0);
  const bool probePaged = waitUntil(10s, [&] { return drill::pagesByIncident(ntfy).contains(probeIncident); });
  const int64_t probeMs = msSince(tProbe);

  // The notifier's passes run again, under their lock on the new primary.
  const std::vector<Sample> samples = parseExposition(httpRequest(port, "GET", "/metrics", "", auth).body);
  const double lastPass =
      sampleValue(samples, "mirvak_worker_last_success_timestamp_seconds", {{"worker", "notifier"}});
  const double promotedAt = std::chrono::duration<double>(wallPromoted.time_since_epoch()).count();

  const auto hooks = storm.answers(), reads = readers.answers(), probes = ready.answers();
  const drill::Answer* hookBack = firstOkFrom(hooks, tStop);
  const drill::Answer* readBack = firstOkFrom(reads, tStop);
  const drill::Answer* readyBack = firstOkFrom(probes, tStop);
  const int64_t hookGap = hookBack ? hookBack->answered - tStop : -1;
  const int64_t readGap = readBack ? readBack->answered - tStop : -1;
  const int64_t readyGap = readyBack ? readyBack->answered - tStop : -1;

  std::printf(
      "drill failover: primary stopped (immediate) at +%.1f s, standby promoted %.1f s later (promotion took %lld ms), "
      "load until +%.1f s; %s; webhooks sent before the stop: %s; between the stop and the promotion: %s; after: %s; "
      "no webhook stored for %.1f s, no API read for %.1f s, /readyz failing for %.1f s (%s); "
      "API reads: %s; opening pages published for %zu of %lld incidents (%lld twice, %lld never); "
      "listening again on the new primary: %s, a new incident's page %lld ms after its webhook; "
      "notifier's last pass %.1f s after the promotion\n",
      tStop / 1000.0, (tPromote - tStop) / 1000.0, static_cast<long long>(tPromoted - tPromote), tEnd / 1000.0,
      st.summary().c_str(), drill::statuses(hooks, 0, tStop).c_str(), drill::statuses(hooks, tStop, tPromoted).c_str(),
      drill::statuses(hooks, tPromoted).c_str(), hookGap / 1000.0, readGap / 1000.0, readyGap / 1000.0,
      drill::statuses(probes, tStop).c_str(), drill::statuses(reads).c_str(),
      static_cast<size_t>(st.incidents - unpaged), static_cast<long long>(st.incidents), static_cast<long long>(twice),
      static_cast<long long>(unpaged), listening ? "yes" : "no", static_cast<long long>(probeMs),
      lastPass - promotedAt);

  EXPECT_TRUE(server.running()) << "the server did not carry on: " << server.output();
  EXPECT_EQ(st.lost, 0) << "bodies answered 200 with alerts or links missing on the new primary";
  EXPECT_EQ(st.half, 0);
  EXPECT_EQ(st.incidents, kGroups) << "one incident per group";
  EXPECT_EQ(st.groups, kGroups);
  EXPECT_EQ(st.badPages, 0);
  EXPECT_EQ(st.unsent, 0) << "opening pages never sent";
  EXPECT_EQ(unpaged, 0) << "incidents whose opening page never reached ntfy";
  // Outages answer 503, nothing else.
  EXPECT_EQ(drill::neither200Nor503(hooks), 0) << drill::statuses(hooks);
  EXPECT_EQ(drill::neither200Nor503(reads), 0) << drill::statuses(reads);
  EXPECT_EQ(drill::neither200Nor503(probes), 0) << drill::statuses(probes);
  EXPECT_NE(drill::statuses(probes, tStop, tPromoted).find("503"), std::string::npos) << "/readyz never saw the outage";
  EXPECT_TRUE(hookBack && readBack && readyBack) << "no 200 after the promotion";
  EXPECT_TRUE(listening) << server.output();
  EXPECT_TRUE(probePaged && probeMs < 3000) << "page of a new incident after " << probeMs << " ms";
  EXPECT_GT(lastPass, promotedAt) << "no notifier pass since the promotion";
}

}  // namespace
}  // namespace mirvak::test
