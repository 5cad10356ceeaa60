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
#include "paging/publish.h"

namespace mirvak::paging {

// One due outbox row as read for delivery.
struct outboxRow {
  int64_t id = 0;
  int64_t incidentID = 0;
  std::optional<int64_t> userID;
  std::string topic;
  std::string kind;
  int64_t attempts = 0;
};

inline constexpr int64_t kMaxAttempts = 8;
inline constexpr int64_t kDeliveryBatch = 100;

// Seconds to wait after a failure when attempts were made before it:
// 30 doubled per earlier attempt, at most 900.
int64_t retryBackoff(int64_t attempts);

// Due rows (pending, send_after <= now, fewer than 8 attempts), oldest
// first, at most limit.
std::vector<outboxRow> pendingNotifications(db::querier& q, int64_t now, int64_t limit = kDeliveryBatch);

// Renders and publishes one row: the incident as it is now, the "Last time:"
// hint for an opening page, and an Acknowledge button (with a fresh token)
// for a page to a person when the public address is known. Throws on failure.
void deliver(std::stop_token st, db::querier& q, const NotifyConfig& nc, ntfyTransport& transport,
             const outboxRow& row);

// Counts a failed attempt and schedules the next; the eighth failure records
// "notify_failed" and leaves the row dead.
void markFailed(db::querier& q, const outboxRow& row, std::string_view error);

struct deliveryResult {
  int64_t delivered = 0;
  int64_t failed = 0;
  int64_t untried = 0;  // left for the next pass after a time-out
  int64_t faulted = 0;  // a broken invariant: left as it was, no attempt counted
  bool fullBatch = false;  // a whole batch went out and was recorded: more may be due
};

// One delivery pass of at most kDeliveryBatch rows. After the first time-out
// the pass's remaining rows are left untried, without an attempt counted: a
// server that hangs must not hold the notifier for every row's time-out.
deliveryResult deliverPending(std::stop_token st, db::querier& q, const NotifyConfig& nc, ntfyTransport& transport);

// Queues a reminder for every unacknowledged incident of a team without a
// ladder whose newest page was delivered and is at least one interval old.
// Returns how many were selected.
int64_t enqueueReminders(std::stop_token st, db::querier& q, const NotifyConfig& nc, int64_t now);

// One whole pass: reminders, escalation, delivery, each even when the one
// before failed. Returns what delivery did.
deliveryResult NotifySweep(std::stop_token st, db::Pool& pool, const NotifyConfig& nc, ntfyTransport& transport);

// The ntfy address as a log line may show it (credentials in it hidden).
std::string redactedURL(std::string_view url);

}  // namespace mirvak::paging
