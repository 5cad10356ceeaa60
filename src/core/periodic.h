#pragma once
// A background activity that runs a pass on its own thread: one pass at
// start, then one per tick. At most one pass is pending: ticks and wake-ups
// that arrive while a pass runs start one more pass right after it, never a
// queue of them. A pass that stopped at its bound with work left that is due
// now says so (PassEnd::again) and is followed at once by a wake-up pass. A
// pass that throws costs one log line, prefixed with the activity's name;
// the next tick runs the next pass.
//
// The database workers wrap this in db::PeriodicWorker, which runs every pass
// under the worker's advisory lock.
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>

namespace mirvak {

// Why a pass runs. A tick (the one at start included) asks for the whole
// pass; a wake-up asks for the prompt part only, and a pass that covers both
// is a tick.
enum class Trigger { tick, wake };

// How a pass ended: again when it stopped at its bound (a batch) and more
// work is due now, so that a backlog does not wait for the ticks.
enum class PassEnd { done, again };

class Periodic {
 public:
  // A pass that returns nothing always ends done.
  using Pass = std::function<void(std::stop_token, Trigger)>;
  using EndingPass = std::function<PassEnd(std::stop_token, Trigger)>;

  // pass returns PassEnd or nothing.
  template <class F>
  requires std::invocable<F&, std::stop_token, Trigger> Periodic(std::string name, std::chrono::milliseconds every,
                                                                 F pass)
      : Periodic(std::move(name), every, ending(std::move(pass)), Adopt{}) {}

  template <class F>
  requires std::invocable<F&, std::stop_token, Trigger>
  static EndingPass ending(F pass) {
    using R = std::invoke_result_t<F&, std::stop_token, Trigger>;
    if constexpr (std::is_void_v<R>) {
      return [pass = std::move(pass)](std::stop_token st, Trigger t) mutable {
        pass(st, t);
        return PassEnd::done;
      };
    } else {
      static_assert(std::is_same_v<R, PassEnd>, "a pass returns PassEnd or nothing");
      return EndingPass(std::move(pass));
    }
  }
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
  // pass of this activity (for tests, and for callers that must wait), and
  // wake-up passes after it for as long as they end with PassEnd::again.
  void runOnce(Trigger trigger = Trigger::tick);
  // Waits until no pass runs and none is pending (for tests).
  void waitIdle();

  const std::string& name() const { return name_; }

 private:
  struct Adopt {};
  Periodic(std::string name, std::chrono::milliseconds every, EndingPass pass, Adopt);

  void loop(std::stop_token st);
  void request(Trigger t);  // mu_ held
  PassEnd runPass(std::stop_token st, Trigger t);

  const std::string name_;
  const std::chrono::milliseconds every_;
  const EndingPass pass_;

  std::mutex passMu_;  // one pass at a time, thread or runOnce
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Trigger> pending_;
  bool running_ = false;
  std::stop_source stop_;
  std::thread thread_;  // last: joined before the members above go
};

}  // namespace mirvak
