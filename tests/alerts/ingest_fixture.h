#pragma once
// A fresh database, the real router, and small builders for teams, people,
// integrations, rota entries and Alertmanager webhook bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/json.h"
#include "core/time.h"
#include "core/token.h"
#include "paging/schedule.h"
#include "routes.h"
#include "support/http_client.h"
#include "support/testdb.h"

namespace mirvak::test {

// Fixed occurrence starts used by the bodies.
inline constexpr int64_t kT0 = 1772359200;  // 2026-03-01T10:00:00Z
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
};

inline json::object textObject(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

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
    o["fingerprint"] = a.fingerprint;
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

inline Config ingestTestConfig() {
  using namespace std::chrono_literals;
  Config cfg;
  cfg.Addr = ":8080";
  cfg.NotifyRepeat = 15min;
  cfg.StaleAfter = 6h;
  cfg.ArchiveAfter = 168h;
  cfg.PublicURL = "https://pager.example.com/";
  return cfg;
}

class IngestTest : public ::testing::Test {
 protected:
  TestDB db;
  Config cfg = ingestTestConfig();
  NotifyConfig nc = notifyConfigFrom(cfg);
  Handler router = NewRouter(db.pool(), "test", nc, cfg);

  int64_t team(const std::string& name) {
    return db->queryRow("INSERT INTO teams (name) VALUES ($1) RETURNING id", name)->i64(0);
  }
  int64_t user(const std::string& name, bool admin = false) {
    return db->queryRow("INSERT INTO users (username, email, is_admin) VALUES ($1, $2, $3) RETURNING id", name,
                        name + "@example.com", admin)
        ->i64(0);
  }
  // A person with an API key; returns the Bearer header.
  std::pair<std::string, std::string> keyFor(int64_t userID) {
    std::string key = randomToken();
    db->exec("INSERT INTO api_keys (user_id, key_hash, name) VALUES ($1, $2, 'test')", userID, hashToken(key));
    return {"Authorization", "Bearer " + key};
  }
  void member(int64_t teamID, int64_t userID, const std::string& role = "member") {
    db->exec("INSERT INTO team_members (team_id, user_id, role) VALUES ($1, $2, $3)", teamID, userID, role);
  }
  // An integration of the team; returns its key.
  std::string integration(int64_t teamID, const std::string& name = "prometheus") {
    std::string key = randomToken();
    db->exec("INSERT INTO integrations (team_id, kind, name, key_hash) VALUES ($1, 'alertmanager', $2, $3)", teamID,
             name, hashToken(key));
    return key;
  }
  void onCall(int64_t teamID, int64_t userID, const std::string& date = paging::todayUTC()) {
    db->exec("INSERT INTO schedule_entries (team_id, user_id, date) VALUES ($1, $2, $3)", teamID, userID, date);
  }

  Response webhook(const std::string& key, const std::string& body) {
    return call(router, "POST", "/api/integrations/" + key + "/alertmanager", body);
  }

  int64_t count(const std::string& sql, int64_t teamID) { return db->queryRow(sql, teamID)->i64(0); }
};

}  // namespace mirvak::test
