#pragma once
// A person's contact methods (ntfy topic, e-mail address, webhook URL) and
// notification rules; the pages administrators should know were never
// delivered.
#include <cstddef>
#include <memory>

#include "core/config.h"
#include "core/duration.h"
#include "db/db.h"
#include "http/request.h"
#include "paging/publish.h"

namespace mirvak::admin {

// An e-mail method's code: six digits, valid for an hour, void after five wrong tries.
inline constexpr int64_t kCodeValidSeconds = 3600;
inline constexpr int64_t kCodeTries = 5;
// A person's rules: at most this many steps, none later than a day after the page.
inline constexpr size_t kMaxRules = 20;
inline constexpr Duration kMaxRuleDelay = std::chrono::hours(24);

PoolHandler handleListContactMethods;
// An e-mail address gets its code at once (and is unusable until verified);
// a webhook's answer holds its signing secret, once.
Handler handleCreateContactMethod(std::shared_ptr<db::Pool> pool, NotifyConfig nc);
PoolHandler handleVerifyContactMethod;
// A signed test event to a webhook method; it becomes usable when the
// receiver answers 2xx.
Handler handleTestContactMethod(std::shared_ptr<db::Pool> pool, std::shared_ptr<paging::ntfyTransport> transport);
PoolHandler handleDeleteContactMethod, handleGetNotificationRules, handleSetNotificationRules;

// Pages to people of the last 24 hours that were given up or are still
// waiting after a failure.
PoolHandler handleUndeliveredPages;

}  // namespace mirvak::admin
