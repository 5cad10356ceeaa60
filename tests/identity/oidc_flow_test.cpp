// Single sign-on end to end: the server on a loopback port, a real OpenID
// provider beside it, and a browser that walks the sign-in.
#include <gtest/gtest.h>

#include "core/token.h"
#include "fixture.h"
#include "identity/oidc.h"
#include "oidc_provider.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;
using oidc::Browser;
using oidc::Landing;

// Ties the three parties together. The constructor fixes the addresses and the shared client
// secret but neither starts the provider nor installs a router, so a test adjusts oidc(), starts
// idp() and calls serve() before the first sign-in. Later changes to oidc() need another serve().
class SignOn {
 public:
  // The server has to listen before its port is known, and the router needs that port in its
  // configuration. The server is therefore given a small function that looks into the slot on each
  // request, and serve() fills the slot later.
  explicit SignOn(std::string alg = "RS256")
      : slot_(std::make_shared<Handler>()),
        server_([slot = slot_](Request& r, Response& w) { (*slot)(r, w); }),
        origin_("http://127.0.0.1:" + std::to_string(server_.port())),
        secret_(randomToken()),
        idp_(freePort(), "mirvak-test", secret_, origin_ + "/api/oidc/callback", std::move(alg)) {
    cfg_ = testConfig(origin_ + "/");  // the trailing slash must not reach the redirect address
    OIDC& o = cfg_.Oidc;
    o.Issuer = idp_.issuer();
    o.ClientID = "mirvak-test";
    o.ClientSecret = secret_;
    o.Name = "SSO";
    o.Scopes = {"openid", "profile", "email"};
    o.UsernameClaim = "preferred_username";
    o.EmailClaim = "email";
    o.GroupsClaim = "groups";
    // Short enough to recognise in the database: the sessions of these tests must end after 7200
    // seconds.
    o.SessionMaxAge = 2h;
  }

  // Declared before the server, so it is built first and destroyed after it. Requests run by the
  // server work on this database.
  TestDB db;
  OIDC& oidc() { return cfg_.Oidc; }
  oidc::ProviderProcess& idp() { return idp_; }
  const std::string& origin() const { return origin_; }
  const std::string& secret() const { return secret_; }
  // (Re)builds the server's router from the configuration as it is now.
  void serve() { *slot_ = testRouter(db, cfg_); }
  // Installs a changed copy without touching the stored configuration, so a plain serve()
  // afterwards brings the normal settings back.
  void serve(const Config& cfg) { *slot_ = testRouter(db, cfg); }
  const Config& config() const { return cfg_; }

  // Starts a sign-in, logs in at the provider as sub with claims, and
  // returns where the server finally sent the browser.
  Landing signIn(Browser& b, const std::string& sub, const json::object& claims, const std::string& next = "") {
    std::string url = origin_ + "/api/oidc/login";
    // The target may have a query of its own, as "/device?code=ABCD-EFGH" does. Unescaped, its
    // special characters would be read as part of the login address.
    if (!next.empty()) url += "?next=" + Browser::escape(next);
    Landing page = b.follow(url, origin_);
    if (!page.location.empty() || page.status != 200) return page;  // refused before the provider
    HttpResponse res = b.submitLogin(b.lastURL(), page.body, sub, claims);
    return b.walk(b.lastURL(), std::move(res), origin_);
  }
  // Uses a new browser that is thrown away afterwards, so no cookie of an earlier sign-in takes
  // part. It suits tests that need the landing but not the session.
  Landing signIn(const std::string& sub, const json::object& claims, const std::string& next = "") {
    Browser b;
    return signIn(b, sub, claims, next);
  }

  HttpResponse me(Browser& b) { return b.send("GET", origin_ + "/api/me"); }

 private:
  std::shared_ptr<Handler> slot_;
  TestServer server_;
  std::string origin_;
  std::string secret_;
  oidc::ProviderProcess idp_;
  Config cfg_;
};

// Gives "role/source" for one member, for example "member/oidc". An empty string means there is no
// membership, and it cannot be confused with a row because a row contributes at least the slash.
std::string roleOf(TestDB& db, int64_t team, const std::string& username) {
  auto row = db->queryRow(
      "SELECT m.role || '/' || m.source FROM team_members m JOIN users u ON u.id = m.user_id "
      "WHERE m.team_id = $1 AND u.username = $2",
      team, username);
  return row ? row->text(0) : "";
}

