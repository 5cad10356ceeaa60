// Who is calling and what they may do: every caller kind against every guard,
// the cross-origin rule, key stamping, /api/me and /api/auth/config.
#include "identity/caller.h"

#include <gtest/gtest.h>

#include <map>

#include "fixture.h"
#include "http/helpers.h"
#include "http/router.h"
#include "routes.h"
#include "support/http_client.h"
#include "support/testdb.h"

namespace mirvak::test {
namespace {

using identity::Caller;

// A router whose routes exercise one guard each and echo who was let in.
struct GuardRig {
  // Filled by the constructor and turned into h at its end; the tests send their requests to h.
  Router router;
  Handler h;

  // Each guard gets a route of its own, so the status of an answer tells what that one guard
  // decided. Where a guard judges the caller, auth stands before it in the list, because the
  // caller must be known first.
  GuardRig(std::shared_ptr<db::Pool> pool) {
    Middleware auth = identity::AuthMiddleware(pool);
    Config on;
    on.OperatorMode = true;
    // Left at its defaults; the /t/op-off route relies on operator mode being off there.
    Config off;
    auto who = [](Request& r, Response& w) {
      // A caller is a person or a service account, and the one that does not apply is echoed as
      // null.
      const identity::Caller* c = &identity::callerOf(r);
      json::object o;
      o["user"] = c->user ? json::value(c->user->username) : json::value(nullptr);
      o["sa"] = c->sa ? json::value(c->sa->name) : json::value(nullptr);
      json::array teams;
      // Teams the caller belongs to, which is not the same as teams it may act on: an instance
      // service account lists none here and still owns both below.
      for (auto id : identity::callerTeamIDs(r)) teams.push_back(id);
      o["teams"] = teams;
      o["session"] = identity::sessionFromContext(r).has_value();
      // Ownership as handlers test it: administrator status does not count.
      o["owns"] = json::array{identity::callerOwnsTeam(r, 1), identity::callerOwnsTeam(r, 2)};
      respond(w, 200, o);
    };
    // Reaching this handler at all means that the guards let the request through.
    auto ok = [](Request&, Response& w) { respond(w, 200, json::object{}); };
    // The same path is registered for three methods because the cross-origin test needs one that
    // only reads and two that change state.
    router.handle("GET", "/t/auth", who, {auth});
    router.handle("POST", "/t/auth", who, {auth});
    router.handle("DELETE", "/t/auth", who, {auth});
    router.handle("GET", "/t/admin", ok, {auth, identity::AdminOnly});
    router.handle("GET", "/t/self/{id}",
                  [](Request& r, Response& w) {
                    // The next line answers 200 without looking at a result, so a refusal has to
                    // leave the handler from inside this call. The team routes below work the same
                    // way.
                    identity::requireSelfOrAdmin(r, idParam(r, "id", "invalid user id"));
                    respond(w, 200, json::object{});
                  },
                  {auth});
    router.handle("GET", "/t/member/{teamID}",
                  [](Request& r, Response& w) {
                    identity::requireTeamMember(r, teamIDParam(r));
                    respond(w, 200, json::object{});
                  },
                  {auth});
    router.handle("GET", "/t/owner/{teamID}",
                  [](Request& r, Response& w) {
                    // Two refusals are possible here: a caller outside the team gets 404, a member
                    // who is not an owner gets 403.
                    identity::requireTeamOwner(r, teamIDParam(r));
                    respond(w, 200, json::object{});
                  },
                  {auth});
    router.handle("GET", "/t/op-on", ok, {auth, identity::OperatorModeBlock(on)});
    router.handle("GET", "/t/op-off", ok, {auth, identity::OperatorModeBlock(off)});
    // These two routes have no auth in front, so what they answer does not depend on the
    // credentials.
    router.handle("GET", "/t/pw-on", ok, {identity::passwordLoginOnly(true)});
    router.handle("GET", "/t/pw-off", ok, {identity::passwordLoginOnly(false)});
    router.apiNotFound([](Request&, Response& w) { respond(w, 404, errResp("not found")); });
    router.fallback([](Request&, Response& w) { respond(w, 404, errResp("not found")); });
    // Built last, once all routes are registered.
    h = router.build();
  }
};

// The people, teams and credentials of the guard matrix.
struct Cast {
  // The numbers are only names. In a fresh database the ids are 1 and 2, as the matrix asserts
  // before it uses them.
  int64_t team7, team8;
  int64_t alice, bob, carol, root, dave, erin;
  // Request headers by caller name; the matrix looks them up with the name in each of its rows.
  std::map<std::string, HeaderList> creds;

