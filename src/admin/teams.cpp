/*
 * Serves the HTTP endpoints for teams, memberships and invitation links, and answers membership
 * questions for any code holding a querier. Most handlers run inside identity::teamAction, which
 * hands them a transaction, the team id and, where a path parameter is named, that item's id;
 * listing a person's teams and creating a team check the caller themselves. Rows become structs in
 * helpers that read columns by position, and leave through toJSON. Membership changes keep a fixed
 * order: lock the owner rows, test, then write.
 */
#include "admin/teams.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "identity/team_action.h"
#include "paging/oncall.h"

namespace mirvak::admin {

namespace {

// Shared by adding and removing a member, so both refuse a membership whose source is 'oidc' in
// the same words.
constexpr std::string_view kSSOManagedMessage =
    "this membership is managed by single sign-on; change the user's groups in the identity "
    "provider";

// The first four columns keep the order of kTeamColumns, and role and source follow, because
// teamFromRow reads by position and takes the last two only when withMembership is set.
constexpr std::string_view kSelectUserTeams =
    "SELECT t.id, t.name, t.created_at, t.external_id, m.role, m.source "
    "FROM teams t JOIN team_members m ON m.team_id = t.id "
    "WHERE m.user_id = $1 ORDER BY t.name, t.id";

// A team's own columns and an invite's, in the order teamFromRow and
// inviteFromRow read them.
constexpr std::string_view kTeamColumns = "id, name, created_at, external_id";
// revoked_at stays last: inviteFromRow reads seven values and then reduces this one to a flag.
constexpr std::string_view kInviteColumns = "id, team_id, role, created_at, expires_at, max_uses, uses, revoked_at";
// The source 'manual' keeps the creator's membership out of reach of kIsSSOManaged, so it can be
// changed through these endpoints later.
constexpr std::string_view kInsertCreatorOwner =
    "INSERT INTO team_members (team_id, user_id, role, source) VALUES ($1, $2, 'owner', 'manual')";

// Who is on call and each member's next shift come from the schedule
// (paging::memberShifts), not from these columns.
constexpr std::string_view kSelectMembers =
    "SELECT m.team_id, m.user_id, u.username, m.role, m.joined_at, m.source, "
    "  u.ntfy_topic, u.disabled_at, "
    "  GREATEST((SELECT max(s.last_seen_at) FROM sessions s WHERE s.user_id = m.user_id), "
    "           (SELECT max(k.last_used_at) FROM api_keys k WHERE k.user_id = m.user_id)) "
    "FROM team_members m JOIN users u ON u.id = m.user_id "
    "WHERE m.team_id = $1 ORDER BY u.username, u.id";

// Every change that could take away an owner first locks the team's owner
// rows (in a fixed order), so two concurrent demotions or removals are
// serialised and the second one sees the first one's result.
constexpr std::string_view kLockOwners =
    "SELECT user_id FROM team_members WHERE team_id = $1 AND role = 'owner' "
    "ORDER BY user_id FOR UPDATE";
// Two conditions must hold: the user is an owner now, and no other owner exists. For a plain
// member or a stranger the first one fails, so the answer is false even in a team without owners.
constexpr std::string_view kIsLastOwner =
    "SELECT EXISTS (SELECT 1 FROM team_members WHERE team_id = $1 AND user_id = $2 "
    "               AND role = 'owner') "
    "   AND NOT EXISTS (SELECT 1 FROM team_members WHERE team_id = $1 AND user_id <> $2 "
    "               AND role = 'owner')";
constexpr std::string_view kIsSSOManaged =
    "SELECT EXISTS (SELECT 1 FROM team_members WHERE team_id = $1 AND user_id = $2 "
    "               AND source = 'oidc')";
// On a conflict only the role changes, so adding someone again keeps their joined_at and source.
// The statement does not look at the source itself; the handler must have refused 'oidc'
// memberships before.
constexpr std::string_view kUpsertMember =
    "INSERT INTO team_members (team_id, user_id, role, source, joined_at) "
    "VALUES ($1, $2, $3, 'manual', $4) "
    "ON CONFLICT (team_id, user_id) DO UPDATE SET role = EXCLUDED.role";
constexpr std::string_view kDeleteMember = "DELETE FROM team_members WHERE team_id = $1 AND user_id = $2";

// The unique-violation refusal of a team name.
constexpr std::string_view kTeamNameTaken = "a team with that name already exists";

json::array toArray(const auto& items) {
  json::array out;
  for (const auto& it : items) out.push_back(it.toJSON());
  return out;
}

// id, name, created_at, external_id, then role and source when withMembership.
Team teamFromRow(const db::Row& row, bool withMembership) {
  db::Cols c(row);
  Team t;
  c.into(t.id, t.name, t.createdAt, t.externalID);
  // A lookup by external id and a fresh insert return only the four team columns, so they pass
  // false. Role and source then stay empty and toJSON leaves them out.
  if (withMembership) c.into(t.role, t.source);
  c.done();
  return t;
}

inviteJSON inviteFromRow(const db::Row& row) {
  db::Cols c(row);
  inviteJSON inv;
  c.into(inv.id, inv.teamID, inv.role, inv.createdAt, inv.expiresAt, inv.maxUses, inv.uses);
  // isNull only looks at the column, so skip is needed to step past it before done.
  inv.revoked = !c.isNull();
  c.skip();
  c.done();
  return inv;
}

// A membership of the members list, from the columns of kSelectMembers and
// the member's place in the schedule.
memberStatus memberFromRow(const db::Row& row, const std::map<int64_t, paging::MemberShift>& shifts) {
  db::Cols c(row);
  memberStatus m;
  c.into(m.teamID, m.userID, m.username, m.role, m.joinedAt, m.source);
  const auto topic = c.opt_text();
  const bool disabled = !c.isNull();
  c.skip();
  c.into(m.lastActiveAt);
  c.done();
  // A member whom the schedule does not mention keeps the defaults: not on call, no next shift.
  if (auto it = shifts.find(m.userID); it != shifts.end()) {
    m.onCall = it->second.onCall;
    m.nextShift = it->second.nextShift;
  }
  // Only one problem is named, and a disabled account comes before a missing topic. A null topic
  // and an empty one count alike.
  if (disabled) {
    m.problem = "account is disabled";
  } else if (!topic || topic->empty()) {
    m.problem = "has no ntfy topic";
  }
  m.pageable = m.problem.empty();
  // Being unpageable hides being on call in the status but not in on_call: a disabled person on
  // shift has status "unpageable" and on_call true.
  m.status = !m.pageable ? "unpageable" : m.onCall ? "oncall" : "reachable";
  return m;
}

// The single boolean of an EXISTS question.
bool exists(db::querier& q, std::string_view sql, int64_t teamID, int64_t userID) {
  // The presence of a row is not the answer: SELECT EXISTS gives one row even for a no, so the
  // boolean inside it must be read.
  auto row = q.queryRow(sql, teamID, userID);
  if (!row) return false;
  db::Cols c(*row);
  const bool yes = c.boolean();
  c.done();
  return yes;
}

// An empty role means "member"; anything that is no role is refused.
std::string normaliseRole(const std::string& role) {
  if (role.empty()) return "member";
  // The comparison is case-sensitive, so "Owner" is refused rather than stored in a spelling that
  // the queries for 'owner' would miss.
  if (role != "owner" && role != "member") refuse(400, "role must be owner or member");
  return role;
}

}  // namespace

json::object Team::toJSON() const {
  json::object o{{"id", id}, {"name", name}, {"created_at", rfc3339(createdAt)}};
  if (externalID) o["external_id"] = *externalID;
  if (!role.empty()) o["role"] = role;
  if (!source.empty()) o["source"] = source;
  return o;
}

json::object memberStatus::toJSON() const {
  json::object o{{"team_id", teamID},
                 {"user_id", userID},
                 {"username", username},
                 {"role", role},
                 {"joined_at", rfc3339(joinedAt)},
                 {"source", source},
                 {"status", status},
                 {"on_call", onCall}};
  // nextShift is already a formatted date and goes out as it stands, while lastActiveAt is a Unix
  // time and needs rfc3339.
  if (nextShift) o["next_shift"] = *nextShift;
  o["pageable"] = pageable;
  if (!problem.empty()) o["problem"] = problem;
  if (lastActiveAt) o["last_active_at"] = rfc3339(*lastActiveAt);
  return o;
}

json::object inviteJSON::toJSON() const {
  json::object o{{"id", id},
                 {"team_id", teamID},
                 {"role", role},
                 {"created_at", rfc3339(createdAt)},
                 {"expires_at", rfc3339(expiresAt)},
                 {"max_uses", maxUses},
                 {"uses", uses},
                 {"revoked", revoked}};
  if (url) o["url"] = *url;
  return o;
}

// The answer is a snapshot. A caller that goes on to write must already hold the kLockOwners locks
// in the same transaction, or the owners may change in between.
bool isLastTeamOwner(std::stop_token, db::querier& q, int64_t teamID, int64_t userID) {
  return exists(q, kIsLastOwner, teamID, userID);
}

// False both for a manual membership and for no membership at all, so a newcomer passes this test.
bool isSSOManagedMember(db::querier& q, int64_t teamID, int64_t userID) {
  return exists(q, kIsSSOManaged, teamID, userID);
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
    name = requiredName(name);
    const bool instanceSA = identity::isInstanceServiceAccount(r);
    if (!externalID.empty() && !instanceSA) refuse(403, "external_id is for instance-scoped service accounts");
    const auto user = identity::userFromContext(r);
    // Past this line the caller is either a person, who becomes the first owner, or an
    // instance-scoped service account, which leaves the new team without members.
    if (!user && !instanceSA) refuse(403, "instance-scoped service account or user access required");

    // The team and its first owner are written in one transaction, so a failure of the second
    // insert does not leave behind a team that nobody owns.
    db::Tx tx(*pool, r.cancel);
    // Stays unset when no external_id was sent, so the column gets null and the answer leaves the
    // field out.
    std::optional<std::string> ext;
    if (!externalID.empty()) {
      // The automation re-creating its own team finds it again, whatever
      // the display name is by now.
      static const std::string byExternalID = fmt::format("SELECT {} FROM teams WHERE external_id = $1", kTeamColumns);
      // A hit answers 200 instead of 201 and changes nothing: the stored name stays, even when the
      // request carries another one.
      if (auto row = tx.queryRow(byExternalID, externalID)) {
        Team existing = teamFromRow(*row, false);
        tx.commit();
        respond(w, 200, existing.toJSON());
        return;
      }
      ext = externalID;
    }
    static const std::string insert =
        fmt::format("INSERT INTO teams (name, external_id) VALUES ($1, $2) RETURNING {}", kTeamColumns);
    // The insert itself reveals a taken name. A lookup beforehand would not do, since two
    // simultaneous requests could both pass it.
    Team team =
        teamFromRow(db::expectRow(conflictOnDuplicate(kTeamNameTaken, [&] { return tx.queryRow(insert, name, ext); }),
                                  "insert team"),
                    false);
    if (user) {
      tx.exec(kInsertCreatorOwner, team.id, user->id);
      // The returned row knows nothing of memberships, so the role is filled in by hand. The
      // source stays empty and is left out of the answer.
      team.role = "owner";
    }
    // The commit comes before the answer, so that a 201 is not sent for a team whose commit fails.
    tx.commit();
    respond(w, 201, team.toJSON());
  };
}

