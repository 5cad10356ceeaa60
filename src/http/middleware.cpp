#include "http/middleware.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "core/duration.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/strings.h"

namespace mirvak {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  char* s = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !s) return name;
  std::string out(s);
  std::free(s);
  return out;
}

// What is known about the exception in flight; call only inside a catch.
std::string describeCurrentException() {
  std::exception_ptr ep = std::current_exception();
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    std::type_info* t = abi::__cxa_current_exception_type();
    return t ? "exception of type " + demangle(t->name()) : "unknown exception";
  }
}

void writeStackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  static constexpr char header[] = "stack trace:\n";
  [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, header, sizeof header - 1);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void setSecurityHeaders(Response& w, bool hsts) {
  w.headers.set("X-Content-Type-Options", "nosniff");
  if (hsts) w.headers.set("Strict-Transport-Security", "max-age=15552000; includeSubDomains");
}

}  // namespace

Handler requestLogger(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    auto start = std::chrono::steady_clock::now();
    next(r, w);
    auto elapsed = std::chrono::steady_clock::now() - start;
    metrics::observeRequest(r.pattern, r.method, w.statusOr200(), elapsed);
    logQueuedf(
        "{} {} {} {}B {}", quote(clip(r.method)), quote(r.pattern.empty() ? "unmatched" : r.pattern), w.statusOr200(),
        w.body.size(),
        formatDuration(roundDuration(std::chrono::duration_cast<Duration>(elapsed), std::chrono::milliseconds(1))));
  };
}

Handler recoverer(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    try {
      next(r, w);
    } catch (...) {
      logf("recovered from fault in {} {}: {}", quote(clip(r.method)),
           quote(clip(r.pattern.empty() ? r.path : r.pattern)), clip(describeCurrentException(), 1024));
      writeStackTrace();
      // Nothing of a half-done answer goes out. The headers are whatever the
      // middleware below left: securityHeaders resets the answer to its own
      // headers before the fault reaches here.
      w.status = 500;
      w.body.clear();
    }
  };
}

bool cookieSecure(const Request& r, std::string_view publicURL) {
  return hasPrefix(publicURL, "https://") || r.tls || r.headers.get("X-Forwarded-Proto") == "https";
}

Middleware securityHeaders(std::string publicURL) {
  return [publicURL = std::move(publicURL)](Handler next) -> Handler {
    return [publicURL, next = std::move(next)](Request& r, Response& w) {
      bool hsts = cookieSecure(r, publicURL);
      setSecurityHeaders(w, hsts);
      try {
        next(r, w);
      } catch (...) {
        // The recoverer above turns this into an empty 500; drop whatever the
        // handler set so far but keep these headers on it.
        w = Response{};
        setSecurityHeaders(w, hsts);
        throw;
      }
    };
  };
}

}  // namespace mirvak
