#include "identity/caller.h"

#include <fmt/format.h>

#include <exception>

#include "core/log.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/auth.h"

namespace mirvak::identity {

namespace {

// Keys and sessions are stamped at most this often, so steady traffic does
// not turn every authenticated read into a write.
constexpr int64_t kKeyStampEvery = 300;
constexpr int64_t kSessionRenewEvery = 3600;

const Caller& emptyCaller() {
  static const Caller empty;
  return empty;
}

// Stamps a key's or session's last use. A failed stamp only makes the
// record of use older; the request it belongs to goes on.
template <class... A>
void stamp(db::querier& q, std::string_view what, std::string_view sql, const A&... a) {
  try {
    q.exec(sql, a...);
  } catch (const Failure& e) {
    logDebugf("auth: stamp {}: {}", what, e.what());
  }
}

std::optional<serviceAccountPrincipal> serviceAccountFor(db::querier& q, const std::string& hash, int64_t now) {
  auto row = q.queryRow(
      "SELECT k.id, a.id, a.name, a.scope, COALESCE(a.team_id, 0), k.last_used_at "
      "FROM service_account_keys k JOIN service_accounts a ON a.id = k.service_account_id "
      "WHERE k.key_hash = $1",
      hash);
  if (!row) return std::nullopt;
  db::Cols c(*row);
  int64_t keyID = 0;
  std::optional<int64_t> lastUsed;
  serviceAccountPrincipal p;
  c.into(keyID, p.id, p.name, p.scope, p.teamID, lastUsed);
  c.done();
  if (!lastUsed || *lastUsed < now - kKeyStampEvery)
    stamp(q, "service account key", "UPDATE service_account_keys SET last_used_at = $2 WHERE id = $1", keyID, now);
  return p;
}

// The person's record (active accounts only), the two flags the console's
// first call needs, and team roles: every authenticated request pays for
// this look-up, so the credential, the person and the memberships come in
// one round trip. A disabled or deleted account is refused like an unknown
// credential.
constexpr std::string_view kPersonColumns =
    "u.id, u.username, u.email, u.created_at, u.ntfy_topic, u.is_admin, u.admin_source, u.disabled_at, "
    "u.password_hash IS NOT NULL, u.onboarding_dismissed_at IS NOT NULL, m.team_id, m.role ";

// The rows after the credential's two columns: the person (the same in
// every row), then one membership a row (none: a NULL team).
Caller personFrom(const db::Result& rows) {
  Caller out;
  db::Cols c(rows[0], 2);
  out.user = scanUser(c);
  c.into(out.hasPassword, out.onboardingDismissed);
  const int membershipAt = c.position();
  for (const auto& row : rows) {
    db::Cols m(row, membershipAt);
    std::optional<int64_t> teamID;
    std::optional<std::string> role;
    m.into(teamID, role);
    m.done();
    if (teamID) out.memberships.push_back({*teamID, role.value_or("")});
  }
  return out;
}

// The credential's row id and last use, the first two columns.
std::pair<int64_t, std::optional<int64_t>> credentialOf(const db::Row& row) {
  db::Cols c(row);
  std::pair<int64_t, std::optional<int64_t>> out;
  c.into(out.first, out.second);
  return out;
}

// The look-up of the person a credential names: the credential's row id
// and last use lead the select list; `table` is aliased c.
std::string personQuery(std::string_view table, std::string_view lastUse, std::string_view match) {
  return fmt::format(
      "SELECT c.id, c.{}, {}FROM {} c JOIN users u ON u.id = c.user_id "
      "LEFT JOIN team_members m ON m.user_id = u.id "
      "WHERE {} AND u.disabled_at IS NULL ORDER BY m.team_id",
      lastUse, kPersonColumns, table, match);
}

// The person behind a personal API key that has not expired.
std::optional<Caller> apiKeyPerson(db::querier& q, const std::string& hash, int64_t now) {
  static const std::string sql =
      personQuery("api_keys", "last_used_at", "c.key_hash = $1 AND (c.expires_at IS NULL OR c.expires_at > $2)");
  db::Result rows = q.query(sql, hash, now);
  if (rows.empty()) return std::nullopt;
  const auto [keyID, lastUsed] = credentialOf(rows[0]);
  if (!lastUsed || *lastUsed < now - kKeyStampEvery)
    stamp(q, "api key", "UPDATE api_keys SET last_used_at = $2 WHERE id = $1", keyID, now);
  return personFrom(rows);
}

// The person behind a live session, renewing it (sliding, never past its
// cap) when it was last seen more than an hour ago.
std::optional<Caller> sessionPerson(db::querier& q, const std::string& hash, int64_t now) {
  static const std::string sql = personQuery("sessions", "last_seen_at", "c.token_hash = $1 AND c.expires_at > $2");
  db::Result rows = q.query(sql, hash, now);
  if (rows.empty()) return std::nullopt;
  const auto [sessionID, lastSeen] = credentialOf(rows[0]);
  if (lastSeen.value_or(0) < now - kSessionRenewEvery)
    stamp(q, "session",
          "UPDATE sessions SET last_seen_at = $2, "
          "expires_at = LEAST($3::bigint, COALESCE(max_expires_at, $3::bigint)) WHERE id = $1",
          sessionID, now, now + kSessionLifetime);
  Caller out = personFrom(rows);
  out.sessionID = sessionID;
  return out;
}

[[noreturn]] void unauthorized() { refuse(401, "unauthorized"); }

// Who the request's credential names. Refuses (401, or 403 for a cookie
// sent cross-site); a database failure propagates, so an outage is never
// mistaken for a bad credential.
Caller resolveCaller(db::Pool& pool, const Request& r) {
  const int64_t now = nowUnix();
  std::string_view authz = r.headers.get("Authorization");
  auto cookie = requestCookie(r, kSessionCookie);
  // Nothing to look up: answered without touching the database.
  constexpr std::string_view scheme = "Bearer ";
  if (authz.empty() && (!cookie || cookie->empty())) unauthorized();
  if (!authz.empty() && (!hasPrefix(authz, scheme) || authz.size() == scheme.size())) unauthorized();
  // One connection for the whole look-up, given back before the handler runs.
  db::PooledConn conn = pool.acquire(r.cancel);

  if (!authz.empty()) {
    // A request that names a key is judged by that key alone, never by its cookie.
    const std::string hash = hashToken(authz.substr(scheme.size()));
    if (auto person = apiKeyPerson(conn, hash, now)) return std::move(*person);
    auto sa = serviceAccountFor(conn, hash, now);
    if (!sa) unauthorized();
    Caller out;
    if (sa->scope == "team") out.memberships.push_back({sa->teamID, "owner"});
    out.sa = std::move(*sa);
    return out;
  }

  auto person = sessionPerson(conn, hashToken(*cookie), now);
  if (!person) unauthorized();
  if (!crossOriginAllowed(r)) refuse(403, "cross-origin request rejected");
  return std::move(*person);
}

}  // namespace

std::optional<User> Caller::AsHuman() const { return user; }

std::optional<int64_t> Caller::ServiceAccountID() const {
  if (sa) return sa->id;
  return std::nullopt;
}

std::optional<std::string> Caller::ServiceAccountName() const {
  if (sa) return sa->name;
  return std::nullopt;
}

bool Caller::IsAdmin() const { return user && user->isAdmin; }

bool Caller::IsInstanceServiceAccount() const { return sa && sa->scope == "instance"; }

const Caller& callerOf(const Request& r) { return r.caller ? *r.caller : emptyCaller(); }

std::optional<User> userFromContext(const Request& r) { return callerOf(r).AsHuman(); }

bool isInstanceServiceAccount(const Request& r) { return callerOf(r).IsInstanceServiceAccount(); }

bool callerIsAdmin(const Request& r) { return callerOf(r).IsAdmin(); }

std::vector<int64_t> callerTeamIDs(const Request& r) {
  std::vector<int64_t> ids;
  for (const auto& m : callerOf(r).memberships) ids.push_back(m.teamID);
  return ids;
}

std::optional<std::string> callerRole(const Request& r, int64_t teamID) {
  for (const auto& m : callerOf(r).memberships) {
    if (m.teamID == teamID) return m.role;
  }
  return std::nullopt;
}

bool callerOwnsTeam(const Request& r, int64_t teamID) {
  if (isInstanceServiceAccount(r)) return true;
  auto role = callerRole(r, teamID);
  return role && *role == "owner";
}

std::optional<int64_t> sessionFromContext(const Request& r) {
  if (int64_t id = callerOf(r).sessionID; id != 0) return id;
  return std::nullopt;
}

void requireSelfOrAdmin(const Request& r, int64_t userID) {
  const Caller& c = callerOf(r);
  if (!c.user || (c.user->id != userID && !c.user->isAdmin)) refuse(403, "administrator access required");
}

void requireTeamMember(const Request& r, int64_t teamID) {
  if (!callerRole(r, teamID)) refuse(404, "not found");
}

void requireTeamOwner(const Request& r, int64_t teamID) {
  auto role = callerRole(r, teamID);
  if (role && *role == "owner") return;
  if (isInstanceServiceAccount(r) || callerIsAdmin(r)) return;
  // Strangers cannot tell whether the team exists.
  if (role) refuse(403, "team owner access required");
  refuse(404, "not found");
}

Middleware AuthMiddleware(std::shared_ptr<db::Pool> pool) {
  return [pool](Handler next) -> Handler {
    return [pool, next = std::move(next)](Request& r, Response& w) {
      r.caller = std::make_shared<const Caller>(resolveCaller(*pool, r));
      next(r, w);
    };
  };
}

Handler AdminOnly(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    if (!callerIsAdmin(r)) refuse(403, "administrator access required");
    next(r, w);
  };
}

