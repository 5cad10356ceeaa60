#pragma once
// Read-only statistics over the caller's teams: incident counts with mean
// times to acknowledge and resolve, alert counts, the noisiest alert names,
// and alert volume by UTC hour and weekday. Archived rows never count;
// malformed parameters are ignored.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "http/request.h"

namespace mirvak::alerts {

// The WHERE condition shared by every statistics query: not archived, of the
// given teams, and within the optional "from"/"to" UTC days on column. The
// arguments are numbered from $1; callers may add more after them.
struct statsWhere {
  std::string cond;
  db::sqlArgs args;
};
statsWhere statsFilter(const Request& r, std::string_view column, const std::vector<int64_t>& teamIDs);

// "limit" of the top names: a leading decimal integer (5x reads as 5) from 1
// to 100; anything else gives 10.
int64_t topLimit(std::string_view text);

Handler handleStatsIncidents(std::shared_ptr<db::Pool> pool);
Handler handleStatsAlerts(std::shared_ptr<db::Pool> pool);
Handler handleStatsTop(std::shared_ptr<db::Pool> pool);
Handler handleStatsByHour(std::shared_ptr<db::Pool> pool);
Handler handleStatsByDay(std::shared_ptr<db::Pool> pool);

}  // namespace mirvak::alerts