TEST(SignOnFlow, FirstSignInCreatesTheAccountAndLaterOnesApplyTheGroups) {
  SignOn f;
  f.oidc().AllowedGroups = {"staff", "contractors"};
  f.oidc().AdminGroup = "admins";
  f.idp().start();
  f.serve();
  LogCapture logs;
  seed::user(*f.db, "root", {.admin = true});
  const int64_t team = seed::team(*f.db, "payments");
  // The mapping is in place before the first sign-in because the callback reads the team groups at
  // that moment. "pay" grants member and "pay-leads" grants owner.
  f.db->exec("UPDATE teams SET oidc_member_group = 'pay', oidc_owner_group = 'pay-leads' WHERE id = $1", team);

  Browser b;
  Landing first = f.signIn(b, "sub-ann",
                           {{"preferred_username", "ann"},
                            {"email", "ann@corp.test"},
                            {"email_verified", true},
                            {"groups", json::array{"staff", "admins", "pay"}}},
                           "/incidents/7");
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.location, "/incidents/7");
  EXPECT_FALSE(b.cookie(f.origin(), "mirvak_oidc_state")) << "the state cookie is removed by the callback";
  // The rest reads the account through this cookie, so the test stops here if it is missing.
  ASSERT_TRUE(b.cookie(f.origin(), "mirvak_session"));
  HttpResponse me = f.me(b);
  ASSERT_EQ(me.status, 200) << me.body;
  const json::value user = json::parse(me.body).at("user");
  EXPECT_EQ(user.at("username"), "ann");
  EXPECT_EQ(user.at("email"), "ann@corp.test");
  EXPECT_EQ(user.at("is_admin"), true);
  EXPECT_EQ(user.at("admin_source"), "oidc");
  EXPECT_EQ(roleOf(f.db, team, "ann"), "member/oidc");
  // The session ends at the sign-on cap, however it is used.
  auto session = f.db->queryRow("SELECT expires_at - created_at, max_expires_at - created_at FROM sessions");
  EXPECT_EQ(session->i64(0), 7200);
  EXPECT_EQ(session->i64(1), 7200);

  struct Step {
    const char* name;
    json::array groups;
    std::string location;
    bool admin;
    std::string role;
  };
  // clang-format off
  const Step steps[] = {
      {"out of the admin group, into the owner group", {"contractors", "pay-leads"}, "/", false, "owner/oidc"},
      {"out of every team group", {"staff"}, "/", false, ""},
      {"in none of the allowed groups: refused, nothing changes", {"pay", "admins"}, "/?sso_error=not_allowed",
       false, ""},
  };
  // clang-format on
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Browser again;
    Landing l =
        f.signIn(again, "sub-ann", {{"preferred_username", "ann"}, {"email", "ann@corp.test"}, {"groups", s.groups}});
    EXPECT_EQ(l.location, s.location);
    // A session cookie must exist exactly when the sign-in went through. Each step uses a new
    // browser, so a cookie cannot be left over from the step before.
    EXPECT_EQ(again.cookie(f.origin(), "mirvak_session").has_value(), s.location == "/");
    auto row = f.db->queryRow("SELECT is_admin FROM users WHERE username = 'ann'");
    EXPECT_EQ(row->boolean(0), s.admin);
    // The refused step brings "pay" and "admins", which would grant a role and the flag. Both must
    // still be as the step before left them, which shows that the allowed groups are checked
    // before any grant is applied.
    EXPECT_EQ(roleOf(f.db, team, "ann"), s.role);
  }
  EXPECT_EQ(seed::count(*f.db, "SELECT count(*) FROM users"), 2);
  // A callback removes its attempt even when the person is refused, so the last step leaves no row
  // either.
  EXPECT_EQ(seed::count(*f.db, "SELECT count(*) FROM oidc_logins"), 0) << "every state was used up";

  // Nothing secret reached the log: not the client secret, nor a code or a
  // state that travelled through the browser.
  std::vector<std::string> secrets{f.secret()};
  for (const auto& url : b.visited())
    for (const char* p : {"code", "state", "code_challenge", "nonce"})
      if (auto v = Browser::queryParam(url, p); !v.empty()) secrets.push_back(v);
  // The client secret plus at least three values found in the visited addresses. Without this
  // check the search of the log could pass simply because nothing had been collected.
  ASSERT_GE(secrets.size(), 4u);
  bool refusalLogged = false;
  for (const auto& line : logs.messages()) {
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
    refusalLogged |= line == R"(oidc: "ann" ("sub-ann") is in none of the allowed groups)";
  }
  EXPECT_TRUE(refusalLogged);
}

