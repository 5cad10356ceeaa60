#pragma once
// A PostgreSQL cluster of a test's own, beside the shared one of the run: a
// new one (initdb), or a streaming standby of another (pg_basebackup). Its
// postmaster is a child of the test, listening on 127.0.0.1 only with trust
// authentication, and is stopped by its PID; the directory goes with the
// object. Run as root, the cluster's programs run as the postgres user.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mirvak::test {

class PgCluster {
 public:
  // A new cluster; settings are "name=value" server settings for every start.
  explicit PgCluster(std::vector<std::string> settings = {});
  // A standby of primary (which must run), streaming from it once started.
  PgCluster(const PgCluster& primary, std::vector<std::string> settings);
  ~PgCluster();  // an immediate stop if it still runs, then the directory goes
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Starts the postmaster on a free port and waits until it takes connections.
  void start();
  // The postmaster and every backend end at once (SIGQUIT, as pg_ctl stop
  // -m immediate): clients see their connections drop, nothing is flushed.
  void stopImmediately();
  // A fast stop (SIGINT): sessions are ended, the cluster shuts down cleanly.
  void stop();
  // Promotes a standby and waits until it accepts writes.
  void promote();

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string dsn(const std::string& dbname = "postgres") const;
  // The postmaster's log.
  std::string log() const;
  // Runs one of the cluster's programs (pg_dump, pg_restore, psql...) as its
  // owner; their output goes to the log. Returns the exit status.
  int runTool(const std::string& name, std::vector<std::string> args) const;
  const std::string& dir() const { return dir_; }

 private:
  void makeDir();
  void halt(int signal);

  std::string dir_;
  std::vector<std::string> settings_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Where the server programs of PostgreSQL live (PG_BINDIR, else Debian's
// /usr/lib/postgresql/<version>/bin).
std::string pgBinDir();

}  // namespace mirvak::test
