// Open, migrations and advisory-lock passes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "db/db.h"
#include "support/log_capture.h"
#include "support/testdb.h"

namespace mirvak::db {
namespace {

using namespace std::chrono_literals;
using test::EmptyDB;
using test::TestDB;

using test::LogCapture;

// The workers' keys (each worker defines its own).
constexpr int64_t kLockSweeper = 72650001;
constexpr int64_t kLockNotifier = 72650002;

// Only names sitting directly under "migrations/" and ending in ".sql" survive, without the
// directory: four of the nine entries here. The nested old/003_c.sql, the .bak file and the
// look-alike directory migrationsX are dropped. Sorting is by byte, so "002_B.sql" comes before
// "002_b.sql" ('B' is 0x42, 'b' is 0x62), whatever the locale or the input order.
TEST(MigrationNames, OnlyDirectSqlChildrenInByteOrder) {
  const EmbeddedFile files[] = {
      {"static/js/app.js", "x"},     {"migrations/010_later.sql", "x"}, {"migrations/002_b.sql", "x"},
      {"migrations/README.md", "x"}, {"migrations/old/003_c.sql", "x"}, {"migrations/001_schema.sql", "x"},
      {"migrations/002_B.sql", "x"}, {"migrations/004_d.sql.bak", "x"}, {"migrationsX/005_e.sql", "x"},
  };
  std::vector<std::string> want = {"001_schema.sql", "002_B.sql", "002_b.sql", "010_later.sql"};
  EXPECT_EQ(migrationNames(files), want);
  EXPECT_TRUE(migrationNames({}).empty());
}

TEST(MigrationNames, EmbeddedSchemaIsTheFirstMigration) {
  auto names = migrationNames(embeddedFiles());
  // Must stop the test here, since front() on an empty vector is undefined.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "001_schema.sql");
}

TEST(Migrate, FirstRunAppliesTheSchemaSecondRunNothing) {
  EmptyDB empty;
  auto pool = Pool::create(empty.dsn);
  LogCapture logs;
  Migrate(*pool);
  // Every embedded migration, once, in order.
  const std::vector<std::string> all = migrationNames(embeddedFiles());
  // The third column is the server's own clock in whole seconds, so the check on applied_at does
  // not depend on the test machine's clock agreeing with the database's.
  auto rows = pool->query(
      "SELECT version, applied_at, floor(extract(epoch FROM now()))::bigint FROM schema_migrations ORDER BY version");
  // Fatal on purpose: the lines below index rows[0] and all[i], which needs both to have the same
  // length.
  ASSERT_EQ(static_cast<size_t>(rows.size()), all.size());
  EXPECT_EQ(rows[0].text(0), "001_schema.sql");
  for (int i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].text(0), all[static_cast<size_t>(i)]);
  EXPECT_LE(std::abs(rows[0].i64(1) - rows[0].i64(2)), 5);
  int64_t appliedAt = rows[0].i64(1);
  // Counts every table in the public schema, so a migration that adds or drops one has to change
  // this number too.
  EXPECT_EQ(pool->query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")[0].i64(0), 37);

  Migrate(*pool);
  rows = pool->query("SELECT version, applied_at FROM schema_migrations ORDER BY version");
  ASSERT_EQ(static_cast<size_t>(rows.size()), all.size());
  // An unchanged timestamp shows the first run's row was kept rather than written again.
  EXPECT_EQ(rows[0].i64(1), appliedAt);
  EXPECT_TRUE(logs.messages().empty());
  // The migration lock is released and every connection came back.
  EXPECT_TRUE(pool->query("SELECT pg_try_advisory_lock($1)", kLockMigrate)[0].boolean(0));
  EXPECT_EQ(pool->stats().idle, pool->stats().open);
}

TEST(Migrate, TwoProcessesOnOneEmptyDatabase) {
  EmptyDB empty;
  auto a = Pool::create(empty.dsn);
  // Advisory locks belong to a session, so two pools with their own connections compete for the
  // migration lock as two processes would.
  auto b = Pool::create(empty.dsn);
  auto ra = std::async(std::launch::async, [&] { Migrate(*a); });
  auto rb = std::async(std::launch::async, [&] { Migrate(*b); });
  // get() rethrows whatever Migrate threw on its thread, so the loser of the race must also finish
  // without an error.
  EXPECT_NO_THROW(ra.get());
  EXPECT_NO_THROW(rb.get());
  EXPECT_EQ(a->query("SELECT count(*) FROM schema_migrations")[0].i64(0),
            static_cast<int64_t>(migrationNames(embeddedFiles()).size()));
}

// The script and its schema_migrations row stand or fall together. The first case fails inside the
// script, after its CREATE TABLE; the second runs its script but fails on recording a version
// TestDB already holds. In both, the table "extra" must be gone afterwards.
TEST(Migrate, FailedMigrationIsRolledBackAndNotRecorded) {
  TestDB db;
  struct Case {
    const char* name;
    const char* text;
    const char* message;
    const char* sqlstate;
  };
  const Case cases[] = {
      {"002_bad.sql", "CREATE TABLE extra (x int); SELECT 1/0", "apply migration 002_bad.sql: division by zero",
       "22012"},
      {"001_schema.sql", "CREATE TABLE extra (x int)",
       "record migration 001_schema.sql: duplicate key value violates unique constraint "
       "\"schema_migrations_pkey\"",
       "23505"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      applyMigration(*db, c.name, c.text);
      FAIL() << "migration succeeded";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.sqlstate, c.sqlstate);
    }
    // Looks in the catalog because selecting from a missing table would itself raise an error.
    EXPECT_EQ(db->query("SELECT count(*) FROM pg_tables WHERE tablename = 'extra'")[0].i64(0), 0);
  }
  EXPECT_EQ(db->query("SELECT count(*) FROM schema_migrations")[0].i64(0),
            static_cast<int64_t>(migrationNames(embeddedFiles()).size()));

