// Maintenance windows: the endpoints and their rules, incidents opened
// inside a window held (stored, not paged, not escalated, the timeline
// saying so), and each held incident still open and unacknowledged paged
// exactly once when the window ends, also by a server started anew inside
// the window.
#include "paging/windows.h"

#include <thread>

#include "maintenance/checks.h"
#include "paging/notifier.h"
#include "paging/publish.h"
#include "paging/worker.h"
#include "support/http_client.h"
#include "support/ntfy_standin.h"
#include "support/paging_base.h"
#include "support/test_server.h"

namespace mirvak::test {
namespace {

// Drives maintenance windows through the HTTP router and the paging code on a test database. The
// owner plans a window over the API, an alert or a late check opens an incident, and the outbox,
// the timeline details and the escalation level show whether it was held. A window's end is
// reached by passing a later time to the release step, by removing the window, or, in the last
// test, by waiting for the real clock. The constructor prepares a team with an on-call owner and a
// second member, then the router most requests go through.
class Windows : public PagingBase {
 protected:
  Windows() {
    member(teamID, owner, "owner");
    member(teamID, bob);
    // The topic shows up in the outbox entries, as in "triggered:olga-pager:" followed by the
    // owner's id.
    db->exec("UPDATE users SET ntfy_topic = 'olga-pager' WHERE id = $1", owner);
    // Someone must be on call, or an empty outbox would not prove that an incident was held.
    onCall(teamID, owner);
    // The .invalid domain is reserved and never resolves, so no push can be delivered; these tests
    // read the outbox instead.
    pagingCfg.NtfyURL = "http://ntfy.invalid";
    // Built after the URL is set, since both the notifier config and the router are derived from
    // pagingCfg.
    pagingNC = notifyConfigFrom(pagingCfg);
    pagingRouter = testRouter(db, pagingCfg);
  }

  Response asOwner(const std::string& method, const std::string& target, const std::string& body = "") {
    return test::as(pagingRouter, ownerKey).send(method, target, body);
  }
  std::string path() { return "/api/teams/" + std::to_string(teamID) + "/maintenance"; }
  // A window from start to end (epoch seconds) with these extra fields.
  Response plan(int64_t start, int64_t end, json::object extra = {}) {
    // The two times overwrite any in extra, while the reason is filled in only when the caller
    // gave none.
    extra["start"] = rfc3339(start);
    extra["end"] = rfc3339(end);
    if (!extra.contains("reason")) extra["reason"] = "database upgrade";
    return asOwner("POST", path(), json::serialize(extra));
  }
  // Posts one alert through the paging router; returns the team's newest incident.
  int64_t alertFrom(const std::string& k, const std::string& fingerprint,
                    std::map<std::string, std::string> labels = {{"alertname", "HighLoad"}}) {
    AM a{fingerprint};
    a.labels = std::move(labels);
    // EXPECT and not ASSERT, because a fatal assertion can be used only in a function returning
    // void.
    EXPECT_EQ(anonymous(pagingRouter)
                  .post("/api/integrations/" + k + "/alertmanager", amBody(fingerprint, {a}))
                  .statusOr200(),
              200);
    // This is the alert's own incident only if the alert opened a new one; otherwise the highest
    // id may belong to an earlier alert. Callers within one test therefore need distinct
    // fingerprints.
    return db->queryRow("SELECT max(id) FROM incidents WHERE team_id = $1", teamID)->i64(0);
  }

