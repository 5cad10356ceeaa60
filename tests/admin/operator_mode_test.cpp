// Operator mode end to end: the automation holding the operator key builds
// and tears down a team's configuration (integrations, ladder, dead-man
// switches) while every person, administrators included, is turned away
// from the same routes with the operator answer.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "admin_fixture.h"
#include "identity/service_accounts.h"

namespace mirvak::test {
namespace {

// Gives each test a router in operator mode and a database that knows the operator key. Tests
// authenticate as the operator by sending operatorKey as a bearer token.
class OperatorMode : public AdminAPI {
 protected:
  const std::string operatorKey = std::string(48, 'o');
  // The settings have to be in place before buildRouter, as the routes are built from them. The
  // key is then seeded into the database so that requests carrying it can be authenticated.
  void SetUp() override {
    cfg.OperatorMode = true;
    cfg.OperatorKey = operatorKey;
    buildRouter();
    identity::SeedOperatorKey(*db.pool(), cfg.OperatorKey);
  }
};

// One list of steps drives both halves. People try each step before the operator does, while its
// target still exists. If a person's DELETE got through, the operator's own DELETE would no longer
// find the target and its expected 204 would fail.
TEST_F(OperatorMode, TheOperatorManagesTeamConfigurationPeopleAreTurnedAway) {
  Principal root = user("root", true);
  Principal owner = user("olga");
  // Compared byte for byte, including the trailing newline, so a change to the wording or to the
  // order of the fields shows up here.
  const std::string refusal =
      R"({"error":"this server is in operator mode; edit this through your GitOps source instead of )"
      R"(the web UI or API","reason":"operator_managed"})"
      "\n";
  Client op = test::as(router, bearer(operatorKey));

  // Ids are unknown until the server hands them out, so targets and bodies carry placeholders in
  // braces that are filled in just before sending.
  struct Step {
    std::string method, target, body;
    int status;  // the operator's answer
  } steps[] = {
      {"POST", "/api/teams", R"({"name":"payments"})", 201},
      {"PUT", "/api/teams/{team}", R"({"name":"payments-eu"})", 204},
      {"POST", "/api/teams/{team}/integrations", R"({"name":"prometheus"})", 201},
      {"PATCH", "/api/teams/{team}/integrations/{integration}", R"({"name":"prom"})", 204},
      {"PUT", "/api/teams/{team}/escalation",
       R"({"levels":[{"timeout_seconds":300,"targets":[{"kind":"user","user_id":{owner}}]}]})", 200},
      {"POST", "/api/teams/{team}/deadman/switches",
       R"({"name":"watchdog","matcher":"alertname=Watchdog","timeout_seconds":600})", 201},
      {"PUT", "/api/teams/{team}/deadman/switches/{switch}",
       R"({"name":"watchdog","matcher":"alertname=Watchdog","timeout_seconds":900})", 200},
      {"DELETE", "/api/teams/{team}/deadman/switches/{switch}", "", 204},
      {"DELETE", "/api/teams/{team}/integrations/{integration}", "", 204},
      {"DELETE", "/api/teams/{team}", "", 204},
  };
  // These hold "0" until the creating step has run. No step uses a placeholder before the step
  // that supplies its id.
  std::string team = "0", integration = "0", deadman = "0";
  // The patterns match whole placeholders, so the braces of the JSON bodies stay untouched. With
  // team 7, /api/teams/{team}/escalation becomes /api/teams/7/escalation.
  auto fill = [&](std::string s) {
    s = std::regex_replace(s, std::regex(R"(\{team\})"), team);
    s = std::regex_replace(s, std::regex(R"(\{integration\})"), integration);
    s = std::regex_replace(s, std::regex(R"(\{switch\})"), deadman);
    return std::regex_replace(s, std::regex(R"(\{owner\})"), std::to_string(owner.id));
  };
  for (const auto& s : steps) {
    const std::string target = fill(s.target), body = fill(s.body);
    SCOPED_TRACE(s.method + " " + target);
    // From the second step on olga owns the team, so her refusals show that ownership does not
    // lift the block any more than root's administrator flag does.
    for (const Principal* person : {&root, &owner}) {
      Response refused = test::as(router, *person).send(s.method, target, body);
      EXPECT_EQ(refused.status, 403);
      EXPECT_EQ(refused.body, refusal);
    }
    Response w = op.send(s.method, target, body);
    // Later steps need the ids from this answer, so a wrong status ends the test.
    ASSERT_EQ(w.status, s.status) << w.body;
    // Compares the unfilled template, which matches the creating step alone. The rename and delete
    // steps have /{team} after it.
    if (s.target == "/api/teams") {
      team = std::to_string(jsonOf(w).at("id").as_int64());
      // Membership is not the operator's: people still manage it.
      Response added = test::as(router, root)
                           .post("/api/teams/" + team + "/members",
                                 R"({"user_id":)" + std::to_string(owner.id) + R"(,"role":"owner"})");
      EXPECT_EQ(added.status, 204) << added.body;
    }
    // Only the POST step uses the bare collection path. PATCH and DELETE go on with
    // /{integration}, so their empty answers are never parsed for an id.
    if (s.target == "/api/teams/{team}/integrations") integration = std::to_string(jsonOf(w).at("id").as_int64());
    if (s.target == "/api/teams/{team}/deadman/switches") deadman = std::to_string(jsonOf(w).at("id").as_int64());
  }
  // Counts the whole table, so it covers the operator's final delete as well as the refused POSTs,
  // which must not have left a team behind.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM teams"), 0);
}

