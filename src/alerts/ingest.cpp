#include "alerts/ingest.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "core/metrics.h"
#include "core/time.h"
#include "outbox/outbox.h"
#include "paging/escalation.h"
#include "paging/schedule.h"

namespace mirvak::alerts {

using namespace incidents;

namespace {

constexpr int kIngestTries = 3;

// One statement per alert: the stored state before this body (from the
// statement's snapshot) and the ordering-guarded upsert. "up" is empty when
// the guard refused the update.
constexpr std::string_view kUpsertAlertSQL =
    "WITH prev AS (SELECT status, starts_at FROM alerts "
    "WHERE team_id = $1 AND md5(fingerprint) = md5($2) AND fingerprint = $2), "
    "up AS ("
    "INSERT INTO alerts AS a (team_id, fingerprint, name, status, labels, annotations, starts_at, ends_at, "
    "generator_url, received_at, resolution_source, integration_id) "
    "VALUES ($1, $2, $3, $4, $5::jsonb, $6::jsonb, $7, $8, $9, $10, $11, $12) "
    "ON CONFLICT (team_id, md5(fingerprint)) DO UPDATE SET "
    "status = EXCLUDED.status, labels = EXCLUDED.labels, annotations = EXCLUDED.annotations, "
    "starts_at = EXCLUDED.starts_at, ends_at = EXCLUDED.ends_at, generator_url = EXCLUDED.generator_url, "
    "received_at = EXCLUDED.received_at, resolution_source = EXCLUDED.resolution_source, "
    "integration_id = EXCLUDED.integration_id, "
    "archived_at = CASE WHEN EXCLUDED.status = 'firing' THEN NULL ELSE a.archived_at END "
    // A later occurrence always wins; for the same occurrence a "firing"
    // re-send never brings back an alert that was resolved, except by the
    // dead-man mechanism.
    "WHERE EXCLUDED.starts_at > a.starts_at "
    "OR (EXCLUDED.starts_at = a.starts_at AND (COALESCE(a.resolution_source = 'deadman', false) "
    "OR NOT (a.status = 'resolved' AND EXCLUDED.status = 'firing'))) "
    "RETURNING a.id) "
    "SELECT (SELECT id FROM up), EXISTS (SELECT 1 FROM prev), (SELECT status FROM prev), "
    "(SELECT starts_at FROM prev)";

constexpr std::string_view kReadBackSQL =
    "SELECT id FROM alerts WHERE team_id = $1 AND md5(fingerprint) = md5($2) AND fingerprint = $2";

std::string labelText(const LabelMap& l, const std::string& key) {
  auto it = l.find(key);
  return it == l.end() ? std::string{} : it->second;
}

// Upserts one alert; nullopt when the ordering guard refused it.
std::optional<ingested> upsertOne(db::querier& tx, const alertSource& src, const amAlert& al, int64_t now) {
  ingested out;
  out.name = labelText(al.labels, "alertname");
  const bool firing = al.status == "firing";
  std::optional<std::string> resolutionSource;
  if (al.status == "resolved") resolutionSource = "alertmanager";

  auto row = tx.queryRow(kUpsertAlertSQL, src.teamID, al.fingerprint, out.name, al.status,
                         json::value(labelsToJSON(al.labels)), json::value(labelsToJSON(al.annotations)),
                         al.startsAt, al.endsAt, al.generatorURL, now, resolutionSource, src.integrationID);
  const bool existed = row->boolean(1);
  const std::optional<std::string> prevStatus = row->opt_text(2);
  const std::optional<int64_t> prevStart = row->opt_i64(3);

  if (auto id = row->opt_i64(0)) {
    out.id = *id;
  } else {
    // Refused. When our snapshot had no row, a concurrent body stored it
    // in the meantime; there is no earlier state of ours to compare with,
    // so the alert counts as new.
    if (existed) return std::nullopt;
    auto back = tx.queryRow(kReadBackSQL, src.teamID, al.fingerprint);
    if (!back) throw db::Error("read back alert: no row");
    out.id = back->i64(0);
  }

  out.firing = firing;
  out.newOccurrence = firing && (!existed || (prevStart && *prevStart < al.startsAt) ||
                                 (prevStatus && *prevStatus == "resolved"));
  out.justResolved = !firing && existed && prevStatus && *prevStatus == "firing";
  // Dead-man heartbeat recognition (the switches' matchers) joins here.
  return out;
}

void ingestOnce(std::stop_token st, db::Pool& pool, const alertSource& src, const NotifyConfig& nc,
                const amPayload& payload) {
  db::Tx tx(pool, st);
  // Loading the team's dead-man switches (deadmanSetForTeam) joins here.
  std::vector<ingested> list = upsertAlerts(tx, src, payload.alerts);

  std::set<int64_t> touched;  // ascending ids: concurrent bodies lock incidents in one order
  if (auto incident = incidentForGroup(tx, src.teamID, list, nc, payload)) {
    touched.insert(*incident);
    for (const auto& a : list)
      if (a.firing && !a.deadman) linkAlert(tx, *incident, a.id);
  }
  for (const auto& a : list) {
    if (!a.justResolved || a.deadman) continue;
    if (auto incident = openIncidentForAlert(tx, a.id)) {
      touched.insert(*incident);
      logEvent(tx, *incident, kEventAlertResolved, std::nullopt, std::nullopt, a.id);
    }
  }
  for (int64_t id : touched) {
    refreshSeverity(tx, id);
    resolveIfSettled(tx, id);
  }
  tx.commit();
}

void backOff(int attempt) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> jitter(0, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt + jitter(rng)));
}

}  // namespace

