// Sign-up (open and by invite), the sign-up pre-check, and the one-time
// bootstrap of the first administrator.
#include "identity/signup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "routes.h"
#include "support/http_client.h"
#include "support/testdb.h"

namespace mirvak::test {
namespace {

// Default password of the form below. Its 21 bytes satisfy the length rules, so a test that leaves
// it alone is refused for what it changed.
const std::string kPassword = "correct horse battery";

// One trusted proxy lets signup() name the client address through a header. The flag turns off
// password sign-in and sign-up but leaves the pre-check and bootstrap reachable.
Handler router(TestDB& db, bool disablePassword = false) {
  Config cfg = testConfig("http://mirvak.test");
  cfg.TrustedProxies = 1;
  cfg.DisablePasswordLogin = disablePassword;
  return testRouter(db, cfg);
}

// An upsert, so a test can switch modes repeatedly on one database. The handlers are built
// beforehand and still follow the change, which means the mode has to be read per request and not
// kept from start-up.
void setMode(db::Pool& q, const std::string& mode) {
  q.exec(
      "INSERT INTO settings (key, value) VALUES ('signup_mode', $1) "
      "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
      mode);
}

// An invite row; returns the token of its link.
std::string insertInvite(db::Pool& q, int64_t team, const std::string& role, int64_t expiresIn, int64_t maxUses = 1,
                         bool revoked = false) {
  // The table gets only the digest; the raw token exists in the return value alone, as it would in
  // the link. A zero or negative expiresIn yields an invite that has already expired.
  std::string token = randomToken();
  q.exec(
      "INSERT INTO invites (token_hash, team_id, role, expires_at, max_uses, revoked_at) "
      "VALUES ($1, $2, $3, $4, $5, $6)",
      hashToken(token), team, role, nowUnix() + expiresIn, maxUses,
      revoked ? std::optional<int64_t>(nowUnix()) : std::nullopt);
  return token;
}

// The defaults are valid apart from naming neither an invite nor a team, so each test sets one of
// these and whatever it wants to examine.
struct SignupForm {
  std::string username = "newbie";
  std::string email = "newbie@example.test";
  std::string password = kPassword;
  std::string invite;
  std::string team_name;
  // Sends every field even when empty, so an empty invite has to be treated as no invite.
  std::string json() const {
    return json::serialize(json::object{{"username", username},
                                        {"email", email},
                                        {"password", password},
                                        {"invite", invite},
                                        {"team_name", team_name}});
  }
};

// Unusable invites are counted per address, so tests pass a fresh addr where they need a counter
// that starts from nothing.
Response signup(const Handler& h, const SignupForm& f, const std::string& addr = "198.51.100.7") {
  // Through a reverse proxy on this host, which names the client.
  return anonymous(h).from("127.0.0.1:40000").post("/api/signup", f.json(), {{"X-Forwarded-For", addr}});
}

int64_t users(db::Pool& q) { return seed::count(q, "SELECT count(*) FROM users"); }

// Runs each refusal against the same database and counts the rows at the end. A sign-up may write
// a user, a team and a membership, so a late refusal, such as a taken username beside a new team
// name, must leave none of them behind.
TEST(Signup, RefusalsLeaveNothingBehind) {
  TestDB db;
  const int64_t ops = seed::team(*db, "ops");
  seed::user(*db, "taken");
  const std::string expired = insertInvite(*db, ops, "member", -1);
  const std::string revoked = insertInvite(*db, ops, "member", 3600, 1, /*revoked=*/true);
  Handler h = router(db);

  struct Case {
    const char* name;
    const char* mode;
    SignupForm form;
    int want;
    std::string message;
  };
  // Starts from a valid form and applies one edit, which keeps each row down to what makes it
  // fail. The lambdas for the expired and revoked invites capture by reference, as those tokens
  // are local strings.
  auto form = [](auto&& edit) {
    SignupForm f;
    edit(f);
    return f;
  };
  // clang-format off
  const Case cases[] = {
      {"invite-only without invite", "invite_only", form([](SignupForm& f) { f.team_name = "new"; }),
       403, "sign-up is invite-only on this server"},
      {"unknown mode counts as invite-only", "whatever", form([](SignupForm& f) { f.team_name = "new"; }),
       403, "sign-up is invite-only on this server"},
      {"open without team name", "open", form([](SignupForm& f) { f.team_name = "  "; }), 400,
       "team_name is required"},
      {"blank username", "open", form([](SignupForm& f) { f.username = "  "; f.team_name = "new"; }),
       400, "username and email are required"},
      {"no email", "open", form([](SignupForm& f) { f.email = ""; f.team_name = "new"; }), 400,
       "username and email are required"},
      {"9-byte password", "open",
       form([](SignupForm& f) { f.password = "ninebytes"; f.team_name = "new"; }), 400,
       "password must be at least 10 characters"},
      {"73-byte password", "open",
       form([](SignupForm& f) { f.password = std::string(73, 'x'); f.team_name = "new"; }), 400,
       "password must be at most 72 bytes"},
      {"NUL in password", "open",
       form([](SignupForm& f) { f.password = std::string("0123456789\0abc", 14); f.team_name = "new"; }),
       400, "password must not contain NUL bytes"},
      // The database cannot store such texts: a client error, not a 500.
      {"NUL in username", "open",
       form([](SignupForm& f) { f.username = std::string("newbie\0", 7); f.team_name = "new"; }),
       400, "username must not contain NUL characters"},
      {"NUL in email", "open",
       form([](SignupForm& f) { f.email = std::string("a\0@example.test", 15); f.team_name = "new"; }),
       400, "email must not contain NUL characters"},
      {"NUL in team name", "open", form([](SignupForm& f) { f.team_name = std::string("new\0", 4); }),
       400, "team_name must not contain NUL characters"},
      {"username taken", "open", form([](SignupForm& f) { f.username = "taken"; f.team_name = "new"; }),
       409, "username or email already exists"},
      {"email taken", "open",
       form([](SignupForm& f) { f.email = "taken@example.test"; f.team_name = "new"; }), 409,
       "username or email already exists"},
      {"team name taken", "open", form([](SignupForm& f) { f.team_name = " ops "; }), 409,
       "a team with that name already exists"},
      {"expired invite", "open", form([&](SignupForm& f) { f.invite = expired; }), 403,
       "this invite link is not usable"},
      {"revoked invite", "open", form([&](SignupForm& f) { f.invite = revoked; }), 403,
       "this invite link is not usable"},
      {"unknown invite", "open", form([](SignupForm& f) { f.invite = "nope"; }), 403,
       "this invite link is not usable"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every row, because the mode of the previous row would otherwise remain in force.
    setMode(*db, c.mode);
    // All rows come from one address, but just three of them use a bad invite. That is below the
    // limit of ten, so no row turns into a 429.
    Response w = signup(h, c.form);
    EXPECT_EQ(w.status, c.want) << w.body;
    EXPECT_EQ(errorOf(w), c.message);
    EXPECT_FALSE(w.headers.find("Set-Cookie"));
  }
  // The one user is "taken" and the one team is "ops", both seeded above.
  EXPECT_EQ(users(*db), 1);
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM teams"), 1);
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM team_members"), 0);
  EXPECT_EQ(anonymous(h).post("/api/signup", "{").status, 400);
}

// Username, email and team name are stored trimmed, whereas the password is kept byte for byte:
// its five characters make exactly the minimum of 10 bytes.
TEST(Signup, OpenModeCreatesTeamAndOwnerAndSignsIn) {
  TestDB db;
  setMode(*db, "open");
  Handler h = router(db);
  SignupForm f;
  f.username = "  Nina ";
  f.email = " nina@example.test ";
  f.password = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // five 2-byte characters
  f.team_name = " Platform ";
  Response w = signup(h, f);
  ASSERT_EQ(w.status, 201) << w.body;
  auto v = jsonOf(w);
  EXPECT_EQ(v.at("user").at("username"), "Nina");
  EXPECT_EQ(v.at("user").at("email"), "nina@example.test");
  EXPECT_EQ(v.at("has_password"), true);
  EXPECT_EQ(v.at("onboarding_dismissed"), false);

  auto row = db->queryRow(
      "SELECT t.name, m.role, m.source, u.invited_via IS NULL, u.is_admin FROM users u "
      "JOIN team_members m ON m.user_id = u.id JOIN teams t ON t.id = m.team_id");
  // The inner joins return a row only if user, membership and team were all written. The creator
  // owns the team but is no administrator, even as the first account on the server.
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0), "Platform");
  EXPECT_EQ(row->text(1), "owner");
  EXPECT_EQ(row->text(2), "manual");
  EXPECT_TRUE(row->boolean(3));
  EXPECT_FALSE(row->boolean(4));

