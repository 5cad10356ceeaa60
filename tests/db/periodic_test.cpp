// Periodic workers under their advisory lock: exclusion across processes
// sharing a database, failures, and stopping while a pass waits on the pool.
#include "db/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "db/db.h"
#include "support/log_capture.h"
#include "support/testdb.h"

namespace mirvak::db {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TestDB;

constexpr int64_t kKey = 72650002;
constexpr auto kNever = std::chrono::hours(1);

bool lockFree(const std::string& dsn) {
  Conn c(dsn);
  bool got = c.query("SELECT pg_try_advisory_lock($1)", kKey)[0].boolean(0);
  if (got) c.query("SELECT pg_advisory_unlock($1)", kKey);
  return got;
}

TEST(PeriodicWorker, TwoWorkersOnOneKeyNeverOverlap) {
  TestDB db;
  // Two pools stand for two server processes on one database.
  auto otherPool = Pool::create(db.dsn());

  // Deterministic part: while one worker's pass runs, the other skips.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool secondRan = false;
  PeriodicWorker a(db.pool(), kKey, "notifier", kNever, [&](std::stop_token, Trigger) {
    entered.set_value();
    released.wait();
  });
  PeriodicWorker b(otherPool, kKey, "notifier", kNever, [&](std::stop_token, Trigger) { secondRan = true; });
  auto first = std::async(std::launch::async, [&] { a.runOnce(); });
  entered.get_future().wait();
  b.runOnce();
  EXPECT_FALSE(secondRan) << "the lock's holder runs the pass, the other skips it";
  release.set_value();
  first.get();
  b.runOnce();
  EXPECT_TRUE(secondRan) << "the lock is free again after the pass";

  // Both ticking fast, each pass touching the database: never two at once.
  std::atomic<int> inside{0}, passes{0};
  std::atomic<bool> overlapped{false};
  auto pass = [&](Pool& pool) {
    return [&, pool = &pool](std::stop_token, Trigger) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      pool->query("SELECT pg_sleep(0.002)");
      ++passes;
      inside.fetch_sub(1);
    };
  };
  PeriodicWorker x(db.pool(), kKey, "sweeper", 1ms, pass(*db));
  PeriodicWorker y(otherPool, kKey, "sweeper", 1ms, pass(*otherPool));
  x.start();
  y.start();
  for (int i = 0; i < 2000 && passes < 40; ++i) std::this_thread::sleep_for(5ms);
  x.stop();
  y.stop();
  EXPECT_GE(passes, 40);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(lockFree(db.dsn()));
  otherPool->close();
}

TEST(PeriodicWorker, AFailedPassIsLoggedOnceReleasesTheLockAndTheNextPassRuns) {
  TestDB db;
  LogCapture logs;
  int passes = 0;
  PeriodicWorker w(db.pool(), kKey, "notifier", kNever, [&](std::stop_token, Trigger) {
    if (++passes == 1) db->query("SELECT no_such_column FROM users");
  });
  w.start();
  w.waitIdle();
  ASSERT_EQ(passes, 1);
  EXPECT_TRUE(lockFree(db.dsn()));
  w.wake();
  w.waitIdle();
  w.stop();
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"notifier: column \"no_such_column\" does not exist"});
}

TEST(PeriodicWorker, StopEndsAPassWaitingOnTheDatabaseAndFreesTheLock) {
  TestDB db;
  // Room for the lock's connection only: the pass waits for another one.
  auto pool = Pool::create(db.dsn(), PoolOptions{.maxOpen = 2, .maxIdle = 2});
  PooledConn held = pool->acquire();
  std::promise<void> waiting;
  LogCapture logs;
  PeriodicWorker w(pool, kKey, "sweeper", kNever, [&](std::stop_token st, Trigger) {
    waiting.set_value();
    Tx tx(*pool, st);  // blocks until the stop
  });
  w.start();
  waiting.get_future().wait();
  for (int i = 0; i < 2000 && pool->stats().waiting == 0; ++i) std::this_thread::sleep_for(1ms);
  w.stop();
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"sweeper: canceled"});
  EXPECT_TRUE(lockFree(db.dsn())) << "the lock is released when a pass ends by a stop";
  held = PooledConn{};
  pool->close();
}

}  // namespace
}  // namespace mirvak::db
