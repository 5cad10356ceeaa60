// Service accounts and their keys through the server's router: who may
// create and manage which account, the key's form and life cycle, and the
// operator key seeded at start.
#include "identity/service_accounts.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "routes.h"
#include "support/testdb.h"

namespace mirvak::test {
namespace {

// Each test gets its own instance and with it its own database, people and accounts. The members
// are initialised in the order written, so db must come first: the router and all the seeds are
// built from it.
class ServiceAccounts : public ::testing::Test {
 protected:
  TestDB db;
  Handler router = testRouter(db);
  int64_t team7 = seed::team(*db, "seven");
  int64_t team8 = seed::team(*db, "eight");
  seed::Keyed admin = seed::person(*db, "root", {.admin = true});
  seed::Keyed owner = seed::person(*db, "olga");            // owner of team 7
  seed::Keyed plain = seed::person(*db, "pete");            // member of team 7
  // Seeded straight into the database, so it is already there when a test counts accounts: gitops
  // is the 1 in the count after the refused creations.
  seed::Keyed robot = seed::serviceAccount(*db, "gitops");  // instance scope

  // Gives olga and pete their roles in team 7. Nobody here belongs to team 8, which makes it the
  // foreign team of the permission cases.
  void SetUp() override {
    seed::member(*db, team7, owner.id, "owner");
    seed::member(*db, team7, plain.id, "member");
  }

