// Device login: start and its throttle, user codes, polling with slow-down
// and expiry, approval and refusal from a cookie session only, the session
// handed to the terminal, and one session per approval under concurrency.
#include "identity/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "fixture.h"
#include "http/error.h"
#include "support/log_capture.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;

// Shared sign-on settings on top of testConfig. The default address ends in a slash, so a test
// that passes its own address can vary the number of trailing slashes and see what ends up in the
// verification link.
Config ssoConfig(std::string publicURL = "https://pager.example.com/") {
  Config cfg = testConfig(std::move(publicURL));
  // Discovery is lazy: no provider needs to answer for device login.
  cfg.Oidc.Issuer = "https://idp.example.invalid";
  cfg.Oidc.ClientID = "mirvak";
  cfg.Oidc.ClientSecret = "not-used";
  // Twelve hours are 43200 seconds, the number the capped case further down expects in both the
  // cookie and the sessions row. Change them together.
  cfg.Oidc.SessionMaxAge = 12h;
  return cfg;
}

const std::string kTerminal = "203.0.113.9:41000";

// The two halves of one login. The device code is what the terminal polls with, and the table
// holds only its digest, so the tests use the user code to find the row in SQL.
struct Started {
  std::string deviceCode;
  std::string userCode;
};

// Uses EXPECT because ASSERT cannot return from a function with a value. Each call counts toward
// the start throttle of kTerminal, so a test that calls it more than 30 times on one database
// would be refused.
Started start(const Handler& h) {
  Response w = anonymous(h).from(kTerminal).post("/api/oidc/device");
  EXPECT_EQ(w.status, 200) << w.body;
  auto v = jsonOf(w);
  return {std::string(v.at("device_code").as_string()), std::string(v.at("user_code").as_string())};
}

// Polling changes state. An accepted poll of a pending login stamps last_polled_at, so a second
// call right after it gets 429, and a poll that reports an approval or a refusal removes the row.
Response poll(const Handler& h, const std::string& deviceCode) {
  return anonymous(h).from(kTerminal).post("/api/oidc/device/token",
                                           json::serialize(json::object{{"device_code", deviceCode}}));
}

// Passes the text on as it is, with no check or normalising, so that tests can also send
// lower-case, empty and malformed codes.
std::string codeBody(const std::string& userCode) { return json::serialize(json::object{{"user_code", userCode}}); }

// Lets the next poll through without waiting: the previous poll moves back.
void pollLater(db::Pool& q, const std::string& userCode) {
  // Five seconds is the interval that start announces. A login polled at 1000 then reads 995, so a
  // poll at 1000 counts as five seconds later.
  q.exec("UPDATE device_logins SET last_polled_at = last_polled_at - 5 WHERE user_code = $1", userCode);
}

TEST(DeviceStart, AnswersCodesAndStoresOnlyTheDigest) {
  TestDB db;
  // Two trailing slashes on purpose: the link expected below has a single slash before "device",
  // so removing just one would fail.
  Handler h = testRouter(db, ssoConfig("https://pager.example.com//"));
  // A login that has run out goes at the next start.
  db->exec("INSERT INTO device_logins (device_hash, user_code, expires_at) VALUES ('old', 'BBBB-BBBB', $1)",
           nowUnix() - 1);

  Response w = anonymous(h).from(kTerminal).post("/api/oidc/device");
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = jsonOf(w).as_object();
  const std::string device(v.at("device_code").as_string());
  const std::string user(v.at("user_code").as_string());
  EXPECT_TRUE(std::regex_match(device, std::regex("[0-9a-f]{64}")));
  // The characters are spelled out instead of taken from kUserCodeAlphabet, so a change to the
  // alphabet shows up here. There are 19 letters and 8 digits, 27 in all.
  EXPECT_TRUE(std::regex_match(user, std::regex("[BCDFGHJKMNPQRSTVWXZ2-9]{4}-[BCDFGHJKMNPQRSTVWXZ2-9]{4}")));
  EXPECT_EQ(v.at("verification_url"), json::value("https://pager.example.com/device?code=" + user));
  EXPECT_EQ(v.at("interval"), 5);
  EXPECT_EQ(v.at("expires_in"), 600);

  // $1 is the user code and $2 the current time, so the fourth column is the number of seconds
  // left. The clock is read after the request and may have moved on by a second, hence the
  // tolerance of 1 below.
  auto row = db->queryRow(
      "SELECT device_hash, status, user_id, expires_at - $2, last_polled_at "
      "FROM device_logins WHERE user_code = $1",
      user, nowUnix());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0), hashToken(device));
  EXPECT_EQ(row->text(1), "pending");
  EXPECT_TRUE(row->isNull(2));
  EXPECT_NEAR(static_cast<double>(row->i64(3)), 600, 1);
  // Zero stands for never polled. It lies so far back that the first poll is not held up by the
  // pacing, even right after the start.
  EXPECT_EQ(row->i64(4), 0);
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM device_logins"), 1) << "the expired row is gone";
}

