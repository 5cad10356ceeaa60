#pragma once
// A fresh database and the server's real router over it, with the seed
// builders most API tests start from. Each folder's fixture builds on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/config.h"
#include "core/json.h"
#include "core/time.h"
#include "core/token.h"
#include "paging/schedule.h"
#include "routes.h"
#include "support/api.h"
#include "support/seed.h"
#include "support/testdb.h"
#include "support/webhook_body.h"

namespace mirvak::test {

class ApiTest : public ::testing::Test {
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
    return anonymous(router).post("/api/integrations/" + key + "/alertmanager", body);
  }
  // One request of the caller whose credential header is h.
  Response as(const Header& h, const std::string& method, const std::string& target, const std::string& body = "") {
    return test::as(router, h).send(method, target, body);
  }

  int64_t count(const std::string& sql, int64_t teamID) { return seed::count(*db, sql, teamID); }
};

// One team with an Alertmanager integration: where webhook tests start.
class TeamWebhookTest : public ApiTest {
 protected:
  int64_t teamID = team("ops");
  std::string key = integration(teamID);
};

}  // namespace mirvak::test