  // Takes a ready header, for keys that were minted during a test and belong to no seeded person.
  // The overload below wraps the key of a seeded one.
  Response send(const Header& who, const std::string& method, const std::string& target, const std::string& body = "") {
    return as(router, who).send(method, target, body);
  }
  Response send(const seed::Keyed& who, const std::string& method, const std::string& target,
                const std::string& body = "") {
    return send(bearer(who.key), method, target, body);
  }
  // Creates an account and returns its id and first key.
  seed::Keyed create(const seed::Keyed& who, const std::string& body) {
    Response w = send(who, "POST", "/api/service-accounts", body);
    // ASSERT cannot be used in a function that returns a value. On a refusal this line records the
    // status and body, and the lookups below then throw on the missing members.
    EXPECT_EQ(w.status, 201) << w.body;
    auto v = jsonOf(w);
    return {v.at("service_account").at("id").as_int64(), std::string(v.at("key").at("key").as_string())};
  }
};

// The rows pin the order of the checks. The form of the body is judged first with 400, then the
// caller's right to the scope with 403, and only a permitted caller learns that a team is unknown
// (400) or a name is taken (409).
TEST_F(ServiceAccounts, CreateChecksTheBodyThenWhoMayCreateWhichScope) {
  const std::string t7 = std::to_string(team7), t8 = std::to_string(team8);
  // The caller is given by name and looked up in the map below. The array is built in place, so
  // the team ids can be spliced into the JSON texts.
  struct Case {
    const char* who;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"owner", "not json", 400, "invalid request body"},
      {"owner", R"({"name":"  ","scope":"team","team_id":)" + t7 + "}", 400, "name is required"},
      {"owner", R"({"name":"x","scope":"global"})", 400, "scope must be instance or team"},
      {"owner", R"({"name":"x","scope":"Team","team_id":)" + t7 + "}", 400, "scope must be instance or team"},
      {"owner", R"({"name":"x","scope":"team"})", 400, "team_id is required for a team-scoped account"},
      {"admin", R"({"name":"x","scope":"instance","team_id":)" + t7 + "}", 400,
       "team_id must not be set for an instance-scoped account"},
      {"owner", R"({"name":"x","scope":"team","team_id":)" + t8 + "}", 403,
       "team owner, system administrator, or instance-scoped service account access required"},
      {"owner", R"({"name":"x","scope":"instance"})", 403,
       "team owner, system administrator, or instance-scoped service account access required"},
      {"plain", R"({"name":"x","scope":"team","team_id":)" + t7 + "}", 403,
       "team owner, system administrator, or instance-scoped service account access required"},
      {"robot", R"({"name":"x","scope":"instance"})", 403,
       "team owner, system administrator, or instance-scoped service account access required"},
      {"admin", R"({"name":"x","scope":"team","team_id":999999})", 400, "unknown team_id"},
      {"admin", R"({"name":"gitops","scope":"instance"})", 409, "a service account with that name already exists"},
  };
  std::map<std::string, seed::Keyed> who = {{"owner", owner}, {"plain", plain}, {"admin", admin}, {"robot", robot}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.body);
    // The index operator would quietly add an empty entry for a misspelt name, so the names in the
    // table must match the map's keys exactly.
    Response w = send(who[c.who], "POST", "/api/service-accounts", c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(errorOf(w), c.error);
  }
  // The one account is the seeded gitops.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM service_accounts"), 1) << "nothing was created";
}

// Follows one creation from the response to the stored row and on to the first use of the key. The
// name is sent with spaces around it and must come back without them.
TEST_F(ServiceAccounts, CreatedAccountCarriesItsCreatorAndAKeyShownOnce) {
  Response w = send(owner, "POST", "/api/service-accounts",
                    R"({"name":" ci-bot ","scope":"team","team_id":)" + std::to_string(team7) + "}");
  ASSERT_EQ(w.status, 201) << w.body;
  auto v = jsonOf(w);
  const auto& sa = v.at("service_account").as_object();
  EXPECT_EQ(sa.at("name").as_string(), "ci-bot");
  EXPECT_EQ(sa.at("scope").as_string(), "team");
  EXPECT_EQ(sa.at("team_id").as_int64(), team7);
  EXPECT_EQ(sa.at("created_by").as_int64(), owner.id);
  const auto& key = v.at("key").as_object();
  EXPECT_EQ(key.at("name").as_string(), "initial");
  const std::string text(key.at("key").as_string());
  // Five characters of prefix and 64 after it.
  EXPECT_EQ(text.size(), 69u);
  EXPECT_EQ(text.substr(0, 5), identity::kServiceAccountKeyPrefix);
  // Only the digest of the whole text is stored.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM service_account_keys WHERE key_hash = $1", hashToken(text)), 1);
  // Looks for the plain text in the name column as well as in the hash column, so neither may hold
  // it.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM service_account_keys WHERE key_hash = $1 OR name = $1", text), 0);

  // The new key acts as the team's owner at once.
  Response members = send(bearer(text), "GET", "/api/teams/" + std::to_string(team7) + "/members");
  // The member list is asked for with the new key alone, without any further step to activate it.
  EXPECT_EQ(members.status, 200) << members.body;

  // An instance-scoped account may create for any team; no person created it.
  Response byRobot = send(robot, "POST", "/api/service-accounts",
                          R"({"name":"eight-bot","scope":"team","team_id":)" + std::to_string(team8) + "}");
  ASSERT_EQ(byRobot.status, 201) << byRobot.body;
  // The member is left out altogether and is not sent as null, so readers have to test for its
  // presence.
  EXPECT_FALSE(jsonOf(byRobot).at("service_account").as_object().contains("created_by"));
}

// Without a name the list is refused even to an instance-scoped account. With a name, an ordinary
// member and a service account both get an answer.
TEST_F(ServiceAccounts, ListingEveryAccountIsForAdministratorsLookupByNameForAnyone) {
  Response refused = send(plain, "GET", "/api/service-accounts");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorOf(refused),
            "administrator access required to list every service account; pass ?name= to look up "
            "one by name");
  EXPECT_EQ(send(robot, "GET", "/api/service-accounts").status, 403);

