#pragma once
// A fresh database and the real router, with people and service accounts
// that authenticate with keys inserted straight into the database.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/json.h"
#include "core/time.h"
#include "core/token.h"
#include "support/api.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/testdb.h"

namespace mirvak::test {

using Principal = seed::Keyed;

class AdminAPI : public ::testing::Test {
 protected:
  TestDB db;
  Config cfg = testConfig();
  Handler router;

  void SetUp() override { buildRouter(); }
  void buildRouter() { router = testRouter(db, cfg); }

  // A person with an API key; people here have a push topic unless told otherwise.
  Principal user(const std::string& name, bool admin = false,
                 std::optional<std::string> topic = std::string("pager-topic")) {
    return seed::person(*db, name, {.admin = admin, .ntfyTopic = std::move(topic)});
  }
  // teamID 0: an instance-scoped account.
  Principal serviceAccount(const std::string& name, int64_t teamID = 0) {
    return seed::serviceAccount(*db, name, teamID);
  }
  int64_t team(const std::string& name) { return seed::team(*db, name); }
  void member(int64_t teamID, int64_t userID, const std::string& role, const std::string& source = "manual") {
    seed::member(*db, teamID, userID, role, source);
  }
  std::string roleOf(int64_t teamID, int64_t userID) { return seed::roleOf(*db, teamID, userID); }

  Response as(const Principal& p, const std::string& method, const std::string& target, const std::string& body = "") {
    return test::as(router, p).send(method, target, body);
  }
};

}  // namespace mirvak::test