  auto token = sessionCookieValue(w.headers);
  ASSERT_TRUE(token);
  EXPECT_EQ(as(h, cookie(*token)).get("/api/me").status, 200);
  // The password works for signing in later.
  EXPECT_EQ(anonymous(h)
                .post("/api/login", json::serialize(json::object{{"username", "Nina"}, {"password", f.password}}))
                .status,
            200);

  // A second sign-up naming the same team creates no user.
  SignupForm g;
  // The remaining defaults differ from Nina's data, so the team name is the only possible
  // conflict.
  g.team_name = "Platform";
  EXPECT_EQ(signup(h, g).status, 409);
  EXPECT_EQ(users(*db), 1);
}

// An invite overrides the mode and the team name in the form: the new user joins the invite's team
// with the invite's role, and no team is created.
TEST(Signup, InviteJoinsItsTeamInEitherModeAndIsUsedUp) {
  TestDB db;
  const int64_t ops = seed::team(*db, "ops");
  Handler h = router(db);

  struct Case {
    const char* mode;
    const char* role;
  };
  int n = 0;
  for (const Case& c : {Case{"open", "member"}, Case{"invite_only", "owner"}}) {
    SCOPED_TRACE(c.mode);
    setMode(*db, c.mode);
    const std::string invite = insertInvite(*db, ops, c.role, 3600, 1);
    SignupForm f;
    f.username = fmt::format("joiner{}", ++n);
    f.email = f.username + "@example.test";
    f.invite = invite;
    f.team_name = "ignored";
    Response w = signup(h, f);
    ASSERT_EQ(w.status, 201) << w.body;
    // Reads the membership, the link back to the invite and its use count together, as all three
    // must change with one sign-up.
    auto row = db->queryRow(
        "SELECT m.team_id, m.role, u.invited_via = i.id, i.uses FROM users u "
        "JOIN team_members m ON m.user_id = u.id JOIN invites i ON i.token_hash = $2 "
        "WHERE u.username = $1",
        f.username, hashToken(invite));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->i64(0), ops);
    EXPECT_EQ(row->text(1), c.role);
    EXPECT_TRUE(row->boolean(2));
    EXPECT_EQ(row->i64(3), 1);
    EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM teams WHERE name = 'ignored'"), 0);

    // The link is used up: the next attempt is refused and counted.
    const std::string addr = fmt::format("203.0.113.{}", n);
    // A new username and email leave the spent invite as the one reason for refusal; reusing the
    // old ones could end in a 409.
    f.username += "b";
    f.email = f.username + "@example.test";
    w = signup(h, f, addr);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(errorOf(w), "this invite link is not usable");
    EXPECT_EQ(db->queryRow("SELECT count FROM rate_limit_counters WHERE key = $1", "signup:" + addr)->i64(0), 1);
  }
}

