#pragma once
// The base of operational failures: something outside this code failed (the
// database, a peer over HTTP, the operating system). Handlers let them pass;
// the route boundary answers them as internal errors (503 when the database
// cannot be reached). Any other exception escaping a handler is a fault in
// this code and reaches the recovery middleware.
#include <stdexcept>
#include <string>

namespace mirvak {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A fault of this code found while running: a statement that must return a
// row returned none, a state that cannot occur occurred. Deliberately not a
// Failure: the same request would fail the same way again, so it answers 500
// (never 503, which tells a sender to retry) and nothing retries it. `step`
// names where, from constant texts only: no values, nothing secret.
struct BrokenInvariant : std::logic_error {
  explicit BrokenInvariant(std::string step) : std::logic_error("broken invariant: " + step), step(std::move(step)) {}
  std::string step;
};

}  // namespace mirvak
