// The dead-man switch endpoints through the real router: validation in its
// order, who may read and change switches, operator mode, conflicts, and the
// status view with its sources.
#include "fixture.h"

namespace mirvak::test {
namespace {

// Sends create, update, delete and list requests through a router built on the test's own
// database, then checks the status, the error text and the rows left behind. Three callers share
// the tests: the team's owner, a plain member, and a person without any membership. SetUp() has to
// run the base class first, because that makes the owner's membership, and then adds the member's.
// Tests build addresses with path() and arrange valid switches with create(), while requests
// expected to fail are posted directly. Heartbeats and incidents are written as rows, so no
// evaluation pass runs here.
class DeadmanAPI : public MaintenanceTest {
 protected:
  // Base class members are initialised before these, so db, cfg and ownerID already hold their
  // values when the router and the keys are built from them. Moving the keys above anything they
  // use would break that.
  Handler router = testRouter(db, cfg);
  seed::Keyed owner{ownerID, seed::apiKey(*db, ownerID)};
  seed::Keyed memberKey = seed::person(*db, "mia");
  seed::Keyed stranger = seed::person(*db, "sam");

  void SetUp() override {
    MaintenanceTest::SetUp();
    seed::member(*db, teamID, memberKey.id, "member");
  }
  // A team of 0 means the fixture's own team, and rest is appended as it is, so it must bring its
  // own slash: path(0, "/7") ends in /deadman/switches/7.
  std::string path(int64_t team = 0, const std::string& rest = "") {
    return "/api/teams/" + std::to_string(team ? team : teamID) + "/deadman/switches" + rest;
  }
  // Only for switches that must be accepted. A non-void function can't use ASSERT, so a refusal is
  // recorded with its body and the function still goes on to parse the answer.
  json::object create(const json::object& body) {
    Response w = as(router, owner).post(path(), json::serialize(body));
    EXPECT_EQ(w.status, 201) << w.body;
    return jsonOf(w).as_object();
  }
};

TEST_F(DeadmanAPI, ValidationInItsOrder) {
  // The shared tail of the matcher errors. It starts with the parenthesis that the table rows
  // leave open, so "unusable matcher (no alertname condition" becomes a complete message once this
  // is added.
  const std::string usage = "): each must name an alertname, as in alertname=Watchdog,cluster=prod";
  // The row with severity "fatal" is wrong in three ways, with an empty matcher and a timeout of 0
  // as well, and expects the severity error: severity is judged before the other two. A timeout
  // sent as the string "60" already fails as a body, not as a timeout.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"(not json)", "invalid request body"},
      {R"({"matcher":"alertname=W","timeout_seconds":"60"})", "invalid request body"},
      {R"({"matcher":"alertname=W","timeout_seconds":60,"severity":"Critical"})",
       "severity must be critical, error, warning or info"},
      {R"({"matcher":"","timeout_seconds":0,"severity":"fatal"})", "severity must be critical, error, warning or info"},
      {R"({"matcher":"alertname=W","timeout_seconds":0})", "timeout_seconds must be positive"},
      {R"({"matcher":"alertname=W","timeout_seconds":-5})", "timeout_seconds must be positive"},
      {R"({"matcher":"alertname","timeout_seconds":60})", "unusable matcher (\"alertname\" is not label=value"},
      {R"({"matcher":"alertname=A;alertname=B","timeout_seconds":60})",
       "one matcher per switch: add another switch instead of separating with ;"},
      {R"({"matcher":"cluster=prod","timeout_seconds":60})", "unusable matcher (no alertname condition"},
      {R"({"matcher":"  ","timeout_seconds":60})", "unusable matcher (\"\" is not label=value"},
      {R"({"matcher":"alertname=W,","timeout_seconds":60})", "unusable matcher (\"\" is not label=value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response w = as(router, owner).post(path(), c.body);
    EXPECT_EQ(w.status, 400);
    std::string want = c.error;
    // rfind with position 0 is a prefix test, so just the rows that begin with this text get the
    // tail; the message about ";" stands on its own.
    if (want.rfind("unusable matcher", 0) == 0) want += usage;
    EXPECT_EQ(errorOf(w), want);
  }
  // A name longer than 100 bytes, typed or taken from a long matcher.
  const std::string longName(101, 'n');
  Response typed =
      as(router, owner)
          .post(path(),
                json::serialize(json::object{{"name", longName}, {"matcher", "alertname=W"}, {"timeout_seconds", 60}}));
  EXPECT_EQ(errorOf(typed), "name is too long");
  // Without a name the matcher is taken as the name. "alertname=" is 10 bytes and the value 95, so
  // the derived name has 105 and breaks the same limit as the typed one of 101.
  Response derived = as(router, owner)
                         .post(path(), json::serialize(json::object{{"matcher", "alertname=" + std::string(95, 'w')},
                                                                    {"timeout_seconds", 60}}));
  EXPECT_EQ(errorOf(derived), "name is too long");
  // Covers the table as well as the two long names: a refused request must leave no row.
  EXPECT_EQ(count("SELECT count(*) FROM deadman_switches WHERE team_id = $1", teamID), 0);
}

TEST_F(DeadmanAPI, CreateWithOnlyAMatcherStoresTheCanonicalForm) {
  // The conditions are given out of order and with spaces around labels, values and commas, so the
  // expected text can't be reached by storing the input as typed.
  json::object o = create({{"matcher", " cluster = prod , alertname = Watchdog "}, {"timeout_seconds", 300}});
  // The keys are compared as a list, so a missing, added or moved field fails the test.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "matcher", "timeout_seconds", "severity", "status",
                                            "last_heartbeat_at", "last_triggered_at", "open_incident_id", "sources"}));
  // The default name is the canonical matcher, not the text that was sent.
  EXPECT_EQ(o.at("name").as_string(), "alertname=Watchdog,cluster=prod");
  EXPECT_EQ(o.at("matcher").as_string(), "alertname=Watchdog,cluster=prod");
  EXPECT_EQ(o.at("severity").as_string(), "critical");
  // Dormant because no stored alert matches the switch yet; for the same reason the heartbeat time
  // is null and the sources are empty.
  EXPECT_EQ(o.at("status").as_string(), "dormant");
  EXPECT_EQ(o.at("timeout_seconds").as_int64(), 300);
  EXPECT_TRUE(o.at("last_heartbeat_at").is_null());
  EXPECT_TRUE(o.at("open_incident_id").is_null());
  EXPECT_TRUE(o.at("sources").as_array().empty());
  // Reads the row itself, since the response alone wouldn't show that the canonical form is also
  // what gets stored.
  EXPECT_EQ(text("SELECT matcher FROM deadman_switches WHERE id = $1", o.at("id").as_int64()),
            "alertname=Watchdog,cluster=prod");

  // Spaces are cut from the ends of a name but kept inside it, and a given severity replaces the
  // default "critical".
  json::object named =
      create({{"name", "  prod watchdog "}, {"matcher", "alertname=W"}, {"timeout_seconds", 60}, {"severity", "info"}});
  EXPECT_EQ(named.at("name").as_string(), "prod watchdog");
  EXPECT_EQ(named.at("severity").as_string(), "info");
}