Handler handleRenameTeam(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::owner, [](Request& r, Response& w, identity::TeamAction& a) {
    std::string name;
    decodeBody(r, [&](JsonIn& in) { in.field("name", name); }, {.invalid = "name is required"});
    name = requiredName(name);
    // The number of updated rows tells whether the team exists, without a lookup first. Giving a
    // team the name it already has still updates one row and succeeds.
    if (conflictOnDuplicate(kTeamNameTaken, [&] {
          return a.tx->exec("UPDATE teams SET name = $1 WHERE id = $2", name, a.teamID);
        }) == 0)
      refuse(404, "not found");
    noContent(w);
  });
}

Handler handleDeleteTeam(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::owner, [](Request&, Response& w, identity::TeamAction& a) {
    // Locking the team row keeps new incidents (whose foreign key needs a
    // share lock on it) from slipping in between the count and the delete.
    if (!a.tx->queryRow("SELECT id FROM teams WHERE id = $1 FOR UPDATE", a.teamID)) refuse(404, "not found");
    // Only unresolved incidents block the deletion: a team with five incidents, all resolved,
    // counts 0 and goes on to the delete.
    db::Cols open(db::expectRow(
        a.tx->queryRow("SELECT count(*) FROM incidents WHERE team_id = $1 AND resolved_at IS NULL", a.teamID),
        "count open incidents"));
    const int64_t openIncidents = open.i64();
    open.done();
    if (openIncidents > 0) refuse(409, "team still has open incidents");
    if (a.tx->exec("DELETE FROM teams WHERE id = $1", a.teamID) == 0) refuse(404, "not found");
    noContent(w);
  });
}

