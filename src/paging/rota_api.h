#pragma once
// The schedule's routes beyond the day-by-day rota: rotations, overrides,
// the resolved timeline (/shifts) and the current on-call overview. Owners
// write rotations; members read them and may swap shifts through overrides.
#include <cstdint>
#include <memory>
#include <utility>

#include "db/db.h"
#include "http/request.h"

namespace mirvak::paging {

PoolHandler handleListRotations, handleGetRotation, handleCreateRotation, handleUpdateRotation, handleDeleteRotation;

PoolHandler handleListOverrides, handleCreateOverride, handleDeleteOverride;

PoolHandler handleListShifts;

// The longest range /shifts and the overrides list answer for.
inline constexpr int64_t kMaxRangeSeconds = 93 * 86400;

// The "from" and "to" query parameters: RFC 3339 times or dates ("to" as a
// date means the end of that day). Absent: from now, for span seconds.
// Refuses (400, naming the parameter) a malformed bound, an empty range or
// one longer than kMaxRangeSeconds.
std::pair<int64_t, int64_t> timeRangeQuery(const Request& r, int64_t now, int64_t span);

}  // namespace mirvak::paging