  // Members are initialised in the order they are declared and before the constructor body runs:
  // the key and the integration need the ids above them, so the order matters.
  const int64_t teamID = team("ops");
  const int64_t owner = person("olga");
  const int64_t bob = person("bob");
  const Header ownerKey = keyFor(owner);
  const std::string key = integration(teamID);
  Config pagingCfg = cfg;
  NotifyConfig pagingNC;
  Handler pagingRouter;
  // The test's instant: every window is placed around it.
  const int64_t now = nowUnix();
};

TEST_F(Windows, OwnersPlanMembersReadAndOperatorModeLeavesThemOpen) {
  Response w = plan(now - 60, now + 3600,
                    {{"matchers", json::array{"job = node , instance=db1"}},
                     {"integration_ids",
                      json::array{db->queryRow("SELECT id FROM integrations WHERE team_id = $1", teamID)->i64(0)}}});
  ASSERT_EQ(w.status, 201) << w.body;
  json::object win = jsonOf(w).as_object();
  EXPECT_EQ(win.at("reason"), "database upgrade");
  EXPECT_EQ(win.at("start"), json::value(rfc3339(now - 60)));
  // Conditions come back without spaces and in label order: "job = node , instance=db1" is
  // returned as "instance=db1,job=node".
  EXPECT_EQ(win.at("matchers"), json::parse(R"(["instance=db1,job=node"])"));
  EXPECT_EQ(win.at("active"), true);
  EXPECT_EQ(win.at("note"), json::value("in maintenance: database upgrade until " + rfc3339(now + 3600)));
  EXPECT_EQ(win.at("created_by"), owner);

  Response list = as(keyFor(bob), "GET", path());
  ASSERT_EQ(list.statusOr200(), 200);
  EXPECT_EQ(jsonOf(list).as_array().size(), 1u);
  // The body is complete and valid, so the 403 comes from the member's role and not from a field
  // check.
  EXPECT_EQ(as(keyFor(bob), "POST", path(), R"({"start":"2026-03-01T10:00:00Z","end":"2026-03-01T11:00:00Z",
      "reason":"x"})")
                .status,
            403);
  const int64_t stranger = person("eve");
  // Someone outside the team gets 404 where a plain member gets 403, so the answer does not say
  // that the team exists.
  EXPECT_EQ(as(keyFor(stranger), "GET", path()).status, 404);

