#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace mirvak {

namespace {
std::atomic<LogSink> gSink{nullptr};

std::atomic<bool>& debugFlag() {
  // The environment is read once, on first use; setDebugLogging overrides the result afterwards.
  static std::atomic<bool> on{[] {
    const char* v = std::getenv("MIRVAK_LOG_LEVEL");
    return v && std::string_view(v) == "debug";
  }()};
  return on;
}
}  // namespace

bool debugLogging() { return debugFlag().load(std::memory_order_relaxed); }

void setLogSink(LogSink sink) { gSink.store(sink); }

namespace {

// "2026/12/15 06:03:24 ", made once a second per thread: the local time
// takes a process-wide lock.
std::string_view stamp() {
  thread_local time_t at = -1;
  thread_local char prefix[32];
  thread_local size_t n = 0;
  const time_t now = time(nullptr);
  if (now != at) {
    struct tm tm {};
    localtime_r(&now, &tm);
    n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    at = now;
  }
  return {prefix, n};
}

std::string formatLine(std::string_view msg) {
  const std::string_view prefix = stamp();
  std::string line;
  line.reserve(prefix.size() + msg.size() + 1);
  line.append(prefix);
  // One event, one line: a stray line break would split it.
  for (char c : msg) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  return line;
}

void writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::write(STDERR_FILENO, s.data(), s.size());
    if (w <= 0) break;
    s.remove_prefix(static_cast<size_t>(w));
  }
}

// Past this much waiting, a queued line is written by its caller.
constexpr size_t kQueueCap = 4 << 20;

// Lines waiting for the writer thread. writeMu orders every write to
// standard error: whoever holds it writes what waits before anything else.
struct Queue {
  std::mutex mu;  // pending, waiting, started
  std::condition_variable cv;
  std::string pending;
  bool waiting = false;  // the writer sleeps on cv
  bool started = false;
  std::mutex writeMu;
};

// Never destroyed: threads may still log while the process exits.
Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

// With writeMu held: what waits, then line, in one write.
void writeQueuedThen(Queue& q, std::string_view line) {
  std::string batch;
  {
    std::lock_guard lk(q.mu);
    batch.swap(q.pending);
  }
  if (batch.empty()) {
    writeAll(line);
    return;
  }
  batch.append(line);
  writeAll(batch);
}

void writer() {
  Queue& q = queue();
  for (;;) {
    {
      std::unique_lock lk(q.mu);
      while (q.pending.empty()) {
        q.waiting = true;
        q.cv.wait(lk);
        q.waiting = false;
      }
    }
    {
      std::lock_guard w(q.writeMu);
      writeQueuedThen(q, {});
    }
    // Lines that come meanwhile go out together, in the next write.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void flushQueued() {
  Queue& q = queue();
  std::lock_guard w(q.writeMu);
  writeQueuedThen(q, {});
}

}  // namespace

void logLine(std::string_view msg) {
  const std::string line = formatLine(msg);
  if (auto sink = gSink.load()) {
    sink(line);
    return;
  }
  // A single write keeps lines from concurrent threads whole.
  Queue& q = queue();
  std::lock_guard w(q.writeMu);
  writeQueuedThen(q, line);
}

void logLineQueued(std::string_view msg) {
  std::string line = formatLine(msg);
  if (auto sink = gSink.load()) {
    sink(line);
    return;
  }
  Queue& q = queue();
  bool wake, full;
  {
    std::lock_guard lk(q.mu);
    if (!q.started) {
      q.started = true;
      std::thread(writer).detach();
      std::atexit(flushQueued);
    }
    wake = q.waiting && q.pending.empty();
    q.pending.append(line);
    full = q.pending.size() >= kQueueCap;
  }
  if (wake) q.cv.notify_one();
  if (full) {
    // Standard error does not keep up: wait for it, as without the queue.
    std::lock_guard w(q.writeMu);
    writeQueuedThen(q, {});
  }
}

}  // namespace mirvak
