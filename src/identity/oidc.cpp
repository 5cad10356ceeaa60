#include "identity/oidc.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/http_client.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "core/url.h"
#include "http/error.h"
#include "http/helpers.h"
#include "http/middleware.h"
#include "identity/caller.h"

namespace mirvak::identity {

namespace {

constexpr auto kProviderTimeout = std::chrono::seconds(10);
constexpr size_t kMaxNextBytes = 512;
constexpr int kMaxUsernameTries = 100;

std::string formEncode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += formEscape(k);
    out.push_back('=');
    out += formEscape(v);
  }
  return out;
}

std::string base64Std(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string textMember(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

json::object parseObject(const std::string& body, std::string_view what) {
  try {
    json::value v = json::parse(body);
    if (v.is_object()) return std::move(v.as_object());
  } catch (const std::exception&) {
  }
  throw OIDCFailure(fmt::format("{} is not a JSON object", what));
}

// Only http and https endpoints, and only https when the issuer is: a
// plain-text token endpoint would carry the client secret and the codes,
// a plain-text key set could be swapped for an attacker's keys.
std::string endpoint(const json::object& doc, std::string_view key, bool required, bool secure) {
  std::string url = textMember(doc, key);
  if (url.empty() && !required) return url;
  if (!hasPrefix(url, "https://") && (secure || !hasPrefix(url, "http://")))
    throw OIDCFailure(fmt::format("discovery document has no usable {}", key));
  return url;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string stateCookie(std::string_view value, int64_t maxAge, bool secure) {
  std::string c = fmt::format("{}={}; Path=/api/oidc; Max-Age={}; HttpOnly", kOIDCStateCookie, value, maxAge);
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  return c;
}

void redirect(Response& w, const std::string& location) {
  w.status = 302;
  w.headers.set("Location", location);
  w.headers.set("Cache-Control", "no-store");
}

void ssoRedirect(Response& w, std::string_view code, std::string_view page = "/") {
  redirect(w, std::string(page) + "?sso_error=" + formEscape(code));
}

bool isNoRow(const std::optional<db::Row>& row) { return !row.has_value(); }

}  // namespace

std::string formEscape(std::string_view s) { return queryEscape(s); }

// --- Provider ---

Provider::Provider(OIDC cfg, std::string redirectURL)
    : cfg_(std::move(cfg)), redirectURL_(std::move(redirectURL)) {}

ProviderMetadata Provider::discover() {
  const auto asked = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (provider_) return *provider_;
  if (failed_ && failed_->at >= asked) throw OIDCFailure(failed_->what);
  try {
    std::string base = cfg_.Issuer;
    while (!base.empty() && base.back() == '/') base.pop_back();
    HttpResponse res =
        HttpClient::local().get(base + "/.well-known/openid-configuration", {{"Accept", "application/json"}},
                                kProviderTimeout);
    if (res.status != 200) throw OIDCFailure(fmt::format("discovery answered {}", res.status));
    ProviderMetadata md = parseDiscovery(res.body, cfg_.Issuer);
    provider_ = md;
    return md;
  } catch (const Failure& e) {
    failed_ = FailedDiscovery{std::chrono::steady_clock::now(), fmt::format("oidc discovery: {}", e.what())};
    throw OIDCFailure(failed_->what);
  }
}

ProviderMetadata parseDiscovery(const std::string& body, const std::string& issuer) {
  json::object doc = parseObject(body, "discovery document");
  ProviderMetadata md;
  md.issuer = textMember(doc, "issuer");
  // The document must speak for the issuer we were configured with, or
  // tokens of another issuer could be taken for ours.
  if (md.issuer != issuer)
    throw OIDCFailure(
        fmt::format("discovery names the issuer {}, not {}", quote(clip(md.issuer)), quote(issuer)));
  const bool secure = hasPrefix(issuer, "https://");
  md.authorizationEndpoint = endpoint(doc, "authorization_endpoint", true, secure);
  md.tokenEndpoint = endpoint(doc, "token_endpoint", true, secure);
  md.jwksURI = endpoint(doc, "jwks_uri", true, secure);
  md.deviceEndpoint = endpoint(doc, "device_authorization_endpoint", false, secure);
  if (auto it = doc.find("token_endpoint_auth_methods_supported"); it != doc.end() && it->value().is_array()) {
    bool basic = false, post = false;
    for (const auto& m : it->value().get_array()) {
      if (!m.is_string()) continue;
      basic = basic || m.get_string() == "client_secret_basic";
      post = post || m.get_string() == "client_secret_post";
    }
    md.secretInBody = post && !basic;
  }
  return md;
}

std::string Provider::AuthURL(const std::string& state, const std::string& nonce, const std::string& verifier) {
  ProviderMetadata md = discover();
  std::string scopes;
  for (const auto& s : cfg_.Scopes) {
    if (!scopes.empty()) scopes.push_back(' ');
    scopes += s;
  }
  const std::string challenge = pkceChallenge(verifier);
  std::string url = md.authorizationEndpoint;
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  url += formEncode({{"client_id", cfg_.ClientID},
                     {"redirect_uri", redirectURL_},
                     {"response_type", "code"},
                     {"scope", scopes},
                     {"state", state},
                     {"code_challenge", challenge},
                     {"code_challenge_method", "S256"},
                     {"nonce", nonce}});
  return url;
}

std::vector<oidc::Jwk> Provider::fetchKeys(const ProviderMetadata& md) {
  HttpResponse res = HttpClient::local().get(md.jwksURI, {{"Accept", "application/json"}}, kProviderTimeout);
  if (res.status != 200) throw OIDCFailure(fmt::format("key set answered {}", res.status));
  return oidc::parseKeySet(res.body);
}

Provider::KeySnapshot Provider::currentKeys(const ProviderMetadata& md) {
  std::lock_guard lock(keysMu_);
  bool fetched = false;
  if (!keys_) {
    keys_ = fetchKeys(md);
    ++keysGeneration_;
    fetched = true;
  }
  return {*keys_, keysGeneration_, fetched};
}

// Replaces snap with a newer set: one another request fetched meanwhile, or
// one fetched now. False while refetches are paused.
bool Provider::refetchKeys(const ProviderMetadata& md, KeySnapshot& snap) {
  std::lock_guard lock(keysMu_);
  if (keysGeneration_ == snap.generation) {
    if (nowUnix() < refetchAfter_) return false;
    keys_ = fetchKeys(md);
    ++keysGeneration_;
  }
  snap = {*keys_, keysGeneration_, true};
  return true;
}

void Provider::pauseRefetches() {
  std::lock_guard lock(keysMu_);
  refetchAfter_ = nowUnix() + kKeyRefetchPause;
}

json::object Provider::verify(const std::string& idToken, const std::string& nonce) {
  ProviderMetadata md = discover();
  oidc::Expectations want{md.issuer, cfg_.ClientID, nowUnix(), 60, nonce};
  KeySnapshot snap = currentKeys(md);
  try {
    return oidc::verifyIDToken(idToken, snap.keys, want);
  } catch (const oidc::UnknownKeyError&) {
    // The provider may have rotated its keys since we fetched them.
    if (snap.fetchedNow) {
      pauseRefetches();
      throw;
    }
    if (!refetchKeys(md, snap)) throw;
  }
  try {
    return oidc::verifyIDToken(idToken, snap.keys, want);
  } catch (const oidc::UnknownKeyError&) {
    pauseRefetches();  // even the provider's current set lacks the key
    throw;
  }
}

Identity Provider::Exchange(const std::string& code, const std::string& verifier, const std::string& nonce) {
  ProviderMetadata md = discover();
  HttpResponse res;
  try {
    HttpHeaderList headers{{"Content-Type", "application/x-www-form-urlencoded"},
                           {"Accept", "application/json"}};
    std::string body;
    if (md.secretInBody) {
      body = formEncode({{"grant_type", "authorization_code"},
                         {"code", code},
                         {"redirect_uri", redirectURL_},
                         {"code_verifier", verifier},
                         {"client_id", cfg_.ClientID},
                         {"client_secret", cfg_.ClientSecret}});
    } else {
      headers.emplace_back("Authorization", "Basic " + base64Std(formEscape(cfg_.ClientID) + ":" +
                                                                 formEscape(cfg_.ClientSecret)));
      body = formEncode({{"grant_type", "authorization_code"},
                         {"code", code},
                         {"redirect_uri", redirectURL_},
                         {"code_verifier", verifier},
                         {"client_id", cfg_.ClientID}});
    }
    res = HttpClient::local().post(md.tokenEndpoint, headers, body, kProviderTimeout);
  } catch (const Failure& e) {
    throw OIDCFailure(fmt::format("oidc token exchange: {}", e.what()));
  }
  if (res.status != 200) {
    // The provider's error code is safe to log; its description may echo input.
    std::string err;
    try {
      err = textMember(parseObject(res.body, "token error"), "error");
    } catch (const Failure&) {
    }
    throw OIDCFailure(fmt::format("oidc token exchange: the provider answered {} {}", res.status,
                                  quote(clip(err, 64))));
  }
  json::object tokens;
  try {
    tokens = parseObject(res.body, "token response");
  } catch (const Failure& e) {
    throw OIDCFailure(fmt::format("oidc token exchange: {}", e.what()));
  }
  const std::string idToken = textMember(tokens, "id_token");
  if (idToken.empty()) throw OIDCFailure("oidc: token response has no id_token");
  json::object claims;
  try {
    claims = verify(idToken, nonce);
  } catch (const oidc::NonceError&) {
    throw OIDCFailure("oidc: id_token nonce mismatch");
  } catch (const oidc::TokenError& e) {
    throw OIDCFailure(fmt::format("oidc: verify id_token: {}", e.what()));
  } catch (const OIDCFailure& e) {
    throw OIDCFailure(fmt::format("oidc: verify id_token: {}", e.what()));
  } catch (const HttpFailure& e) {
    throw OIDCFailure(fmt::format("oidc: verify id_token: {}", e.what()));
  }
  return identityFromClaims(claims, cfg_);
}

std::string NewVerifier() { return base64url(randomBytes(32)); }

std::string pkceChallenge(const std::string& verifier) { return base64url(sha256(verifier)); }

Identity identityFromClaims(const json::object& claims, const OIDC& cfg) {
  Identity id;
  id.Issuer = textMember(claims, "iss");
  id.Subject = textMember(claims, "sub");
  // What is stored obeys the text rule of every stored name. A subject or an
  // address cut short would name somebody else: a subject too long refuses
  // the sign-in, an address too long counts as none. A name is only shown.
  if (id.Subject.size() > kMaxNameBytes)
    throw OIDCFailure(fmt::format("oidc: the subject claim is longer than {} bytes", kMaxNameBytes));
  id.Username = std::string(utf8Prefix(textMember(claims, cfg.UsernameClaim), kMaxNameBytes));
  id.Email = textMember(claims, cfg.EmailClaim);
  if (id.Email.size() > kMaxNameBytes) id.Email.clear();
  // email_verified vouches for the "email" claim only: read from any other
  // claim, the address is unverified whatever that flag says.
  if (auto it = claims.find("email_verified");
      cfg.EmailClaim == "email" && it != claims.end() && it->value().is_bool())
    id.EmailVerified = it->value().get_bool();
  if (auto it = claims.find(cfg.GroupsClaim); it != claims.end()) {
    const json::value& g = it->value();
    if (g.is_array()) {
      for (const auto& e : g.get_array())
        if (e.is_string() && !e.get_string().empty()) id.Groups.emplace_back(e.get_string());
    } else if (g.is_string() && !g.get_string().empty()) {
      id.Groups.emplace_back(g.get_string());
    }
  }
  return id;
}

// --- grants ---

Grants ComputeGrants(const std::vector<std::string>& groups, const OIDC& cfg) {
  Grants g;
  g.allowed = cfg.AllowedGroups.empty() ||
              std::any_of(cfg.AllowedGroups.begin(), cfg.AllowedGroups.end(),
                          [&](const std::string& a) { return contains(groups, a); });
  g.admin = g.allowed && !cfg.AdminGroup.empty() && contains(groups, cfg.AdminGroup);
  return g;
}

std::map<int64_t, std::string> ComputeTeamGrants(const std::vector<TeamGroup>& teams,
                                                 const std::vector<std::string>& groups) {
  std::map<int64_t, std::string> out;
  for (const auto& t : teams) {
    if (!t.OwnerGroup.empty() && contains(groups, t.OwnerGroup)) out[t.TeamID] = "owner";
    else if (!t.MemberGroup.empty() && contains(groups, t.MemberGroup)) out[t.TeamID] = "member";
  }
  return out;
}

std::vector<TeamGroup> loadTeamGroups(db::querier& q) {
  std::vector<TeamGroup> out;
  for (const db::Row& row : q.query("SELECT id, coalesce(oidc_member_group, ''), coalesce(oidc_owner_group, '') "
                                    "FROM teams ORDER BY id")) {
    db::Cols c(row);
    TeamGroup t;
    t.TeamID = c.i64();
    t.MemberGroup = c.text();
    t.OwnerGroup = c.text();
    c.done();
    out.push_back(std::move(t));
  }
  return out;
}

std::string safeNext(std::string_view text) {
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

// --- account mapping ---

int64_t createSSOUser(db::querier& q, const Identity& id, bool ownsAddress) {
  std::string base(trimSpace(id.Username));
  if (base.empty()) base = id.Email.substr(0, id.Email.find('@'));
  if (base.empty()) base = "user";
  for (int i = 1; i <= kMaxUsernameTries; ++i) {
    std::string name = base;
    if (i > 1) {
      const std::string suffix = fmt::format("-{}", i);
      name = std::string(utf8Prefix(base, kMaxNameBytes - suffix.size())) + suffix;
    }
    auto row = q.queryRow(
        "INSERT INTO users (username, email, email_verified) VALUES ($1, $2, $3) "
        "ON CONFLICT (username) DO NOTHING RETURNING id",
        name, id.Email, ownsAddress);
    if (row) return row->i64(0);
  }
  throw OIDCFailure("no free username for " + quote(clip(base)));
}

void refreshProfile(db::querier& q, int64_t userID, const Identity& id, const OIDC& cfg) {
  // Trimmed as when the account was made, or every later sign-in would
  // rename it to the padded claim.
  const std::string username(trimSpace(id.Username));
  if (!username.empty())
    q.exec("UPDATE users SET username = $1 WHERE id = $2 AND username <> $1 "
           "AND NOT EXISTS (SELECT 1 FROM users WHERE username = $1 AND id <> $2)",
           username, userID);
  // Only an address the provider vouches for (or that we are told to
  // trust) replaces the stored one, and the account owns it from then on,
  // unless another account owns it already: linking by email trusts the
  // addresses accounts own.
  if (!id.Email.empty() && (id.EmailVerified || cfg.TrustEmail))
    q.exec("UPDATE users SET email = $1, email_verified = true WHERE id = $2 AND (email <> $1 OR NOT email_verified) "
           "AND NOT EXISTS (SELECT 1 FROM users WHERE lower(email) = lower($1) AND email_verified AND id <> $2)",
           id.Email, userID);
}

int64_t resolveSSOUser(db::querier& q, const Identity& id, const OIDC& cfg) {
  if (auto row = q.queryRow("UPDATE user_identities SET last_login_at = $3 WHERE issuer = $1 AND subject = $2 "
                            "RETURNING user_id",
                            id.Issuer, id.Subject, nowUnix())) {
    const int64_t userID = row->i64(0);
    refreshProfile(q, userID, id, cfg);
    return userID;
  }
  if (id.Email.empty()) throw ssoError("no_email");
  const bool usable = id.EmailVerified || cfg.TrustEmail;
  // Only accounts that own their address are found by it: one made from an
  // address nobody vouched for must not keep its owner out.
  db::Result matches = q.query(
      "SELECT id, password_hash IS NOT NULL FROM users WHERE lower(email) = lower($1) AND email_verified "
      "ORDER BY id LIMIT 2",
      id.Email);
  int64_t userID = 0;
  if (matches.empty()) {
    if (isNoRow(q.queryRow("SELECT 1 FROM users LIMIT 1"))) throw ssoError("not_bootstrapped");
    userID = createSSOUser(q, id, usable);
  } else {
    // Two accounts whose addresses differ only in case: neither is clearly the person's.
    if (matches.size() > 1) throw ssoError("email_conflict");
    userID = matches[0].i64(0);
    if (auto linked = q.queryRow("SELECT subject FROM user_identities WHERE user_id = $1 AND issuer = $2 "
                                 "ORDER BY subject = $3 DESC LIMIT 1",
                                 userID, id.Issuer, id.Subject)) {
      // A concurrent first sign-in of this same identity has just linked it.
      if (linked->text(0) == id.Subject) return userID;
      throw ssoError("email_conflict");
    }
    if (!usable) throw ssoError("email_conflict");
    // Whoever set that password, perhaps not the address's owner, would
    // keep it: the person signs in with it and links from the account page.
    if (matches[0].boolean(1)) throw ssoError("email_conflict");
  }
  q.exec("INSERT INTO user_identities (user_id, issuer, subject, created_at, last_login_at) "
         "VALUES ($1, $2, $3, $4, $4)",
         userID, id.Issuer, id.Subject, nowUnix());
  return userID;
}

namespace {

// Groups that no longer make the person an administrator take back what
// they granted, but never the last enabled administrator's flag.
void withdrawGrantedAdmin(db::querier& q, int64_t userID) {
  auto granted = q.queryRow("SELECT username, is_admin FROM users WHERE id = $1 AND admin_source = 'oidc'", userID);
  if (!granted) return;
  if (granted->boolean(1)) {
    // The administrator rows in the order administration locks them, so
    // that two last administrators signing in at once cannot both go.
    q.query("SELECT id FROM users WHERE is_admin ORDER BY id FOR UPDATE");
    if (!q.queryRow("SELECT 1 FROM users WHERE id <> $1 AND is_admin AND disabled_at IS NULL", userID)) {
      logf("oidc: {} keeps the administrator flag the groups no longer grant: no other enabled administrator",
           quote(clip(granted->text(0))));
      return;
    }
  }
  q.exec("UPDATE users SET is_admin = false, admin_source = 'manual' WHERE id = $1", userID);
}

}  // namespace

void syncGrants(db::querier& q, int64_t userID, bool admin, const std::map<int64_t, std::string>& teamGrants) {
  if (admin)
    q.exec("UPDATE users SET is_admin = true, admin_source = 'oidc' WHERE id = $1 AND NOT is_admin", userID);
  else
    withdrawGrantedAdmin(q, userID);
  const int64_t now = nowUnix();
  std::string granted = "{";
  for (const auto& [teamID, role] : teamGrants) {
    q.exec("INSERT INTO team_members (team_id, user_id, role, source, joined_at) VALUES ($1, $2, $3, 'oidc', $4) "
           "ON CONFLICT (team_id, user_id) DO UPDATE SET role = EXCLUDED.role, source = 'oidc' "
           "WHERE team_members.source = 'oidc' OR (EXCLUDED.role = 'owner' AND team_members.role = 'member')",
           teamID, userID, role, now);
    if (granted.size() > 1) granted.push_back(',');
    granted += std::to_string(teamID);
  }
  granted.push_back('}');
  q.exec("DELETE FROM team_members WHERE user_id = $1 AND source = 'oidc' AND NOT (team_id = ANY ($2::bigint[]))",
         userID, granted);
}

int64_t signInSSO(db::Pool& pool, const Identity& id, const OIDC& cfg, bool admin,
                  const std::map<int64_t, std::string>& teamGrants) {
  db::Tx tx(pool);
  const int64_t userID = resolveSSOUser(tx, id, cfg);
  auto disabled = tx.queryRow("SELECT disabled_at IS NOT NULL FROM users WHERE id = $1", userID);
  if (!disabled || disabled->boolean(0)) throw ssoError("disabled");
  syncGrants(tx, userID, admin, teamGrants);
  tx.commit();
  return userID;
}

int64_t linkSSO(db::Pool& pool, int64_t userID, const Identity& id, bool admin,
                const std::map<int64_t, std::string>& teamGrants) {
  db::Tx tx(pool);
  auto user = tx.queryRow("SELECT disabled_at IS NOT NULL FROM users WHERE id = $1 FOR UPDATE", userID);
  if (!user || user->boolean(0)) throw ssoError("disabled");
  if (auto owner = tx.queryRow("SELECT user_id FROM user_identities WHERE issuer = $1 AND subject = $2", id.Issuer,
                               id.Subject)) {
    if (owner->i64(0) != userID) throw ssoError("identity_in_use");
  } else {
    if (tx.queryRow("SELECT 1 FROM user_identities WHERE user_id = $1 AND issuer = $2", userID, id.Issuer))
      throw ssoError("already_linked");
    tx.exec("INSERT INTO user_identities (user_id, issuer, subject, created_at, last_login_at) "
            "VALUES ($1, $2, $3, $4, $4)",
            userID, id.Issuer, id.Subject, nowUnix());
  }
  // From now on the provider alone lets the account in: the password goes,
  // and so does every session begun with it.
  tx.exec("UPDATE users SET password_hash = NULL WHERE id = $1", userID);
  tx.exec("DELETE FROM sessions WHERE user_id = $1", userID);
  syncGrants(tx, userID, admin, teamGrants);
  tx.commit();
  return userID;
}

// --- handlers ---

namespace {

// Records an attempt at the provider (a sign-in, or with linkSession the
// link of that session's account), sets the state cookie and returns the
// provider's address; nullopt when the provider cannot be reached.
std::optional<std::string> startAtProvider(Request& r, Response& w, db::Pool& pool, Provider& provider,
                                           loginLimiter& limiter, const std::string& publicURL,
                                           int64_t trustedProxies, const std::string& next,
                                           std::optional<int64_t> linkSession) {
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
  pool.exec("INSERT INTO oidc_logins (state_hash, nonce, pkce_verifier, next, expires_at, link_session_id) "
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
  auto row = q.queryRow("SELECT s.user_id FROM sessions s JOIN users u ON u.id = s.user_id "
                        "WHERE s.id = $1 AND s.token_hash = $2 AND s.expires_at > $3 AND u.disabled_at IS NULL",
                        sessionID, hashToken(*token), nowUnix());
  if (!row) return std::nullopt;
  return row->i64(0);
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

Handler handleOIDCCallback(std::shared_ptr<db::Pool> pool, std::shared_ptr<Provider> provider,
                           std::string publicURL) {
  return [=](Request& r, Response& w) {
    w.headers.add("Set-Cookie", stateCookie("", 0, cookieSecure(r, publicURL)));
    const OIDC& cfg = provider->config();
    if (!r.query("error").empty()) {
      logf("oidc: provider returned error {}: {}", quote(clip(r.query("error"))),
           quote(clip(r.query("error_description"))));
      ssoRedirect(w, "denied");
      return;
    }
    const std::string state = r.query("state");
    const std::string code = r.query("code");
    auto cookieState = requestCookie(r, kOIDCStateCookie);
    if (state.empty() || code.empty() || !cookieState || *cookieState != state) {
      ssoRedirect(w, "expired");
      return;
    }
    std::optional<db::Row> login;
    try {
      login = pool->queryRow("DELETE FROM oidc_logins WHERE state_hash = $1 AND expires_at > $2 "
                             "RETURNING nonce, pkce_verifier, next, link_session_id",
                             hashToken(state), nowUnix());
    } catch (const Failure& e) {
      logf("oidc: load login state: {}", e.what());
      ssoRedirect(w, "failed");
      return;
    }
    if (!login) {
      ssoRedirect(w, "expired");
      return;
    }
    const std::string nonce = login->text(0), verifier = login->text(1), next = login->text(2);
    // A link started on the account page returns there, also when it fails.
    const std::optional<int64_t> linkSession = login->opt_i64(3);
    auto fail = [&](std::string_view code) { ssoRedirect(w, code, linkSession ? "/more" : "/"); };
    std::optional<int64_t> linkUser;
    if (linkSession) {
      try {
        linkUser = sessionAccount(*pool, r, *linkSession);
      } catch (const Failure& e) {
        logf("oidc: load link session: {}", e.what());
        fail("failed");
        return;
      }
      // Only the browser that started the link, still signed in with the
      // same session, can finish it.
      if (!linkUser) {
        fail("expired");
        return;
      }
    }

    Identity id;
    try {
      id = provider->Exchange(code, verifier, nonce);
    } catch (const Failure& e) {
      logf("oidc: {}", e.what());
      fail("failed");
      return;
    }
    const Grants grants = ComputeGrants(id.Groups, cfg);
    if (!grants.allowed) {
      logf("oidc: {} ({}) is in none of the allowed groups", quote(clip(id.Username)), quote(clip(id.Subject)));
      fail("not_allowed");
      return;
    }
    std::vector<TeamGroup> teams;
    try {
      teams = loadTeamGroups(*pool);
    } catch (const Failure& e) {
      logf("oidc: load team groups: {}", e.what());
      fail("failed");
      return;
    }
    int64_t userID = 0;
    try {
      const auto teamGrants = ComputeTeamGrants(teams, id.Groups);
      userID = linkUser ? linkSSO(*pool, *linkUser, id, grants.admin, teamGrants)
                        : signInSSO(*pool, id, cfg, grants.admin, teamGrants);
    } catch (const ssoError& e) {
      logf("oidc: refused {} ({}): {}", quote(clip(id.Username)), quote(clip(id.Subject)), e.what());
      fail(e.code);
      return;
    } catch (const Failure& e) {
      logf("oidc: sign in {}: {}", quote(clip(id.Username)), e.what());
      fail("failed");
      return;
    }
    try {
      startSessionCapped(w, r, *pool, userID, publicURL, cfg.SessionMaxAge);
    } catch (const Failure& e) {
      logf("oidc: start session: {}", e.what());
      fail("failed");
      return;
    }
    redirect(w, safeNext(next));
  };
}

Handler handleGetTeamOIDCGroups(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    requireTeamMember(r, teamID);
    auto row = pool->queryRow(
        "SELECT coalesce(oidc_member_group, ''), coalesce(oidc_owner_group, '') FROM teams WHERE id = $1", teamID);
    if (!row) refuse(404, "not found");
    respond(w, 200, json::object{{"member_group", row->text(0)}, {"owner_group", row->text(1)}});
  };
}

Handler handleSetTeamOIDCGroups(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    requireTeamOwner(r, teamID);
    std::string member, owner;
    decodeBody(r, [&](JsonIn& in) {
      in.field("member_group", member);
      in.field("owner_group", owner);
    });
    auto orNull = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
    if (pool->exec("UPDATE teams SET oidc_member_group = $1, oidc_owner_group = $2 WHERE id = $3", orNull(member),
                   orNull(owner), teamID) == 0)
      refuse(404, "not found");
    noContent(w);
  };
}

}  // namespace mirvak::identity
