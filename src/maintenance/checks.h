#pragma once
// Heartbeat checks: a cron job or backup pings a secret URL when it
// succeeds (and, if it likes, when it starts or fails). A check that is late
// (no success within its period and grace, or a run longer than the grace)
// or failed opens one incident through the normal opening path in the
// dead-man evaluation pass; the next success resolves it as recovered.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/json.h"
#include "db/db.h"
#include "http/request.h"

namespace mirvak::maintenance {

// The last run's output kept from a ping's body.
inline constexpr size_t kMaxPingOutput = 10 * 1024;
inline constexpr std::string_view kCheckGroupPrefix = "check:";

// What the pings of a check say, and what that makes it at now.
struct CheckTimes {
  int64_t periodSeconds = 0;
  int64_t graceSeconds = 0;
  std::optional<int64_t> lastSuccessAt{};
  std::optional<int64_t> lastStartAt{};
  std::optional<int64_t> lastFailAt{};
};
// "new" (never succeeded, nothing running), "up", "started" (a run within
// its grace), "late", "failed".
std::string checkStatus(const CheckTimes& t, int64_t now);

// "1d", "12h", "90m", "1h30m": whole seconds, at least one minute and at most
// 365 days; nullopt otherwise.
std::optional<int64_t> parseCheckDuration(std::string_view text);
// The compact form: "1d", "1h30m", "90s".
std::string formatCheckDuration(int64_t seconds);

// Opens an incident for every late or failed check whose problem no
// incident covers yet (one open for it, or one opened since its last ping,
// even if resolved by hand). Each check is locked while it is judged, so
// concurrent passes open one incident. Errors are logged per check.
// Returns how many incidents it opened.
int64_t sweepChecks(std::stop_token st, db::Pool& pool, const NotifyConfig& nc, int64_t now);

// GET /api/teams/{teamID}/checks (members), POST (owners: {"name", "period",
// "grace"}; 201 with "ping_url", shown only here), DELETE .../{checkID}.
PoolHandler handleListChecks;
Handler handleCreateCheck(std::shared_ptr<db::Pool> pool, std::string publicBase);
PoolHandler handleDeleteCheck;

// GET or POST /ping/{token} and /ping/{token}/{start|fail|exit status}: no
// credential but the token; 200 "OK", 404 for an unknown token.
PoolHandler handlePing;

}  // namespace mirvak::maintenance
