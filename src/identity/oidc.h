#pragma once
// Single sign-on through an OpenID Connect provider: the sign-in start, the
// link start and the callback. The provider client is oidc_client.h; what a
// verified identity signs in to, and the grants its groups carry, is
// oidc_accounts.h.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db/db.h"
#include "http/request.h"
#include "identity/auth.h"
#include "identity/oidc_client.h"

namespace mirvak::identity {

inline constexpr std::string_view kOIDCStateCookie = "mirvak_oidc_state";
inline constexpr int64_t kOIDCLoginLifetime = 600;
// Sign-in starts from one address within the throttle window before 429.
inline constexpr int kOIDCStartLimit = 30;

// A same-site path to send the person to after sign-in; "/" for anything
// that could leave the site or that a browser could read differently.
std::string safeNext(std::string_view text);

Handler handleOIDCLogin(std::shared_ptr<db::Pool> pool, std::shared_ptr<Provider> provider,
                        std::shared_ptr<loginLimiter> limiter, std::string publicURL, int64_t trustedProxies);
// POST: starts linking the signed-in account (a browser session) to an
// identity of the provider; answers {"url"} of the provider to go to.
Handler handleOIDCLinkStart(std::shared_ptr<db::Pool> pool, std::shared_ptr<Provider> provider,
                            std::shared_ptr<loginLimiter> limiter, std::string publicURL, int64_t trustedProxies);
// Finishes a sign-in, or a link when the attempt was started as one and the
// request carries the session that started it. Every refusal and failure
// ends in one redirect with its "sso_error" code; the details go to the log.
Handler handleOIDCCallback(std::shared_ptr<db::Pool> pool, std::shared_ptr<Provider> provider, std::string publicURL);

}  // namespace mirvak::identity