// The people in the table reach the callback with a valid login at the provider and are turned
// away by the rules for groups, addresses and accounts. The blocks after it cover a cancelled
// login, a failed exchange and an empty instance.
TEST(SignOnFlow, EveryRefusalReachesTheConsoleWithItsCode) {
  SignOn f;
  f.oidc().AllowedGroups = {"staff"};
  f.idp().start();
  f.serve();
  seed::user(*f.db, "root", {.admin = true});
  seed::user(*f.db, "pia");
  seed::user(*f.db, "dan", {.disabled = true});
  const json::array staff{"staff"};

  struct Case {
    const char* name;
    json::object claims;
    std::string code;
  };
  const Case cases[] = {
      {"no email", {{"preferred_username", "nomail"}, {"groups", staff}}, "no_email"},
      {"unverified email of an existing account", {{"email", "pia@example.test"}, {"groups", staff}}, "email_conflict"},
      {"disabled account", {{"email", "dan@example.test"}, {"email_verified", true}, {"groups", staff}}, "disabled"},
      {"in no allowed group", {{"email", "new@corp.test"}, {"groups", json::array{"guests"}}}, "not_allowed"},
      {"groups claim as a number", {{"email", "new@corp.test"}, {"groups", 7}}, "not_allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b;
    // The subject is made from the case name, so every case brings an unknown identity and is
    // judged by its claims alone.
    Landing l = f.signIn(b, std::string("sub-") + c.name, c.claims);
    EXPECT_EQ(l.status, 302);
    EXPECT_EQ(l.location, "/?sso_error=" + c.code);
    EXPECT_FALSE(b.cookie(f.origin(), "mirvak_session"));
  }
  // Root, pia and dan. No refusal created an account, and none left a link that would let the same
  // subject in next time.
  EXPECT_EQ(seed::count(*f.db, "SELECT count(*) FROM users"), 3);
  EXPECT_EQ(seed::count(*f.db, "SELECT count(*) FROM user_identities"), 0);

  {
    SCOPED_TRACE("the person cancels at the provider");
    Browser b;
    Landing page = b.follow(f.origin() + "/api/oidc/login", f.origin());
    ASSERT_EQ(page.status, 200);
    Landing l = b.walk(b.lastURL(), b.cancelLogin(b.lastURL(), page.body), f.origin());
    EXPECT_EQ(l.location, "/?sso_error=denied");
  }
  {
    SCOPED_TRACE("the provider refuses our client secret");
    // A copy is changed so that the provider keeps the right secret and only the server presents
    // another. The login page still works, and the sign-in fails once the server has to prove who
    // it is.
    Config wrong = f.config();
    wrong.Oidc.ClientSecret = "not-the-secret";
    f.serve(wrong);
    LogCapture logs;
    EXPECT_EQ(f.signIn("sub-x", {{"email", "x@corp.test"}, {"groups", staff}}).location, "/?sso_error=failed");
    // The log is searched for the secret that was actually sent, since an error message about the
    // refused exchange could repeat it.
    for (const auto& line : logs.messages()) EXPECT_EQ(line.find("not-the-secret"), std::string::npos) << line;
    f.serve();
  }
  {
    SCOPED_TRACE("an instance with no accounts yet");
    // The router is not rebuilt after the accounts are deleted, so the refusal shows that their
    // number is looked up during the sign-in and not remembered from the start.
    f.db->exec("DELETE FROM users");
    EXPECT_EQ(
        f.signIn("sub-first", {{"email", "first@corp.test"}, {"email_verified", true}, {"groups", staff}}).location,
        "/?sso_error=not_bootstrapped");
    EXPECT_EQ(seed::count(*f.db, "SELECT count(*) FROM users"), 0);
  }
}

TEST(SignOnFlow, VerifiedEmailLinksTheExistingAccountWithoutAPassword) {
  SignOn f;
  f.idp().start();
  f.serve();
  const int64_t pia = seed::user(*f.db, "pia");
  Browser b;
  // The address is in upper case and still finds pia, whose seeded account has no password. Both
  // are needed for the link: a match regardless of case and a flag that is true.
  Landing l = f.signIn(b, "sub-pia",
                       {{"preferred_username", "pia.sso"}, {"email", "PIA@example.test"}, {"email_verified", true}});
  EXPECT_EQ(l.location, "/");
  HttpResponse me = f.me(b);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(json::parse(me.body).at("user").at("id"), pia);
  EXPECT_EQ(json::parse(me.body).at("user").at("username"), "pia") << "the first sign-in keeps the profile";
  // The next sign-in is recognised by the link and refreshes the profile.
  Browser again;
  // Recognised by the subject this time, so the new address, which carries no flag, does not cause
  // a conflict. The username claim is applied now, after the first sign-in had left it aside.
  f.signIn(again, "sub-pia", {{"preferred_username", "pia.sso"}, {"email", "other@example.test"}});
  EXPECT_EQ(json::parse(f.me(again).body).at("user").at("username"), "pia.sso");
}

TEST(SignOnFlow, AnAddressFromAnotherClaimIsNeverTakenAsVerified) {
  SignOn f;
  // From here on the address is taken from "mail", while the provider's flag speaks for "email".
  // The claims below set the two to different addresses to tell them apart.
  f.oidc().EmailClaim = "mail";
  f.idp().start();
  f.serve();
  const int64_t victim = seed::user(*f.db, "victim", {.admin = true, .email = "victim@corp.test"});
  // email_verified vouches for "email", not for the "mail" the server reads.
  Browser b;
  Landing l = f.signIn(b, "sub-attacker",
                       {{"preferred_username", "attacker"},
                        {"email", "attacker@idp.test"},
                        {"email_verified", true},
                        {"mail", "victim@corp.test"}});
  // The address belongs to an existing account and counts as unverified, so the result is a
  // conflict. The account is an administrator, so a link here would have handed over its rights.
  EXPECT_EQ(l.location, "/?sso_error=email_conflict");
  EXPECT_FALSE(b.cookie(f.origin(), "mirvak_session"));
  EXPECT_EQ(seed::count(*f.db, "SELECT count(*) FROM user_identities"), 0);

  // Trusting the addresses is the operator's own choice, and then the claim links.
  f.oidc().TrustEmail = true;
  // The running router was built with the old setting, so the change needs a new one. A different
  // subject then links through "mail" alone, with no flag at all.
  f.serve();
  Browser trusted;
  EXPECT_EQ(f.signIn(trusted, "sub-victim", {{"mail", "victim@corp.test"}}).location, "/");
  EXPECT_EQ(json::parse(f.me(trusted).body).at("user").at("id"), victim);
}

TEST(SignOnFlow, AnOverlongUsernameIsCutToTheTextRule) {
  SignOn f;
  f.idp().start();
  f.serve();
  seed::user(*f.db, "root", {.admin = true});
  Browser b;
  // The same limit as for claims passed in directly, now through a signed token, the database and
  // the JSON answer. A name of 5000 letters must not make the sign-in fail; it arrives as 1024.
  EXPECT_EQ(
      f.signIn(b, "sub-long", {{"preferred_username", std::string(5000, 'u')}, {"email", "long@corp.test"}}).location,
      "/");
  EXPECT_EQ(json::parse(f.me(b).body).at("user").at("username").as_string(), std::string(1024, 'u'));
}

// An attempt needs two matching halves: the state in the callback address and the same value in
// the browser's cookie. The test holds the browser just before the callback, then varies the
// cookie, the number of uses and the age while the address stays the same.
TEST(SignOnFlow, CallbackTakesEachStateOnceFromTheBrowserThatStartedIt) {
  SignOn f;
  f.idp().start();
  f.serve();
  seed::user(*f.db, "root", {.admin = true});
  const std::string callback = f.origin() + "/api/oidc/callback";
  const json::object claims{{"preferred_username", "cal"}, {"email", "cal@corp.test"}};
  // Walks to the provider's redirect back to us and stops there.
  auto toCallback = [&](Browser& b) {
    // The walk stops at the redirect to this address without requesting it, so the code and the
    // state in it are still unused when the caller gets them.
    b.holdAt = callback;
    Landing page = b.follow(f.origin() + "/api/oidc/login", f.origin());
    EXPECT_EQ(page.status, 200);
    Landing held = b.walk(b.lastURL(), b.submitLogin(b.lastURL(), page.body, "sub-cal", claims), f.origin());
    EXPECT_EQ(held.location.rfind(callback, 0), 0u) << held.location;
    return held.location;
  };
  // Requests the held address directly and follows the answer from there, which works even though
  // holdAt is still set.
  auto landing = [&](Browser& b, const std::string& url) {
    return b.walk(url, b.send("GET", url), f.origin()).location;
  };

  Browser starter;
  const std::string url = toCallback(starter);
  // Kept because the callback removes the cookie. The later tries put this value back, so their
  // outcome depends on the stored attempt and not on a cookie that is gone.
  const std::string state = *starter.cookie(f.origin(), "mirvak_oidc_state");
  Browser other;
  EXPECT_EQ(landing(other, url), "/?sso_error=expired") << "another browser has no state cookie";
  starter.setCookie(f.origin(), "mirvak_oidc_state", randomToken());
  EXPECT_EQ(landing(starter, url), "/?sso_error=expired") << "a cookie of another attempt";
  starter.setCookie(f.origin(), "mirvak_oidc_state", state);
  // This succeeds after two refused tries with the same address, so a mismatch of the cookie does
  // not use the attempt up. Otherwise another browser could spoil a sign-in that is still under
  // way.
  EXPECT_EQ(landing(starter, url), "/");
  starter.setCookie(f.origin(), "mirvak_oidc_state", state);
  EXPECT_EQ(landing(starter, url), "/?sso_error=expired") << "a state is used once";

  Browser late;
  const std::string lateURL = toCallback(late);
  // Moves the end of the attempt one second into the past instead of waiting. The cookie and the
  // address still match, so age is the one reason left for the refusal.
  f.db->exec("UPDATE oidc_logins SET expires_at = $1", nowUnix() - 1);
  EXPECT_EQ(landing(late, lateURL), "/?sso_error=expired") << "an attempt older than ten minutes";

  struct Case {
    const char* name;
    std::string query;
    std::string code;
  };
  const Case cases[] = {
      {"provider error", "?error=access_denied&error_description=no", "denied"},
      {"no code", "?state=" + state, "expired"},
      {"no state", "?code=abc", "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b;
    b.setCookie(f.origin(), "mirvak_oidc_state", state);
    // Sent without following the redirect, because the checks below need the headers of this very
    // answer.
    HttpResponse res = b.send("GET", callback + c.query);
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.header("Location"), "/?sso_error=" + c.code);
    // Header names are compared without regard to case, and an empty value marks the cookie that
    // is being removed. The iterator is checked against the end before it is used.
    auto cleared = std::find_if(res.headers.begin(), res.headers.end(), [](const auto& h) {
      return strcasecmp(h.first.c_str(), "Set-Cookie") == 0 && h.second.rfind("mirvak_oidc_state=;", 0) == 0;
    });
    ASSERT_NE(cleared, res.headers.end());
    // A browser replaces a stored cookie when name, domain and path agree, so the path is part of
    // what makes the removal work. Max-Age=0 then makes it expire at once.
    EXPECT_NE(cleared->second.find("Path=/api/oidc; Max-Age=0; HttpOnly"), std::string::npos) << cleared->second;
  }
}

// The server must start without its provider, and one failed discovery must not be remembered as
// final. Nothing rebuilds the router between the failure and the success, so it is the same
// instance that tries again.
TEST(SignOnFlow, DiscoveryWaitsForTheFirstSignInAndIsRetriedAfterAFailure) {
  SignOn f;
  f.serve();  // the provider is not running yet
  seed::user(*f.db, "root", {.admin = true});
  LogCapture logs;
  Browser b;
  Landing down = b.follow(f.origin() + "/api/oidc/login", f.origin());
  EXPECT_EQ(down.location, "/?sso_error=unavailable");
  // No attempt was begun, so the browser must not be left with a state that belongs to nothing.
  EXPECT_FALSE(b.cookie(f.origin(), "mirvak_oidc_state"));
  bool logged = false;
  for (const auto& line : logs.messages()) logged |= line.rfind("oidc: start login: oidc discovery: ", 0) == 0;
  EXPECT_TRUE(logged);

  f.idp().start();
  HttpResponse start = b.send("GET", f.origin() + "/api/oidc/login?next=%2Fdevice%3Fcode%3DABCD-EFGH");
  ASSERT_EQ(start.status, 302);
  // The request is sent without following it, so the address of the provider can be examined
  // parameter by parameter before a login takes place.
  const std::string auth = *start.header("Location");
  EXPECT_EQ(auth.rfind(f.idp().issuer() + "/auth?", 0), 0u) << auth;
  struct Param {
    const char* name;
    std::string want;
  };
  const Param params[] = {{"client_id", "mirvak-test"},
                          {"redirect_uri", f.origin() + "/api/oidc/callback"},
                          {"response_type", "code"},
                          {"scope", "openid profile email"},
                          {"code_challenge_method", "S256"}};
  for (const auto& p : params) EXPECT_EQ(Browser::queryParam(auth, p.name), p.want) << p.name;
  // An S256 challenge is a SHA-256 digest of 32 bytes in unpadded base64url. Its 256 bits at six
  // per character need 43 characters.
  EXPECT_EQ(Browser::queryParam(auth, "code_challenge").size(), 43u);
  EXPECT_EQ(Browser::queryParam(auth, "nonce").size(), 64u);
  // Only the state's digest is stored; the verifier stays on the server and
  // only its challenge travels.
  auto login = f.db->queryRow("SELECT next, pkce_verifier FROM oidc_logins WHERE state_hash = $1",
                              hashToken(Browser::queryParam(auth, "state")));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->text(0), "/device?code=ABCD-EFGH");
  // Computes the challenge again from the stored verifier, which proves that the two belong
  // together. The next line makes sure the verifier itself is not in the address the browser sees.
  EXPECT_EQ(identity::pkceChallenge(login->text(1)), Browser::queryParam(auth, "code_challenge"));
  EXPECT_EQ(auth.find(login->text(1)), std::string::npos);

  Landing done = f.signIn("sub-d", {{"email", "d@corp.test"}}, "/device?code=ABCD-EFGH");
  EXPECT_EQ(done.location, "/device?code=ABCD-EFGH");
  // The failed try came before the provider ran and is not in this count. The bare start and the
  // full sign-in after it share a single discovery.
  EXPECT_EQ(f.idp().requests("GET /.well-known/openid-configuration"), 1 + 1)
      << "one for the readiness wait, one discovery for every sign-in since";
}