// Service accounts are how the block is passed, so in operator mode only the
// automation mints them or their keys; and a team-scoped account, which any
// owner could have made, is turned away like a person.
TEST_F(OperatorMode, OnlyInstanceAccountsMintServiceAccountsAndPassTheBlock) {
  // The callers cover both sides of the rule: root, the owner and the team-scoped bot are refused,
  // while the operator key and the instance-scoped bot pass.
  Principal root = user("root", true);
  Principal owner = user("olga");
  const int64_t teamID = team("payments");
  member(teamID, owner.id, "owner");
  const std::string t = std::to_string(teamID);
  Principal teamBot = serviceAccount("payments-bot", teamID);
  Principal instanceBot = serviceAccount("gitops");
  const Principal op{0, operatorKey};  // the key is all that authenticates
  // These are the team bot's keys, whoever sends the request, so one path serves the owner, the
  // bot itself, the operator and the instance bot.
  const std::string botKeys = "/api/service-accounts/" + std::to_string(teamBot.id) + "/keys";
  // With team 7, teamAccount("o") gives {"name":"o","scope":"team","team_id":7}.
  auto teamAccount = [&](const std::string& name) {
    return R"({"name":")" + name + R"(","scope":"team","team_id":)" + t + "}";
  };

  // Rows point to the principals above, which outlive the table. Each row that succeeds adds to
  // the totals checked after the loop, so adding or removing one means adjusting those numbers.
  struct Case {
    const char* name;
    const Principal* who;
    std::string method, target, body;
    int status;  // 403 here is the operator-mode refusal
    // clang-format off
  } cases[] = {
      {"owner creates a team account", &owner, "POST", "/api/service-accounts", teamAccount("o"), 403},
      {"administrator creates a team account", &root, "POST", "/api/service-accounts", teamAccount("r"), 403},
      {"administrator creates an instance account", &root, "POST", "/api/service-accounts",
       R"({"name":"i","scope":"instance"})", 403},
      {"owner rotates a team account's key", &owner, "POST", botKeys, R"({"name":"next"})", 403},
      {"the team account rotates its own key", &teamBot, "POST", botKeys, R"({"name":"next"})", 403},
      {"the operator creates a team account", &op, "POST", "/api/service-accounts", teamAccount("by-op"), 201},
      {"an instance account creates a team account", &instanceBot, "POST", "/api/service-accounts",
       teamAccount("by-gitops"), 201},
      {"the operator rotates a team account's key", &op, "POST", botKeys, R"({"name":"op-next"})", 201},
      {"an instance account rotates a team account's key", &instanceBot, "POST", botKeys,
       R"({"name":"gitops-next"})", 201},
      {"team account renames its team", &teamBot, "PUT", "/api/teams/" + t, R"({"name":"x"})", 403},
      {"team account adds an integration", &teamBot, "POST", "/api/teams/" + t + "/integrations",
       R"({"name":"prometheus"})", 403},
      {"team account replaces the ladder", &teamBot, "PUT", "/api/teams/" + t + "/escalation",
       R"({"levels":[{"timeout_seconds":300,"targets":[{"kind":"user","user_id":)" + std::to_string(owner.id) +
           "}]}]}",
       403},
      {"instance account renames the team", &instanceBot, "PUT", "/api/teams/" + t, R"({"name":"payments-eu"})",
       204},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = as(*c.who, c.method, c.target, c.body);
    ASSERT_EQ(w.status, c.status) << w.body;
    // A 403 could also come from an ordinary permission check. The reason field proves that
    // operator mode caused it.
    if (c.status == 403) {
      EXPECT_EQ(jsonOf(w).at("reason").as_string(), "operator_managed");
    }
  }
  // The three are payments-bot from the setup, by-op and by-gitops. The refused "o" and "r" left
  // no row, and the instance bot belongs to no team.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM service_accounts WHERE team_id = $1", teamID), 3);
  // The bot starts with one key, and the operator and the instance bot add one each. Both refused
  // attempts to add "next" must leave nothing behind.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM service_account_keys WHERE service_account_id = $1", teamBot.id), 3);
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM integrations WHERE team_id = $1", teamID), 0);

  // A key minted by the operator for a team account passes no better.
  Response minted = as(op, "POST", "/api/service-accounts", teamAccount("minted"));
  ASSERT_EQ(minted.status, 201) << minted.body;
  // The answer nests the secret: the outer key is an object describing the new key, and its inner
  // key is the text to send as a bearer token.
  const std::string key(jsonOf(minted).at("key").at("key").as_string());
  // What counts is the scope of the account the key belongs to, not who minted it, so this request
  // is refused just like the team bot's own.
  Response w = test::as(router, bearer(key)).post("/api/teams/" + t + "/integrations", R"({"name":"p"})");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(jsonOf(w).at("reason").as_string(), "operator_managed");

  // Taking access away is not blocked: an owner still revokes a key.
  const int64_t keyID =
      seed::count(*db, "SELECT min(id) FROM service_account_keys WHERE service_account_id = $1", teamBot.id);
  // The smallest id picks one of the bot's three keys. This runs after the counts above because it
  // changes what they measure.
  EXPECT_EQ(as(owner, "DELETE", botKeys + "/" + std::to_string(keyID)).status, 204);
}

// SetUp has already built a router with the mode on, so changing the flag has no effect until the
// router is built again. The operator key stays seeded, which shows that the flag, not the
// presence of a key, turns people away.
TEST_F(OperatorMode, OffLetsPeopleChangeTheSameRoutes) {
  cfg.OperatorMode = false;
  buildRouter();
  Principal root = user("root", true);
  Response w = test::as(router, root).post("/api/teams", R"({"name":"payments"})");
  EXPECT_EQ(w.status, 201) << w.body;
}

}  // namespace
}  // namespace mirvak::test
