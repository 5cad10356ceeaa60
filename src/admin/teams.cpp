#include "admin/teams.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"

namespace mirvak::admin {

namespace {

constexpr std::string_view kSSOManagedMessage =
    "this membership is managed by single sign-on; change the user's groups in the identity "
    "provider";

constexpr std::string_view kSelectUserTeams =
    "SELECT t.id, t.name, t.created_at, t.external_id, m.role, m.source "
    "FROM teams t JOIN team_members m ON m.team_id = t.id "
    "WHERE m.user_id = $1 ORDER BY t.name, t.id";

constexpr std::string_view kSelectTeamByExternalID =
    "SELECT id, name, created_at, external_id FROM teams WHERE external_id = $1";
constexpr std::string_view kInsertTeam =
    "INSERT INTO teams (name, external_id) VALUES ($1, $2) RETURNING id, name, created_at, "
    "external_id";
constexpr std::string_view kInsertCreatorOwner =
    "INSERT INTO team_members (team_id, user_id, role, source) VALUES ($1, $2, 'owner', 'manual')";
constexpr std::string_view kRenameTeam = "UPDATE teams SET name = $1 WHERE id = $2";

// Locking the team row keeps new incidents (whose foreign key needs a share
// lock on it) from slipping in between the open-incident count and the delete.
constexpr std::string_view kLockTeam = "SELECT id FROM teams WHERE id = $1 FOR UPDATE";
constexpr std::string_view kCountOpenIncidents =
    "SELECT count(*) FROM incidents WHERE team_id = $1 AND resolved_at IS NULL";
constexpr std::string_view kDeleteTeam = "DELETE FROM teams WHERE id = $1";

// Dates are fixed-form YYYY-MM-DD texts, compared bytewise so that the
// database collation cannot reorder them.
constexpr std::string_view kSelectMembers =
    "SELECT m.team_id, m.user_id, u.username, m.role, m.joined_at, m.source, "
    "  u.ntfy_topic, u.disabled_at, "
    "  GREATEST((SELECT max(s.last_seen_at) FROM sessions s WHERE s.user_id = m.user_id), "
    "           (SELECT max(k.last_used_at) FROM api_keys k WHERE k.user_id = m.user_id)), "
    "  EXISTS (SELECT 1 FROM schedule_entries e WHERE e.team_id = m.team_id "
    "          AND e.user_id = m.user_id AND e.date = $2), "
    "  (SELECT min(e.date COLLATE \"C\") FROM schedule_entries e WHERE e.team_id = m.team_id "
    "          AND e.user_id = m.user_id AND e.date COLLATE \"C\" > $2) "
    "FROM team_members m JOIN users u ON u.id = m.user_id "
    "WHERE m.team_id = $1 ORDER BY u.username, u.id";

// Every change that could take away an owner first locks the team's owner
// rows (in a fixed order), so two concurrent demotions or removals are
// serialised and the second one sees the first one's result.
constexpr std::string_view kLockOwners =
    "SELECT user_id FROM team_members WHERE team_id = $1 AND role = 'owner' "
    "ORDER BY user_id FOR UPDATE";
constexpr std::string_view kIsLastOwner =
    "SELECT EXISTS (SELECT 1 FROM team_members WHERE team_id = $1 AND user_id = $2 "
    "               AND role = 'owner') "
    "   AND NOT EXISTS (SELECT 1 FROM team_members WHERE team_id = $1 AND user_id <> $2 "
    "               AND role = 'owner')";
constexpr std::string_view kIsSSOManaged =
    "SELECT EXISTS (SELECT 1 FROM team_members WHERE team_id = $1 AND user_id = $2 "
    "               AND source = 'oidc')";
constexpr std::string_view kUpsertMember =
    "INSERT INTO team_members (team_id, user_id, role, source, joined_at) "
    "VALUES ($1, $2, $3, 'manual', $4) "
    "ON CONFLICT (team_id, user_id) DO UPDATE SET role = EXCLUDED.role";
constexpr std::string_view kDeleteMember =
    "DELETE FROM team_members WHERE team_id = $1 AND user_id = $2";

constexpr std::string_view kInsertInvite =
    "INSERT INTO invites (token_hash, team_id, role, created_by, created_at, expires_at, "
    "max_uses) VALUES ($1, $2, $3, $4, $5, $6, $7) "
    "RETURNING id, team_id, role, created_at, expires_at, max_uses, uses, revoked_at";
constexpr std::string_view kSelectInvites =
    "SELECT id, team_id, role, created_at, expires_at, max_uses, uses, revoked_at "
    "FROM invites WHERE team_id = $1 ORDER BY id DESC";
constexpr std::string_view kRevokeInvite =
    "UPDATE invites SET revoked_at = $1 WHERE id = $2 AND team_id = $3 AND revoked_at IS NULL";

constexpr std::string_view kUserExists = "SELECT 1 FROM users WHERE id = $1";


// The unique-violation refusal of a team name.
constexpr std::string_view kTeamNameTaken = "a team with that name already exists";

json::array toArray(const auto& items) {
  json::array out;
  for (const auto& it : items) out.push_back(it.toJSON());
  return out;
}

Team teamFromRow(const db::Row& row, bool withMembership) {
  Team t;
  t.id = row.i64(0);
  t.name = row.text(1);
  t.createdAt = row.i64(2);
  t.externalID = row.opt_text(3);
  if (withMembership) {
    t.role = row.text(4);
    t.source = row.text(5);
  }
  return t;
}

inviteJSON inviteFromRow(const db::Row& row) {
  inviteJSON inv;
  inv.id = row.i64(0);
  inv.teamID = row.i64(1);
  inv.role = row.text(2);
  inv.createdAt = row.i64(3);
  inv.expiresAt = row.i64(4);
  inv.maxUses = row.i64(5);
  inv.uses = row.i64(6);
  inv.revoked = !row.isNull(7);
  return inv;
}

// An empty role means "member"; anything that is no role is refused.
std::string normaliseRole(const std::string& role) {
  if (role.empty()) return "member";
  if (role != "owner" && role != "member") refuse(400, "role must be owner or member");
  return role;
}

}  // namespace

json::object Team::toJSON() const {
  json::object o;
  o["id"] = id;
  o["name"] = name;
  o["created_at"] = rfc3339(createdAt);
  if (externalID) o["external_id"] = *externalID;
  if (!role.empty()) o["role"] = role;
  if (!source.empty()) o["source"] = source;
  return o;
}

json::object memberStatus::toJSON() const {
  json::object o;
  o["team_id"] = teamID;
  o["user_id"] = userID;
  o["username"] = username;
  o["role"] = role;
  o["joined_at"] = rfc3339(joinedAt);
  o["source"] = source;
  o["status"] = status;
  o["on_call"] = onCall;
  if (nextShift) o["next_shift"] = *nextShift;
  o["pageable"] = pageable;
  if (!problem.empty()) o["problem"] = problem;
  if (lastActiveAt) o["last_active_at"] = rfc3339(*lastActiveAt);
  return o;
}

json::object inviteJSON::toJSON() const {
  json::object o;
  o["id"] = id;
  o["team_id"] = teamID;
  o["role"] = role;
  o["created_at"] = rfc3339(createdAt);
  o["expires_at"] = rfc3339(expiresAt);
  o["max_uses"] = maxUses;
  o["uses"] = uses;
  o["revoked"] = revoked;
  if (url) o["url"] = *url;
  return o;
}

bool isLastTeamOwner(std::stop_token, db::querier& q, int64_t teamID, int64_t userID) {
  auto row = q.queryRow(kIsLastOwner, teamID, userID);
  return row && row->boolean(0);
}

bool isSSOManagedMember(db::querier& q, int64_t teamID, int64_t userID) {
  auto row = q.queryRow(kIsSSOManaged, teamID, userID);
  return row && row->boolean(0);
}

std::vector<Team> teamsOfUser(db::querier& q, int64_t userID) {
  std::vector<Team> out;
  for (const auto& row : q.query(kSelectUserTeams, userID)) out.push_back(teamFromRow(row, true));
  return out;
}

Handler handleListTeams(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    auto user = identity::userFromContext(r);
    // A service account has no memberships of its own.
    respond(w, 200, user ? toArray(teamsOfUser(*pool, user->id)) : json::array{});
  };
}

