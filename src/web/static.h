#pragma once
// The console's files, prepared once at start and served from memory: the
// build's gzip or brotli copy to a browser that accepts it, else the file as
// it is.
#include <stdexcept>

#include "http/request.h"

namespace mirvak::web {

// The static asset handler; throws std::runtime_error when the embedded file
// set holds no index page ("web: static/index.html is missing").
::mirvak::Handler Handler();

}  // namespace mirvak::web
