// Instance administration through the router: accounts across the
// installation, the self-protection and last-administrator rules (also when
// two administrators act on each other at once), and every team.
#include "admin/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>

#include "admin_fixture.h"
#include "identity/oidc_accounts.h"

namespace mirvak::test {
namespace {

using Instance = AdminAPI;

// Builds a user route; rest is appended as given, so it has to bring its own leading slash.
// path(7, "/admin") gives /api/users/7/admin, and the default empty rest gives the bare account
// route that DELETE uses.
std::string path(int64_t userID, const std::string& rest = "") { return "/api/users/" + std::to_string(userID) + rest; }

TEST_F(Instance, CreateUserChecksItsBodyAndUniqueness) {
  Principal root = user("root", true);
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"nope", 400, "invalid request body"},
      {R"({"username":"new"})", 400, "username and email are required"},
      {R"({"email":"new@example.test"})", 400, "username and email are required"},
      {R"({"username":"new","email":"root@example.test"})", 409, "username or email already exists"},
      {R"({"username":"root","email":"other@example.test"})", 409, "username or email already exists"},
      {R"({"username":" new ","email":"new@example.test"})", 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response w = as(root, "POST", "/api/users", c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    // Success rows carry an empty error, so a 201 whose body held an error text would fail here
    // too.
    EXPECT_EQ(errorOf(w), c.error);
    if (w.status == 201) {
      auto u = jsonOf(w).as_object();
      // The spaces around the name have to come back unchanged. A handler that trimmed input would
      // answer "new" and fail here.
      EXPECT_EQ(u.at("username").as_string(), " new ") << "values are not trimmed";
      EXPECT_EQ(u.at("is_admin").as_bool(), false);
      EXPECT_EQ(u.at("admin_source").as_string(), "manual");
      // The count is 1 only if the row exists under the returned id and has no password hash, so
      // an account created this way starts without a password.
      EXPECT_EQ(
          seed::count(*db, "SELECT count(*) FROM users WHERE id = $1 AND password_hash IS NULL", u.at("id").as_int64()),
          1);
    }
  }
}

// The rows share state and their order matters: plain is promoted, promoted again to show that
// repeating it is harmless, then demoted. Root sends every request and has to stay an enabled
// administrator to the end, which the three refused requests against itself also guarantee.
TEST_F(Instance, SelfProtectionAndTheLastAdministrator) {
  Principal root = user("root", true);
  const int64_t old = seed::user(*db, "old-admin", {.admin = true, .disabled = true});
  const int64_t sso = seed::user(*db, "sso-admin", {.admin = true});
  // The source is written straight to the row so that this administrator looks granted by single
  // sign-on without a sign-in having to run.
  db->exec("UPDATE users SET admin_source = 'oidc' WHERE id = $1", sso);
  const int64_t plain = seed::user(*db, "plain");

  // The target is a finished path rather than an id, so that malformed ids such as /api/users/x
  // fit in the same table.
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"delete self", "DELETE", path(root.id), "", 409, "cannot delete your own account"},
      {"disable self", "PUT", path(root.id, "/disabled"), R"({"disabled":true})", 409,
       "cannot disable your own account"},
      {"demote self", "PUT", path(root.id, "/admin"), R"({"is_admin":false})", 409,
       "cannot revoke your own administrator access"},
      {"admin body", "PUT", path(plain, "/admin"), R"({"admin":true})", 400, "is_admin is required"},
      {"disabled body", "PUT", path(plain, "/disabled"), R"({"disabled":"yes"})", 400, "disabled is required"},
      {"bad id", "DELETE", "/api/users/x", "", 400, "invalid user id"},
      {"delete unknown", "DELETE", path(999999), "", 404, "user not found"},
      {"promote unknown", "PUT", path(999999, "/admin"), R"({"is_admin":true})", 404, "user not found"},
      {"re-enable unknown", "PUT", path(999999, "/disabled"), R"({"disabled":false})", 404, "user not found"},
      {"disable unknown", "PUT", path(999999, "/disabled"), R"({"disabled":true})", 404, "user not found"},
      // A disabled administrator counts, and may be removed by an enabled one.
      {"delete the disabled administrator", "DELETE", path(old), "", 204, ""},
      {"promote", "PUT", path(plain, "/admin"), R"({"is_admin":true})", 200, ""},
      {"promote again", "PUT", path(plain, "/admin"), R"({"is_admin":true})", 200, ""},
      {"demote", "PUT", path(plain, "/admin"), R"({"is_admin":false})", 200, ""},
      // Taken back at once; the next sign-in grants it again only if the groups still say so.
      {"demote a single sign-on administrator", "PUT", path(sso, "/admin"), R"({"is_admin":false})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = as(root, c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(errorOf(w), c.error);
  }
  // Counting with the id and the flag together tells a demoted account from a deleted one: a
  // missing row would give 0, not 1.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM users WHERE id = $1 AND NOT is_admin", plain), 1);
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM users WHERE id = $1 AND NOT is_admin", sso), 1);
}

// Follows one account through alternating manual changes and sign-ins. What decides the outcome is
// the pair of flag and source: a sign-in with the group sets true and oidc, whereas one without it
// leaves a manual value alone, be it true or false.
TEST_F(Instance, WithdrawnSignOnAdministrationReturnsOnlyWithTheGroup) {
  Principal root = user("root", true);
  OIDC sso;
  sso.Issuer = "https://idp.example.test";
  const identity::Identity sam{sso.Issuer, "s-sam", "sam", "sam@example.test", true, {}};
  // The first sign-in creates the account with administration granted. The later sign-ins pass the
  // same identity, so they land on this row and its id stays valid throughout.
  const int64_t id = identity::signInSSO(*db, sam, sso, true, {});
  // Reads the row afresh on each call, since both the router and the sign-in change it behind the
  // test's back. The result is dereferenced unchecked, so the account must exist.
  auto flag = [&] {
    auto r = db->queryRow("SELECT is_admin, admin_source FROM users WHERE id = $1", id);
    return std::make_pair(r->boolean(0), r->text(1));
  };
  using F = std::pair<bool, std::string>;
  ASSERT_EQ(flag(), (F{true, "oidc"}));

  struct Step {
    const char* name;
    // Three cases in one field: true and false are sent through the admin route, and nullopt means
    // a sign-in. groupSaysAdmin is read only in the nullopt case.
    std::optional<bool> byHand;  // what an administrator sets, else a sign-in
    bool groupSaysAdmin = false;
    F want;
  };
  // Each step starts from the state the one before it left, so reordering them changes the
  // expected values. From true/oidc the pair goes to false/manual, stays there, returns to
  // true/oidc, then false/manual, true/manual, and stays true/manual.
  const Step steps[] = {
      {"an administrator withdraws it", false, false, {false, "manual"}},
      {"a sign-in outside the group leaves it withdrawn", std::nullopt, false, {false, "manual"}},
      {"a sign-in inside the group grants it again", std::nullopt, true, {true, "oidc"}},
      {"withdrawn again", false, false, {false, "manual"}},
      {"granted by hand", true, false, {true, "manual"}},
      {"a grant by hand is not the groups' to take away", std::nullopt, false, {true, "manual"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.byHand) {
      Response w = as(root, "PUT", path(id, "/admin"), *s.byHand ? R"({"is_admin":true})" : R"({"is_admin":false})");
      // A failed change would make the remaining steps start from the wrong state, so the test
      // stops here instead of going on.
      ASSERT_EQ(w.status, 200) << w.body;
    } else {
      identity::signInSSO(*db, sam, sso, s.groupSaysAdmin, {});
    }
    EXPECT_EQ(flag(), s.want);
  }
}

// With a alone the answer is true. Adding b, though disabled, turns it to false for both of them,
// because the count goes by the administrator flag and not by who can sign in. The last check asks
// about an account that is no administrator at all.
TEST_F(Instance, IsLastAdminCountsDisabledAdministrators) {
  const int64_t a = seed::user(*db, "a", {.admin = true});
  EXPECT_TRUE(admin::isLastAdmin({}, *db, a));
  const int64_t b = seed::user(*db, "b", {.admin = true, .disabled = true});
  EXPECT_FALSE(admin::isLastAdmin({}, *db, a));
  EXPECT_FALSE(admin::isLastAdmin({}, *db, b));
  EXPECT_FALSE(admin::isLastAdmin({}, *db, seed::user(*db, "c")));
}

TEST_F(Instance, DisablingKeepsTheFirstTimeEndsSessionsAndShutsEveryCredentialOut) {
  Principal root = user("root", true);
  Principal alice = user("alice");
  // The session runs for another hour, so the 401 for its cookie further down cannot come from
  // expiry.
  const std::string session = seed::session(*db, alice.id, nowUnix() + 3600);
  // Sets the time directly and leaves the session in place. The request that follows therefore
  // finds an account already disabled but still with a session to remove, which tests both effects
  // at once.
  db->exec("UPDATE users SET disabled_at = 1000 WHERE id = $1", alice.id);
  Response again = as(root, "PUT", path(alice.id, "/disabled"), R"({"disabled":true})");
  ASSERT_EQ(again.status, 200) << again.body;
  // 1000 seconds after the epoch is 16 minutes and 40 seconds past midnight. A handler that
  // overwrote the time on a repeated request would return the current date.
  EXPECT_EQ(jsonOf(again).at("disabled_at").as_string(), "1970-01-01T00:16:40Z");
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM sessions WHERE user_id = $1", alice.id), 0);
  EXPECT_EQ(test::as(router, bearer(alice.key)).get("/api/me").status, 401);
  EXPECT_EQ(test::as(router, cookie(session)).get("/api/me").status, 401);

  Response enabled = as(root, "PUT", path(alice.id, "/disabled"), R"({"disabled":false})");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  // For an enabled account the field is left out altogether, not sent as null.
  EXPECT_FALSE(jsonOf(enabled).as_object().contains("disabled_at"));
  // The same API key works again, so disabling suspends keys without deleting them, unlike the
  // session rows counted above.
  EXPECT_EQ(test::as(router, bearer(alice.key)).get("/api/me").status, 200);
}

// Two administrators acting on each other at the same moment: whatever the
// interleaving, one working administrator remains.
TEST_F(Instance, TwoAdministratorsActingOnEachOtherAtOnceLeaveOne) {
  struct Action {
    std::string name, method, rest, body;
  } actions[] = {
      {"demote", "PUT", "/admin", R"({"is_admin":false})"},
      {"disable", "PUT", "/disabled", R"({"disabled":true})"},
      {"delete", "DELETE", "", ""},
  };
  // Each action is raced 15 times, 45 races in all, because a single run could easily miss the
  // harmful interleaving.
  constexpr int kRounds = 15;
  for (const auto& a : actions) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(a.name + " round " + std::to_string(round));
      const std::string suffix = a.name + std::to_string(round);
      Principal x = user("x-" + suffix, true);
      Principal y = user("y-" + suffix, true);
      std::barrier start(2);
      int status[2] = {0, 0};
      // The client is built before the barrier so that little more than the request itself is left
      // to run once both threads are released. Each thread writes its own slot of status, which is
      // read after the joins, so no lock is needed.
      auto act = [&](int i, const Principal& who, const Principal& target) {
        Client c = test::as(router, who);
        start.arrive_and_wait();
        status[i] = c.send(a.method, path(target.id, a.rest), a.body).status;
      };
      // std::thread copies its arguments unless they are wrapped, hence std::cref. The references
      // stay valid because both threads are joined before x and y leave scope.
      std::thread t1(act, 0, std::cref(x), std::cref(y));
      std::thread t2(act, 1, std::cref(y), std::cref(x));
      t1.join();
      t2.join();
      // One count serves all three actions, since a demoted, a disabled and a deleted account all
      // drop out of it. 0 would mean both requests went through, and 2 that neither did.
      EXPECT_EQ(seed::count(*db,
                            "SELECT count(*) FROM users WHERE id IN ($1, $2) AND is_admin "
                            "AND disabled_at IS NULL",
                            x.id, y.id),
                1)
          << status[0] << " " << status[1];
      // Which request loses, and with what status, is left open. The loser must get an ordinary
      // answer, though, not a server error from colliding transactions.
      EXPECT_NE(status[0] == 500 || status[1] == 500, true) << status[0] << " " << status[1];
      // Leave nobody behind for the next round.
      db->exec("DELETE FROM users WHERE id IN ($1, $2)", x.id, y.id);
    }
  }
}

