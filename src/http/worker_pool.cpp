/*
 * Runs posted jobs on a fixed set of threads sharing one queue, sleeper count and stop flag under
 * a single mutex.
 */
#include "http/worker_pool.h"

#include <algorithm>

namespace mirvak {

WorkerPool::WorkerPool(int threads) {
  int n = std::max(threads, 1);
  threads_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::post(std::function<void()> job) {
  std::unique_lock lk(mu_);
  q_.push_back(std::move(job));
  // Read under the lock, zero means every worker will check the queue again before waiting, so no
  // job is missed.
  bool wake = sleeping_ > 0;
  lk.unlock();
  if (wake) cv_.notify_one();
}

void WorkerPool::join() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      while (q_.empty() && !stopping_) {
        ++sleeping_;
        cv_.wait(lk);
        --sleeping_;
      }
      if (q_.empty()) return;  // stopping, nothing left
      job = std::move(q_.front());
      q_.pop_front();
    }
    // Runs unlocked so other workers can proceed; an exception leaving a job would end the
    // process.
    job();
  }
}

}  // namespace mirvak
