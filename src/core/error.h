#pragma once
// The base of operational failures: something outside this code failed (the
// database, a peer over HTTP, the operating system). Handlers let them pass;
// the route boundary answers them as internal errors (503 when the database
// cannot be reached). Any other exception escaping a handler is a fault in
// this code and reaches the recovery middleware.
#include <stdexcept>

namespace mirvak {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace mirvak