Handler handleCreateTeam(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    std::string name, externalID;
    decodeBody(r, [&](JsonIn& in) {
      in.field("name", name);
      in.field("external_id", externalID);
    });
    name = std::string(trimSpace(name));
    if (name.empty()) refuse(400, "name is required");
    const bool instanceSA = identity::isInstanceServiceAccount(r);
    if (!externalID.empty() && !instanceSA)
      refuse(403, "external_id is for instance-scoped service accounts");
    const auto user = identity::userFromContext(r);
    if (!user && !instanceSA) refuse(403, "instance-scoped service account or user access required");

    db::Tx tx(*pool, r.cancel);
    std::optional<std::string> ext;
    if (!externalID.empty()) {
      // The automation re-creating its own team finds it again, whatever
      // the display name is by now.
      if (auto row = tx.queryRow(kSelectTeamByExternalID, externalID)) {
        Team existing = teamFromRow(*row, false);
        tx.commit();
        respond(w, 200, existing.toJSON());
        return;
      }
      ext = externalID;
    }
    Team team = teamFromRow(
        db::expectRow(conflictOnDuplicate(kTeamNameTaken, [&] { return tx.queryRow(kInsertTeam, name, ext); }), "insert team"), false);
    if (user) {
      tx.exec(kInsertCreatorOwner, team.id, user->id);
      team.role = "owner";
    }
    tx.commit();
    respond(w, 201, team.toJSON());
  };
}

