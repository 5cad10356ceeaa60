// Integrations management through the real router: create, list with health,
// rename, delete, and who may do each.
#include "alerts/integrations.h"

#include "ingest_fixture.h"

namespace mirvak::test {
namespace {

// Drives the integration routes as three kinds of caller: an owner of both teams, a plain member
// of ops, and a stranger who belongs to neither. The tests create integrations over HTTP, then
// check the answers against rows read straight from the database, and some also post webhooks with
// the key they were given. The field initializers use the base fixture's helpers, so these must
// work before SetUp runs; SetUp then adds the memberships that the expected 403 and 404 answers
// depend on.
class Integrations : public IngestTest {
 protected:
  int64_t teamID = team("ops");
  int64_t otherTeam = team("other");
  int64_t ownerID = user("owner");
  // Must stay below ownerID: C++ initializes fields in the order they are declared, and this one
  // reads ownerID.
  Header owner = keyFor(ownerID);
  Header memberKey = keyFor(user("member"));
  Header stranger = keyFor(user("stranger"));

  // The stranger is left out of both teams on purpose; the tests that expect 404 for that caller
  // rely on it. The owner owns both teams, so a 404 on a foreign integration can only come from
  // the team in the path not matching.
  void SetUp() override {
    member(teamID, ownerID, "owner");
    member(otherTeam, ownerID, "owner");
    // The member's id went straight into keyFor and was not kept in a field, so it is read back by
    // username.
    member(teamID, db->queryRow("SELECT id FROM users WHERE username = 'member'")->i64(0), "member");
  }