// The router stays in place while the provider restarts with another key, so the key set it holds
// is out of date. A token it cannot check with that set must lead to one new fetch and not to a
// refusal.
TEST(SignOnFlow, RotatedKeysAreFetchedAgainOnce) {
  SignOn f;
  f.idp().start();
  f.serve();
  seed::user(*f.db, "root", {.admin = true});
  const json::object claims{{"email", "rot@corp.test"}};
  ASSERT_EQ(f.signIn("sub-rot", claims).location, "/");
  // The first sign-in has to fetch the keys once. This fixes the starting point for the counts of
  // 2 below.
  EXPECT_EQ(f.idp().requests("GET /jwks"), 1);
  f.idp().stop();
  f.idp().start();  // same address, new signing key
  EXPECT_EQ(f.signIn("sub-rot", claims).location, "/");
  EXPECT_EQ(f.idp().requests("GET /jwks"), 2);
  EXPECT_EQ(f.signIn("sub-rot", claims).location, "/");
  EXPECT_EQ(f.idp().requests("GET /jwks"), 2) << "the new set is kept";
}

TEST(SignOnFlow, EllipticCurveSignedTokensAreAccepted) {
  // Only the provider is told the algorithm. The server's configuration in the constructor does
  // not mention it, so it has to accept the token by what the provider publishes and signs.
  SignOn f("ES256");
  f.idp().start();
  f.serve();
  seed::user(*f.db, "root", {.admin = true});
  Browser b;
  EXPECT_EQ(f.signIn(b, "sub-ec", {{"preferred_username", "eve"}, {"email", "eve@corp.test"}}).location, "/");
  EXPECT_EQ(json::parse(f.me(b).body).at("user").at("username"), "eve");
}

