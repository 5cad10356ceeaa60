// Session advisory locks around periodic passes.
#include "db/advisory_lock.h"

#include "core/log.h"
#include "db/error.h"
#include "db/pool.h"

namespace mirvak::db {

void withAdvisoryLock(std::stop_token st, Pool& pool, int64_t key, std::string_view name,
                      const std::function<void()>& pass) {
  PooledConn conn;
  try {
    conn = pool.acquire(st);
  } catch (const std::exception& e) {
    logf("{}: advisory lock: acquire connection: {}", name, e.what());
    return;
  }
  bool locked = false;
  try {
    locked = expectRow(conn.queryRow("SELECT pg_try_advisory_lock($1)", key), "try lock").boolean(0);
  } catch (const std::exception& e) {
    logf("{}: advisory lock: {}", name, e.what());
    return;
  }
  if (!locked) return;  // another process runs this pass

  try {
    pass();
  } catch (const std::exception& e) {
    logf("{}: {}", name, e.what());
  } catch (...) {
    logf("{}: pass failed", name);
  }

  // Unlocked even after a cancellation: the statement is short, and a
  // connection that might still hold the lock is closed instead of reused.
  try {
    conn.exec("SELECT pg_advisory_unlock($1)", key);
  } catch (const std::exception& e) {
    logf("{}: advisory unlock: {}", name, e.what());
    conn.discard();
  }
}

}  // namespace mirvak::db