  // Adds mirvak-operator, the second account next to gitops. Both the lookup by name and the count
  // of two at the end depend on it.
  identity::SeedOperatorKey(*db.pool(), std::string(40, 'k'));
  for (const auto& who : {plain, robot}) {
    // The %20 on either side decodes to spaces, which are trimmed before the name is compared.
    Response one = send(who, "GET", "/api/service-accounts?name=%20mirvak-operator%20");
    ASSERT_EQ(one.status, 200) << one.body;
    ASSERT_EQ(jsonOf(one).as_array().size(), 1u);
    EXPECT_EQ(jsonOf(one).as_array()[0].at("scope").as_string(), "instance");
    // A name nobody has gives an empty list, so the caller can read the answer in the same way as
    // a hit.
    EXPECT_EQ(jsonOf(send(who, "GET", "/api/service-accounts?name=nobody")).as_array().size(), 0u);
  }
  Response all = send(admin, "GET", "/api/service-accounts");
  ASSERT_EQ(all.status, 200);
  ASSERT_EQ(jsonOf(all).as_array().size(), 2u);
  // The list is ordered by rising id.
  EXPECT_LT(jsonOf(all).as_array()[0].at("id").as_int64(), jsonOf(all).as_array()[1].at("id").as_int64());
}

// The account does all of this with its own keys, and no person takes part after the creation. For
// a while both keys are valid, so a client can change over without a gap.
TEST_F(ServiceAccounts, RotationIsMintThenRevokeAndRevocationHoldsOnTheNextRequest) {
  seed::Keyed bot = create(owner, R"({"name":"bot","scope":"team","team_id":)" + std::to_string(team7) + "}");
  const std::string base = "/api/service-accounts/" + std::to_string(bot.id) + "/keys";
  // The count helper returns the single number a query yields, so it serves to read an id as well.
  // The account has only its initial key at this point, which makes the row unambiguous.
  const int64_t oldKeyID =
      seed::count(*db, "SELECT id FROM service_account_keys WHERE service_account_id = $1", bot.id);

  // The account rotates its own key.
  Response minted = send(bearer(bot.key), "POST", base, R"({"name":"second"})");
  ASSERT_EQ(minted.status, 201) << minted.body;
  const std::string fresh(jsonOf(minted).at("key").as_string());
  EXPECT_EQ(jsonOf(minted).at("service_account_id").as_int64(), bot.id);

  // The old key is withdrawn with the new one, which also proves that the new one works before the
  // old one is gone.
  Response revoked = send(bearer(fresh), "DELETE", base + "/" + std::to_string(oldKeyID));
  EXPECT_EQ(revoked.status, 204) << revoked.body;
  // The same key was accepted a moment ago for minting, so a refusal here shows that no earlier
  // result is still being relied on.
  EXPECT_EQ(send(bearer(bot.key), "GET", "/api/teams").status, 401);
  EXPECT_EQ(send(bearer(fresh), "GET", "/api/teams").status, 200);

  // Revoking the very key in use: the next request with it fails.
  const int64_t freshID = jsonOf(minted).at("id").as_int64();
  // The request that revokes its own key still completes with 204. Only the one after it is turned
  // away.
  EXPECT_EQ(send(bearer(fresh), "DELETE", base + "/" + std::to_string(freshID)).status, 204);
  Response after = send(bearer(fresh), "GET", "/api/teams");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(errorOf(after), "unauthorized");
}