// Used both to hash the seeded accounts and to sign in, so the two sides must keep sharing it.
const std::string kPassword = "correct horse battery";

// A password sign-in in the browser; its session cookie stays in the jar.
void passwordSignIn(SignOn& f, Browser& b, const std::string& username) {
  HttpResponse res =
      b.send("POST", f.origin() + "/api/login",
             json::serialize(json::object{{"username", username}, {"password", kPassword}}), "application/json");
  // A failed ASSERT leaves this helper but not the test that called it. The test then goes on
  // without a session and fails at its next check.
  ASSERT_EQ(res.status, 200) << res.body;
}

// Starts linking from the account page: the provider's address to go to.
std::string startLink(SignOn& f, Browser& b) {
  HttpResponse res = b.send("POST", f.origin() + "/api/oidc/link");
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded here and
  // an empty address is returned for the caller to stop on.
  EXPECT_EQ(res.status, 200) << res.body;
  if (res.status != 200) return "";
  return std::string(json::parse(res.body).at("url").as_string());
}

// Logs in at the provider as sub and follows the way back; where it ends.
Landing atProvider(SignOn& f, Browser& b, const std::string& url, const std::string& sub, const json::object& claims) {
  Landing page = b.follow(url, f.origin());
  // Anything but the login page means there is no form to submit, so the landing is handed back as
  // it is.
  if (page.status != 200) return page;
  return b.walk(b.lastURL(), b.submitLogin(b.lastURL(), page.body, sub, claims), f.origin());
}

