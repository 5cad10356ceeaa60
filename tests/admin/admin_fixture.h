#pragma once
// A fresh database and the real router, with people and service accounts
// that authenticate with keys inserted straight into the database.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/config.h"
#include "core/json.h"
#include "core/time.h"
#include "core/token.h"
#include "routes.h"
#include "support/http_client.h"
#include "support/testdb.h"

namespace mirvak::test {

struct Principal {
  int64_t id = 0;
  std::string token;  // the Bearer credential
};

inline Config adminTestConfig() {
  using namespace std::chrono_literals;
  Config cfg;
  cfg.Addr = ":8080";
  cfg.NotifyRepeat = 15min;
  cfg.StaleAfter = 6h;
  cfg.ArchiveAfter = 168h;
  cfg.PublicURL = "https://pager.example.com";
  return cfg;
}

class AdminAPI : public ::testing::Test {
 protected:
  TestDB db;
  Config cfg = adminTestConfig();
  Handler router;

  void SetUp() override { buildRouter(); }
  void buildRouter() { router = NewRouter(db.pool(), "test", notifyConfigFrom(cfg), cfg); }

  Principal user(const std::string& name, bool admin = false,
                 std::optional<std::string> topic = std::string("pager-topic")) {
    auto row = db->queryRow(
        "INSERT INTO users (username, email, is_admin, ntfy_topic) VALUES ($1, $2, $3, $4) "
        "RETURNING id",
        name, name + "@example.com", admin, topic);
    Principal p{row->i64(0), randomToken()};
    db->exec("INSERT INTO api_keys (user_id, key_hash, name) VALUES ($1, $2, 'test')", p.id,
             hashToken(p.token));
    return p;
  }

  // scope "instance" (teamID ignored) or "team".
  Principal serviceAccount(const std::string& name, const std::string& scope,
                           int64_t teamID = 0) {
    std::optional<int64_t> team;
    if (scope == "team") team = teamID;
    auto row = db->queryRow(
        "INSERT INTO service_accounts (name, scope, team_id) VALUES ($1, $2, $3) RETURNING id",
        name, scope, team);
    Principal p{row->i64(0), randomToken()};
    db->exec(
        "INSERT INTO service_account_keys (service_account_id, key_hash, name) "
        "VALUES ($1, $2, 'test')",
        p.id, hashToken(p.token));
    return p;
  }

  int64_t team(const std::string& name) {
    return db->queryRow("INSERT INTO teams (name) VALUES ($1) RETURNING id", name)->i64(0);
  }

  void member(int64_t teamID, int64_t userID, const std::string& role,
              const std::string& source = "manual") {
    db->exec("INSERT INTO team_members (team_id, user_id, role, source) VALUES ($1, $2, $3, $4)",
             teamID, userID, role, source);
  }

  // The role of the membership, "" when there is none.
  std::string roleOf(int64_t teamID, int64_t userID) {
    auto row = db->queryRow("SELECT role FROM team_members WHERE team_id = $1 AND user_id = $2",
                            teamID, userID);
    return row ? row->text(0) : "";
  }

  Response as(const Principal& p, const std::string& method, const std::string& target,
              const std::string& body = "") {
    return call(router, method, target, body, {{"Authorization", "Bearer " + p.token}});
  }

  static json::value parse(const Response& w) { return json::parse(w.body); }
  static std::string errorOf(const Response& w) {
    try {
      auto v = json::parse(w.body);
      if (v.is_object() && v.as_object().contains("error"))
        return std::string(v.at("error").as_string());
    } catch (...) {
    }
    return "";
  }
};

}  // namespace mirvak::test
