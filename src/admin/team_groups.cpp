#include "admin/team_groups.h"

#include <optional>
#include <string>

#include "core/json.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"

namespace mirvak::admin {

Handler handleGetTeamOIDCGroups(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    identity::requireTeamMember(r, teamID);
    auto row = pool->queryRow(
        "SELECT coalesce(oidc_member_group, ''), coalesce(oidc_owner_group, '') FROM teams WHERE id = $1", teamID);
    if (!row) refuse(404, "not found");
    db::Cols c(*row);
    const std::string member = c.text();
    const std::string owner = c.text();
    c.done();
    respond(w, 200, json::object{{"member_group", member}, {"owner_group", owner}});
  };
}

Handler handleSetTeamOIDCGroups(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    identity::requireTeamOwner(r, teamID);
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

}  // namespace mirvak::admin
