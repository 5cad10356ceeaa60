#pragma once
// A fresh database with one team, its owner on call, and builders for
// heartbeats, switches and the passes under test. Times move by writing
// timestamps relative to now, never by sleeping.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/config.h"
#include "core/time.h"
#include "maintenance/deadman.h"
#include "maintenance/sweeper.h"
#include "paging/schedule.h"
#include "support/api.h"
#include "support/log_capture.h"
#include "support/seed.h"
#include "support/testdb.h"

namespace mirvak::test {

using namespace std::chrono_literals;

class MaintenanceTest : public ::testing::Test {
 protected:
  TestDB db;
  Config cfg = testConfig();
  NotifyConfig nc = [this] {
    NotifyConfig n = notifyConfigFrom(cfg);
    n.BaseURL = "http://ntfy.invalid";  // paging on: pages are queued, never sent here
    return n;
  }();
  int64_t teamID = seed::team(*db, "ops");
  int64_t ownerID = seed::user(*db, "olivia", {.ntfyTopic = std::string("olivia-topic")});
  int64_t now = nowUnix();

  void SetUp() override {
    seed::member(*db, teamID, ownerID, "owner");
    seed::onCall(*db, teamID, ownerID, paging::todayUTC());
  }

  int64_t addSwitch(const std::string& matcher, int64_t timeout = 600, const std::string& severity = "critical",
                    int64_t team = 0) {
    return db
        ->queryRow(
            "INSERT INTO deadman_switches (team_id, name, matcher, timeout_seconds, severity) "
            "VALUES ($1, $2, $3, $4, $5) RETURNING id",
            team ? team : teamID, matcher, matcher, timeout, severity)
        ->i64(0);
  }
  // A stored alert received `age` seconds ago.
  int64_t alertAged(const std::string& fp, int64_t age, std::map<std::string, std::string> labels,
                    const std::string& status = "firing") {
    seed::AlertRow a;
    a.fingerprint = fp;
    a.name = labels.count("alertname") ? labels["alertname"] : "x";
    a.status = status;
    a.receivedAt = now - age;
    a.labels = std::move(labels);
    return seed::alert(*db, teamID, a);
  }
  int64_t watchdog(const std::string& fp, int64_t age, const std::string& cluster = "prod",
                   const std::string& status = "firing") {
    return alertAged(fp, age, {{"alertname", "Watchdog"}, {"cluster", cluster}}, status);
  }
  // A webhook's refresh of a stored alert: firing again and received now.
  void refresh(int64_t alertID) {
    db->exec(
        "UPDATE alerts SET status = 'firing', resolution_source = NULL, ends_at = NULL, received_at = $2 "
        "WHERE id = $1",
        alertID, nowUnix());
  }

  std::optional<std::set<int64_t>> deadmanPass() { return maintenance::sweepDeadman({}, *db, nc, now); }
  void sweep(Duration archiveAfter = std::chrono::hours(24 * 7), Duration staleAfter = std::chrono::hours(6)) {
    maintenance::Sweep({}, *db, archiveAfter, staleAfter, nc);
  }

  std::string text(const std::string& sql, int64_t id) { return db->queryRow(sql, id)->text(0); }
  int64_t count(const std::string& sql, int64_t id) { return seed::count(*db, sql, id); }
  int64_t openDeadmanIncidents() {
    return count(
        "SELECT count(*) FROM incidents WHERE team_id = $1 AND resolved_at IS NULL "
        "AND group_key LIKE 'deadman:%'",
        teamID);
  }
};

}  // namespace mirvak::test
