#include "paging/notifier.h"

#include <chrono>

#include "settings/settings.h"
#include "incidents/similar.h"
#include "incidents/store.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/time.h"
#include "outbox/outbox.h"
#include "paging/ack.h"
#include "paging/escalation.h"
#include "paging/render.h"
#include "paging/windows.h"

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

std::vector<outboxRow> pendingNotifications(db::querier& q, int64_t now, int64_t limit) {
  std::vector<outboxRow> rows;
  for (const db::Row& r : q.query("SELECT id, incident_id, user_id, topic, kind, attempts FROM notifications "
                                  "WHERE sent_at IS NULL AND send_after <= $1 AND attempts < $2 ORDER BY id LIMIT $3",
                                  now, kMaxAttempts, limit)) {
    db::Cols c(r);
    outboxRow& row = rows.emplace_back();
    c.into(row.id, row.incidentID, row.userID, row.topic, row.kind, row.attempts);
    c.done();
  }
  return rows;
}

namespace {

// The newest resolution note of the most similar resolved incident,
// shortened for a phone screen; empty when there is none.
std::string lastTimeHint(db::querier& q, int64_t incidentID) {
  const auto similar = incidents::similarIncidents(q, incidentID, 1);
  if (similar.empty() || similar.front().resolutionNotes.empty()) return {};
  const auto& newest = similar.front().resolutionNotes.back();
  return shorten(newest.Detail.value_or(""), 160);
}

}  // namespace

void deliver(std::stop_token st, db::querier& q, const NotifyConfig& nc, ntfyTransport& transport,
             const outboxRow& row) {
  std::optional<incidents::Incident> incident;
  int64_t firing = 0;
  try {
    incident = incidents::fetchIncident(q, row.incidentID);
  } catch (...) {
    db::rethrowWrapped("load incident");
  }
  // The row's foreign key holds its incident: none is a fault of ours (or,
  // once in a while, the row went with its team since the pass read it).
  if (!incident) throw BrokenInvariant("load incident: no row");
  std::optional<db::Row> counted;
  try {
    // Replanned: a storm's incident holds a hundred thousand alerts, and a
    // plan cached while the tables were small would scan them all per page.
    counted = q.queryRow(db::Replanned{"SELECT count(*) FROM incident_alerts l JOIN alerts a ON a.id = l.alert_id "
                                       "WHERE l.incident_id = $1 AND a.status = 'firing'"},
                         row.incidentID);
  } catch (...) {
    db::rethrowWrapped("count firing");
  }
  firing = db::single<int64_t>(db::expectRow(std::move(counted), "count firing"));

  ntfyMessage msg = renderNotification(row.topic, row.kind, firing, *incident, nc, nowUnix());

  if (row.kind == kKindTriggered) {
    // The hint is a courtesy: the page goes out without it when the look-up fails.
    try {
      const std::string hint = lastTimeHint(q, row.incidentID);
      if (!hint.empty()) {
        msg.Message += "\nLast time: " + hint;
        fitToLimits(msg);  // the hint may take a long message past the limit
      }
    } catch (const std::exception& e) {
      logf("notifier: similar incidents of {}: {}", row.incidentID, e.what());
    }
  }

  if (row.kind != kKindResolved && row.userID && !nc.PublicURL.empty()) {
    std::string token;
    try {
      token = issueAckToken(q, row.incidentID, *row.userID);
    } catch (...) {
      db::rethrowWrapped("issue ack token");
    }
    msg.Actions.push_back({"http", "Acknowledge",
                           nc.publicBase() + "/api/notify/ack/" + token, "POST",
                           true});
  }

  publish(transport, nc, msg, st);
}

void markFailed(db::querier& q, const outboxRow& row, std::string_view error) {
  try {
    q.exec("UPDATE notifications SET attempts = attempts + 1, send_after = $1, last_error = $2 WHERE id = $3",
           nowUnix() + retryBackoff(row.attempts), error, row.id);
  } catch (const std::exception& e) {
    logf("notifier: mark failed {}: {}", row.id, e.what());
  }
  metrics::outboxFailed(row.kind);
  if (row.attempts + 1 < kMaxAttempts) return;
  metrics::outboxDead(row.kind);
  try {
    incidents::logEvent(q, row.incidentID, incidents::kEventNotifyFailed,
                        {.who = {row.userID, std::nullopt}, .detail = row.kind + ": " + std::string(error)});
  } catch (const std::exception& e) {
    logf("notifier: log failure of {}: {}", row.id, e.what());
  }
}

