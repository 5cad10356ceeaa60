#pragma once
// The maintenance window endpoints of a team: members read, owners plan and
// end windows. Operator mode does not block them: they are operations, not
// the team's structure. What a window does is paging's (paging/windows.h).
#include <memory>

#include "db/db.h"
#include "http/request.h"

namespace mirvak::maintenance {

// The longest window: planned work, not a way to silence a team for good.
inline constexpr int64_t kMaxWindowSeconds = 7 * 86400;

// GET /api/teams/{teamID}/maintenance: the windows not yet ended, by start.
PoolHandler handleListMaintenance;
// POST: {"start", "end" (RFC 3339, at most 7 days apart), "reason",
// optional "integration_ids" and "check_ids" (the team's) and "matchers"
// (label=value,... conditions)}; 201 with the window.
PoolHandler handleCreateMaintenance;
// DELETE /api/teams/{teamID}/maintenance/{windowID}: a window not begun is
// removed; one under way ends now (what it held is paged by the next
// notifier pass). 204; 404 for one that has ended or is not the team's.
PoolHandler handleDeleteMaintenance;

}  // namespace mirvak::maintenance