  // The rest is appended as it is, so it has to bring its own leading slash: path(7, "/3/test")
  // gives /api/teams/7/integrations/3/test.
  std::string path(int64_t team, const std::string& rest = "") {
    return "/api/teams/" + std::to_string(team) + "/integrations" + rest;
  }
  // Creates as the owner and returns the parsed answer, the one place a test can get the key from.
  // The status is checked with EXPECT because ASSERT returns without a value and does not compile
  // in a function that returns one; after a failed create the body is therefore still parsed.
  json::object create(int64_t team, const std::string& name) {
    Response w = as(owner, "POST", path(team), json::serialize(json::object{{"name", name}}));
    EXPECT_EQ(w.status, 201) << w.body;
    return json::parse(w.body).as_object();
  }
};

TEST_F(Integrations, CreateShowsTheKeyAndURLOnceAndStoresOnlyTheDigest) {
  // The spaces around the name are there to be trimmed; the check on "name" below expects the bare
  // word.
  Response w = as(owner, "POST", path(teamID), R"({"name":"  prometheus  "})");
  ASSERT_EQ(w.status, 201) << w.body;
  json::object o = json::parse(w.body).as_object();
  const std::string key(o.at("key").as_string());
  // The key is 64 lower-case hex digits; an upper-case digit would fail the next check.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(o.at("url").as_string(), "https://pager.example.com/api/integrations/" + key + "/alertmanager");
  EXPECT_EQ(o.at("name").as_string(), "prometheus");
  EXPECT_EQ(o.at("kind").as_string(), "alertmanager");
  EXPECT_EQ(o.at("team_id").as_int64(), teamID);
  // Collected in the order the object holds them, so a field that is added, dropped or moved fails
  // the comparison.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "team_id", "kind", "name", "created_at", "key", "url"}));
  // The row must hold the hash of exactly the key that was handed out, or the webhook call below
  // could not be matched to it.
  EXPECT_EQ(db->queryRow("SELECT key_hash FROM integrations WHERE id = $1", o.at("id").as_int64())->text(0),
            hashToken(key));

  // The key works; listing shows neither key nor URL.
  EXPECT_EQ(webhook(key, amBody("G", {})).statusOr200(), 200);
  // Listed as a plain member, which also shows that reading does not need the owner role.
  Response list = as(memberKey, "GET", path(teamID));
  ASSERT_EQ(list.status, 200);
  // Searches the raw body rather than one field, so the key would be found wherever it appeared,
  // even inside a URL.
  EXPECT_EQ(list.body.find(key), std::string::npos);
  EXPECT_EQ(list.body.find("\"url\""), std::string::npos);
}

TEST_F(Integrations, CreateValidatesTheBody) {
  // The rows run in order against one database. The first creates "a", which is why the later row
  // with the same name gets 409. Most rows leave the kind out, and the 201 rows among them show
  // that it is optional. The NUL case passes the length 3 explicitly, since a string built from
  // the bare literal would end at "a".
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {R"({"name":"a","kind":"alertmanager"})", 201, ""},
      {R"({"name":"b","kind":"grafana"})", 400, "unsupported integration kind"},
      {R"({"name":"   "})", 400, "name is required"},
      {R"({})", 400, "name is required"},
      {R"({"name":5})", 400, "invalid request body"},
      {"not json", 400, "invalid request body"},
      {R"({"name":"a"})", 409, "an integration with that name already exists in this team"},
      {json::serialize(json::object{{"name", std::string(101, 'n')}}), 201, ""},  // no length limit here
      // ... up to anything a person could type; past that, and NUL, is refused naming the field.
      {json::serialize(json::object{{"name", std::string(1024, 'l')}}), 201, ""},
      {json::serialize(json::object{{"name", std::string(1000000, 'm')}}), 400, "name is too long"},
      {json::serialize(json::object{{"name", std::string("a\0b", 3)}}), 400, "name must not contain NUL characters"},
  };
  for (const auto& [body, status, message] : cases) {
    Response w = as(owner, "POST", path(teamID), body);
    EXPECT_EQ(w.status, status) << body;
    // An empty message marks a row that succeeds, where there is no error text to compare.
    if (!message.empty()) {
      EXPECT_EQ(errorOf(w), message) << body;
    }
  }
  // Another team may use the same name.
  create(otherTeam, "a");
}

// Sets up one integration for each health status and one in another team, then reads the list as a
// member. The answer is expected in the order of creation: sorted by name it would be active,
// never, quiet.
TEST_F(Integrations, ListShowsHealthLastAlertAndDayCounts) {
  const int64_t never = create(teamID, "never").at("id").as_int64();
  const int64_t active = create(teamID, "active").at("id").as_int64();
  const int64_t quiet = create(teamID, "quiet").at("id").as_int64();
  create(otherTeam, "elsewhere");
  // Taken once, so that the stored times and the expected strings agree. The server looks at its
  // own clock a little later, hence the margins of 60 and 100 seconds around the one-day limit.
  const int64_t now = nowUnix();
  // 60 seconds inside the last day: it stays "active" as long as the request follows within a
  // minute.
  db->exec("UPDATE integrations SET last_used_at = $2 WHERE id = $1", active, now - 86400 + 60);
  // 60 seconds past the day. Time passing during the test only moves it further into "quiet".
  db->exec("UPDATE integrations SET last_used_at = $2 WHERE id = $1", quiet, now - 86400 - 60);
  // Two recent alerts and one old one from "active".
  for (auto [fp, rx] :
       std::vector<std::pair<std::string, int64_t>>{{"x1", now - 10}, {"x2", now - 3600}, {"x3", now - 86400 - 100}})
    db->exec(
        "INSERT INTO alerts (team_id, fingerprint, name, status, starts_at, received_at, integration_id) "
        "VALUES ($1, $2, 'X', 'firing', 0, $3, $4)",
        teamID, fp, rx, active);

  Response w = as(memberKey, "GET", path(teamID));
  ASSERT_EQ(w.status, 200) << w.body;
  const json::array list = json::parse(w.body).as_array();
  // Stops the test here on a wrong count, because the lines below index the list. A fourth entry
  // would be the other team's "elsewhere".
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("id").as_int64(), never);
  EXPECT_EQ(list[0].at("status").as_string(), "never");
  // With no use and no alert the two times are left out altogether, not sent as null.
  EXPECT_FALSE(list[0].as_object().contains("last_used_at"));
  EXPECT_FALSE(list[0].as_object().contains("last_alert_at"));
  EXPECT_EQ(list[0].at("alerts_24h").as_int64(), 0);

  EXPECT_EQ(list[1].at("status").as_string(), "active");
  EXPECT_EQ(list[1].at("last_used_at").as_string(), rfc3339(now - 86400 + 60));
  // The newest of the three alerts counts, x1 at 10 seconds ago, although x2 and x3 were inserted
  // after it.
  EXPECT_EQ(list[1].at("last_alert_at").as_string(), rfc3339(now - 10));
  // x1 and x2 fall within the day; x3, at 86500 seconds, does not.
  EXPECT_EQ(list[1].at("alerts_24h").as_int64(), 2);

