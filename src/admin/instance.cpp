#include "admin/instance.h"

#include <optional>
#include <string>

#include "core/time.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "identity/user.h"

namespace mirvak::admin {

namespace {

// Every change that could take away an administrator first locks the
// administrator rows (in a fixed order), so that two administrators acting
// on each other at once are serialised and the second sees the first's
// result.
constexpr std::string_view kLockAdmins = "SELECT id FROM users WHERE is_admin ORDER BY id FOR UPDATE";
// Read after the lock: the caller may have lost the right, or the account,
// while waiting for it.
constexpr std::string_view kCallerStillAdmin = "SELECT 1 FROM users WHERE id = $1 AND is_admin AND disabled_at IS NULL";

// adminTeamJSON reads these columns by position, so the two must change together. The counts are
// subqueries because joining both tables would multiply them: 3 members and 4 open incidents would
// give 12 rows.
constexpr std::string_view kAdminTeamColumns =
    "t.id, t.name, t.created_at, "
    "(SELECT count(*) FROM team_members m WHERE m.team_id = t.id), "
    "(SELECT count(*) FROM incidents i WHERE i.team_id = t.id AND i.resolved_at IS NULL), "
    "t.oidc_member_group, t.oidc_owner_group";

json::object adminTeamJSON(const db::Row& row) {
  db::Cols c(row);
  json::object o;
  o["id"] = c.i64();
  o["name"] = c.text();
  o["created_at"] = rfc3339(c.i64());
  o["members"] = c.i64();
  o["open_incidents"] = c.i64();
  // The initialiser reads the column even when the key is then left out, which keeps the next read
  // on the right column. Null and empty groups are both omitted.
  if (auto g = c.opt_text(); g && !g->empty()) o["oidc_member_group"] = *g;
  if (auto g = c.opt_text(); g && !g->empty()) o["oidc_owner_group"] = *g;
  c.done();
  return o;
}

int64_t userParam(const Request& r) { return idParam(r, "id", "invalid user id"); }

// Dereferences the caller's user, so these handlers need a request made by a user.
int64_t callerID(const Request& r) { return identity::callerOf(r).user->id; }

// Opens the transaction of a change that may take an administrator away:
// the administrator rows locked, the caller checked again under the lock.
void lockAdminsAsCaller(db::Tx& tx, const Request& r) {
  // Run for its row locks; the ids it returns are not used. The locks last until the transaction
  // ends, so they also cover the checks and the write that follow in the handler.
  tx.query(kLockAdmins);
  if (!tx.queryRow(kCallerStillAdmin, callerID(r))) refuse(403, "administrator access required");
}

// Callers pass the pool after their commit, so a user deleted in between is answered with 404.
void answerUser(Response& w, db::querier& q, int64_t id) {
  auto u = identity::fetchUser(q, id);
  if (!u) refuse(404, "user not found");
  respond(w, 200, u->toJSON());
}

}  // namespace

bool isLastAdmin(std::stop_token, db::querier& q, int64_t userID) {
  return db::single<bool>(
      db::expectRow(q.queryRow("SELECT EXISTS (SELECT 1 FROM users WHERE id = $1 AND is_admin) "
                               "   AND NOT EXISTS (SELECT 1 FROM users WHERE id <> $1 AND is_admin)",
                               userID),
                    "is last admin"));
}

Handler handleCreateUser(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    std::string username, email;
    decodeBody(r, [&](JsonIn& in) {
      in.field("username", username);
      in.field("email", email);
    });
    if (username.empty() || email.empty()) refuse(400, "username and email are required");
    auto row = conflictOnDuplicate("username or email already exists", [&] {
      return pool->queryRow("INSERT INTO users (username, email) VALUES ($1, $2) RETURNING id", username, email);
    });
    auto u = identity::fetchUser(*pool, db::single<int64_t>(db::expectRow(std::move(row), "insert user")));
    if (!u) throw Failure("read new user: no such user");
    respond(w, 201, u->toJSON());
  };
}