TEST(SignOnLink, APasswordAccountLinksFromItsAccountPageAndLosesThePassword) {
  SignOn f;
  f.idp().start();
  f.serve();
  const int64_t pia = seed::user(*f.db, "pia", {.passwordHash = identity::hashPassword(kPassword)});
  // A second session of the same person that is not in any browser. It stands for another device
  // and must end when the password does.
  const std::string elsewhere = seed::session(*f.db, pia, nowUnix() + 3600);
  const json::object claims{{"preferred_username", "pia.sso"}, {"email", "PIA@example.test"}, {"email_verified", true}};

  // Whoever knows the password keeps it: the address alone links nothing.
  EXPECT_EQ(f.signIn("sub-pia", claims).location, "/?sso_error=email_conflict");
  EXPECT_EQ(seed::count(*f.db, "SELECT count(*) FROM user_identities"), 0);

  Browser b;
  passwordSignIn(f, b, "pia");
  EXPECT_EQ(json::parse(f.me(b).body).at("sso_linked"), false);
  const std::string url = startLink(f, b);
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(url.rfind(f.idp().issuer() + "/auth?", 0), 0u) << url;
  ASSERT_TRUE(b.cookie(f.origin(), "mirvak_oidc_state"));
  // A link returns to the account page at "/more", whereas an ordinary sign-in without a target
  // ends at "/".
  EXPECT_EQ(atProvider(f, b, url, "sub-pia", claims).location, "/more");

  HttpResponse me = f.me(b);
  ASSERT_EQ(me.status, 200) << me.body;
  const json::value v = json::parse(me.body);
  EXPECT_EQ(v.at("user").at("id"), pia);
  EXPECT_EQ(v.at("sso_linked"), true);
  EXPECT_EQ(v.at("has_password"), false);
  EXPECT_TRUE(f.db->queryRow("SELECT password_hash FROM users WHERE id = $1", pia)->isNull(0));
  // Sessions begun with the password end; the browser holds a capped one now.
  EXPECT_EQ(seed::count(*f.db, "SELECT count(*) FROM sessions WHERE token_hash = $1", hashToken(elsewhere)), 0);
  EXPECT_EQ(seed::count(*f.db, "SELECT count(*) FROM sessions WHERE user_id = $1 AND max_expires_at IS NOT NULL", pia),
            1);
  // Together with the count before it, this shows that the one remaining session is the capped
  // one. The password session this browser started with is gone too, although the person stays
  // signed in.
  EXPECT_EQ(seed::count(*f.db, "SELECT count(*) FROM sessions WHERE user_id = $1", pia), 1);

  // From now on the provider signs the person in, and only the provider.
  Browser again;
  EXPECT_EQ(f.signIn(again, "sub-pia", claims).location, "/");
  EXPECT_EQ(json::parse(f.me(again).body).at("user").at("id"), pia);
  // Uses the name pia.sso because the sign-in just above refreshed the profile. With the old name
  // the 401 could come from an unknown account and would say nothing about the password.
  HttpResponse pw =
      again.send("POST", f.origin() + "/api/login",
                 json::serialize(json::object{{"username", "pia.sso"}, {"password", kPassword}}), "application/json");
  EXPECT_EQ(pw.status, 401) << pw.body;
}

