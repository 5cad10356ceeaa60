#include "core/periodic.h"

#include <stdexcept>

#include "core/log.h"

namespace mirvak {

Periodic::Periodic(std::string name, std::chrono::milliseconds every, EndingPass pass, Adopt)
    : name_(std::move(name)), every_(every), pass_(std::move(pass)) {
  if (every_ <= std::chrono::milliseconds::zero()) throw std::invalid_argument("periodic: interval must be positive");
}

Periodic::~Periodic() { stop(); }

void Periodic::start() {
  std::lock_guard g(mu_);
  if (thread_.joinable() || stop_.stop_requested()) return;
  pending_ = Trigger::tick;  // the pass at start
  thread_ = std::thread([this, st = stop_.get_token()] { loop(st); });
}

void Periodic::stop() {
  stop_.request_stop();  // wakes the loop's wait through the stop token
  // A pass may call stop() itself, and a thread cannot join itself. mu_ is not held here because
  // the loop needs it to finish.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard g(mu_);
  pending_.reset();
  cv_.notify_all();  // releases waitIdle()
}

void Periodic::request(Trigger t) {
  // A tick replaces a pending wake; a wake never downgrades a pending tick.
  if (!pending_ || t == Trigger::tick) pending_ = t;
  cv_.notify_all();
}

void Periodic::wake() {
  std::lock_guard g(mu_);
  if (stop_.stop_requested() || !thread_.joinable()) return;
  request(Trigger::wake);
}

void Periodic::runOnce(Trigger trigger) {
  const std::stop_token st = stop_.get_token();
  while (runPass(st, trigger) == PassEnd::again && !st.stop_requested()) trigger = Trigger::wake;
}

void Periodic::waitIdle() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return (!pending_ && !running_) || stop_.stop_requested(); });
}

PassEnd Periodic::runPass(std::stop_token st, Trigger t) {
  std::lock_guard pass(passMu_);
  try {
    return pass_(st, t);
  } catch (const std::exception& e) {
    logf("{}: {}", name_, e.what());
  } catch (...) {
    logf("{}: pass failed", name_);
  }
  return PassEnd::done;
}

void Periodic::loop(std::stop_token st) {
  using clock = std::chrono::steady_clock;
  // The ticker runs from the start, whatever the passes take; ticks that
  // fall while a pass runs collapse into the one pending slot.
  clock::time_point next = clock::now() + every_;
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait_until(lk, st, next, [&] { return pending_.has_value(); });
    if (st.stop_requested()) return;
    clock::time_point now = clock::now();
    if (now >= next) {
      request(Trigger::tick);
      next += every_ * ((now - next) / every_ + 1);
    }
    if (!pending_) continue;
    Trigger t = *pending_;
    pending_.reset();
    running_ = true;
    lk.unlock();
    const PassEnd end = runPass(st, t);
    lk.lock();
    running_ = false;
    // A pending tick covers the work that is left as well.
    if (end == PassEnd::again && !pending_) pending_ = Trigger::wake;
    cv_.notify_all();
  }
}

}  // namespace mirvak
