#pragma once
// Device login: a terminal program asks for a device code and a short user
// code, a person signed in to the console approves (or refuses) the user
// code, and the terminal's next poll receives a session for that person.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "db/db.h"
#include "http/request.h"
#include "identity/auth.h"

namespace mirvak::identity {

// No vowels (no words), no Y, L, 0 or 1 (nothing to misread).
inline constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKMNPQRSTVWXZ23456789";
inline constexpr int64_t kDeviceLoginLifetime = 600;
inline constexpr int64_t kDevicePollInterval = 5;
// A pending login polled again sooner than this is told to slow down.
inline constexpr int64_t kDevicePollMinGap = 4;
inline constexpr int kUserCodeAttempts = 5;
inline constexpr int kDeviceStartLimit = 30;

// Eight characters of the alphabet, uniformly from the secure random
// source, written XXXX-XXXX.
std::string newUserCode();
// The canonical XXXX-XXXX form of what a person typed (any case, with or
// without the hyphen, blanks anywhere), or "" when it is not a user code:
// any character outside the alphabet other than a blank or a hyphen makes
// the whole text invalid, so a typo never turns into some other code.
std::string normalizeUserCode(std::string_view text);

using UserCodeSource = std::function<std::string()>;

// POST /api/oidc/device (public, throttled per client address). publicBase:
// the public address without trailing slashes.
Handler handleDeviceStart(std::shared_ptr<db::Pool> pool, std::shared_ptr<loginLimiter> limiter, std::string publicBase,
                          int64_t trustedProxies, UserCodeSource makeUserCode = newUserCode);
// POST /api/oidc/device/token (public; the device code is the credential).
// sessionMaxAge caps the session of a person who has a single sign-on
// identity; a password-only person gets an uncapped one.
Handler handleDeviceToken(std::shared_ptr<db::Pool> pool, std::string publicURL, Duration sessionMaxAge);
// POST /api/oidc/device/approve and /deny, behind AuthMiddleware; decision
// is "approved" or "denied". Only a cookie session may decide. Codes that
// match nothing are throttled per session and client address.
Handler handleDeviceDecision(std::shared_ptr<db::Pool> pool, std::shared_ptr<loginLimiter> limiter,
                             std::string decision, int64_t trustedProxies);

}  // namespace mirvak::identity