Handler handleListTeamMembers(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::member, [](Request&, Response& w, identity::TeamAction& a) {
    std::vector<memberStatus> out;
    // The schedule is worked out once for the whole team, in the same transaction, and
    // memberFromRow then looks each person up in it.
    const auto shifts = paging::memberShifts(*a.tx, a.teamID, nowUnix());
    for (const auto& row : a.tx->query(kSelectMembers, a.teamID)) out.push_back(memberFromRow(row, shifts));
    respond(w, 200, toArray(out));
  });
}

Handler handleAddTeamMember(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::owner, [](Request& r, Response& w, identity::TeamAction& a) {
    int64_t userID = 0;
    std::string roleIn;
    decodeBody(r,
               [&](JsonIn& in) {
                 in.field("user_id", userID);
                 in.field("role", roleIn);
               },
               {.invalid = "user_id is required"});
    // 0 is the starting value, so a user_id that was not sent and one sent as 0 are refused alike.
    if (userID == 0) refuse(400, "user_id is required");
    const std::string role = normaliseRole(roleIn);

    // The locks must be taken before both tests, or another request could change the owners
    // between the test and the upsert. Only the locks matter here, not the rows returned.
    a.tx->query(kLockOwners, a.teamID);
    if (isSSOManagedMember(*a.tx, a.teamID, userID)) refuse(409, std::string(kSSOManagedMessage));
    // Setting the role to owner cannot cost the team an owner, so only "member" is tested. An
    // omitted role counts as "member" too: adding the sole owner again without a role gives 409.
    // For a newcomer the test is false and the insert goes ahead.
    if (role == "member" && isLastTeamOwner(r.cancel, *a.tx, a.teamID, userID))
      refuse(409, "cannot demote the last owner of a team");
    // A user id that names nobody fails the foreign key.
    refuseOnMissingReference(404, "user not found",
                             [&] { return a.tx->exec(kUpsertMember, a.teamID, userID, role, nowUnix()); });
    noContent(w);
  });
}

