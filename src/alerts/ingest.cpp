#include "alerts/ingest.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "core/time.h"
#include "incidents/lifecycle.h"
#include "paging/escalation.h"

namespace mirvak::alerts {

using namespace incidents;

namespace {

constexpr int kIngestTries = 3;

// The stored state of the body's alerts that exist, locked in the order of
// the given (sorted) fingerprints: concurrent bodies lock shared alerts in
// one global order and wait for each other instead of deadlocking. The
// lateral lookup is one index probe per fingerprint. It is planned at every
// run: a generic plan made while the table held ten rows probes the team's
// (team, received) index and filters every alert of the team, per
// fingerprint, once a storm has grown it.
constexpr std::string_view kLockAlertsSQL =
    "SELECT f.n, a.id, a.status, a.starts_at, a.resolution_source "
    "FROM unnest($2::text[]) WITH ORDINALITY AS f(fp, n) "
    "CROSS JOIN LATERAL (SELECT s.id, s.status, s.starts_at, s.resolution_source FROM alerts s "
    "WHERE s.team_id = $1 AND md5(s.fingerprint) = md5(f.fp) AND s.fingerprint = f.fp FOR UPDATE) a "
    "ORDER BY f.n";

// One row per fingerprint, in the same order, carrying the outcome of its
// last accepted alert of the body. The guard is kept for rows that a
// concurrent body inserted after the lock above; for the rows locked there it
// agrees with the decision made in memory. $11 lists the existing rows that a
// "firing" alert of the body brought out of the archive before a later one of
// the same fingerprint resolved them.
constexpr std::string_view kUpsertAlertsSQL =
    "INSERT INTO alerts AS a (team_id, fingerprint, name, status, labels, annotations, starts_at, ends_at, "
    "generator_url, received_at, resolution_source, integration_id, links) "
    "SELECT $1, v.fp, v.name, v.status, v.labels::jsonb, v.annotations::jsonb, v.starts_at, v.ends_at, "
    "v.generator_url, $9, CASE WHEN v.status = 'resolved' THEN 'alertmanager' END, $10, v.links::jsonb "
    "FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::bigint[], $8::bigint[], "
    "$12::text[], $13::text[]) WITH ORDINALITY AS v(fp, name, status, labels, annotations, starts_at, ends_at, "
    "generator_url, links, n) "
    "ORDER BY v.n "
    "ON CONFLICT (team_id, md5(fingerprint)) DO UPDATE SET "
    "status = EXCLUDED.status, labels = EXCLUDED.labels, annotations = EXCLUDED.annotations, "
    "starts_at = EXCLUDED.starts_at, ends_at = EXCLUDED.ends_at, generator_url = EXCLUDED.generator_url, "
    "received_at = EXCLUDED.received_at, resolution_source = EXCLUDED.resolution_source, "
    "integration_id = EXCLUDED.integration_id, links = EXCLUDED.links, "
    "archived_at = CASE WHEN EXCLUDED.status = 'firing' OR a.id = ANY($11::bigint[]) THEN NULL "
    "ELSE a.archived_at END "
    // A later occurrence always wins; for the same occurrence a "firing"
    // re-send never brings back an alert that was resolved, except by the
    // dead-man mechanism.
    "WHERE EXCLUDED.starts_at > a.starts_at "
    "OR (EXCLUDED.starts_at = a.starts_at AND (COALESCE(a.resolution_source = 'deadman', false) "
    "OR NOT (a.status = 'resolved' AND EXCLUDED.status = 'firing'))) "
    "RETURNING a.fingerprint, a.id";

constexpr std::string_view kReadBackSQL =
    "SELECT a.fingerprint, a.id FROM unnest($2::text[]) AS f(fp) "
    "CROSS JOIN LATERAL (SELECT s.fingerprint, s.id FROM alerts s "
    "WHERE s.team_id = $1 AND md5(s.fingerprint) = md5(f.fp) AND s.fingerprint = f.fp) a";

// Links the alerts (ids in body order, each once) and records "alert_added"
// for each link that is new, in the same order: the insert returns its rows
// in the order it wrote them. No join back to the list: a plan that guessed
// a short list would compare every pair of a large body.
constexpr std::string_view kLinkAlertsSQL =
    "WITH added AS (INSERT INTO incident_alerts (incident_id, alert_id, added_at) "
    "SELECT $1, x.id, $3 FROM unnest($2::bigint[]) WITH ORDINALITY AS x(id, n) ORDER BY x.n "
    "ON CONFLICT (incident_id, alert_id) DO NOTHING RETURNING alert_id) "
    "INSERT INTO incident_events (incident_id, type, alert_id, created_at) "
    "SELECT $1, $4, alert_id, $3 FROM added";

// Records "alert_resolved" on the unresolved incident holding each alert
// (ids in body order), and returns those incidents.
constexpr std::string_view kResolvedEventsSQL =
    "INSERT INTO incident_events (incident_id, type, alert_id, created_at) "
    "SELECT h.incident_id, $2, x.id, $3 FROM unnest($1::bigint[]) WITH ORDINALITY AS x(id, n) "
    "CROSS JOIN LATERAL (SELECT i.id AS incident_id FROM incident_alerts ia "
    "JOIN incidents i ON i.id = ia.incident_id WHERE ia.alert_id = x.id AND i.resolved_at IS NULL LIMIT 1) h "
    "ORDER BY x.n RETURNING incident_id";

// What one fingerprint looks like while the body's alerts are decided in
// order: first the stored row (if any), then each accepted alert. Kept
// small: a body holds up to about 95,000 of them.
struct AlertState {
  std::optional<uint32_t> firstAccepted;  // position in the body
  std::optional<uint32_t> lastAccepted;
  int64_t startsAt = 0;
  bool exists = false;
  bool firing = false;         // the status; otherwise "resolved"
  bool byDeadman = false;      // resolved by the dead-man mechanism
  bool firedOnTheWay = false;  // an accepted "firing" alert of the body
};

// The position of the fingerprint in the lock order.
uint32_t positionOf(const std::vector<std::string_view>& order, std::string_view fingerprint) {
  auto it = std::lower_bound(order.begin(), order.end(), fingerprint);
  if (it == order.end() || *it != fingerprint) throw BrokenInvariant("alert state: unknown fingerprint");
  return static_cast<uint32_t>(it - order.begin());
}

bool guardAccepts(const AlertState& cur, const amAlert& al) {
  if (!cur.exists || al.startsAt > cur.startsAt) return true;
  if (al.startsAt < cur.startsAt) return false;
  return cur.byDeadman || !(!cur.firing && al.status == "firing");
}

// The body's grouping key: its groupKey, or "groupless:" + firstFiringName.
std::string groupingKey(const amPayload& payload, std::string_view firstFiringName) {
  if (!payload.groupKey.empty()) return payload.groupKey;
  return "groupless:" + std::string(firstFiringName);
}

}  // namespace

// --- Planning ---------------------------------------------------------------------

std::vector<std::string_view> lockOrder(const std::vector<amAlert>& alerts) {
  std::vector<std::string_view> order;
  order.reserve(alerts.size());
  for (const auto& al : alerts) order.push_back(al.fingerprint);
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  return order;
}

IngestPlan planIngest(const amPayload& payload, const std::vector<std::string_view>& order,
                      const std::vector<std::optional<StoredAlert>>& stored, const incidents::deadmanSet& switches) {
  const std::vector<amAlert>& alerts = payload.alerts;
  std::vector<AlertState> states(order.size());
  for (size_t f = 0; f < order.size(); ++f) {
    if (!stored[f]) continue;
    states[f].exists = true;
    states[f].firing = stored[f]->firing;
    states[f].startsAt = stored[f]->startsAt;
    states[f].byDeadman = stored[f]->byDeadman;
  }

  // The body's alerts in body order against the state so far: one row can
  // be written only once per statement, so two alerts of one fingerprint
  // are decided here, each seeing what the one before it left.
  IngestPlan plan;
  std::optional<std::string> firstFiringName;
  uint32_t firstFiring = 0;
  bool anyNew = false;
  std::vector<bool> linked(order.size(), false);
  for (size_t i = 0; i < alerts.size(); ++i) {
    const amAlert& al = alerts[i];
    const uint32_t f = positionOf(order, al.fingerprint);
    AlertState& st = states[f];
    if (!guardAccepts(st, al)) continue;  // refused: the stored row stays
    const bool firing = al.status == "firing";
    // A heartbeat is stored and kept current, but joins no incident: its
    // switch judges it.
    if (switches.match(al.labels) == nullptr) {
      if (firing && !firstFiringName) {
        firstFiringName = labelValue(al.labels, "alertname");
        firstFiring = static_cast<uint32_t>(i);
      }
      if (firing && (!st.exists || st.startsAt < al.startsAt || !st.firing)) anyNew = true;
      if (firing && !linked[f]) {
        linked[f] = true;
        plan.links.push_back(f);
      }
      if (!firing && st.exists && st.firing) plan.resolved.push_back(f);
    }
    st.exists = true;
    st.firing = firing;
    st.startsAt = al.startsAt;
    st.byDeadman = false;  // resolved now means resolved by the sender
    if (!st.firstAccepted) st.firstAccepted = static_cast<uint32_t>(i);
    st.lastAccepted = static_cast<uint32_t>(i);
    st.firedOnTheWay = st.firedOnTheWay || firing;
  }

  for (size_t f = 0; f < order.size(); ++f) {
    const AlertState& st = states[f];
    if (!st.lastAccepted) continue;
    const bool lastFires = alerts[*st.lastAccepted].status == "firing";
    plan.writes.push_back(
        {static_cast<uint32_t>(f), *st.firstAccepted, *st.lastAccepted, stored[f] && st.firedOnTheWay && !lastFires});
  }
  // The last word of the body on each alert is what is stored (and locked
  // until commit).
  for (uint32_t f : plan.links)
    if (alerts[*states[f].lastAccepted].status == "firing") plan.firingAtEnd.push_back(f);
  if (firstFiringName)
    plan.group = GroupPlan{groupingKey(payload, *firstFiringName), incidentTitle(payload.groupLabels, *firstFiringName),
                           anyNew, firstFiring};
  return plan;
}

// --- Applying ---------------------------------------------------------------------

namespace {

// The stored rows of the body's fingerprints, locked, by position in order.
std::vector<std::optional<StoredAlert>> lockStored(db::querier& tx, int64_t teamID,
                                                   const std::vector<std::string_view>& order) {
  std::vector<std::optional<StoredAlert>> stored(order.size());
  db::ArrayLiteral fingerprints;
  for (std::string_view fp : order) fingerprints.text(fp);
  for (const db::Row& row : tx.query(db::Replanned{kLockAlertsSQL}, teamID, std::move(fingerprints))) {
    db::Cols c(row);
    const int64_t n = c.i64();  // 1-based position in order
    if (n < 1 || n > static_cast<int64_t>(order.size())) throw BrokenInvariant("lock alerts: position out of range");
    StoredAlert& st = stored[static_cast<size_t>(n - 1)].emplace();
    st.id = c.i64();
    st.firing = c.text() == "firing";
    st.startsAt = c.i64();
    st.byDeadman = c.opt_text() == "deadman";
    c.done();
  }
  return stored;
}

// The row id of every written fingerprint, and which of them a concurrent
// body stored first and whose guard refused this body's alert: their stored
// state is not what this body says.
struct WrittenAlerts {
  std::vector<std::optional<int64_t>> ids;  // by position in order
  std::vector<bool> refused;

