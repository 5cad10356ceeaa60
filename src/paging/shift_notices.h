#pragma once
// The schedule's background work, once a minute: the gap gauge of every team
// (every process computes its own, so that any of them can be scraped), and
// the shift notices, under the worker's advisory lock: before a person's
// shift starts (their own lead, by default an hour; or never) the outbox
// queues one low-priority page "On call for <team> from <local time> until
// <local time>". shift_notices' key (team, person, start) keeps that at one
// per shift and person however many processes or passes look.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "core/config.h"
#include "core/periodic.h"
#include "db/db.h"
#include "db/periodic.h"
#include "http/request.h"

namespace mirvak::paging {

inline constexpr int64_t kScheduleLockKey = 72650004;
inline constexpr std::chrono::seconds kScheduleEvery{60};
// How far ahead gaps are counted.
inline constexpr int64_t kGapHorizonSeconds = 14 * 86400;
// ntfy's "low" priority: a heads-up, not a page to wake up for.
inline constexpr int64_t kShiftNoticePriority = 2;

// Seconds with nobody on call in [now, now + 14 days), for every team.
std::map<int64_t, int64_t> scheduleGapSeconds(db::querier& q, int64_t now);

// Queues the shift notices due at now; returns how many. Each notice and its
// shift_notices row commit together.
int64_t queueShiftNotices(db::Pool& pool, const NotifyConfig& nc, int64_t now);

class ScheduleWorker {
 public:
  ScheduleWorker(std::shared_ptr<db::Pool> pool, NotifyConfig nc, std::chrono::milliseconds every = kScheduleEvery);
  ~ScheduleWorker();
  ScheduleWorker(const ScheduleWorker&) = delete;
  ScheduleWorker& operator=(const ScheduleWorker&) = delete;
  void start();
  void stop();

 private:
  std::shared_ptr<db::Pool> pool_;
  NotifyConfig nc_;
  Periodic gaps_;
  db::PeriodicWorker notices_;
};

// Starts the schedule worker (notices only when paging is on).
std::unique_ptr<ScheduleWorker> StartScheduleWorker(std::shared_ptr<db::Pool> pool, NotifyConfig nc);

// GET and PUT /api/me/shift-notice: {"minutes": 60}, null for none.
PoolHandler handleGetShiftNotice, handleSetShiftNotice;

}  // namespace mirvak::paging
