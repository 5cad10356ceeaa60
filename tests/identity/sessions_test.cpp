// Password sign-in, the session cookie and its lifetime, logout, the failure
// throttle, the client address behind proxies, password rules and purges.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "fixture.h"
#include "http/error.h"
#include "routes.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "support/testdb.h"

namespace mirvak::test {
namespace {

// At 21 bytes it lies inside the 10 to 72 byte range the password rules accept, so a sign-in
// refused with it fails for some other reason than length.
const std::string kPassword = "correct horse battery";

// One trusted proxy means the right-most X-Forwarded-For entry names the client, provided the peer
// itself has a loopback or private address. The public URL decides which Origin counts as the
// server's own and whether cookies get Secure.
Handler router(TestDB& db, std::string publicURL = "http://mirvak.test") {
  Config cfg = testConfig(std::move(publicURL));
  cfg.TrustedProxies = 1;
  return testRouter(db, cfg);
}

// Serializing through the JSON library keeps quotes, control bytes and embedded NULs intact, so
// the odd names and passwords in the tables reach the handler as written.
std::string loginBody(const std::string& user, const std::string& password) {
  return json::serialize(json::object{{"username", user}, {"password", password}});
}

// The loopback peer is what makes the forwarded address count. A failure is therefore booked under
// "addr:" plus addr, and tests vary addr to get independent address counters.
Response login(const Handler& h, const std::string& user, const std::string& password,
               const std::string& addr = "198.51.100.7") {
  // Through a reverse proxy on this host, which names the client.
  return anonymous(h)
      .from("127.0.0.1:40000")
      .post("/api/login", loginBody(user, password), {{"X-Forwarded-For", addr}});
}

// A missing row gives nullopt rather than 0, which lets a test tell a key that was cleared or
// never counted from one that holds a number.
std::optional<int64_t> counter(db::Pool& q, const std::string& key) {
  auto row = q.queryRow("SELECT count FROM rate_limit_counters WHERE key = $1", key);
  if (!row) return std::nullopt;
  return row->i64(0);
}

// Signs in over real connections, checks the exact cookie text, looks the session up by the
// token's digest and then uses the token on /api/me. Both servers work on one database, so the
// same account serves all three cases.
TEST(Login, CookieOnTheWireAuthenticatesAndCarriesItsAttributes) {
  TestDB db;
  const int64_t alice = seed::user(*db, "alice", {.passwordHash = identity::hashPassword(kPassword)});
  Handler plain = router(db);
  Handler https = router(db, "https://mirvak.example");
  TestServer server(plain);
  TestServer httpsServer(https);

  struct Case {
    const char* name;
    uint16_t port;
    HeaderList headers;
    bool secure;
  };
  // Secure may come from either of two sources: the forwarded scheme on a server whose public URL
  // is plain http, or an https public URL with no header at all. The first case has neither and
  // expects no Secure.
  const Case cases[] = {
      {"plain public URL", server.port(), {{"User-Agent", "probe/1.0"}}, false},
      {"TLS proxy in front", server.port(), {{"X-Forwarded-Proto", "https"}}, true},
      {"https public URL", httpsServer.port(), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList h = c.headers;
    h.emplace_back("Content-Type", "application/json");
    HttpResult res = httpRequest(c.port, "POST", "/api/login", loginBody("alice", kPassword), h);
    ASSERT_EQ(res.status, 200) << res.body;
    auto v = json::parse(res.body);
    EXPECT_EQ(v.at("user").at("id"), alice);
    EXPECT_EQ(v.at("has_password"), true);
    EXPECT_EQ(v.at("onboarding_dismissed"), false);

    // Counting the headers first matters because a second Set-Cookie would go unnoticed by the
    // comparison below, which reads the first one.
    auto cookies = res.headers.values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    auto token = sessionCookieValue(res.headers);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    // The whole header is compared, so attribute order and spacing are pinned too. Max-Age 2592000
    // is 30 * 86400 seconds, the same lifetime the row is checked for.
    EXPECT_EQ(std::string(cookies[0]),
              fmt::format("mirvak_session={}; Path=/; Max-Age=2592000; HttpOnly{}; SameSite=Lax", *token,
                          c.secure ? "; Secure" : ""));

    // Only the digest is stored, with a 30-day uncapped lifetime.
    auto row = db->queryRow(
        "SELECT user_id, expires_at - created_at, max_expires_at, last_seen_at = created_at, "
        "user_agent FROM sessions WHERE token_hash = $1",
        hashToken(*token));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->i64(0), alice);
    EXPECT_EQ(row->i64(1), 30 * 86400);
    // A null max_expires_at is how the row says that no cap applies; password sign-in produces
    // such sessions.
    EXPECT_TRUE(row->isNull(2));
    // A new session starts with last_seen_at equal to created_at, so the hourly renewal is
    // measured from the sign-in.
    EXPECT_TRUE(row->boolean(3));
    // The TLS case does have a header, but it is not a User-Agent, hence the test on the name. A
    // request without one must store an empty string, not null.
    EXPECT_EQ(row->text(4), c.headers.empty() || c.headers[0].first != "User-Agent" ? "" : c.headers[0].second);
    EXPECT_EQ(db->queryRow("SELECT count(*) FROM sessions WHERE token_hash = $1", *token)->i64(0), 0)
        << "the token itself is never stored";

    HttpResult me = httpRequest(c.port, "GET", "/api/me", "", {cookie(*token)});
    EXPECT_EQ(me.status, 200) << me.body;
  }
}

// Account lookup respects case while the throttle key is the lower-cased name. Guesses at "alice",
// "ALICE" and "Alice" therefore add up under "user:alice", and changing the capitals does not buy
// more attempts.
TEST(Login, UsernamesCompareExactlyButShareOneThrottleKey) {
  TestDB db;
  seed::user(*db, "Alice", {.passwordHash = identity::hashPassword(kPassword)});
  const int64_t nopw = seed::user(*db, "nopw");
  (void)nopw;
  Handler h = router(db);

  struct Case {
    const char* name;
    std::string username, password;
    int want;
    // Null where the request must not count as a failure: the successful sign-in and the name
    // refused with 400.
    const char* throttleKey;  // the user key that counted the failure
  };
  // The success comes first on purpose of order: a successful sign-in deletes the user key, so
  // placed later it would reset "user:alice" while the expected tally went on. Strings with a NUL
  // are built with an explicit length, since a plain literal would end at that byte.
  const Case cases[] = {
      {"surrounding blanks are trimmed", "  Alice ", kPassword, 200, nullptr},
      {"other case is another name", "alice", kPassword, 401, "user:alice"},
      {"wrong password", "ALICE", "wrong password!", 401, "user:alice"},
      {"unknown user", "nobody", kPassword, 401, "user:nobody"},
      {"account without password", "nopw", "", 401, "user:nopw"},
      {"NUL cannot smuggle a prefix", "Alice", kPassword + std::string("\0tail", 5), 401, "user:alice"},
      {"bytes past 72 are not ignored", "Alice", kPassword + std::string(60, 'x'), 401, "user:alice"},
      // Lower case beyond ASCII: every spelling of the name shares one key.
      {"non-ASCII capitals", "\xc3\x89LODIE \xce\xa3", kPassword, 401, "user:\xc3\xa9lodie \xcf\x83"},
      {"non-ASCII mixed case", "\xc3\x89lodie \xcf\x83", kPassword, 401, "user:\xc3\xa9lodie \xcf\x83"},
      {"NUL in the name: no such text can be stored", std::string("Alice\0", 6), kPassword, 400, nullptr},
  };
  // Running tally per key, because several rows share one. "user:alice" goes 1, 2, 3, 4 over the
  // table, which stays below the limit of 10, so no row is answered with 429.
  std::map<std::string, int64_t> failures;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = login(h, c.username, c.password);
    ASSERT_EQ(w.status, c.want) << w.body;
    if (c.want == 401) {
      EXPECT_EQ(errorOf(w), "invalid username or password");
    }
    if (c.want == 400) {
      EXPECT_EQ(errorOf(w), "username must not contain NUL characters");
    }
    if (c.throttleKey) {
      EXPECT_EQ(counter(*db, c.throttleKey).value_or(0), ++failures[c.throttleKey]);
    }
  }
  // Ten rows less the 200 and the 400 leave eight failures. The success did not clear this
  // counter, and eight is below the address limit of 30.
  EXPECT_EQ(counter(*db, "addr:198.51.100.7"), 8) << "every 401 counts against the address";
  EXPECT_EQ(anonymous(h).post("/api/login", "{\"username\":").status, 400);
  // This body is valid JSON but not an object, and it must end in the same client error as text
  // that cannot be parsed.
  EXPECT_EQ(errorOf(anonymous(h).post("/api/login", "[1]")), "invalid request body");
}

// The rule depends on the issuer as well as on the link: password sign-in is refused only when the
// account has an identity from the issuer configured now. Otherwise switching providers, or
// switching single sign-on off, would lock such accounts out.
TEST(Login, AnAccountLinkedToSingleSignOnSignsInOnlyThroughIt) {
  TestDB db;
  const std::string issuer = "https://idp.example.test";
  const int64_t linked = seed::user(*db, "lin", {.passwordHash = identity::hashPassword(kPassword)});
  db->exec("INSERT INTO user_identities (user_id, issuer, subject) VALUES ($1, $2, 's-lin')", linked, issuer);
  const int64_t elsewhere = seed::user(*db, "ola", {.passwordHash = identity::hashPassword(kPassword)});
  db->exec("INSERT INTO user_identities (user_id, issuer, subject) VALUES ($1, 'https://old-idp.test', 's-ola')",
           elsewhere);
  seed::user(*db, "pam", {.passwordHash = identity::hashPassword(kPassword)});
  Config sso = testConfig("http://mirvak.test");
  sso.Oidc.Issuer = issuer;
  sso.Oidc.ClientID = "mirvak";
  // Two handlers over one database differ in configuration alone, so the contrasting answers for
  // "lin" cannot come from the stored data.
  const Handler withSSO = testRouter(db, sso), withoutSSO = router(db);

  struct Case {
    const char* name;
    const Handler* h;
    std::string username, password;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"single sign-on switched off", &withoutSSO, "lin", kPassword, 200, ""},
      {"linked, right password", &withSSO, "lin", kPassword, 403, "this account signs in through single sign-on"},
      // Only the right password learns why: a guess is a failure like any other.
      {"linked, wrong password", &withSSO, "lin", "wrong password!", 401, "invalid username or password"},
      {"linked to a provider no longer configured", &withSSO, "ola", kPassword, 200, ""},
      {"not linked", &withSSO, "pam", kPassword, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = login(*c.h, c.username, c.password);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(errorOf(w), c.error);
    // Neither refusal may hand out a session, including the 403 given after the password has
    // proved right.
    EXPECT_EQ(sessionCookieValue(w.headers).has_value(), c.status == 200);
  }
  // The first row succeeds and leaves no user key, the 403 adds nothing and the wrong password
  // adds one. Had the 403 been counted, this would read 2.
  EXPECT_EQ(counter(*db, "user:lin"), 1) << "the refusal is no failure";
}

// Sign-in does not look at the disabled flag; the refusal comes when the session is used. Code
// that accepts a session therefore has to check the flag itself and cannot rely on the sign-in
// having done so.
TEST(Login, DisabledAccountGetsSessionThatIsRefusedOnUse) {
  TestDB db;
  seed::user(*db, "dave", {.passwordHash = identity::hashPassword(kPassword), .disabled = true});
  Handler h = router(db);
  Response w = login(h, "dave", kPassword);
  ASSERT_EQ(w.status, 200) << w.body;
  auto token = sessionCookieValue(w.headers);
  ASSERT_TRUE(token);
  EXPECT_EQ(as(h, cookie(*token)).get("/api/me").status, 401);
}

TEST(Login, FailureThrottleWindows) {
  TestDB db;
  seed::user(*db, "alice", {.passwordHash = identity::hashPassword(kPassword)});
  Handler h = router(db);
  const std::string addr = "198.51.100.7";

  // Ten failures are the most one user key takes within a window of 900 seconds. All of them still
  // get the ordinary 401.
  for (int i = 1; i <= 10; ++i) {
    Response w = login(h, "alice", "wrong password " + std::to_string(i), addr);
    ASSERT_EQ(w.status, 401) << "attempt " << i;
  }
  // The 11th is refused before the password is looked at, and not counted.
  Response w = login(h, "alice", kPassword, addr);
  ASSERT_EQ(w.status, 429);
  EXPECT_EQ(errorOf(w), "too many failed attempts, try again later");
  EXPECT_EQ(w.headers.get("Retry-After"), "900");
  EXPECT_FALSE(sessionCookieValue(w.headers));
  // Both counters stay at 10 after the refused attempt. If refusals were counted, a client that
  // keeps retrying would push the numbers up without any password being compared.
  EXPECT_EQ(counter(*db, "user:alice"), 10);
  EXPECT_EQ(counter(*db, "addr:" + addr), 10);

  // Once the window has passed the key no longer blocks, and the next
  // failure starts a new window.
  db->exec("UPDATE rate_limit_counters SET window_start = window_start - 900 WHERE key = 'user:alice'");
  // Only the user key was moved back, by the full 900 seconds. The address window is still running
  // with 10 failures, but its limit is 30, so this attempt reaches the password check.
  w = login(h, "alice", "wrong again!", addr);
  ASSERT_EQ(w.status, 401);
  EXPECT_EQ(counter(*db, "user:alice"), 1);
  // A count of 1 alone would not show that the window moved. The start must be close to the
  // present, with five seconds of slack for a slow run; a stale start would make the next failure
  // begin yet another window.
  EXPECT_GE(db->queryRow("SELECT window_start FROM rate_limit_counters WHERE key = 'user:alice'")->i64(0),
            nowUnix() - 5);

  // Success clears the user key only.
  w = login(h, "alice", kPassword, addr);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_FALSE(counter(*db, "user:alice"));
  // Ten failures plus the one after the window make 11; neither the 429 nor the success changes
  // it. Clearing it on success would let a client with one valid account reset its own address
  // limit at will.
  EXPECT_EQ(counter(*db, "addr:" + addr), 11);
}

// Each guess uses a new name, so every user key stays at 1 and the address key alone reaches its
// limit of 30. After that even the right password for an untouched account is refused.
TEST(Login, AddressThrottleAcrossUsernames) {
  TestDB db;
  seed::user(*db, "alice", {.passwordHash = identity::hashPassword(kPassword)});
  Handler h = router(db);
  const std::string addr = "203.0.113.9";
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(login(h, "guess" + std::to_string(i), "whatever12", addr).status, 401) << i;
  }
  Response w = login(h, "alice", kPassword, addr);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.headers.get("Retry-After"), "900");
  // Another address is unaffected.
  EXPECT_EQ(login(h, "alice", kPassword, "203.0.113.10").status, 200);
}

