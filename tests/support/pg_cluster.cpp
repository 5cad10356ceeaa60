// Clusters of a test's own: initdb or pg_basebackup, a postmaster child.
#include "support/pg_cluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "db/db.h"
#include "e2e/child_process.h"

// spawn copies this list to build the child's environment itself, since one variable must not be
// passed on.
extern char** environ;

namespace mirvak::test {

namespace {

using namespace std::chrono_literals;

bool isRoot() { return ::geteuid() == 0; }

// The command prefix that runs a program as the cluster's owner: postgres
// refuses to run as root. Under a moved clock every libfaketime process
// shares a segment with its children, and one made by root is closed to the
// postgres user: the owner's programs start one of their own.
std::vector<std::string> ownerPrefix() {
  // Without root the programs already run as the user who owns the directory, so no prefix is
  // needed.
  if (!isRoot()) return {};
  std::vector<std::string> setpriv = {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups"};
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::getenv("FAKETIME") == nullptr) return setpriv;
  // Both variables are removed before setpriv runs, so nothing loads the library while still root.
  // The second env, already running as postgres, puts LD_PRELOAD back for the final program alone;
  // FAKETIME stays in the environment throughout.
  std::vector<std::string> out = {"/usr/bin/env", "-u", "LD_PRELOAD", "-u", "FAKETIME_SHARED"};
  out.insert(out.end(), setpriv.begin(), setpriv.end());
  out.push_back("/usr/bin/env");
  out.push_back(std::string("LD_PRELOAD=") + preload);
  return out;
}

// Starts argv (through the owner prefix) in / with its output appended to
// logPath; returns the child's PID, which is the program's own (setpriv and
// env exec in place).
pid_t spawn(std::vector<std::string> argv, const std::string& logPath) {
  // The argument and environment arrays are complete before the fork, so the child only makes
  // system calls and allocates nothing. The char pointers in args point into the strings of full,
  // which must not change or go away before execve.
  std::vector<std::string> full = ownerPrefix();
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("FAKETIME_SHARED=")) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);  // a Ctrl-C on the terminal reaches the test first
    int null = ::open("/dev/null", O_RDONLY);
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (null >= 0) ::dup2(null, 0);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // Exit codes 126 (no chdir) and 127 (no exec) follow the shell's convention. runTool returns
    // them like a tool's own status, so its callers see a program that could not be run as a
    // failure.
    if (::chdir("/") != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Blocks until the child ends, retrying when a signal interrupts the wait. A child killed by a
// signal gives 128 plus its number, as in a shell: SIGQUIT (3) becomes 131, so it can't be
// mistaken for success.
int waitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file that can't be opened reads as an empty string, so log() works before the first program
// has written anything.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string pgBinDir() {
  if (const char* d = std::getenv("PG_BINDIR"); d && *d) return d;
  if (::access("/usr/lib/postgresql/15/bin/postgres", X_OK) == 0) return "/usr/lib/postgresql/15/bin";
  // The error code makes a missing directory an empty listing, which leads to the message below
  // instead of a filesystem exception. With several versions installed, the first one listed is
  // taken, and the listing has no defined order.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
    if (::access((e.path() / "bin/postgres").c_str(), X_OK) == 0) return (e.path() / "bin").string();
  throw std::runtime_error("no PostgreSQL server programs under /usr/lib/postgresql (scripts/deps.sh)");
}

// mkdtemp replaces the X's in place and creates the directory with access for its owner only. When
// the test is root, the directory must therefore be handed to postgres, or initdb and the
// postmaster could not enter it.
void PgCluster::makeDir() {
  std::string tmpl = "/tmp/mirvak-pgc-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  if (isRoot()) {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      throw std::runtime_error("cannot give " + dir_ + " to the postgres user");
  }
}

PgCluster::PgCluster(std::vector<std::string> settings) : settings_(std::move(settings)) {
  makeDir();
  if (runTool("initdb", {"-D", dir_ + "/data", "-A", "trust", "-U", "postgres", "-E", "UTF8", "--no-locale",
                         "--no-sync", "--no-instructions"}) != 0)
    throw std::runtime_error("initdb failed: " + log());
}

// The copy is taken over the primary's current port, so start() must have succeeded on the primary
// first. The standby isn't running when this returns; it needs its own start().
PgCluster::PgCluster(const PgCluster& primary, std::vector<std::string> settings) : settings_(std::move(settings)) {
  makeDir();
  // -R: standby.signal and the primary's address, so that it streams at start.
  if (runTool("pg_basebackup", {"-h", "127.0.0.1", "-p", std::to_string(primary.port()), "-U", "postgres", "-D",
                                dir_ + "/data", "-R", "-X", "stream", "--checkpoint=fast", "--no-sync"}) != 0)
    throw std::runtime_error("pg_basebackup failed: " + log());
}

// The postmaster must be gone before its files are. A failed removal is ignored, as a destructor
// must not throw.
PgCluster::~PgCluster() {
  halt(SIGQUIT);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int PgCluster::runTool(const std::string& name, std::vector<std::string> args) const {
  args.insert(args.begin(), pgBinDir() + "/" + name);
  return waitStatus(spawn(std::move(args), dir_ + "/postgres.log"));
}

// Tries up to five ports. Each attempt ends in one of three ways: the server answers, the child
// exits early, or 600 polls of 100 ms (about a minute) run out. Only a failed bind leads to
// another attempt. port_ is chosen anew on every call, so take dsn() again after a restart.
void PgCluster::start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    std::vector<std::string> argv = {pgBinDir() + "/postgres",
                                     "-D",
                                     dir_ + "/data",
                                     "-c",
                                     "listen_addresses=127.0.0.1",
                                     "-c",
                                     "port=" + std::to_string(port_),
                                     "-c",
                                     "unix_socket_directories=" + dir_};
    for (const auto& s : settings_) {
      argv.push_back("-c");
      argv.push_back(s);
    }
    // The log is appended to across attempts and restarts. Searching from this offset keeps an
    // earlier bind failure from being taken for one of this attempt.
    const size_t logBefore = log().size();
    pid_ = spawn(argv, dir_ + "/postgres.log");
    const std::string conninfo = dsn();
    for (int i = 0; i < 600; ++i) {
      if (PQping(conninfo.c_str()) == PQPING_OK) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped, so its PID may be reused by the system. Clearing it turns the
        // halt() below into a no-op instead of a signal to a stranger.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    halt(SIGQUIT);
    // Another process took the port between the choice and the bind: again.
    if (log().find("could not bind", logBefore) == std::string::npos) break;
  }
  throw std::runtime_error("postgres did not start: " + log());
}

// Signals the postmaster and polls for up to 30 seconds (300 times 100 ms), then falls back to
// SIGQUIT and a blocking wait. If the loop already reaped the child, the second waitpid returns
// -1, not 0, and the fallback is skipped. Calling it with nothing running does nothing, so stop()
// followed by the destructor is fine.
void PgCluster::halt(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGQUIT);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

void PgCluster::stopImmediately() { halt(SIGQUIT); }
void PgCluster::stop() { halt(SIGINT); }

void PgCluster::promote() {
  db::Conn c(dsn());
  // pg_promote waits up to 60 seconds and returns false if promotion hasn't completed by then.
  if (!c.query("SELECT pg_promote(true, 60)")[0].boolean(0)) throw std::runtime_error("promotion did not finish");
}

// The database name goes in unquoted, so it must hold no spaces, quotes or backslashes.
std::string PgCluster::dsn(const std::string& dbname) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + dbname;
}

std::string PgCluster::log() const { return readFile(dir_ + "/postgres.log"); }

}  // namespace mirvak::test