TEST_F(DeadmanAPI, NamesAreUniqueWithinATeam) {
  // This switch only has to occupy the name "wd"; its id isn't needed.
  const int64_t a = create({{"name", "wd"}, {"matcher", "alertname=A"}, {"timeout_seconds", 60}}).at("id").as_int64();
  const int64_t b =
      create({{"name", "other"}, {"matcher", "alertname=B"}, {"timeout_seconds", 60}}).at("id").as_int64();
  (void)a;
  // The matcher differs from both existing switches, so the name alone causes the conflict.
  Response dup = as(router, owner).post(path(), R"({"name":"wd","matcher":"alertname=C","timeout_seconds":60})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(errorOf(dup), "a switch with that name already exists in this team");
  // Renaming the second switch to the first one's name meets the same rule on update. Its matcher
  // stays as it was, which leaves the name as the only change.
  Response rename =
      as(router, owner)
          .put(path(0, "/" + std::to_string(b)), R"({"name":"wd","matcher":"alertname=B","timeout_seconds":60})");
  EXPECT_EQ(rename.status, 409);
  EXPECT_EQ(errorOf(rename), "a switch with that name already exists in this team");
  // The same name in another team is fine.
  const int64_t other = seed::team(*db, "other");
  // The owner needs a membership here too: somebody outside a team gets 404, and the name rule
  // would never be reached.
  seed::member(*db, other, ownerID, "owner");
  EXPECT_EQ(as(router, owner).post(path(other), R"({"name":"wd","matcher":"alertname=A","timeout_seconds":60})").status,
            201);
}

TEST_F(DeadmanAPI, UpdateAndDeleteFindOnlyTheTeamsOwnSwitch) {
  const int64_t id = create({{"name", "wd"}, {"matcher", "alertname=A"}, {"timeout_seconds", 60}}).at("id").as_int64();
  const int64_t other = seed::team(*db, "other");
  // The caller owns both teams, so the 404 below comes from the switch belonging to another team
  // and not from missing rights.
  seed::member(*db, other, ownerID, "owner");
  const std::string body = R"({"name":"wd2","matcher":"alertname=B","timeout_seconds":90,"severity":"error"})";
  // The first target is a switch that exists, addressed through the wrong team; the second id
  // exists nowhere; the third isn't a number and is refused with 400 before any lookup could make
  // sense.
  const struct {
    std::string target;
    int status;
    const char* error;
  } cases[] = {
      {path(other, "/" + std::to_string(id)), 404, "switch not found"},
      {path(0, "/999999"), 404, "switch not found"},
      {path(0, "/abc"), 400, "invalid switch id"},
  };
  // PUT and DELETE must give the same answer for a target. The successful update after the loop
  // also proves that the refused deletes left the real switch in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response up = as(router, owner).put(c.target, body);
    EXPECT_EQ(up.status, c.status);
    EXPECT_EQ(errorOf(up), c.error);
    Response del = as(router, owner).del(c.target);
    EXPECT_EQ(del.status, c.status);
    EXPECT_EQ(errorOf(del), c.error);
  }
  Response up = as(router, owner).put(path(0, "/" + std::to_string(id)), body);
  ASSERT_EQ(up.status, 200) << up.body;
  json::object o = jsonOf(up).as_object();
  EXPECT_EQ(o.at("name").as_string(), "wd2");
  EXPECT_EQ(o.at("matcher").as_string(), "alertname=B");
  EXPECT_EQ(o.at("timeout_seconds").as_int64(), 90);
  EXPECT_EQ(o.at("severity").as_string(), "error");
  Response del = as(router, owner).del(path(0, "/" + std::to_string(id)));
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(count("SELECT count(*) FROM deadman_switches WHERE id = $1", id), 0);
}

