#pragma once
// Read-only statistics over the caller's teams: incident counts with mean
// times to acknowledge and resolve, alert counts, the noisiest alert names,
// and alert volume by UTC hour and weekday. Archived rows never count;
// malformed parameters are ignored.
#include <cstdint>
#include <memory>
#include <string_view>

#include "db/db.h"
#include "http/request.h"

namespace mirvak::alerts {

// "limit" of the top names: a leading decimal integer (5x reads as 5) from 1
// to 100; anything else gives 10.
int64_t topLimit(std::string_view text);

PoolHandler handleStatsIncidents, handleStatsAlerts, handleStatsTop, handleStatsByHour, handleStatsByDay;

}  // namespace mirvak::alerts