Handler handleRenameTeam(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    identity::requireTeamOwner(r, teamID);
    std::string name;
    decodeBody(r, [&](JsonIn& in) { in.field("name", name); }, {.invalid = "name is required"});
    name = std::string(trimSpace(name));
    if (name.empty()) refuse(400, "name is required");
    if (conflictOnDuplicate(kTeamNameTaken, [&] { return pool->exec(kRenameTeam, name, teamID); }) == 0)
      refuse(404, "not found");
    noContent(w);
  };
}

Handler handleDeleteTeam(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    identity::requireTeamOwner(r, teamID);
    db::Tx tx(*pool, r.cancel);
    if (!tx.queryRow(kLockTeam, teamID)) refuse(404, "not found");
    auto open = tx.queryRow(kCountOpenIncidents, teamID);
    if (open && open->i64(0) > 0) refuse(409, "team still has open incidents");
    if (tx.exec(kDeleteTeam, teamID) == 0) refuse(404, "not found");
    tx.commit();
    noContent(w);
  };
}

Handler handleListTeamMembers(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    identity::requireTeamMember(r, teamID);
    std::string today = utcDate(nowUnix());
    std::vector<memberStatus> out;
    for (const auto& row : pool->query(kSelectMembers, teamID, today)) {
      memberStatus m;
      m.teamID = row.i64(0);
      m.userID = row.i64(1);
      m.username = row.text(2);
      m.role = row.text(3);
      m.joinedAt = row.i64(4);
      m.source = row.text(5);
      auto topic = row.opt_text(6);
      bool disabled = !row.isNull(7);
      m.lastActiveAt = row.opt_i64(8);
      m.onCall = row.boolean(9);
      m.nextShift = row.opt_text(10);
      if (disabled) {
        m.problem = "account is disabled";
      } else if (!topic || topic->empty()) {
        m.problem = "has no ntfy topic";
      }
      m.pageable = m.problem.empty();
      m.status = !m.pageable ? "unpageable" : m.onCall ? "oncall" : "reachable";
      out.push_back(std::move(m));
    }
    respond(w, 200, toArray(out));
  };
}

