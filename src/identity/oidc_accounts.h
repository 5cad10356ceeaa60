#pragma once
// What a verified single sign-on identity means here: the grants its groups
// carry (instance access, administrator, team roles) and the local account it
// signs in to, found, created or linked; each step inside the caller's
// transaction, or in one of its own.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"
#include "db/db.h"
#include "identity/oidc_client.h"

namespace mirvak::identity {

// A sign-in refused for a reason the person is shown (the console reads the
// code from "?sso_error=").
struct ssoError : std::runtime_error {
  explicit ssoError(std::string c) : std::runtime_error("sso: " + c), code(std::move(c)) {}
  std::string code;
};

struct Grants {
  bool allowed = false;
  bool admin = false;
};
Grants ComputeGrants(const std::vector<std::string>& groups, const OIDC& cfg);

struct TeamGroup {
  int64_t TeamID = 0;
  std::string MemberGroup;
  std::string OwnerGroup;
};
std::map<int64_t, std::string> ComputeTeamGrants(const std::vector<TeamGroup>& teams,
                                                 const std::vector<std::string>& groups);
std::vector<TeamGroup> loadTeamGroups(db::querier& q);

// Resolves (creating or linking) the account, refuses a disabled one and
// applies the grants, in one transaction. Throws ssoError for refusals.
int64_t signInSSO(db::Pool& pool, const Identity& id, const OIDC& cfg, bool admin,
                  const std::map<int64_t, std::string>& teamGrants);
// Links the identity to the account of a signed-in person who asked for it
// from the account page: the password and every session of the account end,
// and the grants apply. Throws ssoError ("identity_in_use": the identity
// signs in to another account; "already_linked": the account has another
// identity of this provider).
int64_t linkSSO(db::Pool& pool, int64_t userID, const Identity& id, bool admin,
                const std::map<int64_t, std::string>& teamGrants);
// The steps, each inside the caller's transaction.
int64_t resolveSSOUser(db::querier& q, const Identity& id, const OIDC& cfg);
// ownsAddress: the provider vouched for the address (or addresses are
// trusted); otherwise the account shows it but is never found by it.
int64_t createSSOUser(db::querier& q, const Identity& id, bool ownsAddress);
void refreshProfile(db::querier& q, int64_t userID, const Identity& id, const OIDC& cfg);
void syncGrants(db::querier& q, int64_t userID, bool admin, const std::map<int64_t, std::string>& teamGrants);

}  // namespace mirvak::identity