TEST(Signup, TenUnusableInvitesBlockTheAddress) {
  TestDB db;
  const int64_t ops = seed::team(*db, "ops");
  // Five uses, so the two successful sign-ups at the end cannot exhaust it and the refusal in
  // between is down to the address.
  const std::string good = insertInvite(*db, ops, "member", 3600, 5);
  Handler h = router(db);
  const std::string addr = "203.0.113.50";
  SignupForm f;
  for (int i = 0; i < 10; ++i) {
    // Every token is different, which shows that the count belongs to the address and not to an
    // invite.
    f.invite = "bad" + std::to_string(i);
    ASSERT_EQ(signup(h, f, addr).status, 403) << i;
  }
  f.invite = good;
  Response w = signup(h, f, addr);
  // The block comes before the invite is considered, so a good one does not get through. Unlike
  // the sign-in throttle, this answer has no Retry-After.
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(errorOf(w), "too many sign-ups from this address");
  EXPECT_FALSE(w.headers.find("Retry-After"));
  EXPECT_EQ(users(*db), 0);
  EXPECT_EQ(signup(h, f, "203.0.113.51").status, 201) << "another address is unaffected";

  // After the window the address may try again.
  db->exec("UPDATE rate_limit_counters SET window_start = window_start - 900");
  // The default name was taken by the sign-up from the other address, so keeping it would end in a
  // conflict rather than a 201.
  f.username = "second";
  f.email = "second@example.test";
  EXPECT_EQ(signup(h, f, addr).status, 201);
}

