// mirvak-server: wiring only, in start-up order. Any failure before serving
// ends the process with one log line and status 1.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/config.h"
#include "core/descriptors.h"
#include "core/log.h"
#include "db/db.h"
#include "http/server.h"
#include "identity/service_accounts.h"
#include "maintenance/sweeper.h"
#include "paging/shift_notices.h"
#include "paging/worker.h"
#include "routes.h"
#include "settings/settings.h"

namespace {

// Ends the process at once: no further step runs and nothing is closed.
[[noreturn]] void fatal(std::string_view line) {
  mirvak::logLine(line);
  std::_Exit(1);
}

}  // namespace

int main() {
  using namespace mirvak;

  // Termination signals are taken by one thread with sigwait; blocking them
  // here, before any thread exists, blocks them in every thread.
  sigset_t termSignals;
  sigemptyset(&termSignals);
  sigaddset(&termSignals, SIGINT);
  sigaddset(&termSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &termSignals, nullptr);

  // Before anything opens a descriptor; said in the log once serving starts.
  const OpenFileLimit files = raiseOpenFileLimit();

  Config cfg = Load();
  if (auto err = Validate(cfg)) fatal("config: " + *err);

  std::shared_ptr<db::Pool> pool;
  try {
    pool = db::Open(cfg.DSN);
  } catch (const std::exception& e) {
    fatal(std::string("open db: ") + e.what());
  }
  try {
    db::Migrate(*pool);
  } catch (const std::exception& e) {
    fatal(std::string("migrate: ") + e.what());
  }

  NotifyConfig nc = notifyConfigFrom(cfg);

  try {
    settings::SeedSettings({}, *pool, cfg);
  } catch (const std::exception& e) {
    fatal(std::string("seed settings: ") + e.what());
  }
  // Then the operator key (its error carries its own prefix).
  try {
    identity::SeedOperatorKey(*pool, cfg.OperatorKey);
  } catch (const std::exception& e) {
    fatal(e.what());
  }

  Routes routes;
  try {
    routes = NewRouter(pool, MIRVAK_VERSION, nc, cfg);
  } catch (const std::exception& e) {
    fatal(e.what());
  }

  const ConnectionCaps caps = connectionCaps(files.now, cfg.MaxConnections, cfg.MaxConnectionsPerClient);
  ServerOptions opts;
  opts.addr = cfg.Addr;
  opts.laneOf = routes.laneOf;
  opts.maxConnections = static_cast<int>(caps.total);
  opts.maxConnectionsPerClient = static_cast<int>(caps.perClient);
  opts.ioThreads = ioThreadCount(cfg.IOThreads);
  // db::Open's pool: a handler beyond its connections would only wait on it.
  opts.handlerThreadsSteady = db::PoolOptions{}.maxOpen;
  Server server(opts, routes.handler);

  // The cancellation signal: the first SIGINT or SIGTERM stops it. Later
  // ones stay blocked and pending, so they have no effect.
  std::stop_source cancel;
  std::thread signals([&] {
    int sig = 0;
    while (sigwait(&termSignals, &sig) != 0) {
    }
    cancel.request_stop();
  });

  // The maintenance worker, then the notification worker.
  std::unique_ptr<db::PeriodicWorker> archiver = maintenance::StartArchiver(pool, cfg.ArchiveAfter, cfg.StaleAfter, nc);
  std::unique_ptr<paging::Notifier> notifier = paging::StartNotifier(pool, cfg.DSN, nc);
  std::unique_ptr<paging::ScheduleWorker> schedule = paging::StartScheduleWorker(pool, nc);

  std::thread web([&] {
    logf("open files: limit {}{}; at most {} connections{}, {}", files.now,
         files.now != files.before ? fmt::format(" (raised from {})", files.before) : "", caps.total,
         caps.lowered
             ? fmt::format(" (MIRVAK_MAX_CONNECTIONS asks for {}, more than the limit leaves)", cfg.MaxConnections)
             : "",
         caps.perClient > 0 ? fmt::format("{} per client address", caps.perClient) : "no cap per client address");
    logf("mirvak-server {} listening on {}", MIRVAK_VERSION, cfg.Addr);
    try {
      server.listen();
    } catch (const std::exception& e) {
      fatal(std::string("listen: ") + e.what());
    }
    server.serve();
  });

  signals.join();  // returns once the cancellation signal has fired

  logLine("shutting down");
  if (!server.shutdown(std::chrono::seconds(5))) logLine("shutdown: context deadline exceeded");
  web.join();

  // The workers must be done with the pool before it closes.
  schedule->stop();
  if (notifier) notifier->stop();
  archiver->stop();

  pool->close();
  return 0;
}
