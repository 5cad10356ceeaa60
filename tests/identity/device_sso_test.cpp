// Device login approved by a person signed in through the real identity
// provider: the terminal's session belongs to that person and is capped at
// the sign-on maximum age, like the browser's.
#include <gtest/gtest.h>

#include <chrono>

#include "core/token.h"
#include "fixture.h"
#include "oidc_provider.h"
#include "support/test_server.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;

TEST(DeviceWithSignOn, ApprovedFromASignOnSessionTheTerminalGetsACappedSession) {
  TestDB db;
  auto slot = std::make_shared<Handler>();
  TestServer server([slot](Request& r, Response& w) { (*slot)(r, w); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string secret = randomToken();
  oidc::ProviderProcess idp(freePort(), "mirvak-test", secret, origin + "/api/oidc/callback");
  idp.start();
  Config cfg = testConfig(origin);
  cfg.Oidc.Issuer = idp.issuer();
  cfg.Oidc.ClientID = "mirvak-test";
  cfg.Oidc.ClientSecret = secret;
  cfg.Oidc.Scopes = {"openid", "profile", "email"};
  cfg.Oidc.UsernameClaim = "preferred_username";
  cfg.Oidc.EmailClaim = "email";
  cfg.Oidc.GroupsClaim = "groups";
  cfg.Oidc.SessionMaxAge = 2h;
  *slot = testRouter(db, cfg);
  seed::user(*db, "root", {.admin = true});  // bootstrapped: sign-on may create accounts

  // The person signs in to the console through the provider.
  oidc::Browser browser;
  oidc::Landing page = browser.follow(origin + "/api/oidc/login", origin);
  ASSERT_EQ(page.status, 200) << page.location;
  HttpResponse form =
      browser.submitLogin(browser.lastURL(), page.body, "sub-ann",
                          {{"preferred_username", "ann"}, {"email", "ann@corp.test"}, {"email_verified", true}});
  ASSERT_EQ(browser.walk(browser.lastURL(), std::move(form), origin).location, "/");
  ASSERT_TRUE(browser.cookie(origin, "mirvak_session"));

  // The terminal starts, the person approves in the console, the terminal polls.
  HttpClient terminal;
  HttpResponse start = terminal.post(origin + "/api/oidc/device", {}, "", 20s);
  ASSERT_EQ(start.status, 200) << start.body;
  const auto codes = json::parse(start.body);
  const std::string userCode(codes.at("user_code").as_string());
  HttpResponse approved = browser.send("POST", origin + "/api/oidc/device/approve",
                                       json::serialize(json::object{{"user_code", userCode}}), "application/json");
  ASSERT_EQ(approved.status, 204) << approved.body;
  HttpResponse got = terminal.post(origin + "/api/oidc/device/token", {{"Content-Type", "application/json"}},
                                   json::serialize(json::object{{"device_code", codes.at("device_code")}}), 20s);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body).at("user").at("username"), json::value("ann"));
  const std::string setCookie = got.header("Set-Cookie").value_or("");
  EXPECT_NE(setCookie.find("Max-Age=7200"), std::string::npos) << setCookie;
  const std::string token = setCookie.substr(15, 64);  // after "mirvak_session="
  auto row = db->queryRow(
      "SELECT u.username, s.max_expires_at - s.created_at FROM sessions s JOIN users u ON u.id = s.user_id "
      "WHERE s.token_hash = $1",
      hashToken(token));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0), "ann");
  EXPECT_EQ(row->i64(1), 7200);
}

}  // namespace
}  // namespace mirvak::test