  int64_t idOf(uint32_t f) const {
    if (!ids[f]) throw BrokenInvariant("read back alert: no row");
    return *ids[f];
  }
};

WrittenAlerts writeAlerts(db::querier& tx, const alertSource& src, const amPayload& payload,
                          const std::vector<std::string_view>& order,
                          const std::vector<std::optional<StoredAlert>>& stored, const IngestPlan& plan) {
  WrittenAlerts out{std::vector<std::optional<int64_t>>(order.size()), std::vector<bool>(order.size(), false)};
  for (size_t f = 0; f < order.size(); ++f)
    if (stored[f]) out.ids[f] = stored[f]->id;

  // One row per fingerprint that changes, in fingerprint order.
  db::ArrayLiteral fps, names, statuses, labels, annotations, starts, ends, urls, links;
  std::vector<int64_t> unarchive;
  for (const AlertWrite& w : plan.writes) {
    const amAlert& al = payload.alerts[w.last];
    fps.text(order[w.fingerprint]);
    names.text(labelValue(payload.alerts[w.first].labels, "alertname"));
    statuses.text(al.status);
    labels.text(json::serialize(labelsToJSON(al.labels)));
    annotations.text(json::serialize(labelsToJSON(al.annotations)));
    starts.number(al.startsAt);
    al.endsAt ? ends.number(*al.endsAt) : ends.null();
    urls.text(al.generatorURL);
    if (al.links.empty()) links.text("[]");
    else links.text(json::serialize(linksToJSON(al.links)));
    if (w.unarchive) unarchive.push_back(stored[w.fingerprint]->id);
  }
  std::vector<bool> written(order.size(), false);
  if (fps.size() > 0) {
    const db::Result rows =
        tx.query(kUpsertAlertsSQL, src.teamID, std::move(fps), std::move(names), std::move(statuses), std::move(labels),
                 std::move(annotations), std::move(starts), std::move(ends), nowUnix(), src.integrationID, unarchive,
                 std::move(urls), std::move(links));
    for (const db::Row& row : rows) {
      db::Cols c(row);
      const uint32_t f = positionOf(order, c.text());
      const int64_t id = c.i64();
      c.done();
      if (!stored[f]) out.ids[f] = id;
      written[f] = true;
    }
  }

  // Rows absent from the lock that a concurrent body stored in the meantime
  // and whose guard refused ours: there is no earlier state of ours to compare
  // with, so the alert still counts as new, under the stored row's id.
  db::ArrayLiteral missing;
  for (const AlertWrite& w : plan.writes)
    if (!stored[w.fingerprint] && !written[w.fingerprint]) missing.text(order[w.fingerprint]);
  if (missing.size() > 0) {
    for (const db::Row& row : tx.query(db::Replanned{kReadBackSQL}, src.teamID, std::move(missing))) {
      db::Cols c(row);
      const uint32_t f = positionOf(order, c.text());
      out.ids[f] = c.i64();
      c.done();
      out.refused[f] = true;
    }
  }
  for (const AlertWrite& w : plan.writes) out.idOf(w.fingerprint);  // every written alert has its row
  return out;
}

// The group's open incident, or one opened now when the plan allows it.
std::optional<int64_t> groupIncident(db::querier& tx, const alertSource& src, const GroupPlan& group,
                                     const NotifyConfig& nc, const amPayload& payload) {
  const int64_t teamID = src.teamID;
  const LabelMap& groupLabels = payload.groupLabels;
  // An open incident absorbs the alerts whatever their occurrence flags say.
  if (auto open = existingOpenIncident(tx, teamID, group.key)) return open;
  // Re-sends of alerts whose incident was resolved (say, by a person) open nothing.
  if (!group.mayOpen) return std::nullopt;
  NewIncident opening{.teamID = teamID, .groupKey = group.key, .title = group.title, .groupLabels = groupLabels};
  // A maintenance window judges the opening by its sender and the alert that names it.
  paging::decideOpening(tx, opening,
                        {.integrationID = src.integrationID, .labels = payload.alerts[group.firstFiring].labels});
  return openIncident(tx, opening, nc);
}

// The one applying step: every statement of the body after the lock, in
// order. The last writes need no answer: they go with the commit, in one
// round trip, while this body holds its alerts' row locks. A write whose
// result decides what follows sends those before it first, keeping the order.
void applyPlan(db::Tx& tx, const alertSource& src, const NotifyConfig& nc, const amPayload& payload,
               const std::vector<std::string_view>& order, const std::vector<std::optional<StoredAlert>>& stored,
               const IngestPlan& plan) {
  const WrittenAlerts written = writeAlerts(tx, src, payload, order, stored, plan);
  std::vector<db::Statement> pending;
  auto sendPending = [&] {
    for (const db::Statement& s : pending) tx.run(s);
    pending.clear();
  };

  std::set<int64_t> touched;           // ascending ids: concurrent bodies lock incidents in one order
  std::optional<int64_t> stillFiring;  // an incident that holds an alert this body leaves firing
  if (plan.group) {
    if (auto incident = groupIncident(tx, src, *plan.group, nc, payload)) {
      touched.insert(*incident);
      std::vector<int64_t> ids;
      ids.reserve(plan.links.size());
      for (uint32_t f : plan.links) ids.push_back(written.idOf(f));
      // Except where a concurrent body's row refused ours.
      for (uint32_t f : plan.firingAtEnd)
        if (!written.refused[f]) stillFiring = *incident;
      pending.push_back(db::querier::statement(kLinkAlertsSQL, *incident, std::move(ids), nowUnix(), kEventAlertAdded));
    }
  }
  if (!plan.resolved.empty()) {
    std::vector<int64_t> resolved;
    resolved.reserve(plan.resolved.size());
    for (uint32_t f : plan.resolved) resolved.push_back(written.idOf(f));
    sendPending();
    for (const db::Row& row : tx.query(db::Replanned{kResolvedEventsSQL}, resolved, kEventAlertResolved, nowUnix())) {
      db::Cols c(row);
      touched.insert(c.i64());
      c.done();
    }
  }
  for (int64_t id : touched) {
    pending.push_back(severityRefresh(id));
    // One of its alerts fires: it cannot settle, and the check costs a
    // look at every alert it holds.
    if (id != stillFiring) {
      sendPending();
      resolveIfSettled(tx, id);
    }
  }
  tx.commitAfter(std::move(pending));
}

void ingestOnce(std::stop_token st, db::Pool& pool, const alertSource& src, const NotifyConfig& nc,
                const amPayload& payload) {
  db::Tx tx(pool, st);
  // A sender that went away (or whose deadline passed) is told nothing:
  // what it was not told about must not be stored.
  tx.cancelOn(st);
  const incidents::deadmanSet switches = incidents::deadmanSetForTeam(tx, src.teamID);
  const std::vector<std::string_view> order = lockOrder(payload.alerts);
  const std::vector<std::optional<StoredAlert>> stored = lockStored(tx, src.teamID, order);
  applyPlan(tx, src, nc, payload, order, stored, planIngest(payload, order, stored, switches));
}

void backOff(int attempt) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> jitter(0, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt + jitter(rng)));
}

}  // namespace

// --- The entry point --------------------------------------------------------------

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
  // 55P03: lock not available (lock_timeout); 57014: cancelled, which is
  // how the request's deadline and a sender gone away end a statement.
  if (db::isUnavailable(e) || isRetryable(e) || state == "55P03" || state == "57014") return IngestFailure::transient;
  // No SQLSTATE, or one that says the statement itself is wrong (a syntax
  // error, a missing column): re-sending the body would meet it again.
  return IngestFailure::fault;
}

}  // namespace mirvak::alerts
