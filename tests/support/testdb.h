#pragma once
// A fresh database per test, cloned from a template that holds the migrated
// schema. The cluster comes from MIRVAK_TEST_PG, a libpq connection string
// for a superuser (set by the test runner).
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

}  // namespace mirvak::test