  EXPECT_EQ(list[2].at("status").as_string(), "quiet");
  // Taken from the active entry because it has both optional times, so the full set of fields
  // shows.
  std::vector<std::string> keys;
  for (const auto& kv : list[1].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "team_id", "kind", "name", "created_at", "last_used_at", "status",
                                            "last_alert_at", "alerts_24h"}));

  // A stranger gets 404, not the 403 that a member without the needed role gets elsewhere.
  EXPECT_EQ(as(stranger, "GET", path(teamID)).status, 404);
}

// Calls the function directly with a fixed "now", so the limit can be tested to the second. With
// now at 1000000, a last use at 913600 is exactly 86400 seconds old and still active; one second
// older is quiet.
TEST(IntegrationHealth, ExactlyADayIsStillActive) {
  EXPECT_EQ(alerts::integrationHealth(std::nullopt, 1000000), "never");
  EXPECT_EQ(alerts::integrationHealth(1000000 - 86400, 1000000), "active");
  EXPECT_EQ(alerts::integrationHealth(1000000 - 86401, 1000000), "quiet");
  EXPECT_EQ(alerts::integrationHealth(1000000, 1000000), "active");
}

TEST_F(Integrations, RenameRules) {
  const int64_t id = create(teamID, "first").at("id").as_int64();
  create(teamID, "taken");
  const int64_t foreign = create(otherTeam, "theirs").at("id").as_int64();
  // Read before the renames, to be compared with the hash after them.
  const std::string keyHash = db->queryRow("SELECT key_hash FROM integrations WHERE id = $1", id)->text(0);

  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string message;
  };
  // The one rename that succeeds comes last. Its 100 characters are the longest name accepted and
  // 101 is refused, although create takes a name of 101. The foreign id gets 404 even though the
  // caller owns that team too: the integration has to belong to the team in the path.
  const std::vector<Case> cases = {
      {path(teamID, "/" + std::to_string(id)), json::serialize(json::object{{"name", std::string(101, 'n')}}), 400,
       "name is too long"},
      {path(teamID, "/" + std::to_string(id)), R"({"name":" "})", 400, "name is required"},
      {path(teamID, "/" + std::to_string(id)), R"({"name":[]})", 400, "invalid request body"},
      {path(teamID, "/x"), R"({"name":"y"})", 400, "invalid integration id"},
      {path(teamID, "/" + std::to_string(id)), R"({"name":"taken"})", 409,
       "an integration with that name already exists in this team"},
      {path(teamID, "/" + std::to_string(foreign)), R"({"name":"mine"})", 404, "not found"},
      {path(teamID, "/999999"), R"({"name":"mine"})", 404, "not found"},
      {path(teamID, "/" + std::to_string(id)), json::serialize(json::object{{"name", std::string(100, 'n')}}), 204, ""},
  };
  for (const auto& c : cases) {
    Response w = as(owner, "PATCH", c.target, c.body);
    EXPECT_EQ(w.status, c.status) << c.target << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(errorOf(w), c.message) << c.body;
    }
  }
  auto r = db->queryRow("SELECT name, key_hash FROM integrations WHERE id = $1", id);
  EXPECT_EQ(r->text(0), std::string(100, 'n'));
  EXPECT_EQ(r->text(1), keyHash);  // the key does not change
  // The other team's integration must keep its name after the attempt through the wrong team.
  EXPECT_EQ(db->queryRow("SELECT name FROM integrations WHERE id = $1", foreign)->text(0), "theirs");
}

TEST_F(Integrations, DeleteRefusesTheKeyAfterwardsAndKeepsTheAlerts) {
  json::object made = create(teamID, "doomed");
  const int64_t id = made.at("id").as_int64();
  // Kept from the create answer, because the key cannot be read back later: the table stores a
  // hash of it.
  const std::string key(made.at("key").as_string());
  const int64_t foreign = create(otherTeam, "theirs").at("id").as_int64();
  // Stores an alert through the integration while it exists, so there is a row whose fate can be
  // checked after the delete.
  ASSERT_EQ(webhook(key, amBody("G", {AM{"a1"}})).statusOr200(), 200);

  EXPECT_EQ(as(owner, "DELETE", path(teamID, "/" + std::to_string(foreign))).status, 404);
  EXPECT_EQ(as(owner, "DELETE", path(teamID, "/abc")).status, 400);
  EXPECT_EQ(as(owner, "DELETE", path(teamID, "/" + std::to_string(id))).status, 204);
  // Deleting again answers 404, so a client that repeats the request must expect that.
  EXPECT_EQ(as(owner, "DELETE", path(teamID, "/" + std::to_string(id))).status, 404);
  // The refused delete must have left the other team's row in place.
  EXPECT_TRUE(db->queryRow("SELECT 1 FROM integrations WHERE id = $1", foreign));

  // The same key and body got 200 before the delete, so the 401 comes from the key no longer being
  // known.
  EXPECT_EQ(webhook(key, amBody("G", {AM{"a1"}})).status, 401);
  auto r = db->queryRow("SELECT team_id, integration_id FROM alerts WHERE fingerprint = 'a1'");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->i64(0), teamID);
  // The alert stays with its team and only loses its link, so code that reads integration_id has
  // to handle null.
  EXPECT_TRUE(r->isNull(1));
}