// A burst of wrong passwords at once over real connections: the check and the
// count are one step, so no more passwords are compared than the limit lets
// through, however many requests pass the check together.
TEST(Login, ConcurrentWrongPasswordsAreCheckedAtMostTheLimit) {
  TestDB db;
  seed::user(*db, "alice", {.passwordHash = identity::hashPassword(kPassword)});
  TestServer server(router(db));
  constexpr int kAttempts = 200;
  // Holds the threads back until all of them exist, so that the requests overlap instead of
  // trickling in while threads are still being created.
  std::atomic<bool> go{false};
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::thread> clients;
  for (int i = 0; i < kAttempts; ++i) {
    // The index is copied because the loop goes on changing it. The rest is captured by reference,
    // which works because the threads are joined before those locals go out of scope.
    clients.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      HttpResult res =
          httpRequest(server.port(), "POST", "/api/login", loginBody("alice", "wrong password " + std::to_string(i)),
                      {{"Content-Type", "application/json"}, {"X-Forwarded-For", "198.51.100.7"}});
      // std::map is not built for concurrent writes, and indexing may insert a new status, so the
      // tally needs the lock.
      std::lock_guard lock(mu);
      ++statuses[res.status];
    });
  }
  go = true;
  for (auto& t : clients) t.join();
  // Every 401 is one password compared; everything else was refused unchecked.
  EXPECT_EQ(statuses[401], 10);
  // With 200 attempts this is 190. It also shows that the burst yields no third status, such as a
  // server error from requests contending for the same counter row.
  EXPECT_EQ(statuses[429], kAttempts - 10);
  EXPECT_EQ(counter(*db, "user:alice"), 10);
  // The address limit of 30 is out of reach here, so the user key does the limiting. The address
  // counter also stops at 10, since refused requests are not booked on either key.
  EXPECT_EQ(counter(*db, "addr:198.51.100.7"), 10);
}

