#pragma once
// How a command fails: one line for standard error and the exit status.
#include <stdexcept>
#include <string>

namespace mirvak::cli {

// Exit statuses, listed by `mirvak --help`.
enum Exit : int {
  kOK = 0,
  kRefused = 1,      // the server refused or failed the request
  kUsage = 2,        // wrong command line
  kSignedOut = 3,    // not signed in, or the credentials are no longer accepted
  kUnreachable = 4,  // the server could not be reached
  kLoginFailed = 5,  // device login refused or expired
  kInterrupted = 130,
};

struct CliError : std::runtime_error {
  CliError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
  int code;
};

[[noreturn]] inline void usage(const std::string& message) { throw CliError(kUsage, message); }

}  // namespace mirvak::cli
