#pragma once
// Which handler threads a request runs on, decided from its method and path
// before any handler runs. Handlers block: on the database, or on an outside
// service. Each lane has threads of its own, so a stalled database cannot
// hold up what never touches it, and a stalled push server holds up only
// the requests that wait on it.
#include <functional>

#include "http/request.h"

namespace mirvak {

enum class Lane {
  database,  // the default: may wait on the database
  quick,     // never waits on anything (health, version, the console's files)
  outbound,  // waits on an outside service (the push server)
};

using LaneOf = std::function<Lane(const Request&)>;

}  // namespace mirvak
