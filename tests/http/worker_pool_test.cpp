#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

}  // namespace
}  // namespace mirvak
