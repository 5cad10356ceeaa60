#pragma once
// A periodic background worker whose every pass runs under its own advisory
// lock, so that across all processes sharing the database at most one runs
// the pass at a time (the others skip it). The scheduling (pass at start,
// ticker, one pending pass, wake, stop) is core's Periodic.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/periodic.h"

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

}  // namespace mirvak::db
