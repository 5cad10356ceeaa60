// A database that cannot be reached while someone authenticates, signs in,
// signs up or out: the answer is 503 "service unavailable", never one that
// tells the client its credential or invite is bad.
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/http_client.h"
#include "support/testdb.h"

namespace mirvak::test {
namespace {

const std::string kPassword = "correct horse battery";

TEST(DatabaseDown, EveryIdentityRouteAnswersServiceUnavailable) {
  TestDB db;
  const int64_t alice = seed::user(*db, "alice", {.passwordHash = identity::hashPassword(kPassword)});
  const std::string key = seed::apiKey(*db, alice);
  const std::string session = seed::session(*db, alice, nowUnix() + 3600);
  const seed::Keyed robot = seed::serviceAccount(*db, "robot");

  // Every credential is real; only the database is gone.
  auto dead = db::Pool::create(db.dsn());
  dead->close();
  Handler h = testRouter(dead, testConfig("http://mirvak.test"));

  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    HeaderList headers;
  };
  const std::string signup = R"({"username":"nina","email":"nina@example.test",)"
                             R"("password":"correct horse battery","team_name":"new"})";
  // clang-format off
  const Case cases[] = {
      {"personal key", "GET", "/api/me", "", {bearer(key)}},
      {"service account key", "GET", "/api/teams", "", {bearer(robot.key)}},
      {"session cookie", "GET", "/api/me", "", {cookie(session)}},
      {"unknown key", "GET", "/api/me", "", {bearer(randomToken())}},
      {"sign-in", "POST", "/api/login", R"({"username":"alice","password":"correct horse battery"})", {}},
      {"wrong password", "POST", "/api/login", R"({"username":"alice","password":"wrong password!"})", {}},
      {"sign-up", "POST", "/api/signup", signup, {}},
      {"sign-up with an invite", "POST", "/api/signup",
       R"({"username":"nina","email":"n@x","password":"correct horse battery","invite":"abc"})", {}},
      {"sign-up pre-check", "GET", "/api/signup?invite=abc", "", {}},
      {"bootstrap", "POST", "/api/bootstrap", R"({"username":"root","email":"r@x"})", {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = anonymous(h).send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(w.status, 503) << w.body;
    EXPECT_EQ(errorOf(w), "service unavailable");
    EXPECT_FALSE(sessionCookieValue(w.headers)) << "no session from a failed sign-in";
  }

  // Logout still makes the browser forget the cookie, but says that the
  // session may live on.
  Response w = as(h, cookie(session)).post("/api/logout");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(errorOf(w), "service unavailable");
  EXPECT_EQ(w.headers.get("Set-Cookie"), "mirvak_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

// Requests without a usable credential need no database to be refused.
TEST(DatabaseDown, MissingCredentialsAreStillUnauthorized) {
  TestDB db;
  auto dead = db::Pool::create(db.dsn());
  dead->close();
  Handler h = testRouter(dead);
  const HeaderList cases[] = {{}, {{"Authorization", "Basic Ym9iOnNlY3JldA=="}}, {{"Authorization", "Bearer "}}};
  for (const auto& headers : cases) {
    Response w = anonymous(h).send("GET", "/api/me", "", headers);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(errorOf(w), "unauthorized");
  }
}

}  // namespace
}  // namespace mirvak::test
