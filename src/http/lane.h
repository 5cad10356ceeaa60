#pragma once
// Which threads a request runs on, decided from its method and path before
// any handler runs. Most handlers block: on the database, or on an outside
// service. Each such lane has threads of its own, so a stalled database
// cannot hold up what never touches it, and a stalled push server holds up
// only the requests that wait on it. What never waits runs on the I/O
// thread that read the request, without a hop to another thread.
#include <functional>

#include "http/request.h"

namespace mirvak {

enum class Lane {
  database,  // the default: may wait on the database
  quick,     // never waits on anything (health, version, the console's files): the I/O thread
  outbound,  // waits on an outside service (the push server)
  probe,     // waits on the database for a moment at most (readiness), on threads of its own
};

using LaneOf = std::function<Lane(const Request&)>;

}  // namespace mirvak
