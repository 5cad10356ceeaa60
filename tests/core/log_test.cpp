// The logger on a real standard error: queued lines (the request log) never
// make their caller wait, keep their order with the lines written at once,
// and are all written before the process ends.
#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace mirvak {
namespace {

using namespace std::chrono_literals;

// Reads a descriptor to its end.
std::string readAll(int fd) {
  std::string got;
  char b[65536];
  for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) got.append(b, static_cast<size_t>(n));
  return got;
}

// The messages of the lines in text, date and time removed; empty lines left out.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at);
    if (line.empty()) continue;
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

std::vector<std::string> numbered(const std::string& what, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(what + " " + std::to_string(i));
  return out;
}

// Standard error on a pipe for the test's duration.
class StderrPipe {
 public:
  StderrPipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int readEnd() const { return fds_[0]; }
  // Fills the pipe with line breaks until a write would block.
  void fill() {
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string breaks(4096, '\n');
    while (::write(fds_[1], breaks.data(), breaks.size()) > 0) {
    }
    while (::write(fds_[1], "\n", 1) > 0) {
    }
    ::fcntl(fds_[1], F_SETFL, flags);
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(Log, QueuedLinesNeverWaitOnAStalledStandardErrorAndComeBeforeLaterLines) {
  StderrPipe err;
  err.fill();  // nobody reads: any write to standard error now blocks
  auto queued = std::async(std::launch::async, [] {
    for (int i = 0; i < 100; ++i) logLineQueued("queued " + std::to_string(i));
  });
  const bool returned = queued.wait_for(10s) == std::future_status::ready;

  // Reading again: logLine writes what still waits, then its own line.
  std::string got;
  std::thread reader([&] {
    char b[65536];
    while (got.find("written at once\n") == std::string::npos) {
      const ssize_t n = ::read(err.readEnd(), b, sizeof b);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
  });
  logLine("written at once");
  reader.join();
  queued.get();

  EXPECT_TRUE(returned) << "a queued line waited for standard error";
  std::vector<std::string> want = numbered("queued", 100);
  want.push_back("written at once");
  EXPECT_EQ(messages(got), want);
}

TEST(Log, QueuedLinesAreWrittenBeforeTheProcessExits) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    for (int i = 0; i < 1000; ++i) logLineQueued("line " + std::to_string(i));
    std::exit(0);
  }
  ::close(fds[1]);
  const std::string got = readAll(fds[0]);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(messages(got), numbered("line", 1000));
}

}  // namespace
}  // namespace mirvak