// The refused attempts come first and must change nothing, since each of them signs in again with
// the password. The successful link is last because it removes that password.
TEST(SignOnLink, TheLinkBelongsToTheSessionThatStartedIt) {
  SignOn f;
  f.oidc().AllowedGroups = {"staff"};
  f.idp().start();
  f.serve();
  const int64_t rex = seed::user(*f.db, "rex", {.passwordHash = identity::hashPassword(kPassword)});
  const int64_t taken = seed::user(*f.db, "taken");
  f.db->exec("INSERT INTO user_identities (user_id, issuer, subject) VALUES ($1, $2, 'sub-taken')", taken,
             f.oidc().Issuer);
  const json::object staff{{"email", "rex@example.test"}, {"groups", json::array{"staff"}}};
  const std::string callback = f.origin() + "/api/oidc/callback";

  // Walks to the provider's redirect back to us and stops there.
  auto heldAtCallback = [&](Browser& b) {
    b.holdAt = callback;
    const std::string url = startLink(f, b);
    Landing held = atProvider(f, b, url, "sub-rex", staff);
    // Released so that the same browser can later follow the callback to its end.
    b.holdAt.clear();
    EXPECT_EQ(held.location.rfind(callback, 0), 0u) << held.location;
    return held.location;
  };
  auto landing = [&](Browser& b, const std::string& url) {
    return b.walk(url, b.send("GET", url), f.origin()).location;
  };

  {
    SCOPED_TRACE("the callback reaches the server with another session's cookie");
    Browser b;
    passwordSignIn(f, b, "rex");
    const std::string url = heldAtCallback(b);
    // This session belongs to rex as well, so the account is the same and only the session
    // differs. The refusal shows that an attempt is bound to the session and not merely to the
    // person.
    const std::string other = seed::session(*f.db, rex, nowUnix() + 3600);
    b.setCookie(f.origin(), "mirvak_session", other);
    EXPECT_EQ(landing(b, url), "/more?sso_error=expired");
  }
  {
    SCOPED_TRACE("signed out before coming back");
    Browser b;
    passwordSignIn(f, b, "rex");
    const std::string url = heldAtCallback(b);
    EXPECT_EQ(b.send("POST", f.origin() + "/api/logout").status, 204);
    // The landing is "/" and not "/more" because nothing is left to tell that this attempt was a
    // link.
    EXPECT_EQ(landing(b, url), "/?sso_error=expired") << "the attempt went with its session";
  }
  struct Case {
    const char* name;
    std::string sub;
    json::object claims;
    std::string code;
  };
  const Case cases[] = {
      {"an identity another account signs in with", "sub-taken", staff, "identity_in_use"},
      {"an identity outside the allowed groups", "sub-rex", {{"email", "rex@example.test"}}, "not_allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b;
    passwordSignIn(f, b, "rex");
    // The second case has no groups claim at all, which counts as being in none of the allowed
    // groups. Both refusals go back to the account page because the person is still signed in
    // there.
    EXPECT_EQ(atProvider(f, b, startLink(f, b), c.sub, c.claims).location, "/more?sso_error=" + c.code);
    EXPECT_EQ(f.me(b).status, 200) << "the person stays signed in";
  }
  EXPECT_EQ(seed::count(*f.db, "SELECT count(*) FROM user_identities WHERE user_id = $1", rex), 0);
  // None of the four attempts may have removed the password, or rex would be left with no way to
  // sign in.
  EXPECT_FALSE(f.db->queryRow("SELECT password_hash FROM users WHERE id = $1", rex)->isNull(0));

  // Once linked, the account page has nothing more to start.
  Browser b;
  passwordSignIn(f, b, "rex");
  EXPECT_EQ(atProvider(f, b, startLink(f, b), "sub-rex", staff).location, "/more");
  HttpResponse again = b.send("POST", f.origin() + "/api/oidc/link");
  // Refused before an address is handed out, so the person is not sent to the provider for
  // nothing. It needs the session from the link, which this browser still holds.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json::parse(again.body).at("error"), "this account is already linked to single sign-on");
}

// A step of the callback whose statement fails: the person is sent back
// with "failed" and no session, and the log names the step.
TEST(SignOnFlow, ACallbackStepThatFailsRedirectsWithFailedAndLogsTheStep) {
  // Each case renames a table or a column so that one statement of the callback fails, and
  // restores it afterwards. Hiding the sessions serves twice: a link reads them early to find its
  // session, while an ordinary sign-in first touches them when it starts one.
  SignOn f;
  f.idp().start();
  f.serve();
  seed::user(*f.db, "root", {.admin = true});
  seed::user(*f.db, "rex", {.passwordHash = identity::hashPassword(kPassword)});
  const std::string callback = f.origin() + "/api/oidc/callback";

  struct Case {
    const char* name;
    bool link;  // started from the account page by a signed-in rex
    const char* breakSQL;
    const char* restoreSQL;
    std::string landing;
    std::string logPrefix;
  };
  // clang-format off
  const Case cases[] = {
      {"the attempt cannot be taken", false, "ALTER TABLE oidc_logins RENAME TO oidc_logins_gone",
       "ALTER TABLE oidc_logins_gone RENAME TO oidc_logins", "/?sso_error=failed", "oidc: load login state: "},
      {"the link's session cannot be read", true, "ALTER TABLE sessions RENAME TO sessions_gone",
       "ALTER TABLE sessions_gone RENAME TO sessions", "/more?sso_error=failed", "oidc: load link session: "},
      {"the team groups cannot be read", false, "ALTER TABLE teams RENAME COLUMN oidc_owner_group TO owner_gone",
       "ALTER TABLE teams RENAME COLUMN owner_gone TO oidc_owner_group", "/?sso_error=failed",
       "oidc: load team groups: "},
      {"the account cannot be resolved", false, "ALTER TABLE user_identities RENAME TO user_identities_gone",
       "ALTER TABLE user_identities_gone RENAME TO user_identities", "/?sso_error=failed",
       "oidc: sign in \"fay\": "},
      {"the session cannot be started", false, "ALTER TABLE sessions RENAME TO sessions_gone",
       "ALTER TABLE sessions_gone RENAME TO sessions", "/?sso_error=failed", "oidc: start session: "},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b;
    std::string start = f.origin() + "/api/oidc/login";
    if (c.link) {
      passwordSignIn(f, b, "rex");
      start = startLink(f, b);
    }
    // Set after the password sign-in and the start of the link, so the hold affects only the way
    // back from the provider.
    b.holdAt = callback;
    Landing page = b.follow(start, f.origin());
    ASSERT_EQ(page.status, 200);
    const json::object claims{{"preferred_username", "fay"}, {"email", "fay@corp.test"}};
    Landing held = b.walk(b.lastURL(), b.submitLogin(b.lastURL(), page.body, "sub-fay", claims), f.origin());
    ASSERT_EQ(held.location.rfind(callback, 0), 0u) << held.location;
    // Empty for an ordinary sign-in and rex's password session for a link. Comparing with it
    // covers both: no new cookie, and the existing one not replaced.
    const std::optional<std::string> before = b.cookie(f.origin(), "mirvak_session");

    // Broken only once the browser waits at the callback. Starting the attempt needs the same
    // tables, so an earlier break would fail before the step under test.
    f.db->exec(c.breakSQL);
    LogCapture logs;
    HttpResponse res = b.send("GET", held.location);
    // Restored before the results are checked, so a failed expectation leaves the schema whole for
    // the next case.
    f.db->exec(c.restoreSQL);
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.header("Location"), c.landing);
    EXPECT_EQ(b.cookie(f.origin(), "mirvak_session"), before) << "no session begun";
    bool logged = false;
    for (const auto& line : logs.messages()) logged |= line.rfind(c.logPrefix, 0) == 0;
    EXPECT_TRUE(logged) << c.logPrefix;
  }
}

