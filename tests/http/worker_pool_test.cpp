#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace mirvak {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, JoinRunsEveryJobPostedBeforeIt) {
  std::atomic<int> done{0};
  WorkerPool pool(2);
  for (int i = 0; i < 200; ++i) pool.post([&] { ++done; });
  pool.join();
  EXPECT_EQ(done.load(), 200);
  pool.join();  // again: nothing left to do
}

TEST(WorkerPool, RunsAsManyJobsAtOnceAsItHasThreads) {
  // Each job waits until all of them are in: with fewer threads than jobs
  // they would never all be in at once.
  for (int threads : {0, 1, 4}) {
    SCOPED_TRACE(threads);
    int expected = threads < 1 ? 1 : threads;
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    int sawAll = 0;
    {
      WorkerPool pool(threads);
      for (int i = 0; i < expected; ++i) {
        pool.post([&] {
          std::unique_lock lk(mu);
          ++inside;
          cv.notify_all();
          if (cv.wait_for(lk, 10s, [&] { return inside == expected; })) ++sawAll;
        });
      }
    }  // the destructor joins
    EXPECT_EQ(sawAll, expected);
  }
}

// A job that waits until it is let go, saying where it ran.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int entered = 0;

  std::function<void()> job(std::thread::id& ranOn) {
    return [this, &ranOn] {
      std::unique_lock lk(mu);
      ranOn = std::this_thread::get_id();
      ++entered;
      cv.notify_all();
      cv.wait(lk, [&] { return go; });
    };
  }
  bool waitEntered(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    go = true;
    cv.notify_all();
  }
};

// With one steady thread, a job posted while it is busy waits for it, not
// for another thread, as long as it has not waited its patience.
TEST(WorkerPool, AJobWaitsForTheSteadyThreadsWithinItsPatience) {
  std::thread::id first, second;
  Held held;
  std::atomic<bool> secondRan{false};
  {
    WorkerPool pool(4, 1, std::chrono::hours(1));
    pool.post(held.job(first));
    ASSERT_TRUE(held.waitEntered(1));
    pool.post([&] {
      second = std::this_thread::get_id();
      secondRan = true;
    });
    held.release();
    // Until it ran: the pool's end hands what is left to every thread.
    for (int i = 0; i < 10000 && !secondRan; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }  // the destructor joins
  EXPECT_TRUE(secondRan);
  EXPECT_EQ(second, first);
}

// When the steady threads are held up (a stalled database), jobs that
// waited their patience get the other threads.
TEST(WorkerPool, JobsThatWaitedTheirPatienceWakeTheOtherThreads) {
  std::thread::id ids[3];
  Held held;
  {
    WorkerPool pool(3, 1, std::chrono::milliseconds(1));
    for (auto& id : ids) pool.post(held.job(id));
    // All three in at once: the two waiting ones did not wait for the first.
    EXPECT_TRUE(held.waitEntered(3));
    held.release();
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
}

}  // namespace
}  // namespace mirvak
