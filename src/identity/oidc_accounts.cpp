#include "identity/oidc_accounts.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/time.h"

namespace mirvak::identity {

namespace {

constexpr int kMaxUsernameTries = 100;

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// --- grants ---

Grants ComputeGrants(const std::vector<std::string>& groups, const OIDC& cfg) {
  Grants g;
  g.allowed = cfg.AllowedGroups.empty() || std::any_of(cfg.AllowedGroups.begin(), cfg.AllowedGroups.end(),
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
    if (row) return db::Cols(*row).i64();
  }
  throw OIDCFailure("no free username for " + quote(clip(base)));
}

void refreshProfile(db::querier& q, int64_t userID, const Identity& id, const OIDC& cfg) {
  // Trimmed as when the account was made, or every later sign-in would
  // rename it to the padded claim.
  const std::string username(trimSpace(id.Username));
  if (!username.empty())
    q.exec(
        "UPDATE users SET username = $1 WHERE id = $2 AND username <> $1 "
        "AND NOT EXISTS (SELECT 1 FROM users WHERE username = $1 AND id <> $2)",
        username, userID);
  // Only an address the provider vouches for (or that we are told to
  // trust) replaces the stored one, and the account owns it from then on,
  // unless another account owns it already: linking by email trusts the
  // addresses accounts own.
  if (!id.Email.empty() && (id.EmailVerified || cfg.TrustEmail))
    q.exec(
        "UPDATE users SET email = $1, email_verified = true WHERE id = $2 AND (email <> $1 OR NOT email_verified) "
        "AND NOT EXISTS (SELECT 1 FROM users WHERE lower(email) = lower($1) AND email_verified AND id <> $2)",
        id.Email, userID);
}

int64_t resolveSSOUser(db::querier& q, const Identity& id, const OIDC& cfg) {
  if (auto row = q.queryRow("UPDATE user_identities SET last_login_at = $3 WHERE issuer = $1 AND subject = $2 "
                            "RETURNING user_id",
                            id.Issuer, id.Subject, nowUnix())) {
    const int64_t userID = db::Cols(*row).i64();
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
    if (!q.queryRow("SELECT 1 FROM users LIMIT 1")) throw ssoError("not_bootstrapped");
    userID = createSSOUser(q, id, usable);
  } else {
    // Two accounts whose addresses differ only in case: neither is clearly the person's.
    if (matches.size() > 1) throw ssoError("email_conflict");
    db::Cols match(matches[0]);
    userID = match.i64();
    const bool hasPassword = match.boolean();
    match.done();
    if (auto linked = q.queryRow("SELECT subject FROM user_identities WHERE user_id = $1 AND issuer = $2 "
                                 "ORDER BY subject = $3 DESC LIMIT 1",
                                 userID, id.Issuer, id.Subject)) {
      // A concurrent first sign-in of this same identity has just linked it.
      if (db::Cols(*linked).text() == id.Subject) return userID;
      throw ssoError("email_conflict");
    }
    if (!usable) throw ssoError("email_conflict");
    // Whoever set that password, perhaps not the address's owner, would
    // keep it: the person signs in with it and links from the account page.
    if (hasPassword) throw ssoError("email_conflict");
  }
  q.exec(
      "INSERT INTO user_identities (user_id, issuer, subject, created_at, last_login_at) "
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
  db::Cols c(*granted);
  const std::string username = c.text();
  const bool isAdmin = c.boolean();
  c.done();
  if (isAdmin) {
    // The administrator rows in the order administration locks them, so
    // that two last administrators signing in at once cannot both go.
    q.query("SELECT id FROM users WHERE is_admin ORDER BY id FOR UPDATE");
    if (!q.queryRow("SELECT 1 FROM users WHERE id <> $1 AND is_admin AND disabled_at IS NULL", userID)) {
      logf("oidc: {} keeps the administrator flag the groups no longer grant: no other enabled administrator",
           quote(clip(username)));
      return;
    }
  }
  q.exec("UPDATE users SET is_admin = false, admin_source = 'manual' WHERE id = $1", userID);
}

}  // namespace

void syncGrants(db::querier& q, int64_t userID, bool admin, const std::map<int64_t, std::string>& teamGrants) {
  if (admin) q.exec("UPDATE users SET is_admin = true, admin_source = 'oidc' WHERE id = $1 AND NOT is_admin", userID);
  else withdrawGrantedAdmin(q, userID);
  const int64_t now = nowUnix();
  std::string granted = "{";
  for (const auto& [teamID, role] : teamGrants) {
    q.exec(
        "INSERT INTO team_members (team_id, user_id, role, source, joined_at) VALUES ($1, $2, $3, 'oidc', $4) "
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
  if (!disabled || db::Cols(*disabled).boolean()) throw ssoError("disabled");
  syncGrants(tx, userID, admin, teamGrants);
  tx.commit();
  return userID;
}

int64_t linkSSO(db::Pool& pool, int64_t userID, const Identity& id, bool admin,
                const std::map<int64_t, std::string>& teamGrants) {
  db::Tx tx(pool);
  auto user = tx.queryRow("SELECT disabled_at IS NOT NULL FROM users WHERE id = $1 FOR UPDATE", userID);
  if (!user || db::Cols(*user).boolean()) throw ssoError("disabled");
  if (auto owner = tx.queryRow("SELECT user_id FROM user_identities WHERE issuer = $1 AND subject = $2", id.Issuer,
                               id.Subject)) {
    if (db::Cols(*owner).i64() != userID) throw ssoError("identity_in_use");
  } else {
    if (tx.queryRow("SELECT 1 FROM user_identities WHERE user_id = $1 AND issuer = $2", userID, id.Issuer))
      throw ssoError("already_linked");
    tx.exec(
        "INSERT INTO user_identities (user_id, issuer, subject, created_at, last_login_at) "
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

}  // namespace mirvak::identity
