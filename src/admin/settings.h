#pragma once
// The administrators' view and edit of the runtime settings (settings/).
#include <memory>

#include "core/config.h"
#include "db/db.h"
#include "http/request.h"

namespace mirvak::admin {

Handler handleGetSettings(std::shared_ptr<db::Pool> pool, Config cfg);
PoolHandler handleSetSettings;

}  // namespace mirvak::admin
