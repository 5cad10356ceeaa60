#pragma once
// Teams, their members and their invitation links.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/db.h"
#include "http/request.h"

namespace mirvak::admin {

// A team as listed to a person: their membership's role and source ride along.
struct Team {
  int64_t id = 0;
  std::string name;
  int64_t createdAt = 0;
  std::optional<std::string> externalID;  // left out when absent
  std::string role;                       // left out when empty
  std::string source;                     // left out when empty

  // "id", "name", "created_at", "external_id", "role", "source".
  json::object toJSON() const;
};

// One membership with the facts that tell whether the person can be paged.
struct memberStatus {
  int64_t teamID = 0;
  int64_t userID = 0;
  std::string username;
  std::string role;
  int64_t joinedAt = 0;
  std::string source;
  std::string status;  // "unpageable", "oncall" or "reachable"
  bool onCall = false;
  std::optional<std::string> nextShift;  // YYYY-MM-DD, left out when none
  bool pageable = false;
  std::string problem;                  // left out when empty
  std::optional<int64_t> lastActiveAt;  // left out when never active

  json::object toJSON() const;
};

struct inviteJSON {
  int64_t id = 0;
  int64_t teamID = 0;
  std::string role;
  int64_t createdAt = 0;
  int64_t expiresAt = 0;
  int64_t maxUses = 0;
  int64_t uses = 0;
  bool revoked = false;
  std::optional<std::string> url;  // only in the answer to creation

  json::object toJSON() const;
};

inline constexpr int64_t kInviteLifetimeSeconds = 7 * 24 * 3600;

// True when userID holds an owner membership of the team and nobody else does.
bool isLastTeamOwner(std::stop_token st, db::querier& q, int64_t teamID, int64_t userID);
// True when the membership exists and single sign-on granted it.
bool isSSOManagedMember(db::querier& q, int64_t teamID, int64_t userID);

// The teams a user belongs to, with role and source, ordered by name.
std::vector<Team> teamsOfUser(db::querier& q, int64_t userID);

PoolHandler handleListTeams, handleCreateTeam, handleRenameTeam, handleDeleteTeam, handleListTeamMembers,
    handleAddTeamMember, handleRemoveTeamMember, handleListInvites;
// publicBase: the public address without trailing slashes.
Handler handleCreateInvite(std::shared_ptr<db::Pool> pool, std::string publicBase);
PoolHandler handleRevokeInvite, handleUserTeams;

}  // namespace mirvak::admin