TEST_F(Integrations, OnlyOwnersChangeIntegrationsAndOperatorModeBlocksPeople) {
  const int64_t id = create(teamID, "x").at("id").as_int64();
  const std::string one = path(teamID, "/" + std::to_string(id));
  // The bodies are valid, so the refusals come from the role alone. A member learns that an owner
  // is needed; a stranger gets 404. Since all these calls are refused, the integration is still
  // there for the next one.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", path(teamID), R"({"name":"y"})"}, {"PATCH", one, R"({"name":"z"})"}, {"DELETE", one, ""}}) {
    Response m = as(memberKey, method, target, body);
    EXPECT_EQ(m.status, 403) << method;
    EXPECT_EQ(errorOf(m), "team owner access required");
    EXPECT_EQ(as(stranger, method, target, body).status, 404) << method;
  }

  cfg.OperatorMode = true;
  // The router is built anew from the changed settings, and the requests below go through it.
  router = NewRouter(db.pool(), "test", nc, cfg).handler;
  Response w = as(owner, "POST", path(teamID), R"({"name":"y"})");
  EXPECT_EQ(w.status, 403);
  // The machine-readable reason tells this 403 apart from the one for a missing owner role: here
  // the caller is an owner.
  EXPECT_EQ(json::parse(w.body).at("reason").as_string(), "operator_managed");
  // Operator mode blocks the change but leaves reading open.
  EXPECT_EQ(as(owner, "GET", path(teamID)).status, 200);
}

// "Send a test alert": one firing alert through the source, as its sender
// would have sent it, an incident of its own each time; owners only.
TEST_F(Integrations, TestAlertGoesThroughTheSourceIntoAnIncidentOfItsOwn) {
  const int64_t id = create(teamID, "prometheus").at("id").as_int64();
  const std::string test = path(teamID, "/" + std::to_string(id) + "/test");
  struct Case {
    // Points at one of the fixture's headers, which live as long as the test.
    Header* who;
    std::string target;
    int status;
  };
  // The first two rows are the same call on purpose: the second must open a second incident
  // instead of joining the first. The row with otherTeam uses a real id under the wrong team, and
  // its caller owns both teams, so its 404 is about the pairing and not about access.
  const std::vector<Case> cases = {
      {&owner, test, 204},
      {&owner, test, 204},
      {&memberKey, test, 403},
      {&stranger, test, 404},
      {&owner, path(teamID, "/999999/test"), 404},
      {&owner, path(otherTeam, "/" + std::to_string(id) + "/test"), 404},
      {&owner, path(teamID, "/abc/test"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(as(*c.who, "POST", c.target, "").statusOr200(), c.status);
  }
  // Two is the number of 204 rows above, so the refused calls have stored nothing. The source
  // label has to carry the integration's name.
  EXPECT_EQ(db->queryRow("SELECT count(*) FROM alerts WHERE integration_id = $1 AND name = 'MirvakTest' "
                         "AND status = 'firing' AND labels ->> 'source' = 'prometheus'",
                         id)
                ->i64(0),
            2);
  // Counts distinct incidents: had the second alert been grouped with the first, this would be 1
  // while the alert count stayed 2.
  EXPECT_EQ(
      db->queryRow("SELECT count(DISTINCT i.id) FROM incidents i JOIN incident_alerts ia ON ia.incident_id = i.id "
                   "JOIN alerts a ON a.id = ia.alert_id WHERE a.name = 'MirvakTest' AND i.team_id = $1 "
                   "AND i.status = 'triggered'",
                   teamID)
          ->i64(0),
      2);
}

}  // namespace
}  // namespace mirvak::test