bool isRetryable(const std::exception& e) {
  const std::string state = db::sqlstateOf(e);
  return state == "40P01" || state == "40001";
}

IngestFailure classifyIngestFailure(const std::exception& e) {
  const std::string state = db::sqlstateOf(e);
  // Class 22 (data exception), 23 (integrity constraint violation) and 54
  // (program limit exceeded: a value too large for its index row).
  if (state.size() == 5 && (state.starts_with("22") || state.starts_with("23") || state.starts_with("54")))
    return IngestFailure::content;
  return IngestFailure::transient;
}

void ingest(std::stop_token st, db::Pool& pool, int64_t integrationID, int64_t teamID, const NotifyConfig& nc,
            const amPayload& payload) {
  if (payload.alerts.empty()) return;  // nothing to store
  const alertSource src{integrationID, teamID};
  for (int attempt = 1;; ++attempt) {
    try {
      ingestOnce(st, pool, src, nc, payload);
      return;
    } catch (const std::exception& e) {
      if (attempt >= kIngestTries || !isRetryable(e) || st.stop_requested()) throw;
    }
    backOff(attempt);
  }
}

std::vector<ingested> upsertAlerts(db::querier& tx, const alertSource& src, const std::vector<amAlert>& alerts) {
  // Rows are locked in fingerprint order so that two bodies carrying the same
  // alerts in different orders do not deadlock; the list keeps body order.
  std::vector<size_t> order(alerts.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return alerts[a].fingerprint < alerts[b].fingerprint; });

  const int64_t now = nowUnix();
  std::vector<std::optional<ingested>> byPosition(alerts.size());
  for (size_t i : order) byPosition[i] = upsertOne(tx, src, alerts[i], now);

  std::vector<ingested> list;
  list.reserve(alerts.size());
  for (auto& r : byPosition)
    if (r) list.push_back(std::move(*r));
  return list;
}

std::string groupingKey(const amPayload& payload, std::string_view firstFiringName) {
  if (!payload.groupKey.empty()) return payload.groupKey;
  return "groupless:" + std::string(firstFiringName);
}

std::optional<int64_t> incidentForGroup(db::querier& tx, int64_t teamID, const std::vector<ingested>& list,
                                        const NotifyConfig& nc, const amPayload& payload) {
  bool anyFiring = false;
  bool anyNew = false;
  std::string firstName;
  for (const auto& a : list) {
    if (a.deadman) continue;
    if (a.firing && !anyFiring) {
      anyFiring = true;
      firstName = a.name;
    }
    if (a.newOccurrence) anyNew = true;
  }
  if (!anyFiring) return std::nullopt;

  const std::string key = groupingKey(payload, firstName);
  // An open incident absorbs the alerts whatever their occurrence flags say.
  if (auto open = existingOpenIncident(tx, teamID, key)) return open;
  // Re-sends of alerts whose incident was resolved (say, by a person) open nothing.
  if (!anyNew) return std::nullopt;
  return openIncident(tx, teamID, key, incidentTitle(payload.groupLabels, firstName), nc, payload.groupLabels,
                      std::nullopt);
}

int64_t openIncident(db::querier& q, int64_t teamID, std::string_view groupKey, std::string_view title,
                     const NotifyConfig& nc, const LabelMap& groupLabels, std::optional<std::string> severity) {
  static constexpr std::string_view sql =
      "INSERT INTO incidents (team_id, group_key, title, group_labels, signature, status, severity, "
      "triggered_at, assigned_to) VALUES ($1, $2, $3, $4::jsonb, $5, $6, $7, $8, $9) "
      "ON CONFLICT (team_id, md5(group_key)) WHERE resolved_at IS NULL DO NOTHING RETURNING id";

  const std::optional<int64_t> assignee = paging::currentOnCall(q, teamID);
  auto row = q.queryRow(sql, teamID, groupKey, title, json::value(labelsToJSON(groupLabels)),
                        incidentSignature(groupLabels, title), "triggered", severity, nowUnix(), assignee);
  if (!row) {
    // A concurrent body opened it first (we waited for it on the unique
    // index): join that one; it alone records the opening.
    if (auto winner = existingOpenIncident(q, teamID, groupKey)) return *winner;
    throw db::Error("existing open incident: no row");
  }
  const int64_t id = row->i64(0);
  metrics::incidentOpened();
  logEvent(q, id, kEventTriggered);
  if (assignee) logEvent(q, id, kEventAssigned, assignee);
  // The page and the start of escalation commit or roll back with the opening.
  outbox::enqueueOpened(q, id, assignee, nc);
  paging::startEscalation(q, id, teamID);
  return id;
}

std::optional<int64_t> existingOpenIncident(db::querier& q, int64_t teamID, std::string_view groupKey) {
  auto row = q.queryRow(
      "SELECT id FROM incidents WHERE team_id = $1 AND md5(group_key) = md5($2) AND group_key = $2 "
      "AND resolved_at IS NULL",
      teamID, groupKey);
  if (!row) return std::nullopt;
  return row->i64(0);
}

void linkAlert(db::querier& tx, int64_t incidentID, int64_t alertID) {
  static constexpr std::string_view sql =
      "INSERT INTO incident_alerts (incident_id, alert_id, added_at) VALUES ($1, $2, $3) "
      "ON CONFLICT (incident_id, alert_id) DO NOTHING";
  if (tx.exec(sql, incidentID, alertID, nowUnix()) > 0)
    logEvent(tx, incidentID, kEventAlertAdded, std::nullopt, std::nullopt, alertID);
}

}  // namespace mirvak::alerts