// An instance-scoped account may manage the keys of a team's account but not those of another
// instance-scoped one. Every account may manage its own, and an administrator may manage the
// operator's.
TEST_F(ServiceAccounts, WhoMayManageWhichAccountsKeys) {
  seed::Keyed bot7 = create(owner, R"({"name":"bot7","scope":"team","team_id":)" + std::to_string(team7) + "}");
  seed::Keyed other = seed::serviceAccount(*db, "second-instance");
  // The operator's key is the configured text itself, so the case below can sign in with the same
  // 40 characters.
  identity::SeedOperatorKey(*db.pool(), std::string(40, 'k'));
  const int64_t operatorID = seed::count(*db, "SELECT id FROM service_accounts WHERE name = 'mirvak-operator'");
  const std::string opBase = "/api/service-accounts/" + std::to_string(operatorID) + "/keys";
  const std::string botBase = "/api/service-accounts/" + std::to_string(bot7.id) + "/keys";
  const std::string rotate = "team owner, system administrator, or the account itself may rotate its key";
  const std::string revoke = "team owner, system administrator, or the account itself may revoke its key";

  // The rows run in order against one database, and the successful ones leave new keys behind. The
  // rows for a bad or unknown account send "{}" and still get the error about the account, so the
  // account is settled before the body is read. The last row uses a key id that does exist, under
  // an account that does not own it, and gets 404.
  struct Case {
    std::string name;
    Header who;
    std::string method, target, body;
    int status;
    std::string error;
    // clang-format off
  } cases[] = {
      {"another instance account on the operator", bearer(other.key), "POST", opBase, R"({"name":"x"})", 403, rotate},
      {"another instance account revoking", bearer(other.key), "DELETE", opBase + "/1", "", 403, revoke},
      {"a member of the team", bearer(plain.key), "POST", botBase, R"({"name":"x"})", 403, rotate},
      {"the operator on itself", bearer(std::string(40, 'k')), "POST", opBase, R"({"name":"x"})", 201, ""},
      {"an instance account on a team account", bearer(other.key), "POST", botBase, R"({"name":"x"})", 201, ""},
      {"the team owner", bearer(owner.key), "POST", botBase, R"({"name":"y"})", 201, ""},
      {"an administrator", bearer(admin.key), "POST", opBase, R"({"name":"z"})", 201, ""},
      {"an empty name", bearer(owner.key), "POST", botBase, R"({"name":""})", 400, "name is required"},
      {"a bad account id", bearer(admin.key), "POST", "/api/service-accounts/x/keys", "{}", 400,
       "invalid service account id"},
      {"an unknown account", bearer(admin.key), "POST", "/api/service-accounts/999999/keys", "{}", 404,
       "service account not found"},
      {"a bad key id", bearer(owner.key), "DELETE", botBase + "/x", "", 400, "invalid key id"},
      // A key of another account, named through this account's path.
      {"another account's key", bearer(owner.key), "DELETE",
       botBase + "/" + std::to_string(seed::count(*db, "SELECT id FROM service_account_keys WHERE "
                                                       "service_account_id = $1", other.id)),
       "", 404, "key not found"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = send(c.who, c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    // Successful rows expect an empty error text.
    EXPECT_EQ(errorOf(w), c.error);
  }
  // A 404 alone would not show that nothing was deleted, so the key is used once more.
  EXPECT_EQ(send(other, "GET", "/api/teams").status, 200) << "the other account's key survived";
}

// Starts with no people or accounts, so any account or key found in these tests comes from
// SeedOperatorKey or was minted through the API.
class OperatorKey : public ::testing::Test {
 protected:
  TestDB db;
  Handler router = testRouter(db);

  // Any signed-in caller may list the teams, so 200 means the key is accepted and 401 that it is
  // not.
  int status(const std::string& key) { return as(router, bearer(key)).get("/api/teams").status; }
  // Counts only the operator's keys named "seed". Keys minted through the API under other names do
  // not affect it.
  int64_t seedKeys() {
    return seed::count(*db,
                       "SELECT count(*) FROM service_account_keys k JOIN service_accounts a "
                       "ON a.id = k.service_account_id WHERE a.name = 'mirvak-operator' AND k.name = 'seed'");
  }
};

// Seeding again replaces the key named "seed" and touches nothing else. The minted key is made
// before the first replacement and checked at the very end, so it has to outlive every later
// start.
TEST_F(OperatorKey, ChangedKeyReplacesTheSeedEmptyKeyLeavesItMintedKeysStay) {
  const std::string first(40, 'a'), second(40, 'b');
  identity::SeedOperatorKey(*db.pool(), "  " + first + "\n");
  EXPECT_EQ(status(first), 200) << "the configured key is trimmed";
  auto who = jsonOf(as(router, bearer(first)).get("/api/service-accounts?name=mirvak-operator"));
  EXPECT_EQ(who.as_array()[0].at("scope").as_string(), "instance");

  // A key minted through the API is the operator's own business.
  const int64_t opID = seed::count(*db, "SELECT id FROM service_accounts WHERE name = 'mirvak-operator'");
  Response minted =
      as(router, bearer(first)).post("/api/service-accounts/" + std::to_string(opID) + "/keys", R"({"name":"ci"})");
  ASSERT_EQ(minted.status, 201);
  const std::string mintedKey(jsonOf(minted).at("key").as_string());

  // From here the first key must fail. The second call with the same text must neither add a row
  // nor withdraw the key, which the count of 1 and the 200 below check.
  identity::SeedOperatorKey(*db.pool(), second);
  identity::SeedOperatorKey(*db.pool(), second);  // a restart with the same key
  EXPECT_EQ(seedKeys(), 1);
  EXPECT_EQ(status(first), 401);
  EXPECT_EQ(status(second), 200);
  // The account itself is reused and not made anew, so its id and the keys minted for it stay
  // valid.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM service_accounts WHERE name = 'mirvak-operator'"), 1);

  // A start without the variable (one process of a rolling restart) leaves
  // the automation its key.
  for (const std::string empty : {"", "  \n"}) {
    identity::SeedOperatorKey(*db.pool(), empty);
    EXPECT_EQ(seedKeys(), 1);
    EXPECT_EQ(status(second), 200) << "a start without a key withdrew the one seeded earlier";
  }
  EXPECT_EQ(status(mintedKey), 200);
}

// The seeded key is revoked through the API, and a start without a key does
// not bring it back; the next start with one seeds it again.
TEST_F(OperatorKey, RevokedThroughTheAPIStaysRevokedUntilAKeyIsConfigured) {
  // Seeds the key, lets the operator revoke it with that very key, and then starts once without a
  // key and once with the same one.
  const std::string key(40, 'r');
  identity::SeedOperatorKey(*db.pool(), key);
  const int64_t opID = seed::count(*db, "SELECT id FROM service_accounts WHERE name = 'mirvak-operator'");
  // Filtered by the name "seed", since the revocation path needs the id of exactly that row.
  const int64_t seedID =
      seed::count(*db, "SELECT id FROM service_account_keys WHERE service_account_id = $1 AND name = 'seed'", opID);
  Response revoked =
      as(router, bearer(key)).del("/api/service-accounts/" + std::to_string(opID) + "/keys/" + std::to_string(seedID));
  ASSERT_EQ(revoked.status, 204) << revoked.body;
  EXPECT_EQ(status(key), 401);

  identity::SeedOperatorKey(*db.pool(), "");
  // Zero rows: the revocation removed the key from the count, and the start without one added
  // nothing.
  EXPECT_EQ(seedKeys(), 0);
  EXPECT_EQ(status(key), 401);

  identity::SeedOperatorKey(*db.pool(), key);
  // The same text works again. A revoked key is not barred for good, and whoever configures it at
  // the next start brings it back.
  EXPECT_EQ(status(key), 200);
}

// Four seedings run at the same time on one pool, as when several processes start against one
// database. Each may find no account at first, so the rule of one account and one key has to hold
// in the database and not just within a single call.
TEST_F(OperatorKey, InstancesStartingTogetherLeaveOneAccountAndOneSeedKey) {
  std::vector<std::thread> starts;
  for (int i = 0; i < 4; ++i) starts.emplace_back([&] { identity::SeedOperatorKey(*db.pool(), std::string(40, 'c')); });
  // All four must have finished before the rows are counted, and the threads refer to db, which
  // has to outlive them.
  for (auto& t : starts) t.join();
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM service_accounts WHERE name = 'mirvak-operator'"), 1);
  EXPECT_EQ(seedKeys(), 1);
  // The counts alone could be right with an unusable row, so the key is also tried.
  EXPECT_EQ(status(std::string(40, 'c')), 200);
}

}  // namespace
}  // namespace mirvak::test