TEST(DeviceStart, EveryStartCountsAndThe31stFromOneAddressIsRefused) {
  TestDB db;
  // The seeded window began a minute ago and is still running, so the first start below raises 29
  // to 30 and passes, and the next one would be the 31st.
  Handler h = testRouter(db, ssoConfig());
  // 29 starts already made from this address in the current window.
  db->exec("INSERT INTO rate_limit_counters (key, window_start, count) VALUES ('device:203.0.113.9', $1, 29)",
           nowUnix() - 60);
  EXPECT_EQ(anonymous(h).from(kTerminal).post("/api/oidc/device").status, 200);
  // A successful start keeps its place in the count, unlike a right user code at approval, which
  // gives its attempt back.
  EXPECT_EQ(seed::count(*db, "SELECT count FROM rate_limit_counters WHERE key = 'device:203.0.113.9'"), 30);

  Response refused = anonymous(h).from(kTerminal).post("/api/oidc/device");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(errorOf(refused), "too many sign-in attempts, try again later");
  EXPECT_EQ(refused.headers.get("Retry-After"), "900");
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM device_logins"), 1) << "a refused start stores nothing";

  // Another address, and a password sign-in from this one, are not affected.
  EXPECT_EQ(anonymous(h).from("203.0.113.10:41000").post("/api/oidc/device").status, 200);
  // Starts are counted under the prefix "device:", so they leave no row under "addr:" for the same
  // host.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM rate_limit_counters WHERE key = 'addr:203.0.113.9'"), 0);
}

