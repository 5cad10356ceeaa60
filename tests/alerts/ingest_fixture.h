#pragma once
// A fresh database, the real router, the shared seed builders for teams,
// people, integrations and rota entries, and Alertmanager webhook bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/json.h"
#include "core/time.h"
#include "core/token.h"
#include "paging/schedule.h"
#include "routes.h"
#include "support/api.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/testdb.h"

namespace mirvak::test {

// Fixed occurrence starts used by the bodies.
inline constexpr int64_t kT0 = seed::kT0;  // 2026-03-01T10:00:00Z
inline constexpr int64_t kT1 = kT0 + 3600;
inline constexpr int64_t kT2 = kT0 + 7200;

// One alert of a webhook body.
struct AM {
  AM(std::string fp, std::string st = "firing", int64_t start = kT0)
      : fingerprint(std::move(fp)), status(std::move(st)), startsAt(start) {}
  std::string fingerprint;
  std::string status = "firing";
  int64_t startsAt = kT0;
  std::map<std::string, std::string> labels = {{"alertname", "HighLoad"}};
  std::optional<std::string> endsAt;  // raw text; absent gives the zero time
  bool sendFingerprint = true;        // false leaves the key out of the body
};

using seed::textObject;

inline std::string amBody(const std::string& groupKey, const std::vector<AM>& alerts,
                          const std::map<std::string, std::string>& groupLabels = {{"alertname", "HighLoad"}}) {
  json::array list;
  for (const auto& a : alerts) {
    json::object o;
    o["status"] = a.status;
    o["labels"] = textObject(a.labels);
    o["annotations"] = json::object{{"summary", "load is high"}};
    o["startsAt"] = rfc3339(a.startsAt);
    o["endsAt"] = a.endsAt.value_or("0001-01-01T00:00:00Z");
    o["generatorURL"] = "http://prometheus.example/graph";
    if (a.sendFingerprint) o["fingerprint"] = a.fingerprint;
    list.emplace_back(std::move(o));
  }
  json::object body;
  body["version"] = "4";
  body["status"] = "firing";
  body["receiver"] = "mirvak";
  body["groupKey"] = groupKey;
  body["groupLabels"] = textObject(groupLabels);
  body["alerts"] = std::move(list);
  return json::serialize(body);
}

class IngestTest : public ::testing::Test {
 protected:
  TestDB db;
  Config cfg = testConfig("https://pager.example.com/");
  NotifyConfig nc = notifyConfigFrom(cfg);
  Handler router = testRouter(db, cfg);

  int64_t team(const std::string& name) { return seed::team(*db, name); }
  int64_t user(const std::string& name, bool admin = false) { return seed::user(*db, name, {.admin = admin}); }
  // A person with an API key; returns the Bearer header.
  Header keyFor(int64_t userID) { return bearer(seed::apiKey(*db, userID)); }
  void member(int64_t teamID, int64_t userID, const std::string& role = "member") {
    seed::member(*db, teamID, userID, role);
  }
  // An integration of the team; returns its key.
  std::string integration(int64_t teamID, const std::string& name = "prometheus") {
    return seed::integration(*db, teamID, name);
  }
  void onCall(int64_t teamID, int64_t userID, const std::string& date = paging::todayUTC()) {
    seed::onCall(*db, teamID, userID, date);
  }

  Response webhook(const std::string& key, const std::string& body) {
    return call(router, "POST", "/api/integrations/" + key + "/alertmanager", body);
  }
  // One request of the caller whose credential header is h.
  Response as(const Header& h, const std::string& method, const std::string& target, const std::string& body = "") {
    return call(router, method, target, body, {h});
  }

  int64_t count(const std::string& sql, int64_t teamID) { return seed::count(*db, sql, teamID); }

  // Waits (up to about 4 s) until a backend of this database other than
  // the given one waits for a lock; false when none does.
  bool someoneWaitsForALock(int64_t exceptPID) {
    for (int i = 0; i < 200; ++i) {
      if (db->queryRow("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                       "AND wait_event_type = 'Lock' AND pid <> $1",
                       exceptPID)
              ->i64(0) > 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

}  // namespace mirvak::test
