// The pool's limits, waiting, cancellation and the fate of bad connections;
// transactions.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "db/db.h"
#include "support/testdb.h"

namespace mirvak::db {
namespace {

using namespace std::chrono_literals;
using test::TestDB;

// The pid identifies the server session, so equal pids mean the same connection. Given a pool, the
// call borrows a connection for this one statement and gives it back, so it may land on a
// different one each time.
int64_t backendPid(querier& q) { return q.query("SELECT pg_backend_pid()")[0].i64(0); }

// Ends a backend from outside and waits until it is gone.
void terminate(const std::string& dsn, int64_t pid) {
  // A connection of its own, so the pool's counters do not move and the victim is not asked to end
  // itself.
  Conn admin(dsn);
  // With a timeout in milliseconds the function returns true only once the backend has really
  // exited. Without one it would report merely that the signal was sent, and the caller could
  // still find the link alive.
  auto r = admin.query("SELECT pg_terminate_backend($1, 5000)", pid);
  ASSERT_TRUE(r[0].boolean(0));
}

// Polls until cond holds or `tenths` tenths of a second have passed.
template <class F>
bool eventually(F cond, int tenths = 10) {
  // Each tenth is ten polls of 10ms: the default of 10 gives 100 polls, about one second, and 100
  // gives about ten seconds.
  for (int i = 0; i < tenths * 10; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last sleep, so a condition that became true during it still counts.
  return cond();
}

// The default limit is ten open connections. An acquire beyond it must queue rather than fail or
// open an eleventh.
TEST(Pool, EleventhAcquireWaitsForAReturn) {
  TestDB db;
  std::vector<PooledConn> held;
  for (int i = 0; i < 10; ++i) held.push_back(db->acquire());
  EXPECT_EQ(db->stats().open, 10);

  auto waiter = std::async(std::launch::async, [&] { return backendPid(*db); });
  // Wait until the thread is really queued; otherwise the timeout below could pass merely because
  // it had not started yet.
  ASSERT_TRUE(eventually([&] { return db->stats().waiting == 1; }));
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(db->stats().open, 10);

  // The pid has to be read while the connection is still held, since pop_back hands it to the
  // waiter at once.
  int64_t returned = backendPid(held.back());
  held.pop_back();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), returned) << "the waiter should get the returned connection";
  EXPECT_EQ(db->stats().open, 10);
  EXPECT_EQ(db->stats().waiting, 0);
}

TEST(Pool, StoppingAWaiterCancelsItPromptly) {
  TestDB db;
  std::vector<PooledConn> held;
  for (int i = 0; i < 10; ++i) held.push_back(db->acquire());

  std::stop_source stop;
  // All ten connections stay held, so nothing but the stop can end this acquire.
  auto waiter = std::async(std::launch::async, [&] { db->acquire(stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return db->stats().waiting == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  try {
    // get() rethrows the waiter's exception on this thread, where its text can be checked.
    waiter.get();
    FAIL() << "canceled acquire returned a connection";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "canceled");
  }
  EXPECT_EQ(db->stats().waiting, 0);

  // A token already stopped fails at once, even with connections free.
  held.clear();
  // A stop request cannot be withdrawn, so the same token serves for this second check.
  EXPECT_THROW(db->acquire(stop.get_token()), Error);
}

TEST(Pool, AWaitForAConnectionGivesUpAfterAFewSecondsAsAnOutage) {
  TestDB db;
  std::vector<PooledConn> held;
  for (int i = 0; i < 10; ++i) held.push_back(db->acquire());

  const auto t0 = std::chrono::steady_clock::now();
  auto waiter = std::async(std::launch::async, [&] { db->acquire(); });
  const bool gaveUp = waiter.wait_for(6s) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - t0;
  held.pop_back();  // (a waiter that never gives up gets this one)
  ASSERT_TRUE(gaveUp) << "still waiting after 6 s";
  EXPECT_GE(waited, PoolOptions{}.acquireTimeout);
  try {
    waiter.get();
    FAIL() << "the acquire returned a connection";
  } catch (const Error& e) {
    EXPECT_TRUE(isUnavailable(e)) << e.what() << " " << e.sqlstate;
  }
  EXPECT_EQ(db->stats().waiting, 0);

  // The connection returned since is idle in the pool, not handed to the
  // borrower that gave up.
  EXPECT_EQ(db->stats().idle, 1);
  EXPECT_EQ(db->stats().open, 10);
}

TEST(Pool, KeepsAtMostFiveIdleOnceTheSurplusHasStayedIdleForTheGracePeriod) {
  TestDB db;
  auto pool = Pool::create(db.dsn(), PoolOptions{.idleGrace = 300ms});
  std::set<int64_t> pids;
  {
    std::vector<PooledConn> held;
    for (int i = 0; i < 8; ++i) {
      held.push_back(pool->acquire());
      pids.insert(backendPid(held.back()));
    }
    EXPECT_EQ(pool->stats().open, 8);
  }
  // A dip in load: the surplus stays, so the next peak finds it open.
  auto s = pool->stats();
  EXPECT_EQ(s.idle, 8);
  EXPECT_EQ(s.open, 8);
  {
    std::vector<PooledConn> again;
    for (int i = 0; i < 8; ++i) {
      again.push_back(pool->acquire());
      EXPECT_TRUE(pids.count(backendPid(again.back()))) << "a peak within the grace period opened a backend";
    }
  }
  // Quiet for longer than the grace period: back to the idle limit, the
  // connections returned last (the warm ones) kept.
  ASSERT_TRUE(eventually([&] { return pool->stats().open == 5; }, 100));
  s = pool->stats();
  EXPECT_EQ(s.idle, 5);
  Conn admin(db.dsn());
  EXPECT_TRUE(eventually([&] {
    return admin
               .query(
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND pid <> pg_backend_pid()")[0]
               .i64(0) == 5;
  })) << "the closed ones have left the server";
  pool->close();
}

TEST(Pool, ReturnedConnectionsGoToWaitersNotClosed) {
  // Under load every return finds a waiter. The connection must pass straight
  // to it rather than be closed for lack of idle room (five), which would
  // cost a new backend per request exactly when the database is busiest.
  TestDB db;
  auto pool = Pool::create(db.dsn(), PoolOptions{.idleGrace = 300ms});
  std::vector<PooledConn> held;
  std::set<int64_t> original;
  // Ten lent connections reach the limit, so each of the eight acquires below has to queue.
  for (int i = 0; i < 10; ++i) {
    held.push_back(pool->acquire());
    original.insert(backendPid(held.back()));
  }
  std::vector<std::future<int64_t>> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      PooledConn c = pool->acquire();
      int64_t pid = backendPid(c);
      std::this_thread::sleep_for(200ms);  // keep it until every waiter is served
      return pid;
    }));
  }
  // All eight must be queued before the returns start. A late one would simply pick up an idle
  // connection and prove nothing about the handover.
  ASSERT_TRUE(eventually([&] { return pool->stats().waiting == 8; }));
  held.clear();  // ten returns in a row, faster than the waiters wake
  // Ten returns serve eight waiters, so every waiter must report one of the ten original pids.
  for (auto& w : waiters) EXPECT_TRUE(original.count(w.get())) << "a waiter got a new backend";
  // Once the rush is over, the idle limit applies again (after the grace period).
  EXPECT_TRUE(eventually([&] { return pool->stats().idle == 5; }, 100));
  pool->close();
}

