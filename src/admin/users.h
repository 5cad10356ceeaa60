#pragma once
// A person's own account: the onboarding hint, the ntfy topic and a test
// page to it, the password, personal API keys; and the user directory.
#include <chrono>
#include <memory>

#include "core/config.h"
#include "db/db.h"
#include "http/request.h"
#include "identity/auth.h"
#include "paging/publish.h"

namespace mirvak::admin {

// Personal API keys live at most this many days.
inline constexpr int64_t kMaxAPIKeyDays = 3650;

// The test page: the server's time-out for its publication, and how many may
// be on their way at once (one per person). Fewer than the outbound lane's
// threads (http/server.h), so that the excess is refused at once while the
// others wait on the push server.
inline constexpr std::chrono::seconds kTestPageTimeout{5};
inline constexpr int kTestPagesAtOnce = 4;
// As loud as the loudest page: a rehearsal that a quieter push passes proves nothing.
inline constexpr int64_t kTestPagePriority = 5;

PoolHandler handleDismissOnboarding;
// Publishes at once through transport, bypassing the outbox; 429 with
// Retry-After for a person whose test page is still on its way, and beyond
// kTestPagesAtOnce. Answers 200 {"id"} with the test page whose Acknowledge
// button is awaited (GET /api/me/notify/test/{id}), or {} when the server has
// no public URL for the button.
Handler handleTestNotification(std::shared_ptr<db::Pool> pool, NotifyConfig nc,
                               std::shared_ptr<paging::ntfyTransport> transport);
PoolHandler handleListUsers, handleSetNotifyTarget;
// Wrong current passwords are throttled per session and client address.
// ssoIssuer: the configured single sign-on issuer, "" when there is none; an
// account linked to it gets no password.
Handler handleSetPassword(std::shared_ptr<db::Pool> pool, std::shared_ptr<identity::loginLimiter> limiter,
                          int64_t trustedProxies, std::string ssoIssuer);
PoolHandler handleListAPIKeys, handleCreateAPIKey, handleDeleteAPIKey;

}  // namespace mirvak::admin
