#pragma once
// The handler threads: a plain queue of jobs. Handlers block on the
// database, so they run here and never on the thread that owns the sockets.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mirvak {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);  // at least one thread
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A worker is woken only when one is asleep; a busy worker takes the next
  // job without sleeping.
  void post(std::function<void()> job);
  // Runs every job already posted, then ends the threads. Idempotent.
  void join();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  int sleeping_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mirvak