TEST(Pool, RetiresConnectionsAfterTheirLifetime) {
  TestDB db;
  auto pool = Pool::create(db.dsn(), PoolOptions{.maxOpen = 2, .maxIdle = 2, .maxLifetime = 1s});
  int64_t first = backendPid(*pool);
  EXPECT_EQ(backendPid(*pool), first) << "a young idle connection is reused";
  // 1100ms is just past the lifetime of one second, so the idle connection is now too old to lend.
  std::this_thread::sleep_for(1100ms);
  EXPECT_NE(backendPid(*pool), first);
  // The old connection was closed, not kept beside its replacement; otherwise two would be open.
  EXPECT_EQ(pool->stats().open, 1);
}

TEST(Pool, TerminatedIdleConnectionIsNotLentAgain) {
  TestDB db;
  int64_t pid = backendPid(*db);
  // The connection has to be back in the pool before it is killed, so that the pool learns of the
  // dead link only when it next wants to lend it.
  ASSERT_EQ(db->stats().idle, 1);
  terminate(db.dsn(), pid);
  // The next statement gets a fresh connection instead of an error.
  EXPECT_NE(backendPid(*db), pid);
  EXPECT_EQ(db->stats().open, 1);
}

TEST(Pool, ConnectionKilledWhileLentIsDiscarded) {
  TestDB db;
  {
    auto c = db->acquire();
    terminate(db.dsn(), backendPid(c));
    // A connection that dies while lent gives its holder the error: the session and any state in
    // it are gone, so no other connection is swapped in silently.
    EXPECT_THROW(c.query("SELECT 1"), Error);
  }
  // The broken connection was dropped when the scope ended, so it takes up no room under the limit
  // and the next query opens a new one.
  EXPECT_EQ(db->stats().open, 0);
  EXPECT_EQ(db->stats().idle, 0);
  EXPECT_EQ(db->query("SELECT 1")[0].i64(0), 1);
}

