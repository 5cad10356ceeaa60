#include "identity/oidc.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "http/error.h"
#include "http/helpers.h"
#include "http/middleware.h"
#include "identity/caller.h"
#include "identity/oidc_accounts.h"

namespace mirvak::identity {

namespace {

constexpr size_t kMaxNextBytes = 512;

// An empty value with maxAge 0 makes the browser delete the cookie. That works because name and
// path are the same as when it was set.
std::string stateCookie(std::string_view value, int64_t maxAge, bool secure) {
  std::string c = fmt::format("{}={}; Path=/api/oidc; Max-Age={}; HttpOnly", kOIDCStateCookie, value, maxAge);
  if (secure) c += "; Secure";
  // The provider sends the person back by a cross-site top-level navigation. Lax lets the cookie
  // travel with it; Strict would withhold it and the callback would find no state.
  c += "; SameSite=Lax";
  return c;
}

void redirect(Response& w, const std::string& location) {
  w.status = 302;
  w.headers.set("Location", location);
  // The Location may carry a one-time state and nonce, which must not be replayed from a cache.
  w.headers.set("Cache-Control", "no-store");
}

void ssoRedirect(Response& w, std::string_view code, std::string_view page = "/") {
  redirect(w, std::string(page) + "?sso_error=" + formEscape(code));
}

}  // namespace

std::string safeNext(std::string_view text) {
  // "/teams/3" passes. "//host" is refused because browsers read it as another site, and
  // "/api/..." because it leads to a handler, not a page.
  if (text.empty() || text.size() > kMaxNextBytes || text[0] != '/' || hasPrefix(text, "//") ||
      hasPrefix(text, "/api/"))
    return "/";
  // Browsers drop tabs and line breaks inside URLs and read "\" as "/", so
  // "/\t/host" or "/\host" would leave the site: no control character, no
  // backslash.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == '\\') return "/";
  return std::string(text);
}

namespace {

// Records an attempt at the provider (a sign-in, or with linkSession the
// link of that session's account), sets the state cookie and returns the
// provider's address; nullopt when the provider cannot be reached.
std::optional<std::string> startAtProvider(Request& r, Response& w, db::Pool& pool, Provider& provider,
                                           loginLimiter& limiter, const std::string& publicURL, int64_t trustedProxies,
                                           const std::string& next, std::optional<int64_t> linkSession) {
  const std::string key = "oidc:" + clientAddr(r, trustedProxies);
  limiter.count({key, kOIDCStartLimit});
  const std::string state = randomToken();
  const std::string nonce = randomToken();
  const std::string verifier = NewVerifier();
  const int64_t now = nowUnix();
  try {
    pool.exec("DELETE FROM oidc_logins WHERE expires_at < $1", now);
  } catch (const Failure& e) {
    logf("oidc: purge expired logins: {}", e.what());
  }
  pool.exec(
      "INSERT INTO oidc_logins (state_hash, nonce, pkce_verifier, next, expires_at, link_session_id) "
      "VALUES ($1, $2, $3, $4, $5, $6)",
      hashToken(state), nonce, verifier, next, now + kOIDCLoginLifetime, linkSession);
  std::string url;
  try {
    url = provider.AuthURL(state, nonce, verifier);
  } catch (const OIDCFailure& e) {
    logf("oidc: start login: {}", e.what());
    return std::nullopt;
  }
  w.headers.add("Set-Cookie", stateCookie(state, kOIDCLoginLifetime, cookieSecure(r, publicURL)));
  return url;
}

// The account of the live session sessionID, when the request carries that
// session's own cookie.
std::optional<int64_t> sessionAccount(db::querier& q, const Request& r, int64_t sessionID) {
  auto token = requestCookie(r, kSessionCookie);
  if (!token || token->empty()) return std::nullopt;
  auto row = q.queryRow(
      "SELECT s.user_id FROM sessions s JOIN users u ON u.id = s.user_id "
      "WHERE s.id = $1 AND s.token_hash = $2 AND s.expires_at > $3 AND u.disabled_at IS NULL",
      sessionID, hashToken(*token), nowUnix());
  if (!row) return std::nullopt;
  return db::Cols(*row).i64();
}

}  // namespace

Handler handleOIDCLogin(std::shared_ptr<db::Pool> pool, std::shared_ptr<Provider> provider,
                        std::shared_ptr<loginLimiter> limiter, std::string publicURL, int64_t trustedProxies) {
  return [=](Request& r, Response& w) {
    auto url = startAtProvider(r, w, *pool, *provider, *limiter, publicURL, trustedProxies, safeNext(r.query("next")),
                               std::nullopt);
    if (!url) {
      ssoRedirect(w, "unavailable");
      return;
    }
    redirect(w, *url);
  };
}

Handler handleOIDCLinkStart(std::shared_ptr<db::Pool> pool, std::shared_ptr<Provider> provider,
                            std::shared_ptr<loginLimiter> limiter, std::string publicURL, int64_t trustedProxies) {
  return [=](Request& r, Response& w) {
    // A browser session only: the link ends by signing that browser in
    // again, and a leaked API key must not tie the account to an identity.
    const Caller& me = callerOf(r);
    if (!me.user || me.sessionID == 0) refuse(403, "sign in with the web UI to link single sign-on");
    if (ssoLinked(*pool, me.user->id, provider->config().Issuer))
      refuse(409, "this account is already linked to single sign-on");
    auto url = startAtProvider(r, w, *pool, *provider, *limiter, publicURL, trustedProxies, "/more", me.sessionID);
    if (!url) refuse(503, "the identity provider cannot be reached; try again in a moment");
    respond(w, 200, json::object{{"url", *url}});
  };
}

namespace {

// A sign-in attempt as started: taken from oidc_logins once, by its state.
struct PendingLogin {
  std::string nonce;
  std::string verifier;
  std::string next;
  std::optional<int64_t> linkSession;  // the session that asked for a link
};

// One step of the callback: a failure of the database or of the provider is
// logged after its context and shown to the person as "failed", so that the
// details stay in the log.
template <typename Step>
auto orFailed(std::string_view context, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const Failure& e) {
    logf("oidc: {}{}", context, e.what());
    throw ssoError("failed");
  }
}

// The attempt the callback answers, consumed in one statement so that its
// state works once; the provider's refusal, and a missing, forged, stale or
// replayed state, end here.
PendingLogin takeLogin(const Request& r, db::Pool& pool) {
  if (!r.query("error").empty()) {
    logf("oidc: provider returned error {}: {}", quote(clip(r.query("error"))),
         quote(clip(r.query("error_description"))));
    throw ssoError("denied");
  }
  const std::string state = r.query("state");
  auto cookieState = requestCookie(r, kOIDCStateCookie);
  if (state.empty() || r.query("code").empty() || !cookieState || *cookieState != state) throw ssoError("expired");
  auto row = orFailed("load login state: ", [&] {
    return pool.queryRow(
        "DELETE FROM oidc_logins WHERE state_hash = $1 AND expires_at > $2 "
        "RETURNING nonce, pkce_verifier, next, link_session_id",
        hashToken(state), nowUnix());
  });
  if (!row) throw ssoError("expired");
  db::Cols c(*row);
  PendingLogin login{c.text(), c.text(), c.text(), c.opt_i64()};  // braces read left to right
  c.done();
  return login;
}

// Signs the identity in, or links it to linkUser's account; a refusal is
// logged with whom it refused.
int64_t admit(db::Pool& pool, const Identity& id, const OIDC& cfg, bool admin,
              const std::map<int64_t, std::string>& teamGrants, std::optional<int64_t> linkUser) {
  try {
    return linkUser ? linkSSO(pool, *linkUser, id, admin, teamGrants) : signInSSO(pool, id, cfg, admin, teamGrants);
  } catch (const ssoError& e) {
    logf("oidc: refused {} ({}): {}", quote(clip(id.Username)), quote(clip(id.Subject)), e.what());
    throw;
  }
}

}  // namespace

