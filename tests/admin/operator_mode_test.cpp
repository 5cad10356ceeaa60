// Operator mode end to end: the automation holding the operator key builds
// and tears down a team's configuration while every person, administrators
// included, is turned away from the same routes with the operator answer.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "admin_fixture.h"
#include "identity/service_accounts.h"

namespace mirvak::test {
namespace {

// SetUp replaces the one of AdminAPI and does not call it. Both operator fields are set before
// buildRouter, since the router is built from cfg, and the seeded key is the same string that the
// tests send as bearer token.
class OperatorMode : public AdminAPI {
 protected:
  const std::string operatorKey = std::string(48, 'o');
  void SetUp() override {
    cfg.OperatorMode = true;
    cfg.OperatorKey = operatorKey;
    buildRouter();
    identity::SeedOperatorKey(*db.pool(), cfg.OperatorKey);
  }
};

// Each step is tried by both people first and by the operator last. A refused request that took
// effect anyway would therefore spoil the operator's turn, for example by deleting the integration
// it is about to delete.
TEST_F(OperatorMode, TheOperatorManagesTeamConfigurationPeopleAreTurnedAway) {
  Principal root = user("root", true);
  Principal owner = user("olga");
  // The whole body is compared, so the wording, the key order and the final newline are all fixed.
  const std::string refusal =
      R"({"error":"this server is in operator mode; edit this through your GitOps source instead of )"
      R"(the web UI or API","reason":"operator_managed"})"
      "\n";
  Client op = test::as(router, bearer(operatorKey));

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
      {"DELETE", "/api/teams/{team}/integrations/{integration}", "", 204},
      {"DELETE", "/api/teams/{team}", "", 204},
  };
  // Placeholder ids until the creating steps fill them in; the first step uses neither.
  std::string team = "0", integration = "0";
  // Only the exact words in braces are replaced, so the braces of the JSON bodies survive. With
  // team 3, "/api/teams/{team}/escalation" becomes "/api/teams/3/escalation".
  auto fill = [&](std::string s) {
    s = std::regex_replace(s, std::regex(R"(\{team\})"), team);
    s = std::regex_replace(s, std::regex(R"(\{integration\})"), integration);
    return std::regex_replace(s, std::regex(R"(\{owner\})"), std::to_string(owner.id));
  };
  for (const auto& s : steps) {
    const std::string target = fill(s.target), body = fill(s.body);
    SCOPED_TRACE(s.method + " " + target);
    for (const Principal* person : {&root, &owner}) {
      Response refused = test::as(router, *person).send(s.method, target, body);
      EXPECT_EQ(refused.status, 403);
      EXPECT_EQ(refused.body, refusal);
    }
    Response w = op.send(s.method, target, body);
    // This stops the test at the first wrong answer, because later steps need the ids read from
    // this one.
    ASSERT_EQ(w.status, s.status) << w.body;
    if (s.target == "/api/teams") {
      team = std::to_string(jsonOf(w).at("id").as_int64());
      // Membership is not the operator's: people still manage it.
      Response added = test::as(router, root).post("/api/teams/" + team + "/members",
                                                   R"({"user_id":)" + std::to_string(owner.id) +
                                                       R"(,"role":"owner"})");
      EXPECT_EQ(added.status, 204) << added.body;
    }
    if (s.target == "/api/teams/{team}/integrations")
      integration = std::to_string(jsonOf(w).at("id").as_int64());
  }
  // The operator made one team and deleted it, so a team left here would come from a refused POST.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM teams"), 0);
}

TEST_F(OperatorMode, OffLetsPeopleChangeTheSameRoutes) {
  // The change only counts for a router built afterwards, hence the second buildRouter.
  cfg.OperatorMode = false;
  buildRouter();
  Principal root = user("root", true);
  Response w = test::as(router, root).post("/api/teams", R"({"name":"payments"})");
  EXPECT_EQ(w.status, 201) << w.body;
}

}  // namespace
}  // namespace mirvak::test
