#pragma once
// The process-wide logger: one line per call on standard error, prefixed with
// the local date and time ("2026/12/15 06:03:24 ").
#include <fmt/format.h>

#include <string_view>

namespace mirvak {

void logLine(std::string_view msg);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  logLine(fmt::format(f, std::forward<A>(args)...));
}

// The same line, written by a writer thread when it goes to standard error:
// the caller neither waits on the write (a full pipe, a slow terminal) nor
// makes a system call for each line under load, since lines that come
// together go out in one write. For the request log, one line per request.
// Queued lines keep their order with logLine's (which writes what waits
// first) and are written before the process exits; with a sink set
// (tests) the line reaches it at once. Only past several megabytes waiting
// does the caller wait, as it would without the queue.
void logLineQueued(std::string_view msg);

template <class... A>
void logQueuedf(fmt::format_string<A...> f, A&&... args) {
  logLineQueued(fmt::format(f, std::forward<A>(args)...));
}

// Lines for failures that are deliberately ignored (a usage stamp that could
// not be written): shown only when MIRVAK_LOG_LEVEL is "debug", read once.
bool debugLogging();

template <class... A>
void logDebugf(fmt::format_string<A...> f, A&&... args) {
  if (debugLogging()) logLine("debug: " + fmt::format(f, std::forward<A>(args)...));
}

// Redirects log output (tests capture it); nullptr restores standard error.
using LogSink = void (*)(std::string_view line);
void setLogSink(LogSink sink);

}  // namespace mirvak