// All racers present the same single-use invite but have their own name, email and address. The
// use count is thus the only thing they compete for, and checking it separately from raising it
// could admit two.
TEST(Signup, RaceForTheLastUseHasOneWinner) {
  TestDB db;
  const int64_t ops = seed::team(*db, "ops");
  const std::string invite = insertInvite(*db, ops, "member", 3600, 1);
  Handler h = router(db);
  constexpr int kRacers = 4;
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      SignupForm f;
      f.username = fmt::format("racer{}", i);
      f.email = f.username + "@example.test";
      f.invite = invite;
      int s = signup(h, f, fmt::format("203.0.113.{}", 100 + i)).status;
      if (s == 201) ++created;
      if (s == 403) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created, 1);
  // Losers must see the ordinary refusal. A conflict or server error would be counted in neither
  // tally and fail here.
  EXPECT_EQ(refused, kRacers - 1);
  EXPECT_EQ(users(*db), 1);
  EXPECT_EQ(seed::count(*db, "SELECT uses FROM invites"), 1);
}

TEST(Signup, PreCheckReportsModeAndInvite) {
  TestDB db;
  const int64_t ops = seed::team(*db, "ops <core>");
  const std::string good = insertInvite(*db, ops, "member", 3600);
  // Expires in the current second, which already counts as expired.
  const std::string expired = insertInvite(*db, ops, "member", 0);
  const std::string revoked = insertInvite(*db, ops, "member", 3600, 1, true);
  const std::string usedUp = insertInvite(*db, ops, "member", 3600, 2);
  // Two of two uses are spent, so the invite is refused on its count although its expiry is an
  // hour away.
  db->exec("UPDATE invites SET uses = 2 WHERE token_hash = $1", hashToken(usedUp));
  Handler h = router(db, /*disablePassword=*/true);  // the pre-check stays public

  struct Case {
    const char* name;
    const char* mode;
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"no invite, default mode", nullptr, "/api/signup", R"({"mode":"invite_only"})"},
      {"no invite, open", "open", "/api/signup", R"({"mode":"open"})"},
      {"empty invite", "open", "/api/signup?invite=", R"({"mode":"open"})"},
      {"good invite", "invite_only", "/api/signup?invite=" + good,
       R"({"mode":"invite_only","invite_valid":true,"invite_team":"ops \u003ccore\u003e"})"},
      {"expired (expires now)", "invite_only", "/api/signup?invite=" + expired,
       R"({"mode":"invite_only","invite_valid":false})"},
      {"revoked", "open", "/api/signup?invite=" + revoked, R"({"mode":"open","invite_valid":false})"},
      {"used up", "open", "/api/signup?invite=" + usedUp, R"({"mode":"open","invite_valid":false})"},
      {"unknown", "open", "/api/signup?invite=zzz", R"({"mode":"open","invite_valid":false})"},
  };
  // Before the first account, the answer says that the server awaits its
  // bootstrap; from the first account on, never again.
  EXPECT_EQ(anonymous(h).get("/api/signup").body, R"({"mode":"invite_only","bootstrap":true})"
                                                  "\n");
  // This account ends the bootstrap state, so the "bootstrap" field must be missing from every
  // answer below.
  seed::user(*db, "first");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode) setMode(*db, c.mode);
    Response w = anonymous(h).get(c.target);
    EXPECT_EQ(w.status, 200);
    // The body is compared as text, so field order and the final newline are part of the contract.
    EXPECT_EQ(w.body, c.want + "\n");
  }
  // Several rows named an unusable invite. Asking about one is free; attempting to sign up with it
  // is what counts.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM rate_limit_counters"), 0) << "counts nothing";
}

TEST(PasswordLogin, DisabledRefusesSignInAndSignUpButNotBootstrap) {
  TestDB db;
  // With sign-up open, the 403 below can only come from the disabled password login.
  setMode(*db, "open");
  Handler h = router(db, /*disablePassword=*/true);
  // One body serves all three routes, so each has to tolerate the fields it does not use.
  SignupForm f;
  f.team_name = "t";
  for (const char* path : {"/api/login", "/api/signup"}) {
    SCOPED_TRACE(path);
    Response w = anonymous(h).post(path, f.json());
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(errorOf(w), "password login is disabled on this server");
  }
  EXPECT_EQ(anonymous(h).post("/api/bootstrap", f.json()).status, 201);
}

