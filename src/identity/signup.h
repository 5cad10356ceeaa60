#pragma once
// Accounts from nothing: the one-time bootstrap of the first administrator,
// sign-up (open, or with a team invite) and the sign-up form's pre-check.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "http/request.h"
#include "identity/auth.h"

namespace mirvak::identity {

// Serialises the first sign-ups so that exactly one becomes the
// administrator: the bytes of "mirvakBT", most significant first.
inline constexpr int64_t kBootstrapLockKey = 0x6d697276616b4254;

// An invite that can still be redeemed.
struct invite {
  int64_t id = 0;
  int64_t teamID = 0;
  std::string teamName;
  std::string role;  // "owner" or "member"
};

// The invite behind token when it is neither revoked, expired (by the
// database's clock) nor used up; nullopt ("invite is not usable") otherwise.
// Database errors are thrown.
std::optional<invite> loadInvite(db::querier& q, std::string_view token);

PoolHandler handleSignupInfo;
Handler handleSignup(std::shared_ptr<db::Pool> pool, std::shared_ptr<loginLimiter> limiter, std::string publicURL,
                     int64_t trustedProxies);
PoolHandler handleBootstrap;

}  // namespace mirvak::identity
