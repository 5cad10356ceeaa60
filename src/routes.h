#pragma once
// The route table of the whole server.
#include <memory>
#include <string>

#include "core/config.h"
#include "db/db.h"
#include "http/request.h"

namespace mirvak {

// Builds the one handler of the server. Throws when the static assets cannot
// be prepared.
Handler NewRouter(std::shared_ptr<db::Pool> pool, std::string version, NotifyConfig nc, Config cfg);

}  // namespace mirvak