Handler handleAddTeamMember(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    identity::requireTeamOwner(r, teamID);
    int64_t userID = 0;
    std::string roleIn;
    decodeBody(r, [&](JsonIn& in) {
      in.field("user_id", userID);
      in.field("role", roleIn);
    }, {.invalid = "user_id is required"});
    if (userID == 0) refuse(400, "user_id is required");
    const std::string role = normaliseRole(roleIn);

    db::Tx tx(*pool, r.cancel);
    tx.query(kLockOwners, teamID);
    if (isSSOManagedMember(tx, teamID, userID)) refuse(409, std::string(kSSOManagedMessage));
    if (role == "member" && isLastTeamOwner(r.cancel, tx, teamID, userID))
      refuse(409, "cannot demote the last owner of a team");
    // A user id that names nobody fails the foreign key.
    refuseOnMissingReference(404, "user not found", [&] { return tx.exec(kUpsertMember, teamID, userID, role, nowUnix()); });
    tx.commit();
    noContent(w);
  };
}

Handler handleRemoveTeamMember(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    identity::requireTeamOwner(r, teamID);
    const int64_t userID = idParam(r, "userID", "invalid user id");
    db::Tx tx(*pool, r.cancel);
    tx.query(kLockOwners, teamID);
    if (isSSOManagedMember(tx, teamID, userID)) refuse(409, std::string(kSSOManagedMessage));
    if (isLastTeamOwner(r.cancel, tx, teamID, userID))
      refuse(409, "cannot remove the last owner of a team");
    if (tx.exec(kDeleteMember, teamID, userID) == 0) refuse(404, "not a member of this team");
    tx.commit();
    noContent(w);
  };
}

Handler handleListInvites(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    identity::requireTeamOwner(r, teamID);
    std::vector<inviteJSON> out;
    for (const auto& row : pool->query(kSelectInvites, teamID)) out.push_back(inviteFromRow(row));
    respond(w, 200, toArray(out));
  };
}

Handler handleCreateInvite(std::shared_ptr<db::Pool> pool, std::string publicURL) {
  // Links are the public address (one trailing slash dropped) plus the path.
  std::string base = publicURL;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return [pool, base](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    identity::requireTeamOwner(r, teamID);
    std::string roleIn;
    int64_t maxUses = 0;
    decodeBody(r, [&](JsonIn& in) {
      in.field("role", roleIn);
      in.field("max_uses", maxUses);
    });
    const std::string role = normaliseRole(roleIn);
    if (maxUses == 0) maxUses = 1;
    if (maxUses < 1 || maxUses > 100) refuse(400, "max_uses must be between 1 and 100");

    std::string token = randomToken();
    std::optional<int64_t> createdBy;
    if (auto user = identity::userFromContext(r)) createdBy = user->id;
    int64_t now = nowUnix();
    // Administrators and instance-scoped accounts pass the owner guard for
    // a team that does not exist.
    auto row = refuseOnMissingReference(404, "not found", [&] {
      return pool->queryRow(kInsertInvite, hashToken(token), teamID, role, createdBy, now,
                            now + kInviteLifetimeSeconds, maxUses);
    });
    inviteJSON inv = inviteFromRow(db::expectRow(std::move(row), "insert invite"));
    // The only time the token is ever shown: only its digest is stored.
    inv.url = base + "/signup?invite=" + token;
    respond(w, 201, inv.toJSON());
  };
}

Handler handleRevokeInvite(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    identity::requireTeamOwner(r, teamID);
    const int64_t inviteID = idParam(r, "inviteID", "invalid invite id");
    if (pool->exec(kRevokeInvite, nowUnix(), inviteID, teamID) == 0) refuse(404, "not found");
    noContent(w);
  };
}

Handler handleUserTeams(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t userID = idParam(r, "id", "invalid user id");
    identity::requireSelfOrAdmin(r, userID);
    if (!pool->queryRow(kUserExists, userID)) refuse(404, "user not found");
    respond(w, 200, toArray(teamsOfUser(*pool, userID)));
  };
}

}  // namespace mirvak::admin
