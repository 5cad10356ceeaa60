#pragma once
// A background activity that runs a pass on its own thread: one pass at
// start, then one per tick. At most one pass is pending: ticks and wake-ups
// that arrive while a pass runs start one more pass right after it, never a
// queue of them. A pass that throws costs one log line, prefixed with the
// activity's name; the next tick runs the next pass.
//
// The database workers wrap this in db::PeriodicWorker, which runs every pass
// under the worker's advisory lock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace mirvak {

// Why a pass runs. A tick (the one at start included) asks for the whole
// pass; a wake-up asks for the prompt part only, and a pass that covers both
// is a tick.
enum class Trigger { tick, wake };

class Periodic {
 public:
  using Pass = std::function<void(std::stop_token, Trigger)>;

  Periodic(std::string name, std::chrono::milliseconds every, Pass pass);
  // Stops and joins the thread.
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Starts the thread: a pass at once, then one per tick. Once only.
  void start();
  // Stops the thread and waits for it: a running pass sees its stop token
  // fire and should return promptly. No pass starts afterwards.
  void stop();
  // Asks for a pass now; counts as the one pending tick (no-op when a tick
  // is already pending).
  void wake();
  // Runs one pass on the calling thread, never at the same time as another
  // pass of this activity (for tests, and for callers that must wait).
  void runOnce(Trigger trigger = Trigger::tick);
  // Waits until no pass runs and none is pending (for tests).
  void waitIdle();

  const std::string& name() const { return name_; }

 private:
  void loop(std::stop_token st);
  void request(Trigger t);  // mu_ held
  void runPass(std::stop_token st, Trigger t);

  const std::string name_;
  const std::chrono::milliseconds every_;
  const Pass pass_;

  std::mutex passMu_;  // one pass at a time, thread or runOnce
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Trigger> pending_;
  bool running_ = false;
  std::stop_source stop_;
  std::thread thread_;  // last: joined before the members above go
};

}  // namespace mirvak