TEST_F(DeadmanAPI, MembersReadOwnersWriteStrangersSeeNothing) {
  // Created by the owner before the loop, so that PUT and DELETE are aimed at a switch that exists
  // and a refusal can only come from the caller's role.
  const int64_t id = create({{"matcher", "alertname=A"}, {"timeout_seconds", 60}}).at("id").as_int64();
  const std::string one = path(0, "/" + std::to_string(id));
  const std::string body = R"({"matcher":"alertname=A","timeout_seconds":60})";
  EXPECT_EQ(as(router, memberKey).get(path()).status, 200);
  // A member is told that owner access is required, while a stranger gets a plain 404, the same
  // kind of answer as for something that doesn't exist.
  for (const auto& [who, status, error] : std::vector<std::tuple<seed::Keyed, int, std::string>>{
           {memberKey, 403, "team owner access required"}, {stranger, 404, "not found"}}) {
    SCOPED_TRACE(error);
    // The expected status tells the two callers apart: reading is refused only to the stranger,
    // and the member's successful read is checked before the loop.
    if (status == 404) {
      EXPECT_EQ(as(router, who).get(path()).status, 404);
    }
    Response c = as(router, who).post(path(), body);
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(errorOf(c), error);
    EXPECT_EQ(as(router, who).put(one, body).status, status);
    EXPECT_EQ(as(router, who).del(one).status, status);
  }
  EXPECT_EQ(as(router, owner).get("/api/teams/x/deadman/switches").status, 400);
  EXPECT_EQ(errorOf(as(router, owner).get("/api/teams/x/deadman/switches")), "invalid team id");
  // Still exactly the owner's switch: no refused POST added one and no refused DELETE removed it.
  EXPECT_EQ(count("SELECT count(*) FROM deadman_switches WHERE team_id = $1", teamID), 1);
}

TEST_F(DeadmanAPI, OperatorModeLeavesWritesToServiceAccounts) {
  // The router member was built from cfg before the test body runs, so operator mode needs a
  // changed copy and a second router. Both use the same database, which keeps the owner's key
  // valid.
  Config op = cfg;
  op.OperatorMode = true;
  Handler opRouter = testRouter(db, op);
  const std::string body = R"({"matcher":"alertname=A","timeout_seconds":60})";
  Response people = as(opRouter, owner).post(path(), body);
  EXPECT_EQ(people.status, 403);
  // The same owner's request succeeds in normal mode. Here the refusal carries a machine-readable
  // reason, and reading stays open to people.
  EXPECT_EQ(jsonOf(people).at("reason").as_string(), "operator_managed");
  EXPECT_EQ(as(opRouter, owner).get(path()).status, 200);
  // The test adds no team membership for the service account, yet its write is accepted.
  seed::Keyed robot = seed::serviceAccount(*db, "gitops");
  EXPECT_EQ(as(opRouter, robot).post(path(), body).status, 201);
}