  applyMigration(*db, "002_good.sql", "CREATE TABLE extra (x int); INSERT INTO extra VALUES (1)");
  EXPECT_EQ(db->query("SELECT count(*) FROM extra")[0].i64(0), 1);
  EXPECT_EQ(db->query("SELECT count(*) FROM schema_migrations WHERE version = '002_good.sql'")[0].i64(0), 1);
}

TEST(Open, RefusesBadConnectionStringsAtOnce) {
  struct Case {
    std::string dsn;
    std::string message;
  };
  const Case cases[] = {
      {"", "empty DSN: set MIRVAK_DB_DSN"},
      {"host=127.0.0.1 port", "missing \"=\" after \"port\" in connection info string"},
      {"host=127.0.0.1 nonsense=1", "invalid connection option \"nonsense\""},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    auto t0 = std::chrono::steady_clock::now();
    try {
      Open(c.dsn);
      FAIL() << "opened " << c.dsn;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    // The pause between pings is 2 s, so even one retry would break this limit: a malformed string
    // has to fail without entering the retry loop.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(logs.messages().empty());
  }
}

TEST(Open, ReachableDatabaseOpensWithoutRetries) {
  TestDB db;
  LogCapture logs;
  auto pool = Open(db.dsn());
  EXPECT_EQ(pool->query("SELECT 1")[0].i64(0), 1);
  EXPECT_TRUE(logs.messages().empty());
}

TEST(Open, UnreachableDatabaseGivesUpAfterFivePings) {
  LogCapture logs;
  auto t0 = std::chrono::steady_clock::now();
  try {
    Open("host=127.0.0.1 port=1 connect_timeout=1");
    FAIL() << "opened an unreachable database";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("ping: connection to server at \"127.0.0.1\"")) << e.what();
  }
  auto took = std::chrono::steady_clock::now() - t0;
  // Five pings have four pauses of 2 s between them, hence at least 8 s. The upper bound leaves 6
  // s for the pings themselves.
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 14s);
  auto lines = logs.messages();
  // Only failures followed by a retry are logged, attempts 1/5 to 4/5; the fifth is reported by
  // the exception instead.
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    std::string prefix = fmt::format("open db: ping attempt {}/5 failed, retrying in 2s: connection to server", i + 1);
    EXPECT_TRUE(lines[i].starts_with(prefix)) << lines[i];
  }
}

