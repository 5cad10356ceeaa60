// The periodic activity: pass at start, ticks, one pending pass at most,
// wake-ups, stopping in the middle of a pass, and failures.
#include "core/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.h"

namespace mirvak {
namespace {

using namespace std::chrono_literals;
constexpr auto kNever = std::chrono::hours(1);  // no tick during the test

// Records the passes; a pass can be held at a gate until the test opens it.
class Recorder {
 public:
  Periodic::Pass pass() {
    return [this](std::stop_token st, Trigger t) {
      std::unique_lock lk(mu_);
      triggers_.push_back(t);
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
      cv_.wait(lk, st, [&] { return !hold_; });
      sawStop_ = st.stop_requested();
    };
  }
  void hold(bool on) {
    std::lock_guard g(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // Waits until n passes have started (a bound against hanging, not a check of speed).
  bool started(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return triggers_.size() >= n; });
  }
  std::vector<Trigger> triggers() {
    std::lock_guard g(mu_);
    return triggers_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard g(mu_);
    return threads_;
  }
  bool sawStop() {
    std::lock_guard g(mu_);
    return sawStop_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Trigger> triggers_;
  std::vector<std::thread::id> threads_;
  bool hold_ = false;
  bool sawStop_ = false;
};

TEST(Periodic, OnePassAtStartThenOnePerTick) {
  Recorder rec;
  Periodic p("sweeper", 5ms, rec.pass());
  EXPECT_TRUE(rec.triggers().empty()) << "nothing runs before start";
  p.start();
  ASSERT_TRUE(rec.started(4));
  p.stop();
  for (Trigger t : rec.triggers()) EXPECT_EQ(t, Trigger::tick);
  for (auto id : rec.threads()) {
    EXPECT_NE(id, std::this_thread::get_id()) << "passes run on the worker's own thread";
  }
}

TEST(Periodic, RequestsDuringAPassCollapseIntoOneFollowingPass) {
  Recorder rec;
  Periodic p("notifier", kNever, rec.pass());
  rec.hold(true);
  p.start();
  ASSERT_TRUE(rec.started(1));
  for (int i = 0; i < 5; ++i) p.wake();
  rec.hold(false);
  p.waitIdle();
  EXPECT_EQ(rec.triggers(), (std::vector<Trigger>{Trigger::tick, Trigger::wake}))
      << "five wake-ups during a pass make one more pass, not five";

  p.wake();
  p.waitIdle();
  EXPECT_EQ(rec.triggers().size(), 3u) << "an idle worker wakes at once";
}

TEST(Periodic, ATickDuringAPassRunsTheWholePassRightAfter) {
  Recorder rec;
  Periodic p("notifier", 20ms, rec.pass());
  rec.hold(true);
  p.start();
  ASSERT_TRUE(rec.started(1));
  p.wake();
  // Several ticks fall due while the first pass is held.
  std::this_thread::sleep_for(100ms);
  rec.hold(false);
  ASSERT_TRUE(rec.started(2));
  p.stop();
  // The pending wake-up was folded into the tick: the next pass is whole.
  EXPECT_EQ(rec.triggers()[1], Trigger::tick);
}

// A pass that stopped at its bound with more due runs again at once, as a
// wake-up, until one ends done: on the thread and on the caller alike.
TEST(Periodic, APassEndingAgainIsFollowedAtOnceUntilOneEndsDone) {
  std::mutex mu;
  std::vector<Trigger> seen;
  int left = 0;  // passes that end again
  Periodic p("notifier", kNever, [&](std::stop_token, Trigger t) {
    std::lock_guard g(mu);
    seen.push_back(t);
    return left-- > 0 ? PassEnd::again : PassEnd::done;
  });
  auto take = [&] {
    std::lock_guard g(mu);
    return std::exchange(seen, {});
  };
  left = 3;
  p.start();
  p.waitIdle();
  EXPECT_EQ(take(), (std::vector<Trigger>{Trigger::tick, Trigger::wake, Trigger::wake, Trigger::wake}));

  {
    std::lock_guard g(mu);
    left = 2;
  }
  p.runOnce(Trigger::tick);
  EXPECT_EQ(take(), (std::vector<Trigger>{Trigger::tick, Trigger::wake, Trigger::wake}));
  p.waitIdle();
  EXPECT_TRUE(take().empty()) << "the repeats ran on the caller, not the thread";
  p.stop();
}

TEST(Periodic, StopEndsARunningPassAndNoneFollows) {
  Recorder rec;
  {
    Periodic p("sweeper", kNever, rec.pass());
    rec.hold(true);
    p.start();
    ASSERT_TRUE(rec.started(1));
    p.wake();  // pending when the stop comes
    p.stop();  // returns only once the held pass has seen its stop token
    EXPECT_TRUE(rec.sawStop());
    p.wake();  // ignored once stopped
    p.stop();  // twice is harmless
  }
  EXPECT_EQ(rec.triggers().size(), 1u);
}

TEST(Periodic, DestroyingAStartedWorkerJoinsItsThread) {
  Recorder rec;
  auto p = std::make_unique<Periodic>("sweeper", 1ms, rec.pass());
  p->start();
  ASSERT_TRUE(rec.started(2));
  p.reset();  // a joinable std::thread left behind would terminate the process
  size_t after = rec.triggers().size();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec.triggers().size(), after);
}

TEST(Periodic, AFailedPassIsOneLogLineAndTheNextPassRuns) {
  test::LogCapture logs;
  std::atomic<int> passes{0};
  Periodic p("notifier", kNever, [&](std::stop_token, Trigger) {
    int n = ++passes;
    if (n == 1) throw std::runtime_error("publish: connection refused");
    if (n == 2) throw 42;  // not even an exception type
  });
  p.start();
  p.waitIdle();
  p.wake();
  p.waitIdle();
  p.wake();
  p.waitIdle();
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"notifier: publish: connection refused", "notifier: pass failed"}));
}

TEST(Periodic, RunOnceRunsOnePassOnTheCallerAndNeverBesideTheThread) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> passes{0};
  Periodic p("sweeper", 1ms, [&](std::stop_token, Trigger) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    ++passes;
    inside.fetch_sub(1);
  });
  p.runOnce();
  EXPECT_EQ(passes, 1) << "synchronous: done when runOnce returns";
  p.start();
  for (int i = 0; i < 50; ++i) p.runOnce(Trigger::wake);
  p.stop();
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace mirvak