// Root joins neither team, so what it sees comes from being an administrator. The setup is
// deliberately out of order: zulu is created before alpha, and bob is added before alice.
TEST_F(Instance, EveryTeamWithCountsAndItsMembersWhetherOrNotTheAdministratorBelongs) {
  Principal root = user("root", true);
  Principal alice = user("alice");
  Principal bob = user("bob");
  const int64_t zulu = team("zulu");
  const int64_t alpha = team("alpha");
  db->exec("UPDATE teams SET oidc_member_group = 'ops' WHERE id = $1", alpha);
  member(alpha, bob.id, "owner");
  member(alpha, alice.id, "member");
  seed::incident(*db, alpha);
  seed::resolvedIncident(*db, alpha);

  Response list = as(root, "GET", "/api/admin/teams");
  ASSERT_EQ(list.status, 200) << list.body;
  auto teams = jsonOf(list).as_array();
  ASSERT_EQ(teams.size(), 2u);
  // alpha comes first although it was created second, so the list does not follow creation order.
  EXPECT_EQ(teams[0].at("name").as_string(), "alpha");
  EXPECT_EQ(teams[0].at("members").as_int64(), 2);
  // alpha has one open and one resolved incident, and only the open one counts.
  EXPECT_EQ(teams[0].at("open_incidents").as_int64(), 1);
  EXPECT_EQ(teams[0].at("oidc_member_group").as_string(), "ops");
  EXPECT_FALSE(teams[0].as_object().contains("oidc_owner_group"));
  EXPECT_EQ(teams[1].at("id").as_int64(), zulu);
  // A team without members still has to be listed, with a count of 0.
  EXPECT_EQ(teams[1].at("members").as_int64(), 0);

  Response detail = as(root, "GET", "/api/admin/teams/" + std::to_string(alpha));
  ASSERT_EQ(detail.status, 200) << detail.body;
  auto members = jsonOf(detail).at("members").as_array();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].at("username").as_string(), "alice");
  EXPECT_EQ(members[0].at("role").as_string(), "member");
  EXPECT_EQ(members[1].at("username").as_string(), "bob");
  EXPECT_EQ(members[1].at("source").as_string(), "manual");
  EXPECT_EQ(jsonOf(detail).at("team").at("id").as_int64(), alpha);
  // The member list of the team routes stays for members.
  EXPECT_EQ(as(root, "GET", "/api/teams/" + std::to_string(alpha) + "/members").status, 404);

  // A well-formed id that matches no team and an id that is not a number get different errors.
  EXPECT_EQ(errorOf(as(root, "GET", "/api/admin/teams/999999")), "not found");
  EXPECT_EQ(errorOf(as(root, "GET", "/api/admin/teams/x")), "invalid team id");
}

}  // namespace
}  // namespace mirvak::test