Handler handleRemoveTeamMember(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::owner, {"userID", "invalid user id"},
                              [](Request& r, Response& w, identity::TeamAction& a) {
                                // As when adding a member, the locks come first so that the
                                // last-owner test still holds when the row is deleted.
                                a.tx->query(kLockOwners, a.teamID);
                                if (isSSOManagedMember(*a.tx, a.teamID, a.itemID))
                                  refuse(409, std::string(kSSOManagedMessage));
                                if (isLastTeamOwner(r.cancel, *a.tx, a.teamID, a.itemID))
                                  refuse(409, "cannot remove the last owner of a team");
                                // Someone who is not a member passes both tests above, since each
                                // needs an existing membership, and is found out here by a count
                                // of zero.
                                if (a.tx->exec(kDeleteMember, a.teamID, a.itemID) == 0)
                                  refuse(404, "not a member of this team");
                                noContent(w);
                              });
}

Handler handleListInvites(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::owner, [](Request&, Response& w, identity::TeamAction& a) {
    std::vector<inviteJSON> out;
    // Revoked, expired and used-up invites are listed as well, newest first; the client tells them
    // apart by revoked, expires_at and uses.
    static const std::string sql =
        fmt::format("SELECT {} FROM invites WHERE team_id = $1 ORDER BY id DESC", kInviteColumns);
    for (const auto& row : a.tx->query(sql, a.teamID)) out.push_back(inviteFromRow(row));
    respond(w, 200, toArray(out));
  });
}

