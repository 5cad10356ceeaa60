#pragma once
// The route table of the whole server.
#include <memory>
#include <string>

#include "core/config.h"
#include "db/db.h"
#include "http/lane.h"
#include "http/request.h"

namespace mirvak {

// The one handler of the server and the lane each request runs on.
struct Routes {
  Handler handler;
  LaneOf laneOf;
};

// Builds the route table. Throws when the static assets cannot be prepared.
Routes NewRouter(std::shared_ptr<db::Pool> pool, std::string version, NotifyConfig nc, Config cfg);

}  // namespace mirvak