TEST(SignOnLink, OnlyABrowserSessionStartsALink) {
  TestDB db;
  Config cfg = testConfig();
  // A free port with no provider behind it. These requests must be answered from the caller's
  // credentials alone, before discovery would be tried.
  cfg.Oidc.Issuer = "http://127.0.0.1:" + std::to_string(freePort());
  cfg.Oidc.ClientID = "c";
  cfg.Oidc.ClientSecret = "s";
  cfg.Oidc.SessionMaxAge = 1h;
  Handler h = testRouter(db, cfg);
  const auto key = seed::person(*db, "kai");
  // The person is known but does not come with a web session, so the answer is 403 with a hint.
  // Without credentials it is 401, and a service account is refused like the person.
  Response w = as(h, key).post("/api/oidc/link");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(errorOf(w), "sign in with the web UI to link single sign-on");
  EXPECT_EQ(anonymous(h).post("/api/oidc/link").status, 401);
  const auto bot = seed::serviceAccount(*db, "bot");
  EXPECT_EQ(as(h, bot).post("/api/oidc/link").status, 403);
}

TEST(SignOnStart, ThirtyStartsPerAddressThenTooManyRequests) {
  TestDB db;
  Config cfg = testConfig();
  cfg.Oidc.Issuer = "http://127.0.0.1:" + std::to_string(freePort());  // nobody answers
  cfg.Oidc.ClientID = "c";
  cfg.Oidc.ClientSecret = "s";
  cfg.Oidc.SessionMaxAge = 1h;
  Handler h = testRouter(db, cfg);
  auto start = [&](const std::string& addr) { return anonymous(h).from(addr).get("/api/oidc/login"); };
  // Each start is redirected with 302 even though the provider cannot be reached, so failed starts
  // count towards the limit as well. The first different answer ends the test and prints its
  // index.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(start("203.0.113.9:5000").status, 302) << i;
  // The 31st start comes from another port of the same address and is still refused, so the count
  // goes by the address without the port. Otherwise every new connection would begin again at
  // zero.
  Response w = start("203.0.113.9:5001");
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(errorOf(w), "too many sign-in attempts, try again later");
  // The wait is given in seconds, so 900 tells the client to come back after a quarter of an hour.
  EXPECT_EQ(w.headers.get("Retry-After"), "900");
  EXPECT_EQ(start("203.0.113.10:5000").status, 302) << "another address is not held back";
}

}  // namespace
}  // namespace mirvak::test