TEST(Pool, ConnectionLeftInATransactionIsClosed) {
  TestDB db;
  int64_t pid;
  {
    auto c = db->acquire();
    pid = backendPid(c);
    // The script leaves its transaction open on purpose. Lending this connection again would put
    // the next user's statements inside that transaction, so the pool closes it instead.
    c.conn().execScript("BEGIN; INSERT INTO teams (name) VALUES ('half')");
  }
  EXPECT_EQ(db->stats().open, 0);
  auto c = db->acquire();
  EXPECT_NE(backendPid(c), pid);
  // The half-done insert is gone as well, because the server rolls back when a session ends.
  EXPECT_EQ(c.query("SELECT count(*) FROM teams")[0].i64(0), 0);
}

TEST(Pool, CloseRefusesNewWorkAndClosesLentConnectionsOnReturn) {
  TestDB db;
  auto pool = Pool::create(db.dsn(), PoolOptions{.maxOpen = 2});
  // The first acquire below reuses this idle connection and the second opens another, which
  // reaches the limit of two and leaves the third acquire waiting.
  backendPid(*pool);  // one idle
  auto lent = pool->acquire();
  auto other = pool->acquire();
  auto waiter = std::async(std::launch::async, [&] { pool->acquire(); });
  ASSERT_TRUE(eventually([&] { return pool->stats().waiting == 1; }));

  // Closing has to wake the queued waiter with an error; nobody returns a connection before
  // waiter.get(), so it would otherwise block forever.
  pool->close();
  try {
    waiter.get();
    FAIL() << "waiter got a connection from a closed pool";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "pool closed");
  }
  try {
    pool->acquire();
    FAIL() << "closed pool lent a connection";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "pool closed");
  }
  EXPECT_EQ(lent.query("SELECT 1")[0].i64(0), 1) << "lent connections keep working";
  // Closing does not wait for lent connections or cut them off. They stay counted until their
  // holders let go.
  EXPECT_EQ(pool->stats().open, 2);
  // Assigning an empty PooledConn gives the held connection back, and the closed pool then closes
  // it rather than keeping it idle.
  lent = PooledConn{};
  other = PooledConn{};
  EXPECT_EQ(pool->stats().open, 0);
  EXPECT_EQ(pool->stats().idle, 0);
}

TEST(Tx, RollsBackOnEveryEarlyExit) {
  TestDB db;
  // No path through this lambda commits, so the rollback is left to the destructor of tx, here
  // while an exception unwinds. The block after it covers leaving the scope normally.
  auto attempt = [&](bool fail) {
    Tx tx(*db);
    tx.exec("INSERT INTO teams (name) VALUES ($1)", "early");
    if (fail) throw std::runtime_error("handler failed");
  };
  EXPECT_THROW(attempt(true), std::runtime_error);
  {
    Tx tx(*db);
    tx.exec("INSERT INTO teams (name) VALUES ($1)", "returned");
  }
  EXPECT_EQ(db->query("SELECT count(*) FROM teams")[0].i64(0), 0);
  EXPECT_EQ(db->stats().idle, db->stats().open) << "connections go back after a rollback";

  {
    Tx tx(*db);
    tx.exec("INSERT INTO teams (name) VALUES ($1)", "kept");
    tx.commit();
    // After the commit the object refuses further statements even though it still exists, so a
    // late write cannot run outside the transaction unnoticed.
    EXPECT_THROW(tx.exec("SELECT 1"), Error);
  }
  EXPECT_EQ(db->query("SELECT name FROM teams")[0].text(0), "kept");
}

