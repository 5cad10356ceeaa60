#pragma once
// The one way a handler refuses a request: throw ApiError (bad input, not
// found, forbidden, conflict, throttled). The route boundary turns it into
// the answer; an operational failure (core/error.h: the database, a peer)
// goes through serverError, and so does a BrokenInvariant, always as 500;
// anything else is a fault and reaches the recovery middleware.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "http/request.h"

namespace mirvak {

struct ApiError : std::exception {
  ApiError(int status, std::string message) : status(status), message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }

  int status;
  std::string message;  // the "error" key of the body
  json::object extra;   // further keys of the body, after "error"
  std::vector<std::pair<std::string, std::string>> headers;
};

[[noreturn]] inline void refuse(int status, std::string message) { throw ApiError(status, std::move(message)); }

// Writes the refusal as its JSON answer.
void answerRefusal(Response& w, const ApiError& e);

// The route boundary: runs h; an ApiError becomes its answer, a Failure goes
// through serverError (500, or 503 when the database cannot be reached), a
// BrokenInvariant is logged and answered 500 "internal error".
Handler withErrorBoundary(Handler h);

}  // namespace mirvak
