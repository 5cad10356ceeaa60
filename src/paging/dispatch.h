#pragma once
// Sends in flight at once, a bounded number per channel, each on a thread
// of its own with its own time-out: a push server, mail server or webhook
// that hangs holds only its own sends, never the others'. The slots live as
// long as the notifier; the rows they send are leased in the outbox, so a
// row in flight is never sent twice by another pass or process.
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace mirvak::paging {

inline constexpr int kInFlightPerChannel = 8;

class Dispatcher {
 public:
  explicit Dispatcher(int perChannel = kInFlightPerChannel);
  ~Dispatcher();  // stop()
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  int perChannel() const { return perChannel_; }
  int freeSlots(std::string_view channel);
  // Runs job on a thread of its own once the channel has a free slot
  // (waiting for one). The job's token stops when stop() is called.
  void run(const std::string& channel, std::function<void(std::stop_token)> job);
  // Called (without the lock) whenever a slot frees.
  void onSlotFreed(std::function<void()> f);
  void waitIdle();
  // Stops every job in flight and waits for them.
  void stop();

 private:
  struct Job {
    std::jthread thread;
    bool done = false;
  };
  void reapLocked();

  const int perChannel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int, std::less<>> busy_;
  std::list<Job> jobs_;
  std::function<void()> freed_;
};

}  // namespace mirvak::paging
