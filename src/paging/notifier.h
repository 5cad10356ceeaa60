#pragma once
// The notifier: queues reminders, runs the escalation pass and publishes
// every due outbox row to ntfy with bounded, backed-off retries.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "db/db.h"
#include "paging/channels.h"
#include "paging/dispatch.h"
#include "paging/publish.h"

namespace mirvak::paging {

inline constexpr int64_t kMaxAttempts = 8;
inline constexpr int64_t kDeliveryBatch = 100;

// Seconds to wait after a failure when attempts were made before it:
// 30 doubled per earlier attempt, at most 900.
int64_t retryBackoff(int64_t attempts);

// Renders and publishes one row on its channel: the incident as it is now,
// the "Last time:" hint for an opening page, and an Acknowledge button (with
// a fresh token) for a page to a person when the public address is known.
// Throws on failure.
void deliver(std::stop_token st, db::querier& q, const NotifyConfig& nc, ntfyTransport& transport,
             const outboxRow& row);

// Counts a failed attempt and schedules the next; the eighth failure records
// "notify_failed" and leaves the row dead, and a page to a person goes at
// once to their next method.
void markFailed(db::querier& q, const outboxRow& row, std::string_view error, const NotifyConfig& nc);

struct DeliveryResult {
  int64_t delivered = 0;
  int64_t failed = 0;
  int64_t untried = 0;     // cut short by a stop: no attempt counted
  int64_t skipped = 0;     // follow-ups of incidents answered meanwhile
  int64_t dispatched = 0;  // handed to the worker's slots (async passes)
  int64_t faulted = 0;     // a broken invariant: left as it was, no attempt counted
  bool fullBatch = false;  // a whole batch went out and was recorded: more may be due
};

// One delivery pass of at most kDeliveryBatch rows. Follow-up steps of
// incidents answered meanwhile are skipped first. Due rows are leased (their
// send_after moved past the sends' time-out, so no other pass or process
// takes them) and sent at once, at most kInFlightPerChannel per channel,
// each with its own time-out.
//
// Without a dispatcher the pass waits for its sends and records them on q,
// on the calling thread. With one (the worker's), it leases only as many
// rows as the channels have free slots, returns at once, and each send
// records its outcome on q itself when it ends (q must then be the pool).
DeliveryResult deliverPending(std::stop_token st, db::querier& q, const NotifyConfig& nc, ntfyTransport& transport,
                              Dispatcher* async = nullptr);

// Queues a reminder for every unacknowledged incident of a team without a
// ladder whose newest page was delivered and is at least one interval old.
// Returns how many were selected.
int64_t enqueueReminders(std::stop_token st, db::querier& q, const NotifyConfig& nc, int64_t now);

// One whole pass: reminders, escalation, delivery, each even when the one
// before failed. Returns what delivery did.
DeliveryResult NotifySweep(std::stop_token st, db::Pool& pool, const NotifyConfig& nc, ntfyTransport& transport,
                           Dispatcher* async = nullptr);

// The ntfy address as a log line may show it (credentials in it hidden).
std::string redactedURL(std::string_view url);

}  // namespace mirvak::paging
