#pragma once
// The real programs of a terminal-client test: build/mirvak-server on a free
// loopback port over a fresh database, and build/mirvak run with a throwaway
// HOME, through pipes, on a pseudo-terminal or in a pane of a private tmux
// server. Every process is stopped by its PID when its object goes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_process.h"
#include "support/child_env.h"
#include "support/http_client.h"
#include "support/testdb.h"

namespace mirvak::test {

using Clock = std::chrono::steady_clock;

// A spawned program: its PID, the parent's ends of its standard streams.
class Spawned {
 public:
  Spawned() = default;
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }

  // argv[0] is the program; env is the whole environment. With pty, the
  // program's three streams are a pseudo-terminal of cols x rows.
  // With logFile, standard output and error go to that file instead (a
  // server that logs every request must never block on a full pipe).
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pty = false,
             const std::string& logFile = "") {
    int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2] = {-1, -1};
    int master = -1, slave = -1;
    if (pty) {
      winsize ws{};
      ws.ws_col = 120;
      ws.ws_row = 30;
      if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    } else if (::pipe2(inP, O_CLOEXEC) || ::pipe2(outP, O_CLOEXEC) || ::pipe2(errP, O_CLOEXEC)) {
      throw std::runtime_error("pipe");
    }
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (pty) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(master);
        if (slave > 2) ::close(slave);
      } else if (!logFile.empty()) {
        int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(inP[0], 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      } else {
        ::dup2(inP[0], 0);
        ::dup2(outP[1], 1);
        ::dup2(errP[1], 2);
      }
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
    if (pty) {
      out_ = master;
      slave_ = slave;
    } else {
      ::close(inP[0]);
      ::close(outP[1]);
      ::close(errP[1]);
      in_ = inP[1];
      out_ = outP[0];
      err_ = errP[0];
    }
  }

  pid_t pid() const { return pid_; }
  // The terminal side of a pseudo-terminal, kept open to read its modes.
  int slave() const { return slave_; }

  void write(const std::string& s) {
    const int fd = slave_ >= 0 ? out_ : in_;
    ssize_t n = ::write(fd, s.data(), s.size());
    (void)n;
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // Reads until stdout holds needle (true) or max passes (false).
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds max = std::chrono::seconds(30),
                     size_t from = 0) {
    const auto until = Clock::now() + max;
    while (out().find(needle, from) == std::string::npos) {
      if (Clock::now() >= until) return false;
      drain(50);
    }
    return true;
  }

  // The exit status (128 + N for signal N); nullopt when still running.
  std::optional<int> wait(std::chrono::milliseconds max = std::chrono::seconds(60)) {
    const auto until = Clock::now() + max;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (Clock::now() >= until) return std::nullopt;
      drain(20);
    }
    while (drain(slave_ >= 0 ? 50 : 0)) {
    }
    return status_;
  }

  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

 private:
  // Reads what is there (waiting up to ms); false when nothing came.
  bool drain(int ms) {
    std::vector<pollfd> fds;
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    if (fds.empty() || ::poll(fds.data(), fds.size(), ms) <= 0) return false;
    bool got = false;
    for (auto& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[8192];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == out_ ? outText_ : errText_).append(buf, static_cast<size_t>(n));
        got = true;
      }
    }
    return got;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, slave_ = -1;
  std::optional<int> status_;
  std::string outText_, errText_;
};