TEST(WithAdvisoryLock, SkipsSilentlyWhileAnotherSessionHoldsTheKey) {
  TestDB db;
  // A session of its own, outside the pool, so it can hold the key against the pass and later
  // probe it.
  Conn other(db.dsn());
  other.query("SELECT pg_advisory_lock($1)", kLockSweeper);

  LogCapture logs;
  bool ran = false;
  withAdvisoryLock({}, *db, kLockSweeper, "sweeper", [&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(logs.messages().empty());

  other.query("SELECT pg_advisory_unlock($1)", kLockSweeper);
  withAdvisoryLock({}, *db, kLockSweeper, "sweeper", [&] {
    ran = true;
    // Held for the whole pass, by a session other than the pass's own.
    EXPECT_FALSE(other.query("SELECT pg_try_advisory_lock($1)", kLockSweeper)[0].boolean(0));
    // The lock's connection is still lent, so the pool serves this query from another one. On the
    // same session the try would succeed, because session advisory locks can be taken repeatedly
    // by their holder.
    EXPECT_FALSE(db->query("SELECT pg_try_advisory_lock($1)", kLockSweeper)[0].boolean(0));
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_TRUE(other.query("SELECT pg_try_advisory_lock($1)", kLockSweeper)[0].boolean(0))
      << "the lock is released after the pass";
}

TEST(WithAdvisoryLock, FailuresAreLoggedNeverThrown) {
  TestDB db;
  Conn other(db.dsn());
  {
    LogCapture logs;
    withAdvisoryLock({}, *db, kLockNotifier, "notifier", [] { throw Error("boom"); });
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"notifier: boom"});
    EXPECT_TRUE(other.query("SELECT pg_try_advisory_lock($1)", kLockNotifier)[0].boolean(0))
        << "a failed pass still releases the lock";
    // The probe above took the lock. If it stayed held, the last block's pass would be skipped
    // silently and log nothing.
    other.query("SELECT pg_advisory_unlock($1)", kLockNotifier);
  }
  {
    LogCapture logs;
    std::stop_source stop;
    // Stopped before the call, so the failure comes while acquiring the lock's connection and the
    // pass never starts.
    stop.request_stop();
    bool ran = false;
    withAdvisoryLock(stop.get_token(), *db, kLockNotifier, "notifier", [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"notifier: advisory lock: acquire connection: canceled"});
  }
  {
    // The link dies during the pass: the unlock fails, is logged, and the
    // connection (which might still hold the lock) is not reused.
    LogCapture logs;
    // The pass has its own lock-holding backend ended, waiting up to 5000 ms for it to go, so the
    // unlock meets a dead link. A bigint key appears in pg_locks with its low 32 bits in objid;
    // 72650002 fits in those, so it can be compared directly.
    withAdvisoryLock({}, *db, kLockNotifier, "notifier", [&] {
      // Only this test's database: tests run side by side on one cluster.
      other.query(
          "SELECT pg_terminate_backend(l.pid, 5000) FROM pg_locks l "
          "JOIN pg_database d ON d.oid = l.database "
          "WHERE l.locktype = 'advisory' AND l.objid = $1 AND d.datname = current_database()",
          kLockNotifier);
    });
    auto lines = logs.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("notifier: advisory unlock: ")) << lines[0];
    // Equal counts mean the dead connection is neither lent nor still counted as open.
    EXPECT_EQ(db->stats().open, db->stats().idle);
    // The server drops a session's advisory locks when the session ends, so the key is free
    // although the unlock failed.
    EXPECT_TRUE(other.query("SELECT pg_try_advisory_lock($1)", kLockNotifier)[0].boolean(0));
  }
}

}  // namespace
}  // namespace mirvak::db