Handler handleCreateInvite(std::shared_ptr<db::Pool> pool, std::string publicBase) {
  // Links are the public address plus the path.
  return identity::teamAction(
      pool, identity::TeamAccess::owner,
      [publicBase = std::move(publicBase)](Request& r, Response& w, identity::TeamAction& a) {
        std::string roleIn;
        int64_t maxUses = 0;
        decodeBody(r, [&](JsonIn& in) {
          in.field("role", roleIn);
          in.field("max_uses", maxUses);
        });
        const std::string role = normaliseRole(roleIn);
        // 0 or nothing sent means a single use. So 0 becomes 1 and 100 is accepted, while -1 and
        // 101 are refused.
        if (maxUses == 0) maxUses = 1;
        if (maxUses < 1 || maxUses > 100) refuse(400, "max_uses must be between 1 and 100");

        std::string token = randomToken();
        std::optional<int64_t> createdBy;
        // A service account is no user, so an invite it makes has a null created_by.
        if (auto user = identity::userFromContext(r)) createdBy = user->id;
        // One reading of the clock serves both times, so they lie exactly 604800 seconds apart:
        // created at 1000, an invite expires at 605800.
        int64_t now = nowUnix();
        // Administrators and instance-scoped accounts pass the owner guard for
        // a team that does not exist.
        static const std::string insert = fmt::format(
            "INSERT INTO invites (token_hash, team_id, role, created_by, created_at, expires_at, max_uses) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING {}",
            kInviteColumns);
        auto row = refuseOnMissingReference(404, "not found", [&] {
          return a.tx->queryRow(insert, hashToken(token), a.teamID, role, createdBy, now, now + kInviteLifetimeSeconds,
                                maxUses);
        });
        inviteJSON inv = inviteFromRow(db::expectRow(std::move(row), "insert invite"));
        // The only time the token is ever shown: only its digest is stored.
        inv.url = publicBase + "/signup?invite=" + token;
        respond(w, 201, inv.toJSON());
      });
}

Handler handleRevokeInvite(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(
      pool, identity::TeamAccess::owner, {"inviteID", "invalid invite id"},
      [](Request&, Response& w, identity::TeamAction& a) {
        // The team_id condition keeps an owner of one team from revoking another team's invite by
        // its id, and the revoked_at condition preserves the time of the first revocation. An
        // unknown invite, another team's and one already revoked all give the same 404.
        if (a.tx->exec("UPDATE invites SET revoked_at = $1 WHERE id = $2 AND team_id = $3 AND revoked_at IS NULL",
                       nowUnix(), a.itemID, a.teamID) == 0)
          refuse(404, "not found");
        noContent(w);
      });
}

Handler handleUserTeams(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t userID = idParam(r, "id", "invalid user id");
    // Access is checked before the lookup, so a caller without it cannot learn from a 404 which
    // user ids exist.
    identity::requireSelfOrAdmin(r, userID);
    // Without this lookup an unknown user would look like one who belongs to no team, since
    // teamsOfUser returns an empty list for both.
    if (!pool->queryRow("SELECT 1 FROM users WHERE id = $1", userID)) refuse(404, "user not found");
    respond(w, 200, toArray(teamsOfUser(*pool, userID)));
  };
}

}  // namespace mirvak::admin
