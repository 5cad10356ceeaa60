#include "http/worker_pool.h"

#include <algorithm>

namespace mirvak {

WorkerPool::WorkerPool(int threads) : WorkerPool(threads, 0, std::chrono::milliseconds(0)) {}

WorkerPool::WorkerPool(int threads, int steady, std::chrono::milliseconds patience) : patience_(patience) {
  const int n = std::max(threads, 1);
  steady_ = steady < 1 || steady > n ? n : steady;
  threads_.reserve(static_cast<size_t>(n) + 1);
  // Counted before any thread runs, so that what post decides never depends
  // on how far the threads have got in starting: the steady ones awake, the
  // others asleep until woken.
  awake_ = steady_;
  sleeping_ = n - steady_;
  for (int i = 0; i < n; ++i) threads_.emplace_back([this, asleep = i >= steady_] { run(asleep); });
  if (steady_ < n) threads_.emplace_back([this] { supervise(); });
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::post(std::function<void()> job) {
  std::unique_lock lk(mu_);
  q_.push_back({std::move(job), Clock::now()});
  const bool wake = sleeping_ > tickets_ && awake_ + tickets_ < steady_;
  if (wake) ++tickets_;
  const bool timeIt = !wake && superIdle_;
  lk.unlock();
  if (wake) cv_.notify_one();
  if (timeIt) superCv_.notify_one();
}

void WorkerPool::join() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  superCv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::run(bool asleep) {
  std::unique_lock lk(mu_);
  if (asleep) {
    cv_.wait(lk, [&] { return tickets_ > 0 || stopping_; });
    if (tickets_ > 0) --tickets_;
    --sleeping_;
    ++awake_;
  }
  for (;;) {
    if (!q_.empty()) {
      std::function<void()> job = std::move(q_.front().run);
      q_.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // its captures go before the lock is taken again
      lk.lock();
      continue;
    }
    if (stopping_) break;  // nothing left
    --awake_;
    ++sleeping_;
    cv_.wait(lk, [&] { return tickets_ > 0 || stopping_; });
    if (tickets_ > 0) --tickets_;
    --sleeping_;
    ++awake_;
  }
  --awake_;
}

void WorkerPool::supervise() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (q_.empty() || sleeping_ <= tickets_) {
      superIdle_ = true;
      superCv_.wait(lk);
      superIdle_ = false;
      continue;
    }
    const auto now = Clock::now();
    if (now < q_.front().since + patience_) {
      superCv_.wait_until(lk, q_.front().since + patience_);
      continue;
    }
    // Every awake worker is held up: one more for each job that waited
    // its patience, as far as there are workers asleep.
    int old = 0;  // the queue is in order of arrival
    for (auto it = q_.begin(); it != q_.end() && it->since + patience_ <= now; ++it) ++old;
    const int more = std::min(old, sleeping_) - tickets_;
    for (int i = 0; i < more; ++i) {
      ++tickets_;
      cv_.notify_one();
    }
    // Then give them a moment to take those jobs.
    superCv_.wait_for(lk, patience_);
  }
}

}  // namespace mirvak
