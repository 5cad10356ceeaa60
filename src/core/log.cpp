#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

namespace mirvak {

namespace {
std::atomic<LogSink> gSink{nullptr};

std::atomic<bool>& debugFlag() {
  static std::atomic<bool> on{[] {
    const char* v = std::getenv("MIRVAK_LOG_LEVEL");
    return v && std::string_view(v) == "debug";
  }()};
  return on;
}
}  // namespace

bool debugLogging() { return debugFlag().load(std::memory_order_relaxed); }

void setLogSink(LogSink sink) { gSink.store(sink); }

void logLine(std::string_view msg) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + msg.size() + 1);
  line.append(prefix, n);
  // One event, one line: a stray line break would split it.
  for (char c : msg) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  if (auto sink = gSink.load()) {
    sink(line);
    return;
  }
  // A single write keeps lines from concurrent threads whole.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace mirvak
