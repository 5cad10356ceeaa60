// The real binary as an operator runs it: start-up failures, a listener
// that cannot bind, and a signal-driven shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_env.h"
#include "support/seed.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server binary with exactly the given environment, run through the
// wrapper command when one is given (which execs it in place); its standard
// error is captured. Killed by PID if the test leaves it running.
class ServerProcess {
 public:
  // Builds the child's descriptors, signals, environment and arguments, then spawns it. Throws
  // when the pipe or the spawn fails, so a constructed object has a child.
  explicit ServerProcess(std::vector<std::string> env, std::vector<std::string> wrapper = {}) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child except for the copy that adddup2 puts on
    // descriptor 2. The parent closes its own write end after the spawn; otherwise reading would
    // never meet end of file once the child is gone.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    errFd_ = fds[0];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals survive an exec. An empty mask and default actions for SIGINT
    // and SIGTERM make the child's behaviour independent of how the test runner was started.
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGINT);
    sigaddset(&dflt, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // All strings must be in env before their pointers are collected below: a later push_back
    // could move them and leave envp dangling.
    for (auto& e : inheritedClockEnv()) env.push_back(std::move(e));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The server comes last: without a wrapper it is argv[0] itself, with one it is the command
    // the wrapper runs. argv[0] has to be a path, as posix_spawn does not search PATH.
    wrapper.push_back(MIRVAK_SERVER_BIN);
    std::vector<char*> argv;
    for (auto& a : wrapper) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    // posix_spawn returns the error number itself, so it is rc and not errno that goes to
    // strerror.
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn: " + std::string(strerror(rc)));
    }
  }

  ~ServerProcess() {
    // Once status_ is set the child has been reaped and its PID may belong to another process, so
    // it must not be signalled any more.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) ::close(errFd_);
  }

  // Call it only before wait() has returned a status; after that the PID is no longer the child's.
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or nullopt when it is still running after the time.
  std::optional<int> wait(std::chrono::milliseconds max) {
    // Polls without blocking and drains the pipe between polls, so that a child with much to log
    // cannot stall on a full pipe and never exit. Death by a signal is reported as a shell does:
    // SIGKILL, 9, gives 137. Later calls return the stored status at once.
    auto until = Clock::now() + max;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (Clock::now() >= until) return std::nullopt;
      drain(20ms);
    }
    // Picks up what the child wrote between the last drain and its exit.
    drain(0ms);
    return status_;
  }

  // Reads standard error until it holds needle.
  bool waitForLog(const std::string& needle, std::chrono::milliseconds max) {
    // Searches everything captured so far, not just new output, so a line that came before the
    // call counts as well.
    auto until = Clock::now() + max;
    while (err_.find(needle) == std::string::npos) {
      if (Clock::now() >= until) return false;
      drain(50ms);
    }
    return true;
  }

  std::vector<std::string> lines() {
    drain(0ms);
    std::vector<std::string> out;
    size_t start = 0, nl;
    while ((nl = err_.find('\n', start)) != std::string::npos) {
      out.push_back(err_.substr(start, nl - start));
      start = nl + 1;
    }
    // Keeps a last line without a newline: "a\nb" gives two lines, "a\n" only one.
    if (start < err_.size()) out.push_back(err_.substr(start));
    return out;
  }

 private:
  // Waits up to the given time for the first bytes, then takes whatever else is ready without
  // waiting again. With 0ms it never blocks.
  void drain(std::chrono::milliseconds wait) {
    pollfd p{errFd_, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    while (::poll(&p, 1, timeout) > 0) {
      char buf[4096];
      ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n <= 0) {
        if (n == 0) std::this_thread::sleep_for(wait);  // closed: don't spin
        return;
      }
      err_.append(buf, static_cast<size_t>(n));
      timeout = 0;
    }
  }

  pid_t pid_ = -1;
  int errFd_ = -1;
  // Empty until waitpid has reaped the child; wait() and the destructor both rely on that.
  std::optional<int> status_;
  std::string err_;
};

// Strips the "2006/01/02 15:04:05 " prefix, failing when it is missing.
std::string logText(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  if (!std::regex_search(line, m, prefix)) {
    ADD_FAILURE() << "no date prefix: " << line;
    return line;
  }
  return m.suffix();
}

// Binds to port 0, so the kernel picks a free port, which getsockname then reports through port.
// The caller owns the returned descriptor.
int listeningSocket(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 16);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// The socket is closed again before the number is returned, so connections to the port are refused
// until the server listens there.
uint16_t freePort() {
  uint16_t port;
  ::close(listeningSocket(port));
  return port;
}

