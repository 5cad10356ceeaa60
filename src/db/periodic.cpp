/*
 * Wraps the given pass so that each run Periodic starts goes through withAdvisoryLock, with the
 * stop token and trigger handed on unchanged.
 */
#include "db/periodic.h"

#include "db/advisory_lock.h"
#include "db/pool.h"

namespace mirvak::db {

PeriodicWorker::PeriodicWorker(std::shared_ptr<Pool> pool, int64_t lockKey, std::string name,
                               std::chrono::milliseconds every, Pass pass)
    : Periodic(name, every,
               [pool = std::move(pool), lockKey, name, pass = std::move(pass)](std::stop_token st, Trigger t) {
                 withAdvisoryLock(st, *pool, lockKey, name, [&] { pass(st, t); });
               }) {}

}  // namespace mirvak::db