TEST(Tx, CommitOfAFailedTransactionIsAnError) {
  TestDB db;
  Tx tx(*db);
  tx.exec("INSERT INTO teams (name) VALUES ($1)", "lost");
  // The NULL id violates a constraint, and from then on PostgreSQL regards the whole transaction
  // as aborted, the valid first insert included.
  EXPECT_THROW(tx.exec("INSERT INTO teams (id, name) VALUES (NULL, 'x')"), Error);
  try {
    // The server answers COMMIT in an aborted transaction with a ROLLBACK and no error. Commit has
    // to notice that reply and throw, or the caller would take the lost write for stored.
    tx.commit();
    FAIL() << "commit of an aborted transaction reported success";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "commit unexpectedly resulted in rollback");
  }
  EXPECT_EQ(db->query("SELECT count(*) FROM teams")[0].i64(0), 0);
  EXPECT_EQ(db->stats().idle, 1) << "the connection itself is fine";
}

TEST(Tx, FailedRollbackDiscardsTheConnection) {
  TestDB db;
  {
    Tx tx(*db);
    // The pid is read through the transaction itself, so the backend that dies is the one holding
    // it.
    terminate(db.dsn(), backendPid(tx));
  }  // the rollback fails on the dead link; the destructor must not throw
  EXPECT_EQ(db->stats().open, 0);
  EXPECT_EQ(db->query("SELECT 1")[0].i64(0), 1);
}

TEST(Tx, BeginHonoursCancellation) {
  TestDB db;
  std::stop_source stop;
  stop.request_stop();
  try {
    // The constructor throws, so no Tx comes into being and there is nothing to roll back.
    Tx tx(*db, stop.get_token());
    FAIL() << "transaction began on a canceled request";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "canceled");
  }
}