Handler handleOIDCCallback(std::shared_ptr<db::Pool> pool, std::shared_ptr<Provider> provider, std::string publicURL) {
  return [=](Request& r, Response& w) {
    w.headers.add("Set-Cookie", stateCookie("", 0, cookieSecure(r, publicURL)));
    const OIDC& cfg = provider->config();
    // A link started on the account page returns there, also when it fails.
    std::string_view page = "/";
    try {
      const PendingLogin login = takeLogin(r, *pool);
      std::optional<int64_t> linkUser;
      if (login.linkSession) {
        page = "/more";
        linkUser = orFailed("load link session: ", [&] { return sessionAccount(*pool, r, *login.linkSession); });
        // Only the browser that started the link, still signed in with the
        // same session, can finish it.
        if (!linkUser) throw ssoError("expired");
      }
      const Identity id =
          orFailed("", [&] { return provider->Exchange(r.query("code"), login.verifier, login.nonce); });
      const Grants grants = ComputeGrants(id.Groups, cfg);
      if (!grants.allowed) {
        logf("oidc: {} ({}) is in none of the allowed groups", quote(clip(id.Username)), quote(clip(id.Subject)));
        throw ssoError("not_allowed");
      }
      const std::vector<TeamGroup> teams = orFailed("load team groups: ", [&] { return loadTeamGroups(*pool); });
      const int64_t userID = orFailed(fmt::format("sign in {}: ", quote(clip(id.Username))), [&] {
        return admit(*pool, id, cfg, grants.admin, ComputeTeamGrants(teams, id.Groups), linkUser);
      });
      orFailed("start session: ", [&] { startSessionCapped(w, r, *pool, userID, publicURL, cfg.SessionMaxAge); });
      redirect(w, safeNext(login.next));
    } catch (const ssoError& e) {
      ssoRedirect(w, e.code, page);
    }
  };
}

}  // namespace mirvak::identity
