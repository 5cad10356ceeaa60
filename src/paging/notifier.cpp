#include "paging/notifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/log.h"
#include "core/metrics.h"
#include "core/time.h"
#include "incidents/lifecycle.h"
#include "incidents/similar.h"
#include "incidents/store.h"
#include "outbox/outbox.h"
#include "outbox/pages.h"
#include "paging/ack.h"
#include "paging/escalation.h"
#include "paging/render.h"
#include "paging/windows.h"
#include "settings/settings.h"

namespace mirvak::paging {

int64_t retryBackoff(int64_t attempts) {
  constexpr int64_t kFirst = 30;
  constexpr int64_t kCap = 900;
  if (attempts < 0) return kCap;
  int64_t wait = kFirst;
  for (int64_t i = 0; i < attempts; ++i) {
    wait *= 2;
    if (wait >= kCap) return kCap;
  }
  return wait;
}

namespace {

// A leased row is not due again before its send has surely ended: the
// longest time-out of any channel, and a margin.
constexpr int64_t kLeaseSeconds = 2 * kMailTimeout.count() + 30;

constexpr std::string_view kChannels[] = {outbox::kChannelNtfy, outbox::kChannelEmail, outbox::kChannelWebhook,
                                          outbox::kChannelChat};

// Leases the oldest due rows of each channel, at most its room, and at most
// total in all, in one statement: every pass pays for one round trip
// whatever the number of channels.
std::vector<outboxRow> leaseDue(db::querier& q, int64_t now, const std::vector<std::string>& channels,
                                const std::vector<int64_t>& rooms, int64_t total) {
  static constexpr std::string_view sql =
      "UPDATE notifications n SET send_after = $2 FROM ("
      "SELECT d.id, d.send_after FROM unnest($4::text[], $5::bigint[]) AS c(channel, room) CROSS JOIN LATERAL ("
      "SELECT id, send_after FROM notifications WHERE sent_at IS NULL AND skipped_at IS NULL AND send_after <= $1 "
      "AND attempts < $3 AND channel = c.channel ORDER BY id LIMIT c.room FOR UPDATE SKIP LOCKED) d "
      "ORDER BY d.id LIMIT $6) d WHERE n.id = d.id "
      "RETURNING n.id, coalesce(n.incident_id, 0), n.user_id, n.topic, n.kind, n.attempts, n.channel, "
      "n.contact_method_id, n.chat_hook_id, n.rule_position, n.assignee_at_page, d.send_after, "
      "coalesce(n.title, ''), coalesce(n.message, '')";
  std::vector<outboxRow> rows;
  for (const db::Row& r : q.query(sql, now, now + kLeaseSeconds, kMaxAttempts, channels, rooms, total)) {
    db::Cols c(r);
    outboxRow o;
    c.into(o.id, o.incidentID, o.userID, o.topic, o.kind, o.attempts, o.channel, o.contactMethodID, o.chatHookID,
           o.rulePosition, o.assigneeAtPage, o.dueAt, o.title, o.message);
    c.done();
    rows.push_back(std::move(o));
  }
  std::sort(rows.begin(), rows.end(), [](const outboxRow& x, const outboxRow& y) { return x.id < y.id; });
  return rows;
}

// Follow-up steps that came due after the incident was acknowledged,
// resolved or given to somebody else: never sent.
int64_t skipAnswered(db::querier& q, int64_t now) {
  static constexpr std::string_view sql =
      "UPDATE notifications n SET skipped_at = $1 FROM incidents i "
      "WHERE i.id = n.incident_id AND n.follow_up AND n.sent_at IS NULL AND n.skipped_at IS NULL "
      "AND n.send_after <= $1 AND n.attempts < $2 "
      "AND (i.status <> 'triggered' OR i.resolved_at IS NOT NULL OR i.assigned_to IS DISTINCT FROM n.assignee_at_page) "
      "RETURNING n.channel";
  int64_t n = 0;
  for (const db::Row& r : q.query(sql, now, kMaxAttempts)) {
    db::Cols c(r);
    metrics::channelSkipped(c.text());
    c.done();
    ++n;
  }
  return n;
}

// A leased row goes back to when it was due, without an attempt counted:
// a row that could not be sent keeps its place in the queue.
void releaseLease(db::querier& q, const outboxRow& row) {
  try {
    q.exec("UPDATE notifications SET send_after = $2 WHERE id = $1 AND sent_at IS NULL", row.id, row.dueAt);
  } catch (const std::exception& e) {
    logf("notifier: release {}: {}", row.id, e.what());
  }
}

enum class Outcome { delivered, failed, stopped };

struct Sent {
  Outcome outcome = Outcome::delivered;
  std::string error;
};

Sent sendOne(const Outgoing& out, ntfyTransport& transport, const NotifyConfig& nc, std::stop_token st,
             const outboxRow& row) {
  try {
    sendDelivery(out, transport, nc, st);
    return {};
  } catch (const std::exception& e) {
    logf("notifier: deliver {} (incident {}): {}", row.id, row.incidentID, e.what());
    // Cut short by our own shutdown, not refused by the receiver: no
    // attempt is counted, so a stop can never use up a page's last attempt.
    if (st.stop_requested()) return {Outcome::stopped, {}};
    return {Outcome::failed, e.what()};
  }
}

// Marks the delivered rows sent and puts each page on its incident's
// timeline, in one statement (announcements reach nobody, a shift notice
// has no incident, and a clear takes a page away: the timeline records
// pages only). False when they could not be marked: they go out again once
// their lease runs out.
bool markDelivered(db::querier& q, const std::vector<const outboxRow*>& rows) {
  if (rows.empty()) return true;
  static constexpr std::string_view sql =
      "WITH s AS (UPDATE notifications SET sent_at = $1, attempts = attempts + 1, last_error = NULL "
      "WHERE id = ANY($2::bigint[]) RETURNING id, incident_id, user_id, kind, channel) "
      "INSERT INTO incident_events (incident_id, type, user_id, detail, created_at) "
      "SELECT incident_id, $3, user_id, kind, $1 FROM s WHERE channel <> $4 AND incident_id IS NOT NULL "
      "AND kind <> $5 ORDER BY id";
  std::vector<int64_t> ids;
  for (const outboxRow* row : rows) {
    metrics::outboxDelivered(row->kind);
    metrics::channelDelivered(row->channel);
    ids.push_back(row->id);
  }
  try {
    q.exec(sql, nowUnix(), ids, incidents::kEventNotified, outbox::kChannelChat, kKindCleared);
    return true;
  } catch (const std::exception& e) {
    logf("notifier: mark sent {}{}: {}", ids.front(), ids.size() > 1 ? fmt::format(" and {} more", ids.size() - 1) : "",
         e.what());
    return false;
  }
}

// Records sends; false when delivered rows could not be marked sent.
bool record(db::querier& q, const NotifyConfig& nc, const std::vector<std::pair<const outboxRow*, Sent>>& sends) {
  std::vector<const outboxRow*> delivered;
  for (const auto& [row, s] : sends) {
    if (s.outcome == Outcome::stopped) releaseLease(q, *row);
    if (s.outcome == Outcome::failed) markFailed(q, *row, s.error, nc);
    if (s.outcome == Outcome::delivered) delivered.push_back(row);
  }
  return markDelivered(q, delivered);
}

}  // namespace

void deliver(std::stop_token st, db::querier& q, const NotifyConfig& nc, ntfyTransport& transport,
             const outboxRow& row) {
  sendDelivery(prepareDelivery(q, nc, row), transport, nc, st);
}

void markFailed(db::querier& q, const outboxRow& row, std::string_view error, const NotifyConfig& nc) {
  try {
    q.exec("UPDATE notifications SET attempts = attempts + 1, send_after = $1, last_error = $2 WHERE id = $3",
           nowUnix() + retryBackoff(row.attempts), error, row.id);
  } catch (const std::exception& e) {
    logf("notifier: mark failed {}: {}", row.id, e.what());
  }
  metrics::outboxFailed(row.kind);
  metrics::channelFailed(row.channel);
  if (row.attempts + 1 < kMaxAttempts) return;
  metrics::outboxDead(row.kind);
  // A shift notice is no page: no next method, no timeline to tell.
  if (row.incidentID == 0) return;
  std::string detail = row.kind + ": " + std::string(error);
  if (row.userID && row.kind != kKindResolved && row.kind != kKindCleared) {
    try {
      const auto next = outbox::failOver(q,
                                         {.incidentID = row.incidentID,
                                          .userID = *row.userID,
                                          .kind = row.kind,
                                          .channel = row.channel,
                                          .address = row.topic,
                                          .contactMethodID = row.contactMethodID,
                                          .rulePosition = row.rulePosition,
                                          .assigneeAtPage = row.assigneeAtPage},
                                         nc);
      if (next) detail += fmt::format("; paging by {} instead", *next);
    } catch (const std::exception& e) {
      logf("notifier: fail over {}: {}", row.id, e.what());
    }
  }
  try {
    incidents::logEvent(q, row.incidentID, incidents::kEventNotifyFailed,
                        {.who = {row.userID, std::nullopt}, .detail = detail});
  } catch (const std::exception& e) {
    logf("notifier: log failure of {}: {}", row.id, e.what());
  }
}

DeliveryResult deliverPending(std::stop_token st, db::querier& q, const NotifyConfig& nc, ntfyTransport& transport,
                              Dispatcher* async) {
  DeliveryResult out;
  const int64_t now = nowUnix();
  try {
    out.skipped = skipAnswered(q, now);
  } catch (const std::exception& e) {
    logf("notifier: skip answered: {}", e.what());
  }
  std::vector<outboxRow> rows;
  try {
    std::vector<std::string> channels;
    std::vector<int64_t> rooms;
    for (std::string_view channel : kChannels) {
      const int64_t room = async ? std::min<int64_t>(kDeliveryBatch, async->freeSlots(channel)) : kDeliveryBatch;
      if (room <= 0) continue;
      channels.emplace_back(channel);
      rooms.push_back(room);
    }
    if (!channels.empty()) rows = leaseDue(q, now, channels, rooms, kDeliveryBatch);
  } catch (const std::exception& e) {
    logf("notifier: find pending: {}", e.what());
    for (const auto& r : rows) releaseLease(q, r);
    return out;
  }

  Dispatcher local;
  Dispatcher& slots = async ? *async : local;
  std::mutex mu;
  std::vector<std::pair<size_t, Sent>> sent;  // waited-for passes: recorded below, on this thread
  std::vector<Prepared> prepared = prepareDeliveries(q, nc, rows);
  for (size_t i = 0; i < rows.size(); ++i) {
    const outboxRow& row = rows[i];
    if (st.stop_requested()) {
      releaseLease(q, row);
      ++out.untried;
      continue;
    }
    if (prepared[i].failed) {
      try {
        std::rethrow_exception(prepared[i].failed);
      } catch (const BrokenInvariant& e) {
        // A fault of ours, not a refusal by the receiver: no attempt is used
        // up (the page still goes out once the fault is mended) and the
        // delivery failure counters, which watch the receivers, are left
        // alone. The row stays due, so every pass says so again until then.
        logf("notifier: deliver {} (incident {}): {}", row.id, row.incidentID, e.what());
        releaseLease(q, row);
        ++out.faulted;
      } catch (const std::exception& e) {
        logf("notifier: deliver {} (incident {}): {}", row.id, row.incidentID, e.what());
        markFailed(q, row, e.what(), nc);
        ++out.failed;
      }
      continue;
    }
    if (async) {
      ++out.dispatched;
      slots.run(row.channel, [&q, &transport, nc, row, o = std::move(*prepared[i].out)](std::stop_token jst) {
        record(q, nc, {{&row, sendOne(o, transport, nc, jst, row)}});
      });
    } else {
      slots.run(row.channel, [&, i, o = std::move(*prepared[i].out)](std::stop_token) {
        Sent s = sendOne(o, transport, nc, st, rows[i]);
        std::lock_guard g(mu);
        sent.emplace_back(i, std::move(s));
      });
    }
  }
  if (async) {
    out.fullBatch = false;  // freed slots wake the worker for the rest
    return out;
  }
  local.waitIdle();
  std::sort(sent.begin(), sent.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // One statement records every page delivered.
  std::vector<std::pair<const outboxRow*, Sent>> sends;
  for (auto& [i, s] : sent) {
    if (s.outcome == Outcome::delivered) ++out.delivered;
    if (s.outcome == Outcome::failed) ++out.failed;
    if (s.outcome == Outcome::stopped) ++out.untried;
    sends.emplace_back(&rows[i], std::move(s));
  }
  const bool allRecorded = record(q, nc, sends);
  if (out.delivered > 0) logf("notifier: delivered {} notification(s)", out.delivered);
  // Anything short of that ends the run: a failure waits out its back-off, a
  // row not marked sent would only go out again at once.
  out.fullBatch = out.delivered == kDeliveryBatch && allRecorded;
  return out;
}

int64_t enqueueReminders(std::stop_token st, db::querier& q, const NotifyConfig& nc, int64_t now) {
  const Duration interval = settings::Settings(q).Duration(st, "notify_repeat_seconds", nc.RepeatEvery);
  if (interval < Duration(1)) return 0;  // reminders are off
  const int64_t cutoff = now - std::chrono::ceil<std::chrono::seconds>(interval).count();

  // Per open incident its newest row: delivered and old enough. Teams with a
  // ladder are paged by the escalation engine instead, never by reminders.
  static constexpr std::string_view sql =
      "SELECT i.id, n.user_id, n.topic FROM incidents i "
      "CROSS JOIN LATERAL (SELECT user_id, topic, sent_at, created_at FROM notifications "
      "WHERE incident_id = i.id AND channel <> 'chat' AND skipped_at IS NULL ORDER BY id DESC LIMIT 1) n "
      "WHERE i.resolved_at IS NULL AND i.status = 'triggered' AND i.archived_at IS NULL "
      "AND (i.snoozed_until IS NULL OR i.snoozed_until <= $2) "
      "AND n.sent_at IS NOT NULL AND n.created_at <= $1 "
      "AND NOT EXISTS (SELECT 1 FROM escalation_levels l WHERE l.team_id = i.team_id)";
  struct Due {
    int64_t incidentID = 0;
    std::optional<int64_t> userID;
    std::string topic;
  };
  std::vector<Due> list;
  try {
    for (const db::Row& r : q.query(sql, cutoff, now)) {
      db::Cols c(r);
      Due& d = list.emplace_back();
      c.into(d.incidentID, d.userID, d.topic);
      c.done();
    }
  } catch (const std::exception& e) {
    logf("notifier: find reminders: {}", e.what());
    return 0;
  }
  for (const auto& d : list) {
    try {
      // A person is reminded through their rules as they are now.
      if (d.userID && incidents::pagePerson(q, d.incidentID, *d.userID, kKindReminder, nc)) continue;
      if (outbox::channelConfigured(outbox::kChannelNtfy, nc))
        outbox::enqueueNotification(q, d.incidentID, d.userID, d.topic, kKindReminder);
    } catch (const std::exception& e) {
      logf("notifier: queue reminder for incident {}: {}", d.incidentID, e.what());
    }
  }
  if (!list.empty()) logf("notifier: queued {} reminder(s)", list.size());
  return static_cast<int64_t>(list.size());
}

DeliveryResult NotifySweep(std::stop_token st, db::Pool& pool, const NotifyConfig& nc, ntfyTransport& transport,
                           Dispatcher* async) {
  const int64_t now = nowUnix();
  // What ended windows held is paged in this pass's delivery.
  releaseEndedWindows(st, pool, nc, now);
  enqueueReminders(st, pool, nc, now);
  escalate(st, pool, nc, now);
  return deliverPending(st, pool, nc, transport, async);
}

std::string redactedURL(std::string_view url) {
  // scheme://user:password@host/...: the credentials stay out of the log.
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t hostStart = scheme + 3;
  const size_t hostEnd = url.find_first_of("/?#", hostStart);
  const std::string_view authority =
      url.substr(hostStart, hostEnd == std::string_view::npos ? url.npos : hostEnd - hostStart);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, hostStart)) + "***@" + std::string(url.substr(hostStart + at + 1));
}

}  // namespace mirvak::paging