  // Operator mode blocks the team's structure, not its operations.
  Config op = pagingCfg;
  op.OperatorMode = true;
  Handler opRouter = testRouter(db, op);
  EXPECT_EQ(test::as(opRouter, ownerKey)
                .send("POST", path(),
                      json::serialize(json::object{
                          {"start", rfc3339(now + 7200)}, {"end", rfc3339(now + 9000)}, {"reason", "kernel"}}))
                .status,
            201);
  // The counterpart that proves operator mode is on: the same owner on the same router may not
  // create a team.
  EXPECT_EQ(test::as(opRouter, ownerKey).send("POST", "/api/teams", R"({"name":"x"})").status, 403);
}

TEST_F(Windows, RequestsAreCheckedFieldByField) {
  // The lambda runs while the query's arguments are evaluated, so the second team and its
  // integration exist before the SELECT looks for them.
  const int64_t otherIntegration = db->queryRow("SELECT id FROM integrations WHERE team_id = $1",
                                                [&] {
                                                  const int64_t other = team("web");
                                                  integration(other, "theirs");
                                                  return other;
                                                }())
                                       ->i64(0);
  // INSERT ... SELECT takes the team from that integration's row, so this check belongs to the
  // other team too.
  const int64_t otherCheck =
      db->queryRow(
            "INSERT INTO checks (team_id, name, period_seconds, grace_seconds, token_hash, created_at) "
            "SELECT team_id, 'theirs', 86400, 3600, 'digest', 0 FROM integrations WHERE id = $1 RETURNING id",
            otherIntegration)
          ->i64(0);
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Each body breaks one rule and keeps the others, so the expected message can come only from
  // that rule. The overlong window exceeds 7 days by one second, the closest neighbour of the
  // accepted one below.
  const std::vector<Case> cases = {
      {"no start", R"({"end":"2026-03-01T11:00:00Z","reason":"x"})", "start is required"},
      {"a start that is no time", R"({"start":"tomorrow","end":"2026-03-01T11:00:00Z","reason":"x"})",
       "start must be an RFC 3339 time"},
      {"an end before the start", R"({"start":"2026-03-01T11:00:00Z","end":"2026-03-01T10:00:00Z","reason":"x"})",
       "end must be after start"},
      {"longer than 7 days", R"({"start":"2026-03-01T10:00:00Z","end":"2026-03-08T10:00:01Z","reason":"x"})",
       "a window lasts at most 7 days"},
      {"no reason", R"({"start":"2026-03-01T10:00:00Z","end":"2026-03-01T11:00:00Z","reason":"  "})",
       "reason is required"},
      {"a matcher that is no condition",
       R"({"start":"2026-03-01T10:00:00Z","end":"2026-03-01T11:00:00Z","reason":"x","matchers":["db1"]})",
       R"(unusable matcher ("db1" is not label=value): each is label=value conditions, as in instance=db1,job=node)"},
      {"another team's integration",
       R"({"start":"2026-03-01T10:00:00Z","end":"2026-03-01T11:00:00Z","reason":"x","integration_ids":[)" +
           std::to_string(otherIntegration) + "]}",
       "integration_ids must name integrations of this team"},
      {"another team's check",
       R"({"start":"2026-03-01T10:00:00Z","end":"2026-03-01T11:00:00Z","reason":"x","check_ids":[)" +
           std::to_string(otherCheck) + "]}",
       "check_ids must name checks of this team"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = asOwner("POST", path(), c.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(errorOf(w), c.error);
  }
  // Exactly 7 days is allowed.
  EXPECT_EQ(
      asOwner("POST", path(), R"({"start":"2026-03-01T10:00:00Z","end":"2026-03-08T10:00:00Z","reason":"x"})").status,
      201);
  // The one row is the accepted seven-day window: none of the refused requests stored anything.
  EXPECT_EQ(count("SELECT count(*) FROM maintenance_windows WHERE team_id = $1", teamID), 1);
}

TEST_F(Windows, AnIncidentOpenedInsideIsHeldAndSaysSo) {
  // With a ladder in place, a level that stays at 0 is due to the window and not to a lack of
  // steps.
  ladder(teamID, {{60, {{"user", owner}}}});
  ASSERT_EQ(plan(now - 60, now + 3600).status, 201);
  const int64_t held = alertFrom(key, "f1");
  // Held does not mean dropped: the incident is stored and open as usual, and only paging and
  // escalation wait.
  EXPECT_EQ(scalar("SELECT count(*) FROM incidents WHERE id = $1 AND status = 'triggered'", held), 1);
  EXPECT_EQ(outbox(held), std::vector<std::string>{});
  EXPECT_EQ(scalar("SELECT escalation_level FROM incidents WHERE id = $1", held), 0);
  EXPECT_EQ(details(held, "maintenance"),
            std::vector<std::string>{"in maintenance: database upgrade until " + rfc3339(now + 3600)});
  // The notifier's pass pages nothing and escalates nothing while it lasts.
  paging::NotifySweep({}, *db.pool(), pagingNC, *paging::httpTransport(std::chrono::seconds(1)));
  EXPECT_EQ(outbox(held), std::vector<std::string>{});
  EXPECT_EQ(scalar("SELECT escalation_level FROM incidents WHERE id = $1", held), 0);
}

TEST_F(Windows, ScopedWindowsHoldOnlyWhatTheyCover) {
  const std::string other = integration(teamID, "uptime");
  // The team has two integrations by now, so the query has to pick by name.
  const int64_t keyID =
      db->queryRow("SELECT id FROM integrations WHERE team_id = $1 AND name = 'prometheus'", teamID)->i64(0);
  // Sets both kinds of scope, and an alert must satisfy both to be held. The second case has the
  // right source but the wrong instance, the third the reverse; both are paged.
  ASSERT_EQ(
      plan(now - 60, now + 3600, {{"integration_ids", json::array{keyID}}, {"matchers", json::array{"instance=db1"}}})
          .status,
      201);
  struct Case {
    const char* name;
    const std::string* key;
    std::map<std::string, std::string> labels;
    bool held;
  };
  const std::vector<Case> cases = {
      {"its integration, a matching alert", &key, {{"alertname", "A"}, {"instance", "db1"}}, true},
      {"its integration, another instance", &key, {{"alertname", "B"}, {"instance", "db2"}}, false},
      {"another integration, a matching alert", &other, {{"alertname", "C"}, {"instance", "db1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = alertFrom(*c.key, c.name, c.labels);
    // An empty outbox stands for held and a filled one for paged, so each case is checked in both
    // directions.
    EXPECT_EQ(outbox(id).empty(), c.held);
    EXPECT_EQ(details(id, "maintenance").size(), c.held ? 1u : 0u);
  }
}

// Checks belong to no integration: a window names them by id. One that
// names integrations or checks holds only what it names; one that names
// neither holds every source.
TEST_F(Windows, AWindowNamingSourcesHoldsOnlyTheIntegrationsAndChecksItNames) {
  const int64_t keyID = db->queryRow("SELECT id FROM integrations WHERE team_id = $1", teamID)->i64(0);
  // A check created through the endpoint, late at now (its one success two days back).
  auto lateCheck = [&](const std::string& name) {
    Response w = asOwner("POST", "/api/teams/" + std::to_string(teamID) + "/checks",
                         json::serialize(json::object{{"name", name}, {"period", "1d"}, {"grace", "1h"}}));
    EXPECT_EQ(w.status, 201) << w.body;
    const int64_t id = jsonOf(w).at("id").as_int64();
    // Moves the creation and both ping times 48 hours back. Period and grace together allow 25
    // hours, so the check is late at now.
    db->exec("UPDATE checks SET created_at = $2, last_success_at = $2, last_ping_at = $2 WHERE id = $1", id,
             now - 2 * 86400);
    return id;
  };
  struct Case {
    const char* name;
    bool namesIntegration, namesCheck;
    bool alertHeld, namedCheckHeld, otherCheckHeld;
  };
  // The first row names no source and holds all three incidents. As soon as either kind is named,
  // the other kind is no longer held unless it is named too.
  const std::vector<Case> cases = {
      {"no source named", false, false, true, true, true},
      {"its integration", true, false, true, false, false},
      {"one check", false, true, false, true, false},
      {"the integration and one check", true, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t named = lateCheck(std::string("named ") + c.name);
    const int64_t other = lateCheck(std::string("other ") + c.name);
    json::object scope;
    if (c.namesIntegration) scope["integration_ids"] = json::array{keyID};
    // The id is given twice on purpose of the comparison below: the answer must list it once.
    if (c.namesCheck) scope["check_ids"] = json::array{named, named};
    Response w = plan(now - 60, now + 3600, scope);
    ASSERT_EQ(w.status, 201) << w.body;
    // A window that names no checks answers null here, not an empty array.
    EXPECT_EQ(jsonOf(w).at("check_ids"), c.namesCheck ? json::value(json::array{named}) : json::value(nullptr));

    const int64_t alert = alertFrom(key, c.name, {{"alertname", c.name}});
    // Two per round, the named check and the other one. Checks from earlier rounds remain in the
    // table but are not counted again. The window must already exist, because holding is decided
    // when the incident opens.
    EXPECT_EQ(maintenance::sweepChecks({}, *db.pool(), pagingNC, now), 2);
    // A check's incident is found by its group key, "check:" followed by the check's id.
    auto checkIncident = [&](int64_t check) {
      return db->queryRow("SELECT id FROM incidents WHERE group_key = $1", "check:" + std::to_string(check))->i64(0);
    };
    for (const auto& [what, incident, held] : std::vector<std::tuple<std::string, int64_t, bool>>{
             {"the alert", alert, c.alertHeld},
             {"the named check", checkIncident(named), c.namedCheckHeld},
             {"the other check", checkIncident(other), c.otherCheckHeld}}) {
      EXPECT_EQ(outbox(incident).empty(), held) << what;
      EXPECT_EQ(details(incident, "maintenance").size(), held ? 1u : 0u) << what;
    }
    // Without this the first round's window, which names no source, would still be active and hold
    // everything in the rounds after it.
    db->exec("DELETE FROM maintenance_windows WHERE team_id = $1", teamID);
  }
}

TEST_F(Windows, WhenItEndsEachHeldOpenUnacknowledgedIncidentIsPagedOnce) {
  ladder(teamID, {{60, {{"user", owner}}}});
  ASSERT_EQ(plan(now - 60, now + 600).status, 201);
  // Three alertnames and fingerprints give three separate incidents, all opened and held inside
  // the window; two of them are then dealt with before it ends.
  const int64_t waiting = alertFrom(key, "waiting", {{"alertname", "A"}});
  const int64_t acked = alertFrom(key, "acked", {{"alertname", "B"}});
  const int64_t resolved = alertFrom(key, "resolved", {{"alertname", "C"}});
  ASSERT_EQ(asOwner("POST", "/api/incidents/" + std::to_string(acked) + "/acknowledge").statusOr200(), 200);
  ASSERT_EQ(asOwner("POST", "/api/incidents/" + std::to_string(resolved) + "/resolve", "{}").statusOr200(), 200);

  // Not yet: the window lasts until now + 600.
  EXPECT_EQ(paging::releaseEndedWindows({}, *db.pool(), pagingNC, now + 599).released, 0);
  EXPECT_EQ(outbox(waiting), std::vector<std::string>{});

  // The end itself already counts as over: at now + 599 nothing is released, at now + 600
  // everything is. The time is an argument, so the test need not wait.
  auto r = paging::releaseEndedWindows({}, *db.pool(), pagingNC, now + 600);
  // Released counts every held incident, the acknowledged and the resolved one included; paged
  // counts only the one still open and unacknowledged.
  EXPECT_EQ(r.released, 3);
  EXPECT_EQ(r.paged, 1);
  EXPECT_EQ(outbox(waiting), std::vector<std::string>{"triggered:olga-pager:" + std::to_string(owner)});
  // Release also starts the escalation that was held back, taking the level from 0 to 1.
  EXPECT_EQ(scalar("SELECT escalation_level FROM incidents WHERE id = $1", waiting), 1);
  EXPECT_EQ(details(waiting, "maintenance_ended").size(), 1u);
  EXPECT_EQ(outbox(acked), std::vector<std::string>{});
  EXPECT_EQ(outbox(resolved), std::vector<std::string>{});
  // Exactly once.
  EXPECT_EQ(paging::releaseEndedWindows({}, *db.pool(), pagingNC, now + 700).released, 0);
  EXPECT_EQ(outbox(waiting).size(), 1u);
}

TEST_F(Windows, RemovingAWindowEndsItOrForgetsIt) {
  // One window still ahead and one already running, because removal treats them differently; the
  // alert below falls into the running one.
  const int64_t later = jsonOf(plan(now + 3600, now + 7200)).at("id").as_int64();
  const int64_t current = jsonOf(plan(now - 60, now + 3600)).at("id").as_int64();
  const int64_t held = alertFrom(key, "f");
  EXPECT_EQ(asOwner("DELETE", path() + "/" + std::to_string(later)).status, 204);
  // A window that has not begun leaves no row behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM maintenance_windows WHERE id = $1", later), 0);
  EXPECT_EQ(asOwner("DELETE", path() + "/" + std::to_string(current)).status, 204);
  // A running window keeps its row and has its end moved from now + 3600 to the time of the
  // request, so it can be released like one that ran out.
  EXPECT_LE(scalar("SELECT ends_at FROM maintenance_windows WHERE id = $1", current), nowUnix());
  // Ended: a second removal finds nothing; another team's path neither.
  EXPECT_EQ(asOwner("DELETE", path() + "/" + std::to_string(current)).status, 404);
  // An id that is not a number is a bad request, unlike a window that cannot be found.
  EXPECT_EQ(asOwner("DELETE", path() + "/x").status, 400);
  // What it held is paged by the next pass.
  paging::NotifySweep({}, *db.pool(), pagingNC, *paging::httpTransport(std::chrono::seconds(1)));
  // One entry: the early end releases the incident just as the planned end would.
  EXPECT_EQ(outbox(held).size(), 1u);
}

// A server (router and notification worker) stopped inside the window and a
// new one started after its end: the new one's first pass pages the held
// incident, once, on the wire.
TEST_F(Windows, ANewServerAfterTheWindowPagesWhatTheOldOneHeldOnce) {
  // Receives the pushes over HTTP, so this test counts what is really sent and not only what the
  // outbox holds.
  NtfyStandin ntfy;
  Config c = cfg;
  c.NtfyURL = ntfy.url();
  const NotifyConfig liveNC = notifyConfigFrom(c);
  paging::NotifierOptions opts;
  opts.transport = paging::httpTransport(std::chrono::seconds(5));
  // The workers read the real clock, so the window must really run out. Planning, the alert and
  // the first tick all have to fit into these three seconds.
  const int64_t end = nowUnix() + 3;
  int64_t held = 0;
  {
    // Both objects live only in this block. At its end the notifier is destroyed first and the
    // server after it, which stands for the old process stopping.
    TestServer srv(NewRouter(db.pool(), "test", liveNC, c));
    auto notifier = paging::StartNotifier(db.pool(), db.dsn(), liveNC, opts);
    // The window is planned through a second router on the same pool. The server still honours it,
    // because windows are kept in the database and not in the router.
    ASSERT_EQ(test::as(NewRouter(db.pool(), "test", liveNC, c).handler, ownerKey)
                  .send("POST", path(),
                        json::serialize(json::object{
                            {"start", rfc3339(now - 60)}, {"end", rfc3339(end)}, {"reason", "failover test"}}))
                  .status,
              201);
    AM a{"f"};
    ASSERT_EQ(httpRequest(srv.port(), "POST", "/api/integrations/" + key + "/alertmanager", amBody("G", {a}),
                          {{"Content-Type", "application/json"}})
                  .status,
              200);
    held = db->queryRow("SELECT id FROM incidents WHERE team_id = $1", teamID)->i64(0);
    // Forces a pass while the window is open; without it, a count of 0 could just mean that the
    // worker had not run yet.
    notifier->runOnce(Trigger::tick);
    EXPECT_EQ(ntfy.count(), 0u);
  }
  while (nowUnix() <= end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Shares only the database and the settings with the first notifier, so what it knows of the
  // held incident must come from stored rows.
  auto notifier = paging::StartNotifier(db.pool(), db.dsn(), liveNC, opts);
  ASSERT_TRUE(ntfy.waitFor(1)) << "the held incident was not paged";
  // Two more passes give a repeated page the chance to show up before the count is checked.
  notifier->runOnce(Trigger::tick);
  notifier->runOnce(Trigger::tick);
  EXPECT_EQ(ntfy.count(), 1u);
  EXPECT_EQ(outbox(held).size(), 1u);
}

}  // namespace
}  // namespace mirvak::test