// A connection to the loopback port, from another loopback address when
// from is given ("127.0.0.2"); -1 when refused.
int connectTo(uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding the source address with port 0 fixes only the address; the kernel still picks the
  // port. The server then sees from as the client's address.
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The "listening" line comes just before the socket listens: a connection
// once it does, or -1 after ten seconds.
int connectWhenListening(uint16_t port) {
  int fd = -1;
  // Each refused attempt closes its own socket in connectTo, so retrying leaks no descriptors.
  for (auto until = Clock::now() + 10s; fd < 0 && Clock::now() < until;) {
    fd = connectTo(port);
    if (fd < 0) std::this_thread::sleep_for(20ms);
  }
  return fd;
}

// Everything the peer sends until it closes or stays silent for the time.
std::string readToEnd(int fd, std::chrono::milliseconds silence) {
  std::string got;
  char buf[4096];
  pollfd pf{fd, POLLIN, 0};
  // The time limits each gap, not the whole: it starts afresh after every chunk. The descriptor
  // stays open for the caller to close.
  while (::poll(&pf, 1, static_cast<int>(silence.count())) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The zone shifts the clock time in the log prefix, but logText checks only the shape of that
// prefix, so no expectation depends on it.
std::vector<std::string> baseEnv() { return {"TZ=Pacific/Kiritimati"}; }

TEST(Process, StartupFailuresEndWithOneLineAndStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"empty DSN", {"MIRVAK_DB_DSN="}, "open db: empty DSN: set MIRVAK_DB_DSN"},
      {"invalid configuration",
       {"MIRVAK_DB_DSN=host=127.0.0.1", "MIRVAK_PASSWORD_LOGIN=false"},
       "config: MIRVAK_PASSWORD_LOGIN=false without MIRVAK_OIDC_ISSUER leaves no way to sign in"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    uint16_t port = freePort();
    auto env = baseEnv();
    env.insert(env.end(), tc.env.begin(), tc.env.end());
    env.push_back("MIRVAK_ADDR=127.0.0.1:" + std::to_string(port));
    ServerProcess p(env);
    // A server still running after the time gives nullopt, which is not equal to 1, so a hang
    // fails here too.
    EXPECT_EQ(p.wait(20s), 1);
    auto lines = p.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(logText(lines[0]), tc.line);
    // Nothing ever listened there.
    int fd = connectTo(port);
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);
  }
}

TEST(Process, AddressInUseEndsWithListenLineAfterListeningLine) {
  mirvak::test::TestDB db;
  uint16_t port;
  // Held open until the server has exited, so its bind is bound to fail.
  int taken = listeningSocket(port);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto env = baseEnv();
  env.push_back("MIRVAK_DB_DSN=" + db.dsn());
  env.push_back("MIRVAK_ADDR=" + addr);
  ServerProcess p(env);
  EXPECT_EQ(p.wait(30s), 1);
  ::close(taken);
  auto lines = p.lines();
  // Other start-up lines may come first, so only the last two are compared.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(logText(lines[lines.size() - 2]), std::string("mirvak-server ") + MIRVAK_VERSION + " listening on " + addr);
  EXPECT_EQ(logText(lines.back()), "listen: listen tcp " + addr + ": bind: address already in use");
}

TEST(Process, TerminationLetsTheRequestInFlightFinishThenExitsZero) {
  mirvak::test::TestDB db;
  uint16_t port = freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto env = baseEnv();
  env.push_back("MIRVAK_DB_DSN=" + db.dsn());
  env.push_back("MIRVAK_ADDR=" + addr);
  ServerProcess p(env);
  ASSERT_TRUE(p.waitForLog("listening on " + addr, 30s));

  int fd = connectWhenListening(port);
  ASSERT_GE(fd, 0);
  // Half a body: the request is in flight when the signal comes.
  std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab";
  // Two of the four announced bytes go out now and "cd" follows after the signals. MSG_NOSIGNAL
  // turns a closed connection into a failed send instead of a SIGPIPE that would end the test
  // program.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Gives the server time to read the head; a signal that came earlier could find no request in
  // flight.
  std::this_thread::sleep_for(200ms);
  p.signal(SIGTERM);
  ASSERT_TRUE(p.waitForLog("shutting down", 5s));
  p.signal(SIGINT);  // a second signal changes nothing
  // Leaves time for the second signal to take effect: had it cut the connection, the rest of the
  // body would get no answer.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::send(fd, "cd", 2, MSG_NOSIGNAL), 2);

  std::string answer = readToEnd(fd, 5s);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("{\"status\":\"ok\"}"), std::string::npos);

  EXPECT_EQ(p.wait(10s), 0);
  // The colon matters: "shutting down" is the expected line, while "shutdown:" would report an
  // error.
  bool shutdownFailed = false;
  for (const auto& l : p.lines()) shutdownFailed |= l.find("shutdown:") != std::string::npos;
  EXPECT_FALSE(shutdownFailed);
}