TEST(DeviceStart, TakenUserCodesAreDrawnAgainAtMostFiveTimes) {
  struct Case {
    const char* name;
    int takenDraws;  // draws that return a code already in use
    int wantStatus;
    int wantDraws;
  };
  const Case cases[] = {
      {"first draw free", 0, 200, 1},
      {"four taken, the fifth free", 4, 200, 5},
      {"five taken", 5, 500, 5},
      {"never free", 100, 500, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDB db;
    // The row that occupies the code must still be live. Start deletes expired rows, which would
    // free CCCC-CCCC and let the first draw succeed.
    db->exec("INSERT INTO device_logins (device_hash, user_code, expires_at) VALUES ('x', 'CCCC-CCCC', $1)",
             nowUnix() + 600);
    auto limiter = std::make_shared<identity::loginLimiter>(db.pool());
    int draws = 0;
    // Built directly instead of through testRouter so that the test can supply the codes. With
    // takenDraws at 4, draws 1 to 4 return the taken code and draw 5 a free one; at 100 the
    // handler itself has to stop after 5. The lambda refers to draws and c, so the handler must
    // not outlive this pass of the loop.
    Handler h = identity::handleDeviceStart(db.pool(), limiter, "https://pager.example.com", 0, [&] {
      return ++draws <= c.takenDraws ? std::string("CCCC-CCCC") : std::string("DDDD-DDDD");
    });
    LogCapture log;
    // This handler is not behind the router, so the error boundary is added by hand. The client
    // then sees just "internal error", while the reason goes to the log.
    Response w = anonymous(withErrorBoundary(h)).from(kTerminal).post("/api/oidc/device");
    EXPECT_EQ(w.status, c.wantStatus) << w.body;
    EXPECT_EQ(draws, c.wantDraws);
    if (c.wantStatus == 200) {
      EXPECT_EQ(jsonOf(w).at("user_code"), "DDDD-DDDD");
    } else {
      EXPECT_EQ(errorOf(w), "internal error");
      EXPECT_EQ(log.messages(), std::vector<std::string>{"device login: start: no unused user code in 5 attempts"});
      // The one row is the seeded one: a start that fails leaves nothing behind.
      EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM device_logins"), 1);
    }
  }
}

TEST(UserCode, DrawnFromTheAlphabetAsFourHyphenFour) {
  std::set<char> seen;
  // 2000 codes of 8 characters give 16,000 draws, about 590 for each of the 27 characters.
  for (int i = 0; i < 2000; ++i) {
    const std::string code = identity::newUserCode();
    // Stops the test on a wrong length, since the lines below index into the string.
    ASSERT_EQ(code.size(), 9u);
    ASSERT_EQ(code[4], '-');
    for (size_t k = 0; k < code.size(); ++k) {
      if (k == 4) continue;
      ASSERT_NE(identity::kUserCodeAlphabet.find(code[k]), std::string_view::npos) << code;
      seen.insert(code[k]);
    }
    // Normalising must leave a fresh code unchanged. Approval looks up the normalised text, so a
    // code that came out different would never match its stored row.
    ASSERT_EQ(identity::normalizeUserCode(code), code);
  }
  // 16,000 draws leave no character of 27 out unless the drawing is broken.
  EXPECT_EQ(seen.size(), identity::kUserCodeAlphabet.size());
}

TEST(UserCode, NormalisesWhatPeopleTypeAndRefusesEverythingElse) {
  struct Case {
    const char* typed;
    // The stored form of the code, or an empty string when the input is refused.
    const char* want;
  };
  // clang-format off
  const Case cases[] = {
      {"BCDF-GHJK", "BCDF-GHJK"},
      {"bcdf-ghjk", "BCDF-GHJK"},
      {"BCDF GHJK", "BCDF-GHJK"},
      {"bcdfghjk", "BCDF-GHJK"},
      {"  b c d f - g h j k\t", "BCDF-GHJK"},
      {"2345-6789", "2345-6789"},
      {"BCDF--GHJK", "BCDF-GHJK"},
      // Characters that are never in a code: vowels, Y, L, 0, 1.
      {"BCDA-GHJK", ""},
      {"BCDF-GHJY", ""},
      {"BCDL-GHJK", ""},
      {"BCD0-GHJK", ""},
      {"BCD1-GHJK", ""},
      // A stray character is a typo, never dropped into some other code.
      {"BCDF-GHJKA", ""},
      {"BCDF.GHJK", ""},
      {"BCDF-GHJ", ""},
      {"BCDF-GHJKM", ""},
      {"", ""},
      {"\xD0\x92" "CDF-GHJK", ""},  // a Cyrillic letter that looks like B
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(identity::normalizeUserCode(c.typed), c.want) << c.typed;
}

TEST(DeviceToken, PendingSlowDownExpiryAndBadBodies) {
  TestDB db;
  Handler h = testRouter(db, ssoConfig());
  Started s = start(h);

  Response first = poll(h, s.deviceCode);
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(jsonOf(first), (json::object{{"status", "pending"}}));
  // seed::count returns the single integer of whatever query it is given, here a timestamp. No
  // WHERE is needed while the table holds one login.
  const int64_t polledAt = seed::count(*db, "SELECT last_polled_at FROM device_logins");
  EXPECT_NEAR(static_cast<double>(polledAt), static_cast<double>(nowUnix()), 1);

  // Follows the accepted poll at once, so it falls well inside the wait.
  Response tooSoon = poll(h, s.deviceCode);
  EXPECT_EQ(tooSoon.status, 429);
  EXPECT_EQ(errorOf(tooSoon), "slow_down");
  EXPECT_EQ(tooSoon.headers.get("Retry-After"), "5");
  EXPECT_EQ(seed::count(*db, "SELECT last_polled_at FROM device_logins"), polledAt)
      << "a refused poll does not restart the wait";

  // Three seconds after the last accepted poll is still too soon; four is not.
  db->exec("UPDATE device_logins SET last_polled_at = $1", nowUnix() - 3);
  EXPECT_EQ(poll(h, s.deviceCode).status, 429);
  db->exec("UPDATE device_logins SET last_polled_at = $1", nowUnix() - 5);
  EXPECT_EQ(poll(h, s.deviceCode).status, 202);

  // Run out: the poll is told so, whatever the pacing.
  db->exec("UPDATE device_logins SET expires_at = $1, last_polled_at = 0", nowUnix());
  // expires_at equals the current second here, so a login already counts as expired in that second
  // and not just after it.
  Response expired = poll(h, s.deviceCode);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(jsonOf(expired), (json::object{{"error", "expired"}}));

  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error;
  };
  // A well-formed code that matches nothing gets the same 410 as an expired one, so the terminal
  // cannot tell the two apart. A body without a usable code is a 400, whatever is wrong with it.
  const Case cases[] = {
      {"unknown device code", R"({"device_code":")" + std::string(64, 'a') + "\"}", 410, "expired"},
      {"empty device code", R"({"device_code":""})", 400, "device_code is required"},
      {"no device code", "{}", 400, "device_code is required"},
      {"not JSON", "device_code=x", 400, "device_code is required"},
      {"wrong type", R"({"device_code":5})", 400, "device_code is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Posts directly because poll() would wrap the text in valid JSON, and some of these bodies
    // must not be valid.
    Response w = anonymous(h).post("/api/oidc/device/token", c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(errorOf(w), c.error);
  }
}

TEST(DeviceDecision, ApprovalHandsTheTerminalOneSessionOfTheApprover) {
  TestDB db;
  Handler h = testRouter(db, ssoConfig());
  const int64_t alice = seed::user(*db, "alice", {.passwordHash = identity::hashPassword("long enough pw")});
  const std::string browser = seed::session(*db, alice, nowUnix() + 3600);
  Started s = start(h);
  // This poll stamps last_polled_at, which is why pollLater is needed before the poll that
  // collects the session.
  EXPECT_EQ(poll(h, s.deviceCode).status, 202);

  // Typed as a person would.
  std::string typed = s.userCode;
  for (char& c : typed) c = static_cast<char>(std::tolower(c));
  // Replaces the hyphen, so a code like BCDF-GHJK is sent as "bcdf ghjk".
  typed[4] = ' ';
  Response approved = as(h, cookie(browser)).post("/api/oidc/device/approve", codeBody(typed));
  ASSERT_EQ(approved.status, 204) << approved.body;
  EXPECT_TRUE(approved.body.empty());

  pollLater(*db, s.userCode);
  Response got = poll(h, s.deviceCode);
  ASSERT_EQ(got.status, 200) << got.body;
  auto v = jsonOf(got);
  EXPECT_EQ(v.at("user").at("id"), alice);
  EXPECT_EQ(v.at("user").at("username"), "alice");
  EXPECT_EQ(v.at("has_password"), false);
  EXPECT_EQ(v.at("onboarding_dismissed"), false);
  auto token = sessionCookieValue(got.headers);
  ASSERT_TRUE(token);
  // The terminal gets a token of its own and not a copy of the browser's, and the next line shows
  // that it works without the browser's cookie.
  EXPECT_NE(*token, browser);
  EXPECT_EQ(as(h, cookie(*token)).get("/api/me").status, 200);

  // The device code is used up.
  Response again = poll(h, s.deviceCode);
  // No pollLater came before this poll, yet it is 410 and not 429: the row is gone, so there is no
  // last poll left to measure against.
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(errorOf(again), "expired");
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM device_logins"), 0);
  // One session is the seeded browser's, the other the terminal's.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM sessions WHERE user_id = $1", alice), 2);
}

TEST(DeviceDecision, SessionIsCappedOnlyForPeopleWithASingleSignOnIdentity) {
  TestDB db;
  Handler h = testRouter(db, ssoConfig());
  struct Case {
    const char* name;
    bool ssoIdentity;
    // 30 days are 30 * 86400 = 2592000 seconds, and 12 hours are 43200.
    const char* maxAge;
    bool capped;
  };
  const Case cases[] = {
      {"password-only account: 30 days, renewed by use", false, "Max-Age=2592000", false},
      {"single sign-on account: the 12-hour cap", true, "Max-Age=43200", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t who = seed::user(*db, c.ssoIdentity ? "sso-user" : "pw-user");
    if (c.ssoIdentity)
      db->exec("INSERT INTO user_identities (user_id, issuer, subject) VALUES ($1, 'https://idp', 'sub-1')", who);
    Started s = start(h);
    ASSERT_EQ(as(h, cookie(seed::session(*db, who, nowUnix() + 3600)))
                  .post("/api/oidc/device/approve", codeBody(s.userCode))
                  .status,
              204);
    // Needs no pollLater: this is the first poll of the login, and approval does not start the
    // wait.
    Response got = poll(h, s.deviceCode);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_NE(std::string(got.headers.get("Set-Cookie")).find(c.maxAge), std::string::npos)
        << got.headers.get("Set-Cookie");
    auto row = db->queryRow("SELECT max_expires_at - created_at FROM sessions WHERE token_hash = $1",
                            hashToken(*sessionCookieValue(got.headers)));
    ASSERT_TRUE(row);
    // Without a cap max_expires_at is NULL, which makes the whole difference NULL. A null column
    // therefore means an uncapped session.
    EXPECT_EQ(row->isNull(0), !c.capped);
    if (c.capped) {
      EXPECT_EQ(row->i64(0), 43200);
    }
  }
}

TEST(DeviceDecision, DenialAndApproversWhoLostTheirAccount) {
  TestDB db;
  Handler h = testRouter(db, ssoConfig());
  struct Case {
    const char* name;
    const char* decision;
    const char* afterwards;  // what happens to the approver before the poll
    int status;
    const char* error;
  };
  // A disabled approver leads to "denied", as if the person had refused. With a deleted approver
  // the answer is the one for an unknown code.
  const Case cases[] = {
      {"denied", "deny", "", 410, "denied"},
      {"approver disabled since", "approve", "disable", 410, "denied"},
      {"approver deleted since", "approve", "delete", 410, "expired"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share a database, so the counter gives each one a user name of its own.
    const int64_t who = seed::user(*db, "approver" + std::to_string(++n));
    Started s = start(h);
    ASSERT_EQ(as(h, cookie(seed::session(*db, who, nowUnix() + 3600)))
                  .post(std::string("/api/oidc/device/") + c.decision, codeBody(s.userCode))
                  .status,
              204);
    // A refusal records who decided too, so this holds for deny as well as approve.
    EXPECT_EQ(seed::count(*db, "SELECT user_id FROM device_logins WHERE user_code = $1", s.userCode), who);
    if (std::string(c.afterwards) == "disable") db->exec("UPDATE users SET disabled_at = 1 WHERE id = $1", who);
    if (std::string(c.afterwards) == "delete") db->exec("DELETE FROM users WHERE id = $1", who);
    Response w = poll(h, s.deviceCode);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(errorOf(w), c.error);
    EXPECT_FALSE(sessionCookieValue(w.headers));
    EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM device_logins WHERE user_code = $1", s.userCode), 0);
    EXPECT_EQ(errorOf(poll(h, s.deviceCode)), "expired") << "a refusal is told once";
  }
  // Only the seeded browser sessions of the two approvers still there.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM sessions"), 2);
}

TEST(DeviceDecision, OnlyACookieSessionDecidesAndOnlyOncePerLiveCode) {
  TestDB db;
  Handler h = testRouter(db, ssoConfig());
  auto alice = seed::person(*db, "alice");
  const std::string browser = seed::session(*db, alice.id, nowUnix() + 3600);
  const int64_t teamID = seed::team(*db, "ops");
  auto bot = seed::serviceAccount(*db, "bot", teamID);
  auto root = seed::serviceAccount(*db, "gitops");
  Started s = start(h);

  struct Who {
    const char* name;
    HeaderList headers;
    int status;
    const char* error;
  };
  // clang-format off
  const Who refused[] = {
      {"nobody", {}, 401, "unauthorized"},
      {"personal API key", {bearer(alice.key)}, 403, "sign in with the web UI to approve a device"},
      {"team service-account key", {bearer(bot.key)}, 403, "sign in with the web UI to approve a device"},
      {"instance service-account key", {bearer(root.key)}, 403, "sign in with the web UI to approve a device"},
      // A key is judged alone, even next to a valid cookie.
      {"API key beside the cookie", {bearer(alice.key), cookie(browser)}, 403,
       "sign in with the web UI to approve a device"},
  };
  // clang-format on
  for (const char* path : {"/api/oidc/device/approve", "/api/oidc/device/deny"}) {
    // The code sent is valid and pending, so each refusal comes from who is asking and not from
    // the code. All ten must leave it untouched, which the count after the loops checks.
    for (const Who& c : refused) {
      SCOPED_TRACE(std::string(path) + " by " + c.name);
      Response w = Client(h, c.headers).post(path, codeBody(s.userCode));
      EXPECT_EQ(w.status, c.status);
      EXPECT_EQ(errorOf(w), c.error);
    }
  }
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM device_logins WHERE status = 'pending'"), 1);

  // Started after the count above, which would otherwise find two pending logins.
  Started late = start(h);
  // Issued 601 seconds ago.
  db->exec("UPDATE device_logins SET expires_at = $1 WHERE user_code = $2", nowUnix() - 1, late.userCode);
  // One session sends every case. Four of them end in 404 and count as wrong codes, which stays
  // below the ten a session may make.
  Client person = as(h, cookie(browser));
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
    const char* error;
  };
  // The order matters: the last two cases rely on "approved" having used up the code just before
  // them.
  const Case cases[] = {
      {"not JSON", "/api/oidc/device/approve", "code", 400, "invalid request body"},
      {"not a code", "/api/oidc/device/approve", codeBody("HELLO-WORLD"), 400, "that is not a sign-in code"},
      {"empty", "/api/oidc/device/deny", codeBody(""), 400, "that is not a sign-in code"},
      {"unknown", "/api/oidc/device/approve", codeBody("ZZZZ-ZZZZ"), 404,
       "that sign-in code is unknown, expired or already used"},
      {"expired", "/api/oidc/device/approve", codeBody(late.userCode), 404,
       "that sign-in code is unknown, expired or already used"},
      {"approved", "/api/oidc/device/approve", codeBody(s.userCode), 204, ""},
      {"approved again", "/api/oidc/device/approve", codeBody(s.userCode), 404,
       "that sign-in code is unknown, expired or already used"},
      {"denied after approval", "/api/oidc/device/deny", codeBody(s.userCode), 404,
       "that sign-in code is unknown, expired or already used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = person.post(c.path, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(errorOf(w), c.error);
  }
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM device_logins WHERE status = 'approved'"), 1);
}

// Guessing user codes: a code that matches nothing counts against the
// session and the client address, approve and deny alike; past a limit even
// the right code is refused as sign-in refuses guessing, and stays pending.
TEST(DeviceDecision, WrongCodesAreThrottledPerSessionAndPerAddress) {
  TestDB db;
  Handler h = testRouter(db, ssoConfig());
  const int64_t alice = seed::user(*db, "alice");
  std::vector<std::string> sessions;
  // All four sessions belong to one user, so a fresh session that still gets answers shows that
  // the limit is not kept per user.
  for (int i = 0; i < 4; ++i) sessions.push_back(seed::session(*db, alice, nowUnix() + 3600));
  Started s = start(h);
  // This login is spent on the right code in the middle, so that the first one can stay pending to
  // the end.
  Started other = start(h);
  const std::string home = "198.51.100.30:5000", away = "198.51.100.31:5000";
  // Even values of i approve and odd ones deny, so a run of wrong codes mixes both paths and shows
  // that they share one count.
  auto decide = [&](int session, const std::string& from, const std::string& code, int i = 0) {
    const char* path = i % 2 ? "/api/oidc/device/deny" : "/api/oidc/device/approve";
    return as(h, cookie(sessions[session])).from(from).post(path, codeBody(code));
  };
  // Only the last character changes with i. Codes are drawn at random, so the checks make sure
  // that a "wrong" one is not by chance one of the two real ones.
  auto wrong = [&](int i) {
    std::string code = std::string("ZZZZ-ZZZ") + identity::kUserCodeAlphabet[static_cast<size_t>(i) % 27];
    EXPECT_NE(code, s.userCode);
    EXPECT_NE(code, other.userCode);
    return code;
  };
  auto expectThrottled = [](const Response& w) {
    EXPECT_EQ(w.status, 429) << w.body;
    EXPECT_EQ(errorOf(w), "too many failed attempts, try again later");
    EXPECT_EQ(w.headers.get("Retry-After"), "900");
  };

  // The tenth wrong code still gets its 404; the eleventh attempt is the first to be throttled.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(decide(0, home, wrong(i), i).status, 404) << i;
  // The session is spent, from any address.
  expectThrottled(decide(0, away, s.userCode));
  // A right code gives its attempt back: nine wrong, one right, one wrong
  // leave this session at its limit, not past it.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(decide(1, home, wrong(i), i).status, 404) << i;
  ASSERT_EQ(decide(1, home, other.userCode).status, 204);
  ASSERT_EQ(decide(1, home, wrong(9)).status, 404);
  // This throttled try must not count against the address. Home stands at 10 + 9 + 1 = 20 wrong
  // codes, and the next ten bring it to exactly 30. With one more, the last of those would already
  // be refused.
  expectThrottled(decide(1, home, wrong(10)));
  // Thirty wrong codes from one address spend it for every session.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(decide(2, home, wrong(i), i).status, 404) << i;
  // Session 3 has made no attempt yet, so the refusal can only come from the address. The same
  // session succeeds from the other address below.
  expectThrottled(decide(3, home, s.userCode));
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM device_logins WHERE status = 'pending'"), 1);
  EXPECT_EQ(decide(3, away, s.userCode).status, 204);
}

TEST(DeviceConcurrency, SimultaneousPollsOfAnApprovalIssueOneSession) {
  TestDB db;
  Handler h = testRouter(db, ssoConfig());
  const int64_t alice = seed::user(*db, "alice");
  Started s = start(h);
  ASSERT_EQ(as(h, cookie(seed::session(*db, alice, nowUnix() + 3600)))
                .post("/api/oidc/device/approve", codeBody(s.userCode))
                .status,
            204);
  // Taken after the approver's browser session was seeded, so that the difference at the end is
  // the terminal's session alone.
  const int64_t before = seed::count(*db, "SELECT count(*) FROM sessions");

  constexpr int kPollers = 8;
  std::atomic<int> ok{0}, expired{0}, other{0};
  // Holds the threads back until all are created, so that their polls overlap instead of running
  // one by one.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPollers; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      Response w = poll(h, s.deviceCode);
      if (w.status == 200 && sessionCookieValue(w.headers)) ++ok;
      else if (w.status == 410 && errorOf(w) == "expired") ++expired;
      else ++other;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  // The losers must find the row gone. A 429 or a 200 without a cookie would land in "other" and
  // fail the test.
  EXPECT_EQ(expired, kPollers - 1);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM sessions"), before + 1);
}

TEST(DeviceConcurrency, ApprovalAndDenialRacingLeaveExactlyOne) {
  TestDB db;
  Handler h = testRouter(db, ssoConfig());
  const int64_t alice = seed::user(*db, "alice");
  const int64_t bob = seed::user(*db, "bob");
  // Five losers a round make at most 25 wrong codes for one address, below the thirty that would
  // spend it. Many more rounds would bring 429s, which neither counter records.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Sessions of their own each round: the losers' 404s count as guesses.
    const std::string aliceCookie = seed::session(*db, alice, nowUnix() + 3600);
    const std::string bobCookie = seed::session(*db, bob, nowUnix() + 3600);
    Started s = start(h);
    std::atomic<int> decided{0}, refusedCount{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Threads 1, 3 and 5 approve as alice, and 0, 2 and 4 deny as bob, so the person in the row
    // tells which side won.
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        Response w = as(h, cookie(i % 2 ? aliceCookie : bobCookie))
                         .post(i % 2 ? "/api/oidc/device/approve" : "/api/oidc/device/deny", codeBody(s.userCode));
        if (w.status == 204) ++decided;
        else if (w.status == 404) ++refusedCount;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(decided, 1);
    EXPECT_EQ(refusedCount, 5);
    // The decided row is still there because nothing polls in this test; a poll would have removed
    // it.
    auto row = db->queryRow("SELECT status, user_id FROM device_logins WHERE user_code = $1", s.userCode);
    ASSERT_TRUE(row);
    // Whoever won decided: the status and the person belong together.
    EXPECT_EQ(row->text(0) == "approved", row->i64(1) == alice);
  }
}

TEST(DeviceLog, NoCodeReachesTheLog) {
  TestDB db;
  Handler h = testRouter(db, ssoConfig());
  const int64_t alice = seed::user(*db, "alice");
  // Set up before the start, so the log of the whole login is covered, including the request that
  // creates the codes.
  LogCapture log;
  Started s = start(h);
  poll(h, s.deviceCode);
  // Sent too soon on purpose, so the log lines of a refused poll are searched as well.
  poll(h, s.deviceCode);
  as(h, cookie(seed::session(*db, alice, nowUnix() + 3600))).post("/api/oidc/device/approve", codeBody(s.userCode));
  pollLater(*db, s.userCode);
  Response got = poll(h, s.deviceCode);
  ASSERT_EQ(got.status, 200);
  const std::string session = *sessionCookieValue(got.headers);
  const auto lines = log.lines();
  EXPECT_FALSE(lines.empty()) << "the request lines were captured";
  for (const std::string& line : lines) {
    // The digest and the first half of the user code are searched for too, so a hashed or
    // shortened code in the log also fails.
    for (const std::string& secret :
         {s.deviceCode, hashToken(s.deviceCode), s.userCode, s.userCode.substr(0, 4), session})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace mirvak::test
