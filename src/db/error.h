#pragma once
// Database failures and the questions callers ask of them.
#include <exception>
#include <string>

#include "core/error.h"

namespace mirvak::db {

// A database failure. `sqlstate` is the server's five-character code, empty
// for client-side failures (connection lost, pool closed, canceled). what()
// is one line: the primary message, optionally behind step prefixes.
struct Error : Failure {
  explicit Error(const std::string& msg, std::string state = {}) : Failure(msg), sqlstate(std::move(state)) {}
  std::string sqlstate;
};

// Prefixes a step name to an error's text, keeping its SQLSTATE ("%w"); a
// BrokenInvariant stays one, its step prefixed.
[[noreturn]] void rethrowWrapped(const std::string& prefix);  // call inside catch
Error wrap(const std::string& prefix, const std::exception& cause);

// True when the error (or the cause it wraps) is SQLSTATE 23505.
bool isUniqueViolation(const std::exception& e);
// True when the error (or the cause it wraps) is SQLSTATE 23503.
bool isForeignKeyViolation(const std::exception& e);
std::string sqlstateOf(const std::exception& e);
// True when the error means the database cannot be reached or cannot serve
// right now (lost or refused connection, shutdown, too many connections, the
// pool closed), as opposed to a refusal of the statement.
bool isUnavailable(const std::exception& e);

}  // namespace mirvak::db