// The review's attack on a process with few descriptors: 400 idle
// connections from one address. That address gets its share, the rest are
// closed at once, and everyone else is served as before.
TEST(Process, IdleConnectionsFromOneAddressNeitherUseUpDescriptorsNorStopServing) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  mirvak::test::TestDB db;
  const int64_t team = mirvak::test::seed::team(*db, "ops");
  const std::string hook = "/api/integrations/" + mirvak::test::seed::integration(*db, team) + "/alertmanager";
  uint16_t port = freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto env = baseEnv();
  env.push_back("MIRVAK_DB_DSN=" + db.dsn());
  env.push_back("MIRVAK_ADDR=" + addr);
  // Below the total of 128 connections expected in the log, so one address at its limit still
  // leaves 28 for others.
  env.push_back("MIRVAK_MAX_CONNECTIONS_PER_CLIENT=100");
  // A soft limit below the hard one, as the review's host had: raised at start.
  ServerProcess p(env, {"/usr/bin/prlimit", "--nofile=200:256", "--"});
  ASSERT_TRUE(p.waitForLog("listening on " + addr, 30s));
  int probe = connectWhenListening(port);
  ASSERT_GE(probe, 0);
  ::close(probe);

  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) idle.push_back(connectTo(port, "127.0.0.2"));
  // The kernel completes the handshake before the server accepts, so even connections over the
  // share connect first and are closed afterwards.
  EXPECT_EQ(std::count(idle.begin(), idle.end(), -1), 0);
  std::this_thread::sleep_for(500ms);
  int closed = 0;
  for (int fd : idle) {
    pollfd pf{fd, POLLIN, 0};
    char b;
    // A kept idle connection has nothing to read, so poll returns 0 and it is not counted. A
    // closed one is readable, and recv gives 0 at end of file or -1 after a reset.
    closed += fd >= 0 && ::poll(&pf, 1, 0) == 1 && ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
  }

  // Health and a webhook from another address, promptly.
  auto answer = [&](const std::string& request) {
    int fd = connectTo(port);
    // A refused connection gives an empty answer, which fails the status checks below.
    if (fd < 0) return std::string();
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got = readToEnd(fd, 2s);
    ::close(fd);
    return got;
  };
  const std::string body =
      R"({"version":"4","status":"firing","groupKey":"g","groupLabels":{},"alerts":[{"status":"firing",)"
      R"("labels":{"alertname":"Load"},"annotations":{},"startsAt":"2026-03-01T10:00:00Z","fingerprint":"fp"}]})";
  // Both requests ask for Connection: close, so readToEnd returns when the server closes. If it
  // left one open, the 2s of silence alone would break the limit on took.
  const auto t0 = Clock::now();
  const std::string health = answer("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string webhook =
      answer("POST " + hook + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  const auto took = Clock::now() - t0;
  // Closed only after both answers, so the idle connections were still held while the requests
  // ran.
  for (int fd : idle)
    if (fd >= 0) ::close(fd);

  // 400 opened less the 100 allowed.
  EXPECT_EQ(closed, 300);
  EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << health;
  EXPECT_EQ(webhook.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << webhook;
  EXPECT_LT(took, 2s);
  EXPECT_EQ(mirvak::test::seed::count(*db, "SELECT count(*) FROM alerts WHERE fingerprint = 'fp'"), 1);

  std::vector<std::string> said;
  for (const auto& l : p.lines()) {
    const std::string text = logText(l);
    if (text.rfind("open files:", 0) == 0 || text.rfind("http:", 0) == 0) said.push_back(text);
  }
  // Exactly one "http:" line, though 300 connections are closed: its count of 1 shows it was
  // written at the first refusal, and the rest must not add a line each.
  EXPECT_EQ(said, (std::vector<std::string>{
                      "open files: limit 256 (raised from 200); at most 128 connections, 100 per client address",
                      "http: 100 connections from 127.0.0.2, the most allowed from one client; new connections "
                      "closed at once: 1"}));
}

}  // namespace