Handler handleDeleteUser(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t id = userParam(r);
    if (id == callerID(r)) refuse(409, "cannot delete your own account");
    db::Tx tx(*pool, r.cancel);
    lockAdminsAsCaller(tx, r);
    if (isLastAdmin(r.cancel, tx, id)) refuse(409, "cannot delete the last administrator");
    if (tx.exec("DELETE FROM users WHERE id = $1", id) == 0) refuse(404, "user not found");
    tx.commit();
    noContent(w);
  };
}

Handler handleSetAdmin(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t id = userParam(r);
    const bool isAdmin = requiredFlag(r, "is_admin");

    db::Tx tx(*pool, r.cancel);
    if (!isAdmin) {
      lockAdminsAsCaller(tx, r);
      if (id == callerID(r)) refuse(409, "cannot revoke your own administrator access");
      if (isLastAdmin(r.cancel, tx, id)) refuse(409, "cannot revoke the last administrator");
    }
    // A change made here is an administrator's: a flag single sign-on
    // granted is taken back at once (the next sign-in grants it again only
    // if the groups still say so), and a flag given here is not the groups'
    // to take away. Setting the flag it already has changes nothing.
    if (tx.exec("UPDATE users SET is_admin = $2, "
                "admin_source = CASE WHEN is_admin = $2 THEN admin_source ELSE 'manual' END WHERE id = $1",
                id, isAdmin) == 0)
      refuse(404, "user not found");
    tx.commit();
    answerUser(w, *pool, id);
  };
}

Handler handleSetUserDisabled(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t id = userParam(r);
    const bool disabled = requiredFlag(r, "disabled");

    db::Tx tx(*pool, r.cancel);
    int64_t changed = 0;
    if (disabled) {
      if (id == callerID(r)) refuse(409, "cannot disable your own account");
      lockAdminsAsCaller(tx, r);
      if (isLastAdmin(r.cancel, tx, id)) refuse(409, "cannot disable the last administrator");
      // A user disabled earlier keeps the first time.
      changed = tx.exec("UPDATE users SET disabled_at = $2 WHERE id = $1 AND disabled_at IS NULL", id, nowUnix());
    } else {
      changed = tx.exec("UPDATE users SET disabled_at = NULL WHERE id = $1", id);
    }
    if (changed == 0 && !tx.queryRow("SELECT 1 FROM users WHERE id = $1", id)) refuse(404, "user not found");
    if (disabled) tx.exec("DELETE FROM sessions WHERE user_id = $1", id);
    tx.commit();
    answerUser(w, *pool, id);
  };
}

Handler handleAdminListTeams(std::shared_ptr<db::Pool> pool) {
  return [pool](Request&, Response& w) {
    static const std::string sql = fmt::format("SELECT {} FROM teams t ORDER BY t.name, t.id", kAdminTeamColumns);
    json::array out;
    for (const auto& row : pool->query(sql)) out.push_back(adminTeamJSON(row));
    respond(w, 200, out);
  };
}

Handler handleAdminGetTeam(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    static const std::string sql = fmt::format("SELECT {} FROM teams t WHERE t.id = $1", kAdminTeamColumns);
    auto team = pool->queryRow(sql, teamID);
    if (!team) refuse(404, "not found");
    json::array members;
    for (const auto& row : pool->query("SELECT m.team_id, m.user_id, u.username, m.role, m.joined_at, m.source "
                                       "FROM team_members m JOIN users u ON u.id = m.user_id "
                                       "WHERE m.team_id = $1 ORDER BY u.username, u.id",
                                       teamID)) {
      db::Cols c(row);
      json::object m;
      m["team_id"] = c.i64();
      m["user_id"] = c.i64();
      m["username"] = c.text();
      m["role"] = c.text();
      m["joined_at"] = rfc3339(c.i64());
      m["source"] = c.text();
      c.done();
      members.push_back(std::move(m));
    }
    respond(w, 200, json::object{{"team", adminTeamJSON(*team)}, {"members", std::move(members)}});
  };
}

}  // namespace mirvak::admin