// The last writes and the commit go in one round trip; every way it can end
// must leave the data and the connection as commit() would.
TEST(Tx, CommitAfterIsAllOrNothing) {
  const std::string insert = "INSERT INTO teams (name) VALUES ($1)";
  struct Case {
    const char* name;
    std::vector<Statement> tail;    // after one insert of "first" inside the transaction
    const char* sqlstate;           // nullptr: commits
    std::vector<std::string> kept;  // team names afterwards
  };
  // clang-format off
  const Case cases[] = {
      {"writes and commits", {querier::statement(insert, "second"), querier::statement(insert, "third")},
       nullptr, {"first", "second", "third"}},
      {"nothing but the commit", {}, nullptr, {"first"}},
      {"a statement text never prepared before",
       {querier::statement("INSERT INTO teams (name) SELECT $1 || 'th'", "four")}, nullptr, {"first", "fourth"}},
      {"a statement planned for its values", {querier::statement(Replanned{insert}, "fifth")}, nullptr,
       {"fifth", "first"}},
      {"a failing statement rolls back all, the ones after it never run",
       {querier::statement(insert, "second"), querier::statement("SELECT 1 / $1::int", int64_t{0}),
        querier::statement(insert, "third")},
       "22012", {}},
      {"a text the server cannot prepare", {querier::statement("INSERT INTO nowhere VALUES ($1)", "x")}, "42P01",
       {}},
      {"a value holding a NUL is refused before anything is sent",
       {querier::statement(insert, std::string("a\0b", 3))}, "22021", {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDB db;
    {
      Tx tx(*db);
      tx.exec(insert, "first");
      if (c.sqlstate) {
        try {
          tx.commitAfter(c.tail);
          ADD_FAILURE() << "committed";
        } catch (const Error& e) {
          EXPECT_EQ(e.sqlstate, c.sqlstate) << e.what();
        }
      } else {
        tx.commitAfter(c.tail);
      }
      EXPECT_THROW(tx.exec("SELECT 1"), Error) << "the transaction is over either way";
    }
    std::vector<std::string> names;
    for (const Row& r : db->query("SELECT name FROM teams ORDER BY name")) names.push_back(r.text(0));
    EXPECT_EQ(names, c.kept);
    EXPECT_EQ(db->stats().open, 1) << "one connection served it all";
    EXPECT_EQ(db->stats().idle, 1) << "and went back usable";
    EXPECT_EQ(db->query("SELECT 41 + 1")[0].i64(0), 42);
  }
}

TEST(Tx, CommitAfterOfAFailedTransactionIsAnError) {
  TestDB db;
  Tx tx(*db);
  tx.exec("INSERT INTO teams (name) VALUES ($1)", "lost");
  EXPECT_THROW(tx.exec("INSERT INTO teams (id, name) VALUES (NULL, 'x')"), Error);
  // The transaction is already aborted when the batch arrives, so the late insert cannot run and
  // the commit cannot succeed. The caller must hear of it just as with a plain commit.
  EXPECT_THROW(tx.commitAfter({querier::statement("INSERT INTO teams (name) VALUES ($1)", "late")}), Error);
  EXPECT_EQ(db->query("SELECT count(*) FROM teams")[0].i64(0), 0);
}

TEST(Tx, CommitAfterOnACanceledRequestStoresNothing) {
  TestDB db;
  std::stop_source stop;
  {
    // The token is given twice: the constructor uses it while beginning, and cancelOn ties it to
    // the transaction for the work that follows.
    Tx tx(*db, stop.get_token());
    tx.cancelOn(stop.get_token());
    tx.exec("INSERT INTO teams (name) VALUES ($1)", "unseen");
    // The stop comes after the insert has succeeded, so only commitAfter is left to notice it.
    stop.request_stop();
    try {
      tx.commitAfter({querier::statement("INSERT INTO teams (name) VALUES ($1)", "late")});
      FAIL() << "committed for a requester that gave up";
    } catch (const Error& e) {
      // 57014 is PostgreSQL's code for a canceled query, so callers can tell giving up from a real
      // database failure.
      EXPECT_EQ(e.sqlstate, "57014");
    }
  }
  EXPECT_EQ(db->query("SELECT count(*) FROM teams")[0].i64(0), 0);
}

// A statement of the batch canceled while it runs (the requester gave up
// meanwhile) rolls the whole transaction back.
TEST(Tx, CommitAfterCanceledWhileItsStatementsRunStoresNothing) {
  TestDB db;
  std::stop_source stop;
  {
    Tx tx(*db, stop.get_token());
    tx.cancelOn(stop.get_token());
    tx.exec("INSERT INTO teams (name) VALUES ($1)", "unseen");
    // The 300ms let the batch reach the server and start sleeping, so the stop meets a running
    // statement and not one still to be sent.
    std::thread giveUp([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    try {
      // The sleep of 30 seconds far outlasts the stop. Without cancellation the batch would go on
      // to insert late and commit.
      tx.commitAfter({querier::statement("SELECT pg_sleep($1::float8)", 30.0),
                      querier::statement("INSERT INTO teams (name) VALUES ($1)", "late")});
      // FAIL would return from the test before the join, and destroying a thread that is still
      // joinable ends the whole process.
      ADD_FAILURE() << "committed for a requester that gave up";
    } catch (const Error& e) {
      EXPECT_EQ(e.sqlstate, "57014") << e.what();
    }
    giveUp.join();
  }
  EXPECT_EQ(db->query("SELECT count(*) FROM teams")[0].i64(0), 0);
}

TEST(Conn, PipelineReturnsEachResultInOrder) {
  TestDB db;
  auto c = db->acquire();
  std::vector<Result> rs = c.conn().runPipeline(
      {querier::statement("SELECT $1::int + 1", int64_t{1}), querier::statement(Replanned{"SELECT $1::text"}, "two"),
       querier::statement("SELECT generate_series(1, 3)"), querier::statement("SELECT $1::int + 1", int64_t{3})});
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[0][0].i64(0), 2);
  EXPECT_EQ(rs[1][0].text(0), "two");
  EXPECT_EQ(rs[2].size(), 3);
  EXPECT_EQ(rs[3][0].i64(0), 4) << "a text twice in one batch is prepared once and run twice";
  // The statements prepared in the batch are reused by name afterwards.
  EXPECT_EQ(c.query("SELECT $1::int + 1", int64_t{5})[0].i64(0), 6);
  EXPECT_EQ(c.query("SELECT count(*) FROM pg_prepared_statements WHERE statement = 'SELECT $1::int + 1'")[0].i64(0), 1);
}

}  // namespace
}  // namespace mirvak::db
