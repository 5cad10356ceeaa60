#pragma once
// A periodic background worker whose every pass runs under its own advisory
// lock, so that across all processes sharing the database at most one runs
// the pass at a time (the others skip it). The scheduling (pass at start,
// ticker, one pending pass, wake, stop) is core's Periodic.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/periodic.h"
#include "db/querier.h"

namespace mirvak::db {

class Pool;

class PeriodicWorker : public Periodic {
 public:
  // name prefixes every log line of the worker ("notifier: ..."); pass
  // returns PassEnd or nothing. A pass skipped for the lock ends done.
  template <class F>
  requires std::invocable<F&, std::stop_token, Trigger> PeriodicWorker(std::shared_ptr<Pool> pool, int64_t lockKey,
                                                                       std::string name,
                                                                       std::chrono::milliseconds every, F pass)
      : Periodic(name, every, locked(std::move(pool), lockKey, name, ending(std::move(pass)))) {}

 private:
  static EndingPass locked(std::shared_ptr<Pool> pool, int64_t lockKey, std::string name, EndingPass pass);
};

// One step of a sweep: runs the DELETE sql with the cutoff as $1 and logs
// "sweeper: purged N <purged>" when it removed rows; a failure is logged as
// "sweeper: purge <name>: <error>" and counts 0, so that one purge cannot
// stop the sweep's others.
int64_t purgeRows(querier& q, std::string_view sql, int64_t cutoff, std::string_view purged, std::string_view name);

}  // namespace mirvak::db