// The password is optional for bootstrap: the returned API key is the way in, and no session
// cookie is set.
TEST(Bootstrap, FirstAdministratorWithoutPasswordAndAKeyThatWorks) {
  TestDB db;
  Handler h = router(db);
  Response w = anonymous(h).post("/api/bootstrap", R"({"username":" root ","email":"root@example.test"})");
  ASSERT_EQ(w.status, 201) << w.body;
  EXPECT_FALSE(w.headers.find("Set-Cookie"));
  auto v = jsonOf(w);
  // Sign-up trims the name, bootstrap does not.
  EXPECT_EQ(v.at("user").at("username"), " root ") << "kept exactly as sent";
  EXPECT_EQ(v.at("user").at("is_admin"), true);
  // Refers into v, which therefore has to outlive it.
  const auto& key = v.at("api_key").as_object();
  EXPECT_EQ(key.at("name"), "bootstrap");
  EXPECT_EQ(key.at("user_id"), v.at("user").at("id"));
  EXPECT_EQ(key.at("created_at"), v.at("user").at("created_at"));
  // A key without an expiry leaves the field out instead of sending null; the row is checked for a
  // null below.
  EXPECT_FALSE(key.contains("expires_at"));
  const std::string token(key.at("key").as_string());
  EXPECT_EQ(token.size(), 64u);

  auto row = db->queryRow("SELECT key_hash, expires_at IS NULL, id FROM api_keys");
  // As with sessions, the table holds the digest, so this answer is the one place where the key
  // can be read.
  EXPECT_EQ(row->text(0), hashToken(token));
  EXPECT_TRUE(row->boolean(1));
  EXPECT_EQ(json::value(row->i64(2)), key.at("id"));
  EXPECT_TRUE(db->queryRow("SELECT password_hash IS NULL FROM users")->boolean(0));

  Response me = as(h, bearer(token)).get("/api/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(jsonOf(me).at("has_password"), false);
  EXPECT_EQ(jsonOf(me).at("user").at("is_admin"), true);

  w = anonymous(h).post("/api/bootstrap", R"({"username":"again","email":"again@example.test"})");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(errorOf(w), "bootstrap already completed");
}

TEST(Bootstrap, RefusalsAndTheAccountMadeBySignup) {
  TestDB db;
  setMode(*db, "open");
  Handler h = router(db);
  struct Case {
    const char* name;
    std::string body;
    int want;
    std::string message;
  };
  const Case cases[] = {
      {"unreadable", "{", 400, "invalid request body"},
      {"no email", R"({"username":"root"})", 400, "username and email are required"},
      {"short password", R"({"username":"root","email":"r@x","password":"short"})", 400,
       "password must be at least 10 characters"},
      {"NUL in password", R"({"username":"root","email":"r@x","password":"0123456789\u0000x"})", 400,
       "password must not contain NUL bytes"},
      {"NUL in username", R"({"username":"ro\u0000ot","email":"r@x"})", 400,
       "username must not contain NUL characters"},
      {"NUL in email", R"({"username":"root","email":"r@x\u0000"})", 400, "email must not contain NUL characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = anonymous(h).post("/api/bootstrap", c.body);
    EXPECT_EQ(w.status, c.want);
    EXPECT_EQ(errorOf(w), c.message);
  }
  // Failed calls must not use up the bootstrap, or a mistyped request would leave the server
  // without an administrator.
  EXPECT_EQ(users(*db), 0);

  SignupForm f;
  f.team_name = "first";
  // Bootstrap closes once any account exists, even one made by sign-up that is no administrator.
  ASSERT_EQ(signup(h, f).status, 201);
  Response w = anonymous(h).post("/api/bootstrap", R"({"username":"root","email":"root@x"})");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(errorOf(w), "bootstrap already completed");
}

TEST(Bootstrap, ConcurrentCallsMakeExactlyOneAdministrator) {
  TestDB db;
  Handler h = router(db);
  constexpr int kThreads = 8;
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Names and emails differ per thread, so no unique constraint can pick the winner. It takes
      // a lock around the check for existing users and the insert.
      auto b = json::serialize(json::object{{"username", fmt::format("root{}", i)},
                                            {"email", fmt::format("root{}@example.test", i)},
                                            {"password", kPassword}});
      int s = anonymous(h).post("/api/bootstrap", b).status;
      if (s == 201) ++created;
      if (s == 403) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, kThreads - 1);
  EXPECT_EQ(users(*db), 1);
  // A loser must not leave a key behind either.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM api_keys"), 1);
}

// Other processes of older builds take the same key: it must stay the
// bytes of "mirvakBT".
TEST(Bootstrap, LockKeyIsTheNameBytes) {
  uint64_t v = 0;
  // Packs the eight characters into 64 bits with the first one highest, giving 0x6D697276616B4254.
  // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the bytes
  // already packed.
  for (char c : std::string_view("mirvakBT")) v = (v << 8) | static_cast<unsigned char>(c);
  EXPECT_EQ(identity::kBootstrapLockKey, static_cast<int64_t>(v));
}

}  // namespace
}  // namespace mirvak::test
