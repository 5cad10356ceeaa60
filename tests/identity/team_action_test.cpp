// The shape every team-scoped change shares: the path's team and item, the
// guard, and one transaction that commits when the work returns and rolls
// back when it refuses, begun only once the work needs the database.
#include "identity/team_action.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "http/error.h"
#include "http/helpers.h"
#include "http/router.h"

namespace mirvak::test {
namespace {

using identity::TeamAccess;
using identity::TeamAction;

// A team-scoped route that decodes {"name"}, stores it as a team name and
// then refuses when told to, so that what committed can be read back.
struct Probe {
  explicit Probe(std::shared_ptr<db::Pool> pool, TeamAccess access = TeamAccess::owner) {
    router.handle(
        "POST", "/api/teams/{teamID}/probe/{itemID}",
        identity::teamAction(pool, access, {"itemID", "invalid item id"}, [](Request& r, Response& w, TeamAction& a) {
          std::string name;
          bool refuseAfter = false;
          decodeBody(r, [&](JsonIn& in) {
            in.field("name", name);
            in.field("refuse_after", refuseAfter);
          });
          a.tx->exec("UPDATE teams SET name = $1 WHERE id = $2", name, a.teamID);
          if (refuseAfter) refuse(409, "refused after the write");
          respond(w, 200, json::object{{"team", a.teamID}, {"item", a.itemID}});
        }));
    handler = withErrorBoundary(router.build());
  }
  Router router;
  Handler handler;
};

TEST(TeamAction, CommitsWhenTheWorkReturnsAndRollsBackWhenItRefuses) {
  TestDB db;
  const int64_t t = seed::team(*db, "Ops");
  const int64_t alice = seed::user(*db, "alice");
  seed::member(*db, t, alice, "owner");
  const int64_t bob = seed::user(*db, "bob");
  seed::member(*db, t, bob, "member");
  Probe probe(db.pool());
  const std::string path = "/api/teams/" + std::to_string(t) + "/probe/7";
  auto owner = as(probe.handler, personCaller(alice, "alice", false, {{t, "owner"}}));
  auto plain = as(probe.handler, personCaller(bob, "bob", false, {{t, "member"}}));
  auto teamName = [&] { return db->queryRow("SELECT name FROM teams WHERE id = $1", t)->text(0); };

  struct Case {
    const char* what;
    const Client& who;
    std::string target;
    std::string body;
    int status;
    std::string name;  // the team's name afterwards
  };
  const Case cases[] = {
      {"kept", owner, path, R"({"name":"Ops 2"})", 200, "Ops 2"},
      {"refused after the write", owner, path, R"({"name":"Ops 3","refuse_after":true})", 409, "Ops 2"},
      {"not an owner", plain, path, R"({"name":"Ops 4"})", 403, "Ops 2"},
      {"malformed team", owner, "/api/teams/x/probe/7", R"({"name":"Ops 5"})", 400, "Ops 2"},
      {"malformed item", owner, "/api/teams/" + std::to_string(t) + "/probe/x", R"({"name":"Ops 6"})", 400, "Ops 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response w = c.who.post(c.target, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(teamName(), c.name);
  }
  Response w = owner.post(path, R"({"name":"Ops"})");
  EXPECT_EQ(jsonOf(w), (json::value{{"team", t}, {"item", 7}}));

  // A member's route lets members through.
  Probe forMembers(db.pool(), TeamAccess::member);
  EXPECT_EQ(
      as(forMembers.handler, personCaller(bob, "bob", false, {{t, "member"}})).post(path, R"({"name":"Ops 7"})").status,
      200);
  EXPECT_EQ(teamName(), "Ops 7");
}

TEST(TeamAction, ABodyRefusedWhileDecodingNeverWaitsForTheDatabase) {
  TestDB db;
  auto dead = db::Pool::create(db.dsn());
  dead->close();
  Probe probe(dead);
  auto admin = as(probe.handler, personCaller(1, "root", true));
  const std::pair<std::string, int> cases[] = {
      {"not json", 400},
      {R"({"name":7})", 400},
      {R"({"name":"Ops"})", 503},
  };
  for (const auto& [body, status] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(admin.post("/api/teams/1/probe/2", body).status, status);
  }
}

}  // namespace
}  // namespace mirvak::test