TEST_F(DeadmanAPI, StatusViewDormantHealthyDeadWithSources) {
  // The switches are created as quiet, fine, wd, which isn't alphabetical; the list is expected in
  // that order of creation.
  const int64_t quiet =
      create({{"name", "quiet"}, {"matcher", "alertname=Nothing"}, {"timeout_seconds", 600}}).at("id").as_int64();
  create({{"name", "fine"}, {"matcher", "alertname=Fine"}, {"timeout_seconds", 600}});
  create({{"name", "wd"}, {"matcher", "alertname=Watchdog"}, {"timeout_seconds", 600}});
  // With a timeout of 600, ages 10 and 20 are alive and 900 is dead. The Watchdog sources are
  // stored as b, a, z, so the expected order z, a, b can't come from insertion order.
  alertAged("fp-fine", 10, {{"alertname", "Fine"}});
  watchdog("fp-b-live", 10, "b");
  watchdog("fp-a-live", 20, "a");
  watchdog("fp-z-dead", 900, "z");
  // A resolved incident of a live source, and an open one of the dead source.
  seed::resolvedIncident(*db, teamID, {.triggeredAt = now - 5000, .groupKey = std::string("deadman:fp-b-live")});
  // An incident belongs to a source through the group key "deadman:" plus the fingerprint, which
  // is how the view finds it without a link to the alert.
  const int64_t open =
      seed::incident(*db, teamID, {.triggeredAt = now - 100, .groupKey = std::string("deadman:fp-z-dead")});

  Response w = as(router, memberKey).get(path());
  ASSERT_EQ(w.status, 200) << w.body;
  const json::array list = jsonOf(w).as_array();
  // ASSERT, because the lines below index into the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("id").as_int64(), quiet);
  EXPECT_EQ(list[0].at("status").as_string(), "dormant");
  EXPECT_TRUE(list[0].at("sources").as_array().empty());
  EXPECT_EQ(list[1].at("status").as_string(), "healthy");
  EXPECT_TRUE(list[1].at("last_triggered_at").is_null());
  EXPECT_EQ(list[1].at("last_heartbeat_at").as_string(), rfc3339(now - 10));

  // One dead source makes the whole switch dead although two others are alive. The times are the
  // newest over its sources: heartbeats aged 10, 20 and 900 give now - 10, and incidents aged 100
  // and 5000 give now - 100.
  const json::object& wd = list[2].as_object();
  EXPECT_EQ(wd.at("status").as_string(), "dead");
  EXPECT_EQ(wd.at("open_incident_id").as_int64(), open);
  EXPECT_EQ(wd.at("last_triggered_at").as_string(), rfc3339(now - 100));
  EXPECT_EQ(wd.at("last_heartbeat_at").as_string(), rfc3339(now - 10));
  const json::array& src = wd.at("sources").as_array();
  ASSERT_EQ(src.size(), 3u);
  // Dead first, then by fingerprint.
  EXPECT_EQ(src[0].at("fingerprint").as_string(), "fp-z-dead");
  EXPECT_EQ(src[0].at("status").as_string(), "dead");
  EXPECT_EQ(src[0].at("incident_id").as_int64(), open);
  EXPECT_EQ(src[0].at("labels").at("cluster").as_string(), "z");
  EXPECT_EQ(src[1].at("fingerprint").as_string(), "fp-a-live");
  // No incident carries this source's group key, so it has no trigger time, even though the switch
  // as a whole has one.
  EXPECT_TRUE(src[1].at("last_triggered_at").is_null());
  EXPECT_EQ(src[2].at("fingerprint").as_string(), "fp-b-live");
  EXPECT_EQ(src[2].at("status").as_string(), "healthy");
  // A resolved dead-man incident leaves its time but no open id.
  EXPECT_EQ(src[2].at("last_triggered_at").as_string(), rfc3339(now - 5000));
  EXPECT_TRUE(src[2].at("incident_id").is_null());

  // The owner was never added to this team, so the answer is 404 and not an empty list.
  EXPECT_EQ(as(router, owner).get(path(seed::team(*db, "empty"))).status, 404);
}

TEST_F(DeadmanAPI, EmptyListForATeamWithoutSwitches) {
  Response w = as(router, owner).get(path());
  EXPECT_EQ(w.status, 200);
  // Compares the raw body: no switches must give an empty array, not null, followed by a newline.
  EXPECT_EQ(w.body, "[]\n");
}

}  // namespace
}  // namespace mirvak::test