  // The teams must be created in this order, since the expected echoes contain their ids.
  explicit Cast(db::Pool& q) {
    // Read once, so that all the expiry times below are measured from the same moment.
    const int64_t now = nowUnix();
    team7 = seed::team(q, "seven");
    team8 = seed::team(q, "eight");
    alice = seed::user(q, "alice");  // owner of team 7
    bob = seed::user(q, "bob");      // member of team 7
    carol = seed::user(q, "carol");  // no team
    root = seed::user(q, "root", {.admin = true});
    // Dave gets a membership, an API key and a session that has not expired, so only the disabled
    // flag can explain why he is refused.
    dave = seed::user(q, "dave", {.disabled = true});
    erin = seed::user(q, "erin");  // member of team 7, signed in with a browser
    seed::member(q, team7, alice, "owner");
    seed::member(q, team7, bob, "member");
    seed::member(q, team7, dave, "member");
    seed::member(q, team7, erin, "member");
    // Alice owns one team and is a plain member of the other, so a single caller shows both
    // outcomes of the owner guard.
    seed::member(q, team8, alice, "member");

    // This session is valid and goes along with each of the bad Authorization headers below. They
    // must still be refused: once that header is present, the cookie is no way back in.
    std::string erinSession = seed::session(q, erin, now + 3600);
    creds["none"] = {};
    creds["bad bearer"] = {bearer(randomToken()), cookie(erinSession)};
    // The key itself is good; only the spelling of the scheme differs.
    creds["lower-case scheme"] = {{"Authorization", "bearer " + seed::apiKey(q, bob)}, cookie(erinSession)};
    creds["basic scheme"] = {{"Authorization", "Basic Ym9iOnNlY3JldA=="}, cookie(erinSession)};
    creds["empty bearer"] = {{"Authorization", "Bearer "}, cookie(erinSession)};
    creds["api key"] = {bearer(seed::apiKey(q, bob, now + 3600))};
    creds["expired api key"] = {bearer(seed::apiKey(q, bob, now - 1))};
    // The boundary: a key whose expiry equals the current second has already expired.
    creds["api key expiring now"] = {bearer(seed::apiKey(q, bob, now))};
    creds["session"] = {cookie(erinSession)};
    creds["expired session"] = {cookie(seed::session(q, erin, now - 1))};
    creds["disabled user"] = {bearer(seed::apiKey(q, dave))};
    creds["disabled user session"] = {cookie(seed::session(q, dave, now + 3600))};
    creds["admin"] = {bearer(seed::apiKey(q, root))};
    creds["team owner"] = {bearer(seed::apiKey(q, alice))};
    creds["stranger"] = {bearer(seed::apiKey(q, carol))};
    creds["team sa"] = {bearer(seed::serviceAccount(q, "deployer", team7).key)};
    // Team 0 means no team, which makes this an account for the whole instance.
    creds["instance sa"] = {bearer(seed::serviceAccount(q, "operator", 0).key)};
  }
};

// Sends each caller to each guard and checks the status, the text of a refusal and, for callers
// who get in, the echo of who they are.
TEST(Guards, EveryCallerKindAgainstEveryGuard) {
  // Declared first and so destroyed last, after the rig that works on its pool.
  TestDB db;
  Cast cast(*db);
  GuardRig rig(db.pool());

  // The order is shared by the want arrays, the targets below and the heading above the rows. A
  // new guard needs an entry at the same place in each; NCols stays last because it is the count.
  enum Col { Auth, Admin, Self, Other, MemberT7, OwnerT7, MemberT8, OwnerT8, OpOn, OpOff, PwOn, PwOff, NCols };
  struct Case {
    const char* caller;
    int64_t Cast::*self;  // whose id "self" names; nullptr for service accounts
    std::array<int, NCols> want;
    // Empty for callers who are refused, which skips the echo check.
    const char* who;  // the echo of /t/auth
  };
  constexpr int U = 401;
  // Callers without valid credentials get 401 from the ten routes behind auth. The last two have
  // no auth, so there they see the password setting itself: 200 when it is on and 403 when it is
  // off.
  const std::array<int, NCols> refused = {U, U, U, U, U, U, U, U, U, U, 200, 403};
  // clang-format off
  const Case cases[] = {
      {"none", nullptr, refused, ""},
      {"bad bearer", nullptr, refused, ""},
      {"lower-case scheme", nullptr, refused, ""},
      {"basic scheme", nullptr, refused, ""},
      {"empty bearer", nullptr, refused, ""},
      {"expired api key", nullptr, refused, ""},
      {"api key expiring now", nullptr, refused, ""},
      {"expired session", nullptr, refused, ""},
      {"disabled user", nullptr, refused, ""},
      {"disabled user session", nullptr, refused, ""},
      //                     auth adm  self oth  m7   o7   m8   o8   opOn opOff pwOn pwOff
      {"api key", &Cast::bob, {200, 403, 200, 403, 200, 403, 404, 404, 403, 200, 200, 403},
       R"({"user":"bob","sa":null,"teams":[1],"session":false,"owns":[false,false]})"},
      {"session", &Cast::erin, {200, 403, 200, 403, 200, 403, 404, 404, 403, 200, 200, 403},
       R"({"user":"erin","sa":null,"teams":[1],"session":true,"owns":[false,false]})"},
      {"admin", &Cast::root, {200, 200, 200, 200, 404, 200, 404, 200, 403, 200, 200, 403},
       R"({"user":"root","sa":null,"teams":[],"session":false,"owns":[false,false]})"},
      {"team owner", &Cast::alice, {200, 403, 200, 403, 200, 200, 200, 403, 403, 200, 200, 403},
       R"({"user":"alice","sa":null,"teams":[1,2],"session":false,"owns":[true,false]})"},
      {"stranger", &Cast::carol, {200, 403, 200, 403, 404, 404, 404, 404, 403, 200, 200, 403},
       R"({"user":"carol","sa":null,"teams":[],"session":false,"owns":[false,false]})"},
      {"team sa", nullptr, {200, 403, 403, 403, 200, 200, 404, 404, 403, 200, 200, 403},
       R"({"user":null,"sa":"deployer","teams":[1],"session":false,"owns":[true,false]})"},
      {"instance sa", nullptr, {200, 403, 403, 403, 404, 200, 404, 200, 200, 200, 200, 403},
       R"({"user":null,"sa":"operator","teams":[],"session":false,"owns":[true,true]})"},
  };
  // clang-format on
  ASSERT_EQ(cast.team7, 1);
  // The echoes spell out team ids, and the rig asks about ownership of teams 1 and 2, so other ids
  // would make those rows meaningless.
  ASSERT_EQ(cast.team8, 2);

  for (const Case& c : cases) {
    // at throws on a name that is not in the map, so a misspelt row cannot pass as a caller
    // without credentials.
    const HeaderList& h = cast.creds.at(c.caller);
    // "self" is the caller's own id (bob's for a service account); "other"
    // is somebody else's.
    const int64_t selfID = c.self ? cast.*c.self : cast.bob;
    // Carol is the usual somebody else. In her own row that would be herself, so bob takes the
    // part there.
    const int64_t otherID = selfID == cast.carol ? cast.bob : cast.carol;
    // One target for each column, in the order of the enum.
    const std::string targets[NCols] = {
        "/t/auth",
        "/t/admin",
        fmt::format("/t/self/{}", selfID),
        fmt::format("/t/self/{}", otherID),
        fmt::format("/t/member/{}", cast.team7),
        fmt::format("/t/owner/{}", cast.team7),
        fmt::format("/t/member/{}", cast.team8),
        fmt::format("/t/owner/{}", cast.team8),
        "/t/op-on",
        "/t/op-off",
        "/t/pw-on",
        "/t/pw-off",
    };
    for (int col = 0; col < NCols; ++col) {
      SCOPED_TRACE(fmt::format("{} on {}", c.caller, targets[col]));
      Response w = anonymous(rig.h).send("GET", targets[col], "", h);
      // An ASSERT, because the text checks below assume that the status is the expected one. It
      // ends the whole test, not just this row.
      ASSERT_EQ(w.statusOr200(), c.want[col]) << w.body;
      if (w.statusOr200() == 200) continue;
      std::string msg = errorOf(w);
      // 401 and 404 have one text whichever guard answers; the text of a 403 depends on the guard,
      // hence the tests on the column.
      switch (w.status) {
        case 401:
          EXPECT_EQ(msg, "unauthorized");
          break;
        case 404:
          EXPECT_EQ(msg, "not found");
          break;
        case 403:
          if (col == Admin || col == Self || col == Other) {
            EXPECT_EQ(msg, "administrator access required");
          } else if (col == OwnerT7 || col == OwnerT8) {
            EXPECT_EQ(msg, "team owner access required");
          } else if (col == OpOn) {
            // The whole body is compared, because this refusal also carries a reason field next to
            // its message.
            EXPECT_EQ(w.body,
                      "{\"error\":\"this server is in operator mode; edit this through your "
                      "GitOps source instead of the web UI or API\",\"reason\":\"operator_managed\"}\n");
          } else if (col == PwOff) {
            EXPECT_EQ(msg, "password login is disabled on this server");
          } else {
            // The remaining columns have no 403 of their own, so one that turns up there is a
            // failure even if the table asks for it.
            ADD_FAILURE() << "unexpected 403: " << msg;
          }
          break;
        default:
          ADD_FAILURE() << "unexpected status";
      }
    }
    if (*c.who) {
      Response w = anonymous(rig.h).send("GET", "/t/auth", "", h);
      // Both sides are parsed first, so spacing in the answer does not matter.
      EXPECT_EQ(json::parse(w.body), json::parse(c.who)) << c.caller;
    }
  }
}

// For a cookie session GET is exempt. Otherwise Sec-Fetch-Site decides if it is present, and only
// same-origin and none pass. Without it, Origin must match the Host, and a request with neither
// header passes. A bearer key is not subject to the rule.
TEST(Guards, CrossOriginRuleForCookieSessions) {
  TestDB db;
  const int64_t user = seed::user(*db, "erin");
  const std::string session = seed::session(*db, user, nowUnix() + 3600);
  const std::string key = seed::apiKey(*db, user);
  GuardRig rig(db.pool());

  struct Case {
    const char* name;
    const char* method;
    HeaderList headers;
    bool withKey;  // authenticate with the API key instead of the cookie
    int want;
  };
  // clang-format off
  const Case cases[] = {
      {"GET from another site", "GET", {{"Sec-Fetch-Site", "cross-site"}}, false, 200},
      {"GET with a foreign origin", "GET", {{"Origin", "https://evil.example"}}, false, 200},
      {"same-origin", "POST", {{"Sec-Fetch-Site", "same-origin"}}, false, 200},
      {"typed address (none)", "POST", {{"Sec-Fetch-Site", "none"}}, false, 200},
      {"cross-site", "POST", {{"Sec-Fetch-Site", "cross-site"}}, false, 403},
      {"same-site", "DELETE", {{"Sec-Fetch-Site", "same-site"}}, false, 403},
      {"fetch metadata outranks origin", "POST",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://evil.example"}}, false, 200},
      {"origin equals host", "POST", {{"Origin", "http://mirvak.test:8080"}}, false, 200},
      {"origin on another host", "POST", {{"Origin", "http://evil.example:8080"}}, false, 403},
      {"origin on another port", "POST", {{"Origin", "http://mirvak.test:9090"}}, false, 403},
      {"opaque origin", "POST", {{"Origin", "null"}}, false, 403},
      {"neither header (not a browser)", "POST", {}, false, 200},
      {"bearer key skips the rule", "POST", {{"Sec-Fetch-Site", "cross-site"}}, true, 200},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList h = c.headers;
    h.emplace_back("Host", "mirvak.test:8080");
    // One credential per row, never both, so it is clear which kind the rule was applied to.
    h.push_back(c.withKey ? bearer(key) : cookie(session));
    Response w = anonymous(rig.h).send(c.method, "/t/auth", "", h);
    EXPECT_EQ(w.statusOr200(), c.want) << w.body;
    if (c.want == 403) {
      EXPECT_EQ(errorOf(w), "cross-origin request rejected");
    }
  }
}

// Five minutes are 300 seconds, so the test puts the last use one second to either side of that.
// Keys of people and of service accounts live in separate tables and are held to the same limit.
TEST(Guards, KeysAreStampedAtMostEveryFiveMinutes) {
  TestDB db;
  const int64_t user = seed::user(*db, "bob");
  const std::string key = seed::apiKey(*db, user);
  const int64_t team = seed::team(*db, "seven");
  const std::string saKey = seed::serviceAccount(*db, "deployer", team).key;
  GuardRig rig(db.pool());
  // Taken before the first request, so a stamp written by any request below is at least this
  // value.
  const int64_t now = nowUnix();

  struct Case {
    // Put into the SQL as text, because a table name cannot be a bound parameter.
    const char* table;
    std::string key;
  };
  for (const Case& c : {Case{"api_keys", key}, Case{"service_account_keys", saKey}}) {
    SCOPED_TRACE(c.table);
    // Neither statement has a WHERE: each table holds just the one key made above. A second key in
    // either would make the row that is read ambiguous.
    const std::string read = fmt::format("SELECT last_used_at FROM {}", c.table);
    const std::string set = fmt::format("UPDATE {} SET last_used_at = $1", c.table);
    // Never used: stamped.
    ASSERT_EQ(as(rig.h, bearer(c.key)).get("/t/auth").statusOr200(), 200);
    EXPECT_GE(db->queryRow(read)->i64(0), now);
    // Used 299 s ago: left alone.
    db->exec(set, now - 299);
    ASSERT_EQ(as(rig.h, bearer(c.key)).get("/t/auth").statusOr200(), 200);
    // Exact equality shows that the old value was not touched.
    EXPECT_EQ(db->queryRow(read)->i64(0), now - 299);
    // Used 301 s ago: stamped again.
    db->exec(set, now - 301);
    ASSERT_EQ(as(rig.h, bearer(c.key)).get("/t/auth").statusOr200(), 200);
    EXPECT_GE(db->queryRow(read)->i64(0), now);
  }
}

// Two people with opposite settings show both values of each flag. The service account has a valid
// key but is not a person, so it gets 403 and not 401.
TEST(Me, PersonGetsRecordAndFlagsServiceAccountIsRefused) {
  TestDB db;
  Handler h = testRouter(db, testConfig("http://mirvak.test"));
  const int64_t withPw = seed::user(*db, "alice", {.passwordHash = identity::hashPassword("correct horse")});
  const int64_t noPw = seed::user(*db, "bob");
  // Bob gets what alice lacks. Here the 5 only has to be a time that is set, since the answer
  // reports dismissal as true or false.
  db->exec("UPDATE users SET onboarding_dismissed_at = 5, ntfy_topic = 'bob-pages' WHERE id = $1", noPw);
  const std::string sa = seed::serviceAccount(*db, "operator", 0).key;

  Response w = as(h, bearer(seed::apiKey(*db, withPw))).get("/api/me");
  ASSERT_EQ(w.status, 200) << w.body;
  json::value v = jsonOf(w);
  EXPECT_EQ(v.at("user").at("username"), "alice");
  // A topic that was never set is left out of the record, not sent as null.
  EXPECT_FALSE(v.at("user").as_object().contains("ntfy_topic"));
  EXPECT_EQ(v.at("user").at("admin_source"), "manual");
  EXPECT_EQ(v.at("has_password"), true);
  EXPECT_EQ(v.at("onboarding_dismissed"), false);

  w = as(h, bearer(seed::apiKey(*db, noPw))).get("/api/me");
  ASSERT_EQ(w.status, 200) << w.body;
  v = jsonOf(w);
  EXPECT_EQ(v.at("user").at("ntfy_topic"), "bob-pages");
  EXPECT_EQ(v.at("has_password"), false);
  EXPECT_EQ(v.at("onboarding_dismissed"), true);

  w = as(h, bearer(sa)).get("/api/me");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(errorOf(w), "this endpoint is for human accounts only");
}

TEST(AuthConfig, ReflectsPasswordLoginSingleSignOnAndOperatorMode) {
  struct Case {
    const char* name;
    bool disablePassword;
    // An empty issuer means that single sign-on is off.
    std::string issuer, displayName;
    bool operatorMode;
    const char* want;
  };
  // Both oidc.enabled and device_login follow the issuer, and password_login is the opposite of
  // disablePassword. The name is present only when one is configured: the third row has an issuer
  // but no name, so its oidc object holds just enabled.
  const Case cases[] = {
      {"defaults", false, "", "", false,
       R"({"password_login":true,"oidc":{"enabled":false},"device_login":false,"operator_mode":false})"},
      {"sso on", true, "https://id.example", "Example SSO", true,
       R"({"password_login":false,"oidc":{"enabled":true,"name":"Example SSO"},"device_login":true,"operator_mode":true})"},
      {"sso on without a display name", false, "https://id.example", "", false,
       R"({"password_login":true,"oidc":{"enabled":true},"device_login":true,"operator_mode":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.DisablePasswordLogin = c.disablePassword;
    cfg.Oidc.Issuer = c.issuer;
    cfg.Oidc.Name = c.displayName;
    cfg.OperatorMode = c.operatorMode;
    // The handler is called directly, with no router and no auth in front of it.
    Response w = anonymous(identity::handleAuthConfig(cfg)).get("/api/auth/config");
    EXPECT_EQ(w.status, 200);
    // Compared as text, so the order of the keys and the final line break are part of the
    // expectation.
    EXPECT_EQ(w.body, std::string(c.want) + "\n");
  }
}

}  // namespace
}  // namespace mirvak::test
