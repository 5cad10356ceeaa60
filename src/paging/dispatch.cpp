/*
 * Runs each job on a thread of its own and counts, per channel, how many are in flight. run()
 * blocks its caller until the channel is below its limit; as a job ends, its thread gives the slot
 * back, wakes the waiters and calls the hook. A finished thread stays in jobs_ until a later run()
 * or waitIdle() joins it.
 */
#include "paging/dispatch.h"

namespace mirvak::paging {

Dispatcher::Dispatcher(int perChannel) : perChannel_(perChannel) {}

Dispatcher::~Dispatcher() { stop(); }

int Dispatcher::freeSlots(std::string_view channel) {
  std::lock_guard g(mu_);
  auto it = busy_.find(channel);
  return perChannel_ - (it == busy_.end() ? 0 : it->second);
}

void Dispatcher::reapLocked() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done) {
      it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

void Dispatcher::run(const std::string& channel, std::function<void(std::stop_token)> job) {
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return busy_[channel] < perChannel_; });
  reapLocked();
  ++busy_[channel];
  // A list never moves its elements, so &slot stays valid for the thread while other jobs are
  // added or erased.
  Job& slot = jobs_.emplace_back();
  slot.thread = std::jthread([this, channel, job = std::move(job), &slot](std::stop_token st) {
    try {
      job(st);
    } catch (...) {
      // A job records its own outcome; nothing may leave its thread.
    }
    std::function<void()> freed;
    {
      std::lock_guard g2(mu_);
      --busy_[channel];
      slot.done = true;
      freed = freed_;
    }
    cv_.notify_all();
    if (freed) freed();
  });
}

void Dispatcher::onSlotFreed(std::function<void()> f) {
  std::lock_guard g(mu_);
  freed_ = std::move(f);
}

void Dispatcher::waitIdle() {
  std::unique_lock g(mu_);
  cv_.wait(g, [&] {
    for (const auto& [_, n] : busy_)
      if (n > 0) return false;
    return true;
  });
  reapLocked();
}

void Dispatcher::stop() {
  {
    std::lock_guard g(mu_);
    freed_ = nullptr;
    for (auto& j : jobs_) j.thread.request_stop();
  }
  waitIdle();
}

}  // namespace mirvak::paging
