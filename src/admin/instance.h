#pragma once
// Instance administration: accounts across the installation (create,
// delete, grant and withdraw administrator rights, disable and re-enable)
// and every team, member or not. Nobody locks themself out, and the
// installation never loses its last administrator through these routes.
#include <cstdint>
#include <memory>
#include <stop_token>

#include "db/db.h"
#include "http/request.h"

namespace mirvak::admin {

// True when the user is an administrator and nobody else is; disabled
// administrators count.
bool isLastAdmin(std::stop_token st, db::querier& q, int64_t userID);

PoolHandler handleCreateUser, handleDeleteUser, handleSetAdmin, handleSetUserDisabled, handleAdminListTeams,
    handleAdminGetTeam;

}  // namespace mirvak::admin
