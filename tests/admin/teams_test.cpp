/*
 * Exercises the endpoints for teams, memberships and invitations as different kinds of callers,
 * and checks status, error text and often the exact JSON against the database. Fixture helpers and
 * plain SQL prepare the state, as() sends the request, and roleOf() or a query reads the outcome,
 * so a refusal can also be shown to have changed nothing. Several tests walk a table of cases;
 * where the cases share one team or invitation their order matters, because an accepted request
 * changes what later ones meet. Where a test changes cfg, it rebuilds the router before sending
 * requests.
 */
#include "admin/teams.h"

#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "admin_fixture.h"

namespace mirvak::test {
namespace {

using TeamsAPI = AdminAPI;

// Gives 0 when no team has the name, so a test can check for absence with a plain comparison.
int64_t teamIDNamed(TestDB& db, const std::string& name) {
  auto row = db->queryRow("SELECT id FROM teams WHERE name = $1", name);
  return row ? row->i64(0) : 0;
}

// Covers three kinds of callers: a person, a service account tied to one team and an
// instance-scoped one. Only the last may send an external_id, which makes creation repeatable: a
// known external_id answers 200 with the existing team, an unknown one creates a team and answers
// 201.
TEST_F(TeamsAPI, CreateTeamRules) {
  Principal alice = user("alice");
  Principal instance = serviceAccount("gitops");
  int64_t taken = team("Taken");
  Principal scoped = serviceAccount("scoped", taken);
  int64_t managed =
      db->queryRow("INSERT INTO teams (name, external_id) VALUES ('Managed', 'ns/managed') RETURNING id")->i64(0);

  // The last three fields have defaults, so a refusal can be listed with its error alone.
  struct Case {
    const Principal* caller;
    const char* body;
    int status;
    const char* error;          // refusals
    const char* name = "";      // answers: the team's name in the answer
    const char* role = "";      // "" when the answer carries none
    const char* external = "";  // "" when the answer carries none
  };
  // An empty external_id counts as absent, which is why that request gets as far as the name
  // conflict (409) instead of the 403. The external_id rule is applied before the general one: the
  // scoped account gets a different message for the same name depending on whether it sends that
  // key. Surrounding spaces are trimmed, so "  Ops  " is stored as "Ops" and a name of spaces
  // alone counts as missing.
  const Case cases[] = {
      {&alice, R"({"name":"  Ops  "})", 201, "", "Ops", "owner", ""},
      {&alice, R"({"name":"   "})", 400, "name is required"},
      {&alice, R"({})", 400, "name is required"},
      {&alice, R"({"name":5})", 400, "invalid request body"},
      {&alice, R"({"name":)", 400, "invalid request body"},
      {&alice, R"({"name":"Taken"})", 409, "a team with that name already exists"},
      {&alice, R"({"name":"Taken","external_id":""})", 409, "a team with that name already exists"},
      {&alice, R"({"name":"X","external_id":"ns/x"})", 403, "external_id is for instance-scoped service accounts"},
      {&scoped, R"({"name":"X"})", 403, "instance-scoped service account or user access required"},
      {&scoped, R"({"name":"X","external_id":"ns/x"})", 403, "external_id is for instance-scoped service accounts"},
      {&instance, R"({"name":"Plain"})", 201, "", "Plain", "", ""},
      {&instance, R"({"name":"New","external_id":"ns/new"})", 201, "", "New", "", "ns/new"},
      // The automation finds its team again, whatever name it sends.
      {&instance, R"({"name":"Renamed","external_id":"ns/managed"})", 200, "", "Managed", "", "ns/managed"},
      {&instance, R"({"name":"Taken","external_id":"ns/other"})", 409, "a team with that name already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    int64_t teamsBefore = db->queryRow("SELECT count(*) FROM teams")->i64(0);
    Response w = as(*c.caller, "POST", "/api/teams", c.body);
    // ASSERT, since the checks below read fields that exist only in the expected kind of answer.
    ASSERT_EQ(w.status, c.status) << w.body;
    int64_t teamsAfter = db->queryRow("SELECT count(*) FROM teams")->i64(0);
    if (c.status >= 400) {
      EXPECT_EQ(errorOf(w), c.error);
      EXPECT_EQ(teamsAfter, teamsBefore);
      continue;
    }
    // 201 must add exactly one team, while 200 found an existing one and must add none.
    EXPECT_EQ(teamsAfter, teamsBefore + (c.status == 201 ? 1 : 0));
    auto v = jsonOf(w).as_object();
    // Looked up by the name expected in the answer, not the one sent: for the request with
    // "Renamed" this is "Managed".
    int64_t id = teamIDNamed(db, c.name);
    EXPECT_EQ(v.at("id").as_int64(), id);
    EXPECT_EQ(v.at("name").as_string(), c.name);
    // UTC with whole seconds: no fraction and no numeric offset.
    EXPECT_TRUE(std::regex_match(std::string(v.at("created_at").as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // A missing key is compared as "", matching the defaults in the table.
    EXPECT_EQ(v.contains("role") ? std::string(v.at("role").as_string()) : "", c.role);
    EXPECT_EQ(v.contains("external_id") ? std::string(v.at("external_id").as_string()) : "", c.external);
    EXPECT_FALSE(v.contains("source"));
    // A person's team starts with them as its owner; an account's has nobody.
    int64_t members = db->queryRow("SELECT count(*) FROM team_members WHERE team_id = $1", id)->i64(0);
    // The table holds pointers to the principals above, so comparing addresses identifies the
    // caller.
    if (c.caller == &alice) {
      EXPECT_EQ(roleOf(id, alice.id), "owner");
      EXPECT_EQ(members, 1);
    } else if (id != managed) {
      EXPECT_EQ(members, 0);
    }
  }
  // Finding the team by its external_id must not apply the name that was sent with it.
  EXPECT_EQ(db->queryRow("SELECT name FROM teams WHERE id = $1", managed)->text(0), "Managed");
}

// Compares the body as text, which pins the order of the keys, the final newline and the absence
// of external_id and source for a team without them. The id and the time come from the row, as
// they differ from run to run.
TEST_F(TeamsAPI, CreatedTeamRecordHasTheDocumentedShape) {
  Principal alice = user("alice");
  Response w = as(alice, "POST", "/api/teams", R"({"name":"Ops"})");
  ASSERT_EQ(w.status, 201);
  auto row = db->queryRow("SELECT id, created_at FROM teams WHERE name = 'Ops'");
  EXPECT_EQ(w.body, "{\"id\":" + std::to_string(row->i64(0)) + ",\"name\":\"Ops\",\"created_at\":\"" +
                        rfc3339(row->i64(1)) + "\",\"role\":\"owner\"}\n");
}

// A member who is not an owner gets 403, but a stranger gets the same 404 as for a team that does
// not exist, so the answer does not reveal that the team is there.
TEST_F(TeamsAPI, RenameAndDeleteRules) {
  Principal owner = user("owner");
  Principal plain = user("plain");
  Principal stranger = user("stranger");
  Principal root = user("root", true);
  int64_t t = team("Ops");
  team("Other");
  member(t, owner.id, "owner");
  member(t, plain.id, "member");
  std::string path = "/api/teams/" + std::to_string(t);

  struct Case {
    const Principal* caller;
    const char* method;
    std::string target;
    const char* body;
    int status;
    const char* error;
  };
  // The cases share one team. The deletions listed here are all refused, so the team is still
  // there for the checks after the loop. Malformed JSON answers "name is required" here, unlike
  // creation, which answers "invalid request body".
  const Case cases[] = {
      {&owner, "PUT", "/api/teams/abc", R"({"name":"X"})", 400, "invalid team id"},
      {&owner, "PUT", path, R"({"name":"  "})", 400, "name is required"},
      {&owner, "PUT", path, R"({"name":)", 400, "name is required"},
      {&owner, "PUT", path, R"({"name":"Other"})", 409, "a team with that name already exists"},
      {&plain, "PUT", path, R"({"name":"X"})", 403, "team owner access required"},
      {&stranger, "PUT", path, R"({"name":"X"})", 404, "not found"},
      {&root, "PUT", "/api/teams/999999", R"({"name":"X"})", 404, "not found"},
      {&owner, "PUT", path, R"({"name":" Operations "})", 204, ""},
      {&plain, "DELETE", path, "", 403, "team owner access required"},
      {&stranger, "DELETE", path, "", 404, "not found"},
      {&root, "DELETE", "/api/teams/999999", "", 404, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    Response w = as(*c.caller, c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.status >= 400) {
      EXPECT_EQ(errorOf(w), c.error);
    }
  }
  // The one accepted rename sent " Operations ", so the spaces were trimmed; the refused ones left
  // no trace.
  EXPECT_EQ(db->queryRow("SELECT name FROM teams WHERE id = $1", t)->text(0), "Operations");

  // An acknowledged incident is still open: the team stays.
  int64_t inc = db->queryRow(
                      "INSERT INTO incidents (group_key, title, status, triggered_at, team_id, acknowledged_by, "
                      "acknowledged_at) VALUES ('g', 'disk full', 'acknowledged', 1000, $1, $2, 1001) RETURNING id",
                      t, owner.id)
                    ->i64(0);
  Response w = as(owner, "DELETE", path);
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(errorOf(w), "team still has open incidents");
  EXPECT_EQ(teamIDNamed(db, "Operations"), t);

  // Resolving the incident removes the one obstacle, so the same request by the same owner must
  // now succeed.
  db->exec(
      "UPDATE incidents SET status = 'resolved', resolved_at = 1002, "
      "resolution_source = 'manual' WHERE id = $1",
      inc);
  w = as(owner, "DELETE", path);
  EXPECT_EQ(w.status, 204) << w.body;
  EXPECT_EQ(teamIDNamed(db, "Operations"), 0);
  // Deleting the team takes its resolved incidents and its memberships with it. Counting the whole
  // table is enough, as this test made a single incident.
  EXPECT_EQ(db->queryRow("SELECT count(*) FROM incidents")->i64(0), 0);
  EXPECT_EQ(db->queryRow("SELECT count(*) FROM team_members WHERE team_id = $1", t)->i64(0), 0);
}

// In this mode even a team's owner may not create, rename or delete teams, while an
// instance-scoped service account still can rename one. Adding members stays open to the owner.
TEST_F(TeamsAPI, OperatorModeBlocksPeopleFromTeamStructureButNotMembership) {
  cfg.OperatorMode = true;
  buildRouter();
  Principal owner = user("owner");
  Principal newbie = user("newbie");
  Principal instance = serviceAccount("gitops");
  int64_t t = team("Ops");
  member(t, owner.id, "owner");
  std::string path = "/api/teams/" + std::to_string(t);

  // The elements of the braced list must all have the same type for the loop to deduce it. The
  // std::string around the first path gives that tuple the same type as the two that use path.
  for (auto [method, target, body] : {std::tuple{"POST", std::string("/api/teams"), R"({"name":"X"})"},
                                      std::tuple{"PUT", path, R"({"name":"X"})"}, std::tuple{"DELETE", path, ""}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    Response w = as(owner, method, target, body);
    EXPECT_EQ(w.status, 403);
    auto v = jsonOf(w);
    // Clients can tell this refusal from a plain lack of rights by the reason field, as both
    // answer 403.
    EXPECT_EQ(v.at("reason").as_string(), "operator_managed");
  }
  // Succeeding here also shows that the owner's DELETE in the loop left the team in place.
  EXPECT_EQ(as(instance, "PUT", path, R"({"name":"Renamed"})").status, 204);
  Response w = as(owner, "POST", path + "/members", R"({"user_id":)" + std::to_string(newbie.id) + "}");
  EXPECT_EQ(w.status, 204) << w.body;
  EXPECT_EQ(roleOf(t, newbie.id), "member");
}

// Two rules cut across adding and removing: a team must keep at least one owner, and a membership
// that came from single sign-on cannot be changed by hand. Both answer 409 and leave the role as
// it was.
TEST_F(TeamsAPI, AddRemoveAndDemoteMembers) {
  Principal owner = user("owner");
  Principal plain = user("plain");
  Principal sso = user("sso");
  Principal outsider = user("outsider");
  Principal disabled = user("disabled");
  db->exec("UPDATE users SET disabled_at = 5 WHERE id = $1", disabled.id);
  const std::string ssoMsg =
      "this membership is managed by single sign-on; change the user's groups in the identity "
      "provider";

  // The who text is pasted into the JSON unquoted, so a case can send a number or, with its own
  // quotes, a string. An empty role sends the key with an empty value, which is a different
  // request from leaving the key out.
  struct Case {
    const char* name;
    const char* method;  // POST adds or re-roles, DELETE removes
    std::string who;     // user id in the body or path
    const char* role;    // for POST; nullptr leaves the key out
    int status;
    std::string error;
    const Principal* subject;  // whose membership to check afterwards
    const char* roleAfter;     // "" for none
  };
  auto id = [](const Principal& p) { return std::to_string(p.id); };
  // Sending "owner" for the sole owner is accepted, because the team still has an owner
  // afterwards; only a change that would leave none is refused. In the cases without a usable user
  // id the subject is the outsider, who must still have no membership.
  const Case cases[] = {
      {"add as member", "POST", id(outsider), "member", 204, "", &outsider, "member"},
      {"empty role means member", "POST", id(outsider), "", 204, "", &outsider, "member"},
      {"absent role means member", "POST", id(outsider), nullptr, 204, "", &outsider, "member"},
      {"add as owner", "POST", id(outsider), "owner", 204, "", &outsider, "owner"},
      {"disabled users can be added", "POST", id(disabled), "member", 204, "", &disabled, "member"},
      {"unknown role", "POST", id(outsider), "admin", 400, "role must be owner or member", &outsider, ""},
      {"no user id", "POST", "0", "member", 400, "user_id is required", &outsider, ""},
      {"user id as text", "POST", "\"5\"", "member", 400, "user_id is required", &outsider, ""},
      {"promote", "POST", id(plain), "owner", 204, "", &plain, "owner"},
      {"demote the only owner", "POST", id(owner), "member", 409, "cannot demote the last owner of a team", &owner,
       "owner"},
      {"owner stays owner", "POST", id(owner), "owner", 204, "", &owner, "owner"},
      {"re-role an sso member", "POST", id(sso), "owner", 409, ssoMsg, &sso, "member"},
      {"nobody by that id", "POST", "999999", "member", 404, "user not found", &outsider, ""},
      {"remove a member", "DELETE", id(plain), nullptr, 204, "", &plain, ""},
      {"remove the only owner", "DELETE", id(owner), nullptr, 409, "cannot remove the last owner of a team", &owner,
       "owner"},
      {"remove an sso member", "DELETE", id(sso), nullptr, 409, ssoMsg, &sso, "member"},
      {"remove a non-member", "DELETE", id(outsider), nullptr, 404, "not a member of this team", &outsider, ""},
      {"malformed user id", "DELETE", "abc", nullptr, 400, "invalid user id", &outsider, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh team for each case, so an accepted change cannot affect the next one: the outsider
    // is added several times, each time as a newcomer. Team names must be unique, hence the case's
    // name in them.
    int64_t t = team(std::string("team ") + c.name);
    member(t, owner.id, "owner");
    member(t, plain.id, "member");
    // The source "oidc" marks this membership as managed by single sign-on, and it is what makes
    // the changes to it fail.
    member(t, sso.id, "member", "oidc");
    std::string base = "/api/teams/" + std::to_string(t) + "/members";
    Response w;
    if (std::string(c.method) == "POST") {
      std::string body = R"({"user_id":)" + c.who;
      // A null role leaves the key out altogether, while "" still sends it.
      if (c.role) body += std::string(R"(,"role":")") + c.role + "\"";
      w = as(owner, "POST", base, body + "}");
    } else {
      w = as(owner, "DELETE", base + "/" + c.who);
    }
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.status >= 400) {
      EXPECT_EQ(errorOf(w), c.error);
    }
    // Checked after refusals too, where the role from the setup must have survived.
    EXPECT_EQ(roleOf(t, c.subject->id), c.roleAfter);
    // A role set through the API is recorded as manual. After a DELETE there is no row left whose
    // source could be read.
    if (c.status == 204 && std::string(c.method) == "POST") {
      EXPECT_EQ(db->queryRow("SELECT source FROM team_members WHERE team_id = $1 AND user_id = $2", t, c.subject->id)
                    ->text(0),
                "manual");
    }
  }
}

// Administrator rights and membership are separate here: an administrator may change a team's
// members without belonging to it, yet cannot list them.
TEST_F(TeamsAPI, OnlyOwnersChangeMembers) {
  Principal owner = user("owner");
  Principal plain = user("plain");
  Principal stranger = user("stranger");
  Principal root = user("root", true);
  int64_t t = team("Ops");
  member(t, owner.id, "owner");
  member(t, plain.id, "member");
  std::string base = "/api/teams/" + std::to_string(t) + "/members";
  std::string addStranger = R"({"user_id":)" + std::to_string(stranger.id) + "}";

  // The refusals come first on purpose of order: the administrator's request further down makes
  // the stranger a member, after which these 404 answers would no longer hold.
  EXPECT_EQ(as(plain, "POST", base, addStranger).status, 403);
  EXPECT_EQ(as(stranger, "POST", base, addStranger).status, 404);
  EXPECT_EQ(as(plain, "DELETE", base + "/" + std::to_string(owner.id)).status, 403);
  EXPECT_EQ(as(stranger, "GET", base).status, 404);
  EXPECT_EQ(as(root, "GET", base).status, 404);  // administrators are not members
  EXPECT_EQ(as(plain, "GET", base).status, 200);
  // An administrator may change the team without being in it.
  EXPECT_EQ(as(root, "POST", base, addStranger).status, 204);
  EXPECT_EQ(roleOf(t, stranger.id), "member");
  // The malformed team id is reported as 400, not as a missing team.
  EXPECT_EQ(as(owner, "GET", "/api/teams/x/members").status, 400);
}

// If both requests counted the owners before either wrote, each would see two and go ahead,
// leaving the team with none. They have to take turns, so the second finds a single owner left and
// is refused.
TEST_F(TeamsAPI, TwoOwnersDemotingEachOtherAtOnceLeaveOneOwner) {
  Principal a = user("a");
  Principal b = user("b");
  int64_t t = team("Ops");
  member(t, a.id, "owner");
  member(t, b.id, "owner");
  std::string base = "/api/teams/" + std::to_string(t) + "/members";

  for (const char* action : {"demote", "remove"}) {
    SCOPED_TRACE(action);
    // Restores two owners for each round. After the demote round one of them is a plain member,
    // which the conflict clause repairs; the clause also covers the first round, where both rows
    // already exist.
    db->exec(
        "INSERT INTO team_members (team_id, user_id, role) VALUES ($1, $2, 'owner'), "
        "($1, $3, 'owner') ON CONFLICT (team_id, user_id) DO UPDATE SET role = 'owner'",
        t, a.id, b.id);
    // Hold the membership rows so that both requests get past authentication
    // and then have to wait on each other at the same point.
    auto blocker = std::make_unique<db::Tx>(*db);
    // FOR UPDATE holds the rows until the transaction ends. Plain reads still pass, so the
    // requests get through their access checks, but a statement that locks or changes these rows
    // waits.
    blocker->query("SELECT 1 FROM team_members WHERE team_id = $1 FOR UPDATE", t);

    // Each thread gets its own Response to fill, and the main thread reads them only after both
    // joins, so no further locking is needed.
    auto run = [&](const Principal& actor, const Principal& target, Response& out) {
      if (std::string(action) == "demote") {
        out = as(actor, "POST", base, R"({"role":"member","user_id":)" + std::to_string(target.id) + "}");
      } else {
        out = as(actor, "DELETE", base + "/" + std::to_string(target.id));
      }
    };
    Response wa, wb;
    // From here to the joins the test must not return early: destroying a std::thread that has not
    // been joined ends the program. That rules out an ASSERT in between.
    std::thread ta([&] { run(a, b, wa); });
    std::thread tb([&] { run(b, a, wb); });
    // Wait until both are queued behind the blocker's row locks.
    EXPECT_TRUE(waitForLockWaiters(*db, {.atLeast = 2}));
    // Releases both requests at the same moment. The joins have to come after it, since the
    // threads wait for these locks.
    blocker->rollback();
    ta.join();
    tb.join();

    // A multiset, because either request may win; what matters is that one succeeds and the other
    // is refused.
    std::multiset<int> statuses{wa.status, wb.status};
    EXPECT_EQ(statuses, (std::multiset<int>{204, 409})) << wa.body << wb.body;
    EXPECT_EQ(db->queryRow("SELECT count(*) FROM team_members WHERE team_id = $1 AND role = 'owner'", t)->i64(0), 1);
  }
}

// Each member stands for a different combination of rota, ntfy topic, account state and last
// activity. The expected answer shows which of these decides the status and which keys are left
// out when there is nothing to report.
TEST_F(TeamsAPI, MemberStatusFields) {
  int64_t t = team("Ops");
  int64_t other = team("Other");
  Principal robot = serviceAccount("robot", t);  // a member-level caller that is nobody
  int64_t now = nowUnix();
  std::string today = utcDate(now);
  // Counts days from the same instant as today; negative numbers give past dates.
  auto day = [&](int d) { return utcDate(now + int64_t(d) * 86400); };

  Principal alice = user("alice");
  Principal bob = user("bob");
  // The third argument is the ntfy topic. Carol has none and Dave an empty one, and both are
  // reported as having no topic.
  Principal carol = user("carol", false, std::nullopt);
  Principal dave = user("dave", false, std::string(""));
  // Has no topic either, and is disabled just below. The expected problem is the disabled account,
  // so that one takes precedence.
  Principal erin = user("erin", false, std::nullopt);
  db->exec("UPDATE users SET disabled_at = 7 WHERE id = $1", erin.id);
  // Clears the marks on the existing keys, so that last_active_at comes from the values set
  // further down.
  db->exec("UPDATE api_keys SET last_used_at = NULL");
  member(t, alice.id, "owner");
  member(t, bob.id, "member", "oidc");
  member(t, carol.id, "member");
  member(t, dave.id, "member");
  member(t, erin.id, "member");
  // A fixed time, which the expected records show as 2023-11-14T22:13:20Z.
  db->exec("UPDATE team_members SET joined_at = 1700000000");

  auto shift = [&](int64_t team, const Principal& p, const std::string& date) {
    db->exec("INSERT INTO schedule_entries (team_id, user_id, date) VALUES ($1, $2, $3)", team, p.id, date);
  };
  // Being on the rota today sets on_call, but next_shift looks at later days only. Day 10 is
  // inserted before day 3, so the answer must pick the earliest date, not the first row.
  shift(t, alice, today);
  shift(t, alice, day(10));
  shift(t, alice, day(3));
  shift(t, bob, day(-1));    // the past does not count
  shift(other, bob, today);  // nor another team's rota
  shift(other, bob, day(1));
  // This is Bob's expected next shift, although his shift in the other team is a day sooner.
  shift(t, bob, day(2));
  shift(t, carol, day(1));
  shift(t, carol, day(-2));
  shift(t, erin, day(4));

  // A new random token per call keeps the hashes distinct, so one person can have several
  // sessions.
  auto session = [&](const Principal& p, int64_t seen) {
    db->exec(
        "INSERT INTO sessions (token_hash, user_id, created_at, last_seen_at, expires_at) "
        "VALUES ($1, $2, 1, $3, $4)",
        hashToken(randomToken()), p.id, seen, now + 3600);
  };
  // The latest mark counts, across sessions and API keys: Alice has sessions at ...100 and ...300
  // and a key used at ...200, which gives ...300. Bob has only a session and Dave only a key,
  // while Carol and Erin have neither and so no last_active_at.
  session(alice, 1700000100);
  session(alice, 1700000300);
  db->exec("UPDATE api_keys SET last_used_at = 1700000200 WHERE user_id = $1", alice.id);
  session(bob, 1700000050);
  db->exec("UPDATE api_keys SET last_used_at = 1700000900 WHERE user_id = $1", dave.id);

  // The robot may read the list through its scope on the team, but must not appear in it.
  Response w = as(robot, "GET", "/api/teams/" + std::to_string(t) + "/members");
  ASSERT_EQ(w.status, 200) << w.body;
  // Builds the part that each record has in the same form. The tail differs because next_shift,
  // problem and last_active_at are present only when they apply.
  auto rec = [&](const Principal& p, const std::string& name, const std::string& role, const std::string& source,
                 const std::string& tail) {
    return "{\"team_id\":" + std::to_string(t) + ",\"user_id\":" + std::to_string(p.id) + ",\"username\":\"" + name +
           "\",\"role\":\"" + role + "\",\"joined_at\":\"2023-11-14T22:13:20Z\",\"source\":\"" + source + "\"," + tail +
           "}";
  };
  std::string want = "[" +
                     rec(alice, "alice", "owner", "manual",
                         "\"status\":\"oncall\",\"on_call\":true,\"next_shift\":\"" + day(3) +
                             "\",\"pageable\":true,\"last_active_at\":\"" + rfc3339(1700000300) + "\"") +
                     "," +
                     rec(bob, "bob", "member", "oidc",
                         "\"status\":\"reachable\",\"on_call\":false,\"next_shift\":\"" + day(2) +
                             "\",\"pageable\":true,\"last_active_at\":\"" + rfc3339(1700000050) + "\"") +
                     "," +
                     rec(carol, "carol", "member", "manual",
                         "\"status\":\"unpageable\",\"on_call\":false,\"next_shift\":\"" + day(1) +
                             "\",\"pageable\":false,\"problem\":\"has no ntfy topic\"") +
                     "," +
                     rec(dave, "dave", "member", "manual",
                         "\"status\":\"unpageable\",\"on_call\":false,\"pageable\":false,"
                         "\"problem\":\"has no ntfy topic\",\"last_active_at\":\"" +
                             rfc3339(1700000900) + "\"") +
                     "," +
                     rec(erin, "erin", "member", "manual",
                         "\"status\":\"unpageable\",\"on_call\":false,\"next_shift\":\"" + day(4) +
                             "\",\"pageable\":false,\"problem\":\"account is disabled\"") +
                     "]\n";
  EXPECT_EQ(w.body, want);

  // On call but without a topic: the problem wins over the rota.
  db->exec("UPDATE users SET ntfy_topic = NULL WHERE id = $1", alice.id);
  w = as(robot, "GET", "/api/teams/" + std::to_string(t) + "/members");
  // The list starts with Alice, as the expected text above shows, so index 0 is the member whose
  // topic was just removed.
  auto first = jsonOf(w).as_array().at(0).as_object();
  EXPECT_EQ(first.at("status").as_string(), "unpageable");
  // on_call still reports the rota as it is, so a client can see that the person on call cannot be
  // paged.
  EXPECT_TRUE(first.at("on_call").as_bool());
}

// An invitation's token appears in the link of the creation answer, while the database gets its
// hash. The test therefore takes the token out of the link and hashes it again to compare it with
// the row.
TEST_F(TeamsAPI, InviteCreationRules) {
  Principal owner = user("owner");
  int64_t t = team("Ops");
  member(t, owner.id, "owner");
  std::string base = "/api/teams/" + std::to_string(t) + "/invites";

  struct Case {
    const char* body;
    int status;
    const char* error;
    const char* role = "";
    int64_t maxUses = 0;
  };
  // A role of "" and max_uses of 0 act like absent keys and give member and 1. Other values must
  // lie from 1 to 100, so -1 and 101 are refused for their range, whereas 1.5 is not an integer
  // and makes the whole body invalid.
  const Case cases[] = {
      {"{}", 201, "", "member", 1},
      {R"({"role":"","max_uses":0})", 201, "", "member", 1},
      {R"({"role":"owner","max_uses":100})", 201, "", "owner", 100},
      {R"({"max_uses":1})", 201, "", "member", 1},
      {R"({"max_uses":101})", 400, "max_uses must be between 1 and 100"},
      {R"({"max_uses":-1})", 400, "max_uses must be between 1 and 100"},
      {R"({"role":"admin"})", 400, "role must be owner or member"},
      {R"({"max_uses":1.5})", 400, "invalid request body"},
      {R"({"role":)", 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    int64_t before = db->queryRow("SELECT count(*) FROM invites")->i64(0);
    Response w = as(owner, "POST", base, c.body);
    ASSERT_EQ(w.status, c.status) << w.body;
    if (c.status != 201) {
      EXPECT_EQ(errorOf(w), c.error);
      // A refused request must not leave an invitation behind.
      EXPECT_EQ(db->queryRow("SELECT count(*) FROM invites")->i64(0), before);
      continue;
    }
    auto v = jsonOf(w).as_object();
    std::string url(v.at("url").as_string());
    // The match refers into url instead of copying it, so url has to be a named string that
    // outlives it.
    std::smatch m;
    // The pattern covers the whole link: the configured public address, the signup path and a
    // token of exactly 64 lowercase hex digits.
    ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(https://pager\.example\.com/signup\?invite=([0-9a-f]{64}))")))
        << url;
    std::string token = m[1];
    auto row = db->queryRow(
        "SELECT id, token_hash, role, created_by, created_at, expires_at, max_uses, uses "
        "FROM invites WHERE id = $1",
        v.at("id").as_int64());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(1), hashToken(token));  // only the digest is kept
    EXPECT_EQ(row->text(2), c.role);
    EXPECT_EQ(row->i64(3), owner.id);
    // An invitation lasts 7 days, 7 * 86400 = 604800 seconds. Comparing the two stored times makes
    // the check independent of when the test runs.
    EXPECT_EQ(row->i64(5) - row->i64(4), 604800);
    EXPECT_EQ(row->i64(6), c.maxUses);
    // Times and id are taken from the row, the rest from the case, and the text comparison also
    // fixes the order of the keys and the newline at the end.
    std::string want = "{\"id\":" + std::to_string(row->i64(0)) + ",\"team_id\":" + std::to_string(t) + ",\"role\":\"" +
                       c.role + "\",\"created_at\":\"" + rfc3339(row->i64(4)) + "\",\"expires_at\":\"" +
                       rfc3339(row->i64(5)) + "\",\"max_uses\":" + std::to_string(c.maxUses) +
                       ",\"uses\":0,\"revoked\":false,\"url\":\"" + url + "\"}\n";
    EXPECT_EQ(w.body, want);
  }
}

// Trailing slashes on the public address are dropped, however many there are, and a path such as
// /pager is kept. With an empty address the link is just the path from the root.
TEST_F(TeamsAPI, InviteLinkHasExactlyOneSlashBeforeSignup) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://pager.example.com/", "https://pager.example.com/signup?invite="},
      {"https://pager.example.com", "https://pager.example.com/signup?invite="},
      {"https://pager.example.com//", "https://pager.example.com/signup?invite="},
      {"https://example.com/pager/", "https://example.com/pager/signup?invite="},
      {"", "/signup?invite="},
  };
  Principal owner = user("owner");
  int64_t t = team("Ops");
  member(t, owner.id, "owner");
  // Creates the invitations for all the cases, so each one must be stored without a creator; the
  // count after the loop relies on that.
  Principal robot = serviceAccount("robot", t);
  for (const auto& [publicURL, prefix] : cases) {
    SCOPED_TRACE(publicURL);
    cfg.PublicURL = publicURL;
    // The public address is part of the configuration, so each case needs a router built from its
    // own value.
    buildRouter();
    Response w = as(robot, "POST", "/api/teams/" + std::to_string(t) + "/invites", "{}");
    ASSERT_EQ(w.status, 201) << w.body;
    std::string url(jsonOf(w).at("url").as_string());
    // Cuts off the 64 characters of the token, which differ on each run, and leaves the fixed part
    // of the link.
    EXPECT_EQ(url.substr(0, url.size() - 64), prefix);
  }
  // A service account invites on nobody's behalf.
  EXPECT_EQ(db->queryRow("SELECT count(*) FROM invites WHERE created_by IS NULL")->i64(0), std::ssize(cases));
}

// Revoking marks the invitation instead of deleting it: it stays in the list with revoked set to
// true, but a second attempt to revoke it answers 404.
TEST_F(TeamsAPI, InviteListingAndRevocation) {
  Principal owner = user("owner");
  Principal plain = user("plain");
  Principal stranger = user("stranger");
  int64_t t = team("Ops");
  int64_t other = team("Other");
  member(t, owner.id, "owner");
  member(t, plain.id, "member");
  member(other, owner.id, "owner");
  std::string base = "/api/teams/" + std::to_string(t) + "/invites";

  // Uses EXPECT because the lambda returns the new id, and ASSERT does not work in a function with
  // a result.
  auto create = [&](const std::string& path, const std::string& body) {
    Response w = as(owner, "POST", path, body);
    EXPECT_EQ(w.status, 201);
    return jsonOf(w).at("id").as_int64();
  };
  int64_t first = create(base, "{}");
  int64_t second = create(base, R"({"role":"owner","max_uses":5})");
  int64_t foreign = create("/api/teams/" + std::to_string(other) + "/invites", "{}");
  // Expired and used-up invitations are still listed.
  int64_t old = create(base, "{}");
  // Sets the expiry to ten seconds after the epoch, which the list must show as
  // 1970-01-01T00:00:10Z, and counts the single allowed use as spent.
  db->exec("UPDATE invites SET expires_at = 10, uses = 1 WHERE id = $1", old);

  struct Case {
    const Principal* caller;
    const char* method;
    std::string target;
    int status;
    const char* error;
  };
  // Order matters for the last two cases: the same DELETE first succeeds and then finds nothing
  // left to revoke. The foreign invitation belongs to a team that this caller also owns, so its
  // 404 comes from the team in the path not matching, not from missing rights.
  const Case cases[] = {
      {&plain, "GET", base, 403, "team owner access required"},
      {&stranger, "GET", base, 404, "not found"},
      {&plain, "DELETE", base + "/" + std::to_string(first), 403, "team owner access required"},
      {&owner, "DELETE", base + "/abc", 400, "invalid invite id"},
      {&owner, "DELETE", base + "/" + std::to_string(foreign), 404, "not found"},
      {&owner, "DELETE", base + "/999999", 404, "not found"},
      {&owner, "DELETE", base + "/" + std::to_string(first), 204, ""},
      {&owner, "DELETE", base + "/" + std::to_string(first), 404, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response w = as(*c.caller, c.method, c.target);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.status >= 400) {
      EXPECT_EQ(errorOf(w), c.error);
    }
  }
  // The refused request through the wrong team must not have revoked it all the same.
  EXPECT_TRUE(db->queryRow("SELECT revoked_at IS NULL FROM invites WHERE id = $1", foreign)->boolean(0));

  Response w = as(owner, "GET", base);
  ASSERT_EQ(w.status, 200) << w.body;
  auto list = jsonOf(w).as_array();
  // Three of the four invitations belong to this team. The size is asserted because fixed
  // positions are read below.
  ASSERT_EQ(list.size(), 3u);
  std::vector<int64_t> ids;
  for (const auto& v : list) {
    const auto& o = v.as_object();
    ids.push_back(o.at("id").as_int64());
    // The link is given out once, at creation; with just the hash stored, the list has no token to
    // build it from.
    EXPECT_FALSE(o.contains("url"));
    EXPECT_EQ(o.at("revoked").as_bool(), o.at("id").as_int64() == first);
  }
  // Newest first, so the one made last leads although it has expired.
  EXPECT_EQ(ids, (std::vector<int64_t>{old, second, first}));
  EXPECT_EQ(list.at(1).at("role").as_string(), "owner");
  EXPECT_EQ(list.at(1).at("max_uses").as_int64(), 5);
  EXPECT_EQ(list.at(0).at("uses").as_int64(), 1);
  EXPECT_EQ(list.at(0).at("expires_at").as_string(), "1970-01-01T00:00:10Z");

  int64_t empty = team("Empty");
  member(empty, owner.id, "owner");
  // A team without invitations yields an empty array, not null.
  EXPECT_EQ(as(owner, "GET", "/api/teams/" + std::to_string(empty) + "/invites").body, "[]\n");
}

// A person can list their own teams in two ways, which must give the same answer; an administrator
// can also list those of others. Anyone else who asks for another person's teams gets a 403.
TEST_F(TeamsAPI, TeamListsOfPeople) {
  Principal alice = user("alice");
  Principal bob = user("bob");
  Principal root = user("root", true);
  Principal instance = serviceAccount("gitops");
  int64_t zeta = team("zeta");
  // Created after zeta, so its id is normally the higher one. Expecting alpha first therefore
  // shows that the list is sorted by name and not by age.
  int64_t alpha =
      db->queryRow("INSERT INTO teams (name, external_id) VALUES ('alpha', 'ns/alpha') RETURNING id")->i64(0);
  // Has no members, so it must stay out of the lists.
  team("unrelated");
  member(zeta, alice.id, "member", "oidc");
  member(alpha, alice.id, "owner");
  // One fixed time for all teams, so that the expected text can be written out in full.
  db->exec("UPDATE teams SET created_at = 1700000000");

  // The role and source are those of Alice's own membership in each team, and external_id is left
  // out for zeta, which has none.
  std::string want = "[{\"id\":" + std::to_string(alpha) +
                     ",\"name\":\"alpha\",\"created_at\":\"2023-11-14T22:13:20Z\","
                     "\"external_id\":\"ns/alpha\",\"role\":\"owner\",\"source\":\"manual\"},"
                     "{\"id\":" +
                     std::to_string(zeta) +
                     ",\"name\":\"zeta\",\"created_at\":\"2023-11-14T22:13:20Z\","
                     "\"role\":\"member\",\"source\":\"oidc\"}]\n";
  std::string aliceTeams = "/api/users/" + std::to_string(alice.id) + "/teams";

  struct Case {
    const Principal* caller;
    std::string target;
    int status;
    std::string body;  // the whole answer for 200, the error otherwise
  };
  // The instance-scoped account belongs to no team, so its own list is empty rather than an
  // overview of all teams. For the administrator an unknown person is a 404 and a malformed id a
  // 400.
  const Case cases[] = {
      {&alice, "/api/teams", 200, want},
      {&bob, "/api/teams", 200, "[]\n"},
      {&instance, "/api/teams", 200, "[]\n"},
      {&alice, aliceTeams, 200, want},
      {&root, aliceTeams, 200, want},
      {&bob, aliceTeams, 403, "administrator access required"},
      {&instance, aliceTeams, 403, "administrator access required"},
      {&root, "/api/users/999999/teams", 404, "user not found"},
      {&root, "/api/users/abc/teams", 400, "invalid user id"},
      {&bob, "/api/users/" + std::to_string(bob.id) + "/teams", 200, "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response w = as(*c.caller, "GET", c.target);
    EXPECT_EQ(w.status, c.status) << w.body;
    // The body field has two meanings, chosen by status: the exact answer for 200, the error
    // message for the rest.
    EXPECT_EQ(c.status == 200 ? w.body : errorOf(w), c.body);
  }
}

}  // namespace
}  // namespace mirvak::test