// A throwaway HOME with its configuration directory, removed at the end.
class Home {
 public:
  Home() {
    std::string tmpl = "/tmp/mirvak-cli-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string configDir() const { return dir_ + "/config/mirvak"; }
  std::string credentials() const { return configDir() + "/credentials.json"; }
  std::vector<std::string> env() const {
    std::vector<std::string> env = {"HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config", "PATH=/usr/bin:/bin",
                                    "LANG=C.UTF-8"};
    for (auto& e : inheritedClockEnv()) env.push_back(std::move(e));
    return env;
  }

 private:
  std::string dir_;
};

// build/mirvak-server over a fresh database, until the object goes.
class ServerProcess {
 public:
  explicit ServerProcess(const TestDB& db, std::vector<std::string> extraEnv = {}) : port_(freePort()) {
    std::vector<std::string> env = {"MIRVAK_DB_DSN=" + db.dsn(), "MIRVAK_ADDR=127.0.0.1:" + std::to_string(port_),
                                    "MIRVAK_PUBLIC_URL=" + url(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    for (auto& e : inheritedClockEnv()) env.push_back(std::move(e));
    proc_.start({MIRVAK_SERVER_BIN}, env, false, home_.dir() + "/server.log");
    if (!ChildProcess::waitReady(port_, "/healthz")) {
      proc_.wait(std::chrono::seconds(1));
      throw std::runtime_error("the server did not start");
    }
  }
  ~ServerProcess() {
    proc_.signal(SIGTERM);
    proc_.wait(std::chrono::seconds(10));
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Home home_;  // where its log goes
  uint16_t port_;
  Spawned proc_;
};

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs build/mirvak to the end with the given standard input.
inline Result mirvak(const Home& home, std::vector<std::string> args, const std::string& input = "",
                     std::vector<std::string> extraEnv = {}) {
  args.insert(args.begin(), MIRVAK_CLI_BIN);
  std::vector<std::string> env = home.env();
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  Spawned p;
  p.start(args, env);
  p.write(input);
  p.closeInput();
  Result r;
  auto st = p.wait();
  r.status = st.value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

// Quotes s for sh, whatever it holds.
inline std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One sh command line in a 100x20 pane of a tmux server of its own: its
// socket lives in the home's directory, its configuration is empty, and the
// command inherits the home's environment (TERM is tmux's own). Keys go in
// with send-keys, the screen comes out of capture-pane. The server, the
// pane's processes with it, is stopped when the object goes, also after a
// failed assertion.
class TmuxPane {
 public:
  static std::string binary() { return programOnPath("tmux"); }

  TmuxPane(const Home& home, const std::string& command)
      : tmux_(binary()),
        socket_("mirvak-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made_)),
        env_(home.env()) {
    env_.push_back("TMUX_TMPDIR=" + home.dir());
    // A moved clock (libfaketime) is for the pane's command alone: tmux
    // needs none, and its server outlives the client whose shared segment
    // libfaketime would hand down to the pane.
    std::string line = command;
    if (auto preload =
            std::find_if(env_.begin(), env_.end(), [](const std::string& e) { return e.starts_with("LD_PRELOAD="); });
        preload != env_.end()) {
      line = "export " + shellQuoted(*preload) + "; " + command;
      env_.erase(preload);
    }
    const Result started = run({"-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "20", line});
    if (started.status != 0) {
      run({"kill-server"});
      throw std::runtime_error("tmux new-session: " + started.err);
    }
    // Remembered to make sure nothing is left behind at the end.
    serverPid_ = std::atoi(format("#{pid}").c_str());
    panePid_ = std::atoi(format("#{pane_pid}").c_str());
  }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;
  ~TmuxPane() {
    run({"kill-server"});
    // The pane's shell leads its own process group (no job control), with
    // the client and whatever else it started; the hang-up ends them all.
    for (pid_t target : {-panePid_, serverPid_}) {
      if (target == 0) continue;  // never known: kill(0) would be our own group
      const auto until = Clock::now() + std::chrono::seconds(10);
      while (::kill(target, 0) == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::kill(target, 0) == 0) ::kill(target, SIGKILL);
    }
  }

  // tmux -L <socket> args..., to the end.
  Result run(std::vector<std::string> args) const {
    args.insert(args.begin(), {tmux_, "-L", socket_});
    Spawned p;
    p.start(args, env_);
    p.closeInput();
    Result r;
    r.status = p.wait(std::chrono::seconds(20)).value_or(-1);
    r.out = p.out();
    r.err = p.err();
    return r;
  }

  // Each argument is a key name (Down, C-c) or a literal text of keys.
  void keys(std::vector<std::string> k) const {
    k.insert(k.begin(), {"send-keys", "-t", "0"});
    run(k);
  }

  // What the pane shows now, one line per row.
  std::string screen() const { return run({"capture-pane", "-p", "-t", "0"}).out; }
  // A format of the pane, e.g. #{alternate_on}.
  std::string format(const std::string& f) const {
    std::string out = run({"display-message", "-p", "-t", "0", f}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Polls the screen until it holds needle (true) or max passes (false);
  // last() keeps the last screen seen for the failure message.
  bool waitForScreen(const std::string& needle, std::chrono::milliseconds max = std::chrono::seconds(30)) {
    const auto until = Clock::now() + max;
    while ((last_ = screen()).find(needle) == std::string::npos) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  const std::string& last() const { return last_; }

 private:
  std::string tmux_, socket_;
  std::vector<std::string> env_;
  pid_t serverPid_ = 0, panePid_ = 0;
  std::string last_;
  static inline int made_ = 0;
};

inline int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

}  // namespace mirvak::test
