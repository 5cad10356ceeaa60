#include "db/periodic.h"

#include "db/advisory_lock.h"
#include "db/pool.h"

namespace mirvak::db {

Periodic::EndingPass PeriodicWorker::locked(std::shared_ptr<Pool> pool, int64_t lockKey, std::string name,
                                            EndingPass pass) {
  return
      [pool = std::move(pool), lockKey, name = std::move(name), pass = std::move(pass)](std::stop_token st, Trigger t) {
        PassEnd end = PassEnd::done;
        withAdvisoryLock(st, *pool, lockKey, name, [&] { end = pass(st, t); });
        return end;
      };
}

}  // namespace mirvak::db