Middleware OperatorModeBlock(Config cfg) {
  if (!cfg.OperatorMode) return [](Handler next) { return next; };
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& r, Response& w) {
      // Only the automation's own accounts pass: a team-scoped account is
      // something any owner can mint, so it would be a way around the block.
      if (!isInstanceServiceAccount(r)) {
        ApiError e(403,
                   "this server is in operator mode; edit this through your GitOps source "
                   "instead of the web UI or API");
        e.extra["reason"] = "operator_managed";
        throw e;
      }
      next(r, w);
    };
  };
}

Middleware passwordLoginOnly(bool passwordLoginEnabled) {
  if (passwordLoginEnabled) return [](Handler next) { return next; };
  return [](Handler) -> Handler {
    return [](Request&, Response&) { refuse(403, "password login is disabled on this server"); };
  };
}

namespace {

// The host (with port) of an Origin value such as "https://a.example:8443";
// empty when it has no authority ("null", garbage).
std::string_view originHost(std::string_view origin) {
  auto p = origin.find("://");
  if (p == std::string_view::npos) return {};
  std::string_view rest = origin.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

}  // namespace

bool crossOriginAllowed(const Request& r) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return true;
  std::string_view site = r.headers.get("Sec-Fetch-Site");
  if (!site.empty()) return site == "same-origin" || site == "none";
  std::string_view origin = r.headers.get("Origin");
  if (origin.empty()) return true;  // not sent by a browser
  std::string_view host = originHost(origin);
  return !host.empty() && host == r.headers.get("Host");
}

}  // namespace mirvak::identity
