#pragma once
// A fresh database per test, cloned from a template that holds the migrated
// schema. The cluster comes from MIRVAK_TEST_PG, a libpq connection string
// for a superuser (set by the test runner).
#include <cstdint>
#include <memory>
#include <string>

#include "db/db.h"

namespace mirvak::test {

class TestDB {
 public:
  TestDB();   // creates the database (and, once per cluster, the template)
  ~TestDB();  // closes the pool and drops the database
  TestDB(const TestDB&) = delete;
  TestDB& operator=(const TestDB&) = delete;

  const std::string& dsn() const { return dsn_; }
  const std::string& name() const { return name_; }
  std::shared_ptr<db::Pool> pool() const { return pool_; }
  db::Pool& operator*() const { return *pool_; }
  db::Pool* operator->() const { return pool_.get(); }

 private:
  std::string name_;
  std::string dsn_;
  std::shared_ptr<db::Pool> pool_;
};

// Connection string of the cluster's maintenance database.
std::string adminDSN();
// The same cluster, another database.
std::string dsnFor(const std::string& dbname);
// An empty (unmigrated) fresh database; dropped by the returned guard.
struct EmptyDB {
  EmptyDB();
  ~EmptyDB();
  std::string name;
  std::string dsn;
};

// Sessions of the test database that wait for a lock: for a test that holds
// a lock and must know its request is queued behind it before letting go.
struct LockWaiters {
  int64_t atLeast = 1;
  int64_t exceptPID = 0;        // a backend not to count (the holder's)
  std::string queryLike = "%";  // only sessions running a statement LIKE this
};
// Waits (up to about 10 s) until that many sessions wait; false when they
// never do.
bool waitForLockWaiters(db::Pool& db, const LockWaiters& w = {});

}  // namespace mirvak::test