deliveryResult deliverPending(std::stop_token st, db::querier& q, const NotifyConfig& nc, ntfyTransport& transport) {
  deliveryResult out;
  std::vector<outboxRow> rows;
  try {
    rows = pendingNotifications(q, nowUnix());
  } catch (const std::exception& e) {
    logf("notifier: find pending: {}", e.what());
    return out;
  }
  bool allRecorded = true;
  for (size_t i = 0; i < rows.size(); ++i) {
    const outboxRow& row = rows[i];
    if (st.stop_requested()) {
      out.untried += static_cast<int64_t>(rows.size() - i);
      break;
    }
    try {
      deliver(st, q, nc, transport, row);
    } catch (const BrokenInvariant& e) {
      // A fault of ours, not a refusal by ntfy: no attempt is used up (the
      // page still goes out once the fault is mended) and the delivery
      // failure counters, which watch the push server, are left alone. The
      // row stays due, so every pass says so again until it is mended.
      logf("notifier: deliver {} (incident {}): {}", row.id, row.incidentID, e.what());
      ++out.faulted;
      continue;
    } catch (const std::exception& e) {
      logf("notifier: deliver {} (incident {}): {}", row.id, row.incidentID, e.what());
      if (st.stop_requested()) {
        // Cut short by our own shutdown, not refused by ntfy: no attempt is
        // counted, so a stop can never use up a page's last attempt.
        out.untried += static_cast<int64_t>(rows.size() - i);
        break;
      }
      markFailed(q, row, e.what());
      ++out.failed;
      if (dynamic_cast<const PublishTimeout*>(&e)) {
        // A hung server: the rest waits for the next pass, uncounted.
        out.untried += static_cast<int64_t>(rows.size() - i - 1);
        break;
      }
      continue;
    }
    ++out.delivered;
    metrics::outboxDelivered(row.kind);
    try {
      q.exec("UPDATE notifications SET sent_at = $1, attempts = attempts + 1, last_error = NULL WHERE id = $2",
             nowUnix(), row.id);
    } catch (const std::exception& e) {
      logf("notifier: mark sent {}: {}", row.id, e.what());
      allRecorded = false;
    }
    try {
      incidents::logEvent(q, row.incidentID, incidents::kEventNotified,
                          {.who = {row.userID, std::nullopt}, .detail = row.kind});
    } catch (const std::exception& e) {
      logf("notifier: log delivery of {}: {}", row.id, e.what());
    }
  }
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
      "WHERE incident_id = i.id ORDER BY id DESC LIMIT 1) n "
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
      outbox::enqueueNotification(q, d.incidentID, d.userID, d.topic, kKindReminder);
    } catch (const std::exception& e) {
      logf("notifier: queue reminder for incident {}: {}", d.incidentID, e.what());
    }
  }
  if (!list.empty()) logf("notifier: queued {} reminder(s)", list.size());
  return static_cast<int64_t>(list.size());
}

deliveryResult NotifySweep(std::stop_token st, db::Pool& pool, const NotifyConfig& nc, ntfyTransport& transport) {
  const int64_t now = nowUnix();
  // What ended windows held is paged in this pass's delivery.
  releaseEndedWindows(st, pool, nc, now);
  enqueueReminders(st, pool, nc, now);
  escalate(st, pool, nc, now);
  return deliverPending(st, pool, nc, transport);
}

std::string redactedURL(std::string_view url) {
  // scheme://user:password@host/...: the credentials stay out of the log.
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t hostStart = scheme + 3;
  const size_t hostEnd = url.find_first_of("/?#", hostStart);
  const std::string_view authority = url.substr(hostStart, hostEnd == std::string_view::npos ? url.npos : hostEnd - hostStart);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, hostStart)) + "***@" + std::string(url.substr(hostStart + at + 1));
}

}  // namespace mirvak::paging
