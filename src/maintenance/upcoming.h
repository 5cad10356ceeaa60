#pragma once
// Paging functions the maintenance pass calls, declared as the outbox and
// paging folders define them. Stand-ins in upcoming.cpp keep this branch
// linking until those folders are merged; then this file goes.
#include <cstdint>
#include <string>

#include "core/duration.h"
#include "db/db.h"

namespace mirvak::outbox {
void enqueueResolved(db::querier& q, int64_t incidentID);
}
namespace mirvak::paging {
int64_t purgeAckTokens(db::querier& q);
std::string humanDuration(Duration d);
}  // namespace mirvak::paging
