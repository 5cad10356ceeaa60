#pragma once
// The notification worker: one pass at start and every 30 seconds
// (reminders, the escalation pass, delivery), and a delivery-only pass as
// soon as any process on the database commits outbox rows, announced by
// NOTIFY; a pass that delivered a full batch is followed at once by another
// delivery pass. Every pass runs under the notifier's advisory lock, so
// processes sharing the database never run two passes at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/periodic.h"
#include "db/db.h"
#include "db/periodic.h"
#include "paging/dispatch.h"
#include "paging/publish.h"

namespace mirvak::paging {

inline constexpr int64_t kNotifierLockKey = 72650002;
inline constexpr std::chrono::seconds kNotifyEvery{30};

struct NotifierOptions {
  std::chrono::milliseconds every = kNotifyEvery;
  // How ntfy is reached; null means HTTP with the 10-s time-out.
  std::shared_ptr<ntfyTransport> transport;
  // Listen for commits of other sessions (off only for tests that drive passes by hand).
  bool listen = true;
};

class Notifier {
 public:
  // dsn opens the listening connection (outside the pool).
  Notifier(std::shared_ptr<db::Pool> pool, std::string dsn, NotifyConfig nc, NotifierOptions opts = {});
  ~Notifier();  // stop()
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void start();
  // Stops the listener and the worker and waits for both: a pass in
  // progress sees its stop token and ends early.
  void stop();
  // A delivery pass now (or right after the running one).
  void wake();
  // One pass on the calling thread, under the lock (tests).
  void runOnce(Trigger t = Trigger::tick);
  void waitIdle();

 private:
  void listenLoop(std::stop_token st);

  std::shared_ptr<db::Pool> pool_;
  std::string dsn_;
  NotifyConfig nc_;
  NotifierOptions opts_;
  Dispatcher dispatcher_;                     // before worker_: its passes hand sends to it
  std::atomic<std::thread::id> inlineRun_{};  // the thread of a runOnce(), if any
  db::PeriodicWorker worker_;
  std::jthread listener_;
};

// Starts the notification worker (never null). Without an ntfy address
// it says so and pages by the other channels.
std::unique_ptr<Notifier> StartNotifier(std::shared_ptr<db::Pool> pool, std::string dsn, NotifyConfig nc,
                                        NotifierOptions opts = {});

}  // namespace mirvak::paging
