/*
 * Wraps a worker's pass so that it runs under a database advisory lock, and provides a purge step
 * that logs its failures instead of throwing them.
 */
#include "db/periodic.h"

#include "core/log.h"
#include "db/advisory_lock.h"
#include "db/pool.h"

namespace mirvak::db {

Periodic::EndingPass PeriodicWorker::locked(std::shared_ptr<Pool> pool, int64_t lockKey, std::string name,
                                            EndingPass pass) {
  // The closure shares ownership of the pool, keeping it alive as long as the worker may run a
  // pass.
  return
      [pool = std::move(pool), lockKey, name = std::move(name), pass = std::move(pass)](std::stop_token st, Trigger t) {
        // Keeps this value when the lock is not obtained and the pass never runs.
        PassEnd end = PassEnd::done;
        withAdvisoryLock(st, *pool, lockKey, name, [&] { end = pass(st, t); });
        return end;
      };
}

int64_t purgeRows(querier& q, std::string_view sql, int64_t cutoff, std::string_view purged, std::string_view name) {
  try {
    const int64_t n = q.exec(sql, cutoff);
    if (n > 0) logf("sweeper: purged {} {}", n, purged);
    return n;
  } catch (const std::exception& e) {
    logf("sweeper: purge {}: {}", name, e.what());
    return 0;
  }
}

}  // namespace mirvak::db
