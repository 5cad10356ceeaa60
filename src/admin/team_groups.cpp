/*
 * Reads and replaces the two single sign-on group names stored on a team's row. Each handler
 * checks the caller's standing in the team before it touches the database, and a null column and
 * an empty string stand for each other in both directions.
 */
#include "admin/team_groups.h"

#include <optional>
#include <string>

#include "core/json.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"

namespace mirvak::admin {

namespace {

// What both endpoints speak; "" is a group left unset, stored as null.
struct teamOIDCGroups {
  std::string memberGroup;
  std::string ownerGroup;
};

std::optional<std::string> orNull(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

Handler handleGetTeamOIDCGroups(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    identity::requireTeamMember(r, teamID);
    auto row = pool->queryRow(
        "SELECT coalesce(oidc_member_group, ''), coalesce(oidc_owner_group, '') FROM teams WHERE id = $1", teamID);
    // The coalesce has already turned null groups into "", so no row here means that the team
    // itself does not exist.
    if (!row) refuse(404, "not found");
    db::Cols c(*row);
    const teamOIDCGroups groups{c.text(), c.text()};  // braces read left to right
    c.done();
    respond(w, 200, json::object{{"member_group", groups.memberGroup}, {"owner_group", groups.ownerGroup}});
  };
}

Handler handleSetTeamOIDCGroups(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    identity::requireTeamOwner(r, teamID);
    teamOIDCGroups groups;
    decodeBody(r, [&](JsonIn& in) {
      in.field("member_group", groups.memberGroup);
      in.field("owner_group", groups.ownerGroup);
    });
    // Both columns are overwritten together: member_group "ops" with owner_group "" stores 'ops'
    // and null. Zero updated rows means no team has this id.
    if (pool->exec("UPDATE teams SET oidc_member_group = $1, oidc_owner_group = $2 WHERE id = $3",
                   orNull(groups.memberGroup), orNull(groups.ownerGroup), teamID) == 0)
      refuse(404, "not found");
    noContent(w);
  };
}

}  // namespace mirvak::admin
