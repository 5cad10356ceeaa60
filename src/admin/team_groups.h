#pragma once
// A team's binding to the identity provider's groups: the member group and
// the owner group whose people single sign-on makes members and owners.
#include <memory>

#include "db/db.h"
#include "http/request.h"

namespace mirvak::admin {

// GET: {"member_group", "owner_group"}, "" when unset; team members only.
PoolHandler handleGetTeamOIDCGroups;
// PUT: the same body, "" stored as unset; team owners only. The groups take
// effect at each member's next sign-in.
PoolHandler handleSetTeamOIDCGroups;

}  // namespace mirvak::admin