// A client that connects directly may send any X-Forwarded-For it likes: it
// is counted by the address it connects from, so changing the header does
// not escape the address throttle.
TEST(Login, AClientConnectingDirectlyCannotNameItsOwnAddress) {
  TestDB db;
  Handler h = router(db);
  // The peer is a public address, outside the loopback and private ranges, so its header is
  // ignored even though one proxy is trusted.
  const Client direct = anonymous(h).from("198.51.100.20:5000");
  for (const char* named : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
    Response w = direct.post("/api/login", loginBody("nobody", "whatever12"), {{"X-Forwarded-For", named}});
    ASSERT_EQ(w.status, 401) << w.body;
  }
  EXPECT_EQ(counter(*db, "addr:198.51.100.20"), 3);
  // Looks for counters under the claimed addresses as well, since three hits on the real one would
  // not rule out extra rows.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM rate_limit_counters WHERE key LIKE 'addr:203.%'"), 0);
}

// Sign-in, sign-up and logout from another site: a forged form must not
// sign the browser in (or up, or out).
TEST(CrossSite, SignInSignUpAndLogoutAreRefused) {
  TestDB db;
  const int64_t alice = seed::user(*db, "alice", {.passwordHash = identity::hashPassword(kPassword)});
  // Sign-up has to be open, or the forged attempts would be refused with 403 for lacking an invite
  // and prove nothing about their origin.
  db->exec("INSERT INTO settings (key, value) VALUES ('signup_mode', 'open')");
  const std::string session = seed::session(*db, alice, nowUnix() + 3600);
  Handler h = router(db);
  const std::string signup = R"({"username":"nina","email":"nina@example.test",)"
                             R"("password":"correct horse battery","team_name":"new"})";
  struct Case {
    const char* name;
    Header from;
    int login, signup;  // the answers; logout follows login
  };
  // The own-origin row must stay last. It creates "nina" and ends the shared session, so a second
  // successful row would meet a taken username, while the refused rows leave both untouched.
  const Case cases[] = {
      {"another origin", {"Origin", "http://evil.example"}, 403, 403},
      {"fetch metadata: cross-site", {"Sec-Fetch-Site", "cross-site"}, 403, 403},
      {"fetch metadata: same-site is not same-origin", {"Sec-Fetch-Site", "same-site"}, 403, 403},
      {"own origin", {"Origin", "http://mirvak.test"}, 200, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderList headers = {c.from, {"Host", "mirvak.test"}};
    Response in = anonymous(h).send("POST", "/api/login", loginBody("alice", kPassword), headers);
    EXPECT_EQ(in.status, c.login) << in.body;
    Response up = anonymous(h).send("POST", "/api/signup", signup, headers);
    EXPECT_EQ(up.status, c.signup) << up.body;
    HeaderList withCookie = headers;
    withCookie.push_back(cookie(session));
    Response out = anonymous(h).send("POST", "/api/logout", "", withCookie);
    EXPECT_EQ(out.status, c.login == 200 ? 204 : 403);
    if (c.login == 403) {
      for (const Response* w : {&in, &up, &out}) {
        EXPECT_EQ(errorOf(*w), "cross-origin request rejected");
        // A refused logout must not send the deleting cookie either; the browser would drop its
        // session although the server kept it.
        EXPECT_EQ(w->headers.get("Set-Cookie"), "");
      }
    }
  }
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM users"), 2) << "only the own-origin sign-up";
}

// An accepted request writes to the row only when the last use is over an hour old. The new expiry
// is the smaller of now plus 30 days and the cap.
TEST(Sessions, UseRenewsAfterAnHourWithinTheCap) {
  TestDB db;
  const int64_t user = seed::user(*db, "erin");
  Handler h = router(db);
  // Taken once before the requests, it is the lower bound for every renewed time; a later
  // nowUnix() gives the upper bound, so a second passing in between does not fail the test.
  const int64_t now = nowUnix();
  const int64_t month = 30 * 86400;

  struct Case {
    const char* name;
    int64_t lastSeenAgo;
    int64_t expiresIn;
    std::optional<int64_t> maxIn;
    int wantStatus;
    bool renewed;
    int64_t wantExpiresIn;  // when renewed; otherwise expiresIn stays
  };
  // With a cap at 5000 seconds the slide to 2592000 is cut to 5000; with a cap at 40 days it stays
  // 2592000. The last row fixes the boundary: a session whose expiry equals the current second is
  // already over.
  const Case cases[] = {
      {"seen 59 minutes ago: no write", 59 * 60, 1000, std::nullopt, 200, false, 0},
      {"seen 61 minutes ago: slides 30 days", 61 * 60, 1000, std::nullopt, 200, true, month},
      {"capped: slides only to the cap", 61 * 60, 1000, 5000, 200, true, 5000},
      {"cap beyond 30 days: 30 days", 61 * 60, 1000, 40 * 86400, 200, true, month},
      {"expiring this very second", 61 * 60, 0, std::nullopt, 401, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token =
        seed::session(*db, user, now + c.expiresIn, c.maxIn ? std::optional<int64_t>(now + *c.maxIn) : std::nullopt);
    // Backdates the last use directly, as waiting an hour is not an option. The expiry stays as
    // seeded.
    db->exec("UPDATE sessions SET last_seen_at = $2 WHERE token_hash = $1", hashToken(token), now - c.lastSeenAgo);
    Response w = as(h, cookie(token)).get("/api/me");
    ASSERT_EQ(w.status, c.wantStatus) << w.body;
    EXPECT_FALSE(sessionCookieValue(w.headers)) << "the cookie's own lifetime is not renewed";
    auto row = db->queryRow("SELECT last_seen_at, expires_at FROM sessions WHERE token_hash = $1", hashToken(token));
    ASSERT_TRUE(row);
    if (c.renewed) {
      EXPECT_GE(row->i64(0), now);
      EXPECT_GE(row->i64(1), now + c.wantExpiresIn);
      EXPECT_LE(row->i64(1), nowUnix() + c.wantExpiresIn);
    } else {
      // Exact equality shows that nothing was written, both for the recently seen session and for
      // the expired one, which must not be revived by the request.
      EXPECT_EQ(row->i64(0), now - c.lastSeenAgo);
      EXPECT_EQ(row->i64(1), now + c.expiresIn);
    }
  }
}

TEST(Sessions, CappedSessionCookieAndRow) {
  TestDB db;
  const int64_t user = seed::user(*db, "erin");
  struct Case {
    const char* name;
    Duration cap;
    int64_t wantMaxAge;
    std::optional<int64_t> wantCap;
  };
  // Cookie and expires_at get the smaller of the cap and 30 days, while max_expires_at keeps the
  // full cap. For 60 days that is 2592000 against 5184000, leaving room for renewal. A zero
  // duration means no cap and stores null.
  const Case cases[] = {
      {"twelve hours", std::chrono::hours(12), 43200, 43200},
      {"sixty days: cookie for thirty", std::chrono::hours(24 * 60), 2592000, 60 * 86400},
      {"no cap", Duration::zero(), 2592000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = makeRequest("GET", "/api/oidc/callback");
    Response w;
    identity::startSessionCapped(w, r, *db, user, "http://mirvak.test", c.cap);
    auto token = sessionCookieValue(w.headers);
    ASSERT_TRUE(token);
    EXPECT_NE(std::string(w.headers.get("Set-Cookie")).find(fmt::format("; Max-Age={};", c.wantMaxAge)),
              std::string::npos)
        << w.headers.get("Set-Cookie");
    auto row = db->queryRow(
        "SELECT expires_at - created_at, max_expires_at - created_at FROM sessions "
        "WHERE token_hash = $1",
        hashToken(*token));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->i64(0), c.wantMaxAge);
    EXPECT_EQ(row->opt_i64(1), c.wantCap);
  }

  // A failed insert sets no cookie.
  Request r = makeRequest("POST", "/api/login");
  Response w;
  // No user with this id was created, so storing the session fails. The row has to be written
  // before the header is set, or the browser would hold a token that the server does not know.
  EXPECT_ANY_THROW(identity::startSession(w, r, *db, 987654, "http://mirvak.test"));
  EXPECT_FALSE(w.headers.find("Set-Cookie"));
}

TEST(Logout, DeletesTheSessionAndAlwaysSendsTheDeletingCookie) {
  TestDB db;
  const int64_t user = seed::user(*db, "erin");
  Handler h = router(db);
  const std::string deleting = "mirvak_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

  std::string token = seed::session(*db, user, nowUnix() + 3600);
  // A second session of the same user, to show that logout goes by token and not by user.
  std::string other = seed::session(*db, user, nowUnix() + 3600);
  Response w = as(h, cookie(token)).post("/api/logout");
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.headers.get("Set-Cookie"), deleting);
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM sessions"), 1) << "only this session ends";
  EXPECT_EQ(as(h, cookie(token)).get("/api/me").status, 401);
  EXPECT_EQ(as(h, cookie(other)).get("/api/me").status, 200);

  struct Case {
    const char* name;
    HeaderList headers;
    int want;
    // The deleting cookie repeats the attributes of the one set at sign-in, Secure included behind
    // TLS. An empty string stands for no Set-Cookie header.
    const char* cookie;
  };
  // clang-format off
  const Case cases[] = {
      {"no cookie at all", {}, 204, "mirvak_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      {"unknown token", {cookie(randomToken())}, 204,
       "mirvak_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      {"behind TLS", {{"X-Forwarded-Proto", "https"}}, 204,
       "mirvak_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"},
      {"from another site", {cookie(other), {"Sec-Fetch-Site", "cross-site"}}, 403, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = anonymous(h).send("POST", "/api/logout", "", c.headers);
    EXPECT_EQ(w.status, c.want);
    EXPECT_EQ(w.headers.get("Set-Cookie"), c.cookie);
  }
  // The cross-site row carried this live cookie, so the refusal must come before the row is
  // deleted.
  EXPECT_EQ(as(h, cookie(other)).get("/api/me").status, 200) << "a refused logout ends nothing";
}

// The forwarded lines are read as one list in order, blank pieces are dropped, and the entry
// counted from the right by the number of proxies wins. With .1, .2, .3 and two proxies that is
// .2. A count beyond the list takes the left-most entry, and an empty list falls back to the peer
// without its port.
TEST(ClientAddr, TrustedProxyCountPicksTheForwardedAddress) {
  struct Case {
    const char* name;
    int64_t proxies;
    std::vector<std::string> forwarded;  // one entry per header line
    std::string remote;
    std::string want;
  };
  const Case cases[] = {
      {"one proxy: right-most", 1, {"192.0.2.1, 192.0.2.2"}, "10.0.0.1:4000", "192.0.2.2"},
      {"two proxies", 2, {"192.0.2.1, 192.0.2.2"}, "10.0.0.1:4000", "192.0.2.1"},
      {"more proxies than hops", 3, {"192.0.2.1, 192.0.2.2"}, "10.0.0.1:4000", "192.0.2.1"},
      {"no proxy: header ignored", 0, {"192.0.2.1"}, "10.0.0.1:4000", "10.0.0.1"},
      {"several header lines in order", 2, {"192.0.2.1", "192.0.2.2, 192.0.2.3"}, "10.0.0.1:4000", "192.0.2.2"},
      {"empty pieces dropped", 1, {" 192.0.2.1 , ,192.0.2.2, "}, "10.0.0.1:4000", "192.0.2.2"},
      {"header of blanks only", 1, {" , "}, "10.0.0.1:4000", "10.0.0.1"},
      {"no header", 1, {}, "10.0.0.1:4000", "10.0.0.1"},
      {"IPv6 peer", 1, {}, "[::1]:5000", "::1"},
      {"peer without port", 0, {}, "peer", "peer"},
      // Only a proxy may name the client: a peer elsewhere is the client.
      {"public peer: header ignored", 1, {"203.0.113.9"}, "198.51.100.20:4000", "198.51.100.20"},
      {"public IPv6 peer: header ignored", 1, {"203.0.113.9"}, "[2001:db8::5]:4000", "2001:db8::5"},
      {"loopback proxy", 1, {"203.0.113.9"}, "127.0.0.1:4000", "203.0.113.9"},
      {"IPv6 loopback proxy", 1, {"203.0.113.9"}, "[::1]:4000", "203.0.113.9"},
      {"172.16/12 proxy", 1, {"203.0.113.9"}, "172.31.255.254:4000", "203.0.113.9"},
      {"172.32 is public", 1, {"203.0.113.9"}, "172.32.0.1:4000", "172.32.0.1"},
      {"192.168/16 proxy", 1, {"203.0.113.9"}, "192.168.1.1:4000", "203.0.113.9"},
      {"unique local IPv6 proxy", 1, {"203.0.113.9"}, "[fd12::1]:4000", "203.0.113.9"},
      {"IPv4-mapped private proxy", 1, {"203.0.113.9"}, "[::ffff:10.1.2.3]:4000", "203.0.113.9"},
      {"IPv4-mapped public peer", 1, {"203.0.113.9"}, "[::ffff:8.8.8.8]:4000", "::ffff:8.8.8.8"},
      {"unparsable peer", 1, {"203.0.113.9"}, "peer", "peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList h;
    // Each string becomes a header line of its own, which is how several proxies may send them;
    // joining them here would hide a lookup that reads just one line.
    for (const auto& f : c.forwarded) h.emplace_back("X-Forwarded-For", f);
    Request r = makeRequest("POST", "/api/login", "", h);
    r.remoteAddr = c.remote;
    EXPECT_EQ(identity::clientAddr(r, c.proxies), c.want);
  }
}

TEST(ClientAddr, ProxyAddressesAreLoopbackAndPrivateRanges) {
  // Entries sit on both sides of the range edges: 172.16/12 covers second octets 16 to 31, so 15
  // and 32 fail. IPv4-mapped addresses are judged by the IPv4 address inside. The argument is a
  // bare address, so text with a port is not recognized.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"172.16.0.0", true},
      {"172.31.0.1", true},
      {"172.15.255.255", false},
      {"172.32.0.0", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"11.0.0.1", false},
      {"192.0.2.1", false},
      {"::1", true},
      {"::2", false},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe80::1", false},
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:192.168.3.4", true},
      {"::ffff:1.2.3.4", false},
      {"", false},
      {"localhost", false},
      {"10.0.0.1:80", false},
  };
  for (const auto& [addr, want] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(identity::isProxyAddress(addr), want);
  }
}

TEST(Passwords, LengthInBytesAndNulBytes) {
  struct Case {
    const char* name;
    std::string password;
    const char* want;
  };
  // The minimum says "characters" but counts bytes: four é are 8 bytes and fail, five are 10 and
  // pass. The NUL case has 11 bytes, within the length limits, so only the NUL rule can refuse it.
  const Case cases[] = {
      {"9 bytes", std::string(9, 'a'), "password must be at least 10 characters"},
      {"10 bytes", std::string(10, 'a'), ""},
      {"four 2-byte characters", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "password must be at least 10 characters"},
      {"five 2-byte characters", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""},
      {"72 bytes", std::string(72, 'a'), ""},
      {"73 bytes", std::string(73, 'a'), "password must be at most 72 bytes"},
      {"NUL inside", std::string("abcde\0fghij", 11), "password must not contain NUL bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the password is accepted, so one comparison covers both outcomes. An
    // exception of another type is not caught here and fails the test.
    std::string refusal;
    try {
      identity::validatePassword(c.password);
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status, 400);
      refusal = e.message;
    }
    EXPECT_EQ(refusal, c.want);
  }
}

TEST(Passwords, BcryptHashesAndComparesWholePasswords) {
  const std::string hash = identity::hashPassword(kPassword);
  // The prefix names the bcrypt variant 2b and cost 10, and the full text has 60 characters.
  // Stored hashes carry both values, so a change here affects new hashes.
  EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_NE(identity::hashPassword(kPassword), hash) << "every hash has its own salt";
  EXPECT_TRUE(identity::checkPassword(kPassword, hash));

  // Bcrypt itself reads no more than 72 bytes, so a 73-byte password with the same beginning would
  // match unless checkPassword refuses it first.
  const std::string prefix72(72, 'p');
  const std::string hash72 = identity::hashPassword(prefix72);
  const std::string shortHash = identity::hashPassword("abcdefghij");
  struct Case {
    const char* name;
    std::string password, hash;
  };
  const Case refused[] = {
      {"wrong password", "correct horse batterY", hash},
      {"73 bytes whose first 72 match", prefix72 + "q", hash72},
      {"NUL after the real password", std::string("abcdefghij\0zz", 13), shortHash},
      {"no stored hash", kPassword, ""},
      {"stored text is not a hash", kPassword, "not-a-hash"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // An empty or malformed stored hash must give a plain false rather than an exception, so that
    // an account without a password looks like a failed sign-in.
    EXPECT_FALSE(identity::checkPassword(c.password, c.hash));
  }
  // Hashing throws instead of cutting the password at the NUL. This is a programming error, not an
  // ApiError; callers get the 400 from validatePassword, which has to run first.
  EXPECT_THROW(identity::hashPassword(std::string("abcdefghij\0zz", 13)), std::invalid_argument);
}

TEST(Purge, ExpiredSessionsAndEndedWindows) {
  TestDB db;
  const int64_t user = seed::user(*db, "erin");
  const int64_t now = nowUnix();
  // One second past its expiry, against one with a minute left. The counters below follow the same
  // pattern: one window ended five seconds ago, the other has 100 of its 900 seconds left.
  seed::session(*db, user, now - 1);
  seed::session(*db, user, now + 60);
  db->exec(
      "INSERT INTO rate_limit_counters (key, window_start, count) VALUES "
      "('user:old', $1, 3), ('user:live', $2, 3)",
      now - 900 - 5, now - 800);

  std::vector<std::string> logged;
  {
    // The capture lives just for this block, so the messages are copied out before it ends.
    test::LogCapture logs;
    identity::purgeSessions(*db);
    identity::purgeRateLimits(*db);
    identity::purgeSessions(*db);  // nothing left to purge: silent
    identity::purgeRateLimits(*db);
    logged = logs.messages();
  }

  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM rate_limit_counters WHERE key = 'user:live'"), 1);
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM rate_limit_counters"), 1);
  // Exactly two lines from four calls: the first pass reports one row for each table, and the
  // second pass logs nothing.
  EXPECT_EQ(logged, (std::vector<std::string>{"sweeper: purged 1 expired session(s)",
                                              "sweeper: purged 1 expired rate limit counter(s)"}));
}

}  // namespace
}  // namespace mirvak::test
