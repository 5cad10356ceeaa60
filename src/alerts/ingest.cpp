#include "alerts/ingest.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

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
    "generator_url, received_at, resolution_source, integration_id) "
    "SELECT $1, v.fp, v.name, v.status, v.labels::jsonb, v.annotations::jsonb, v.starts_at, v.ends_at, "
    "v.generator_url, $9, CASE WHEN v.status = 'resolved' THEN 'alertmanager' END, $10 "
    "FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::bigint[], $8::bigint[], "
    "$12::text[]) WITH ORDINALITY AS v(fp, name, status, labels, annotations, starts_at, ends_at, "
    "generator_url, n) "
    "ORDER BY v.n "
    "ON CONFLICT (team_id, md5(fingerprint)) DO UPDATE SET "
    "status = EXCLUDED.status, labels = EXCLUDED.labels, annotations = EXCLUDED.annotations, "
    "starts_at = EXCLUDED.starts_at, ends_at = EXCLUDED.ends_at, generator_url = EXCLUDED.generator_url, "
    "received_at = EXCLUDED.received_at, resolution_source = EXCLUDED.resolution_source, "
    "integration_id = EXCLUDED.integration_id, "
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

// What one fingerprint looks like while the body's alerts are applied in
// order: first the stored row (if any), then each accepted alert. Kept
// small: a body holds up to about 95,000 of them.
struct alertState {
  std::string_view fingerprint;
  std::optional<int64_t> id;       // of the stored row, from the lock
  std::optional<int64_t> written;  // of the row the upsert wrote or found
  int64_t startsAt = 0;
  std::optional<uint32_t> firstAccepted;  // position in the body
  std::optional<uint32_t> lastAccepted;
  bool exists = false;
  bool firing = false;         // the status; otherwise "resolved"
  bool byDeadman = false;      // resolved by the dead-man mechanism
  bool firedOnTheWay = false;  // an accepted "firing" alert of the body
};

// The body's distinct fingerprints in byte order: the order rows are locked
// and written in.
class alertStates {
 public:
  explicit alertStates(const std::vector<amAlert>& alerts) {
    states_.reserve(alerts.size());
    for (const auto& al : alerts) states_.push_back(keyed(al.fingerprint));
    std::sort(states_.begin(), states_.end(), byPrint);
    states_.erase(std::unique(states_.begin(), states_.end(),
                              [](const alertState& a, const alertState& b) { return a.fingerprint == b.fingerprint; }),
                  states_.end());
  }
  alertState& at(std::string_view fingerprint) {
    auto it = std::lower_bound(states_.begin(), states_.end(), keyed(fingerprint), byPrint);
    if (it == states_.end() || it->fingerprint != fingerprint) throw BrokenInvariant("alert state: unknown fingerprint");
    return *it;
  }
  std::vector<alertState>::iterator begin() { return states_.begin(); }
  std::vector<alertState>::iterator end() { return states_.end(); }
  size_t size() const { return states_.size(); }
  alertState& operator[](size_t i) { return states_[i]; }

 private:
  static alertState keyed(std::string_view fingerprint) {
    alertState st;
    st.fingerprint = fingerprint;
    return st;
  }
  static bool byPrint(const alertState& a, const alertState& b) { return a.fingerprint < b.fingerprint; }
  std::vector<alertState> states_;
};

// The ordering guard: a later occurrence always wins; for the same one, a
// "firing" re-send does not bring back a resolved alert unless the dead-man
// mechanism resolved it.
bool guardAccepts(const alertState& cur, const amAlert& al) {
  if (!cur.exists || al.startsAt > cur.startsAt) return true;
  if (al.startsAt < cur.startsAt) return false;
  return cur.byDeadman || !(!cur.firing && al.status == "firing");
}

std::vector<ingested> upsertAlertsNoting(db::querier& tx, const alertSource& src, const std::vector<amAlert>& alerts,
                                         const incidents::deadmanSet& switches,
                                         std::unordered_set<int64_t>& refused);
// The incident the body's firing alerts join (opened here when needed), or
// nullopt when none does.
std::optional<int64_t> incidentForGroup(db::querier& tx, int64_t teamID, const std::vector<ingested>& list,
                                        const NotifyConfig& nc, const amPayload& payload);

void ingestOnce(std::stop_token st, db::Pool& pool, const alertSource& src, const NotifyConfig& nc,
                const amPayload& payload) {
  db::Tx tx(pool, st);
  // A sender that went away (or whose deadline passed) is told nothing:
  // what it was not told about must not be stored.
  tx.cancelOn(st);
  const incidents::deadmanSet switches = incidents::deadmanSetForTeam(tx, src.teamID);
  std::unordered_set<int64_t> refused;
  std::vector<ingested> list = upsertAlertsNoting(tx, src, payload.alerts, switches, refused);

  // The last writes need no answer: they go with the commit, in one round
  // trip, while this body holds its alerts' row locks. A write whose result
  // decides what follows sends those before it first, keeping the order.
  std::vector<db::Statement> pending;
  auto sendPending = [&] {
    for (const db::Statement& s : pending) tx.run(s);
    pending.clear();
  };

  std::set<int64_t> touched;  // ascending ids: concurrent bodies lock incidents in one order
  std::optional<int64_t> stillFiring;  // an incident that holds an alert this body leaves firing
  if (auto incident = incidentForGroup(tx, src.teamID, list, nc, payload)) {
    touched.insert(*incident);
    std::vector<int64_t> ids;
    std::unordered_set<int64_t> seen;
    for (const auto& a : list)
      if (a.firing && !a.deadman && seen.insert(a.id).second) ids.push_back(a.id);
    // The last word of the body on each alert is what is stored (and locked
    // until commit), except where a concurrent body's row refused ours.
    std::unordered_map<int64_t, bool> lastFiring;
    for (const auto& a : list) lastFiring[a.id] = a.firing && !refused.count(a.id);
    for (int64_t id : ids)
      if (lastFiring[id]) stillFiring = *incident;
    pending.push_back(db::querier::statement(kLinkAlertsSQL, *incident, std::move(ids), nowUnix(), kEventAlertAdded));
  }
  std::vector<int64_t> resolved;
  for (const auto& a : list)
    if (a.justResolved && !a.deadman) resolved.push_back(a.id);
  if (!resolved.empty()) {
    sendPending();
    for (const db::Row& row : tx.query(db::Replanned{kResolvedEventsSQL}, resolved, kEventAlertResolved, nowUnix()))
      touched.insert(row.i64(0));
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
  // 55P03: lock not available (lock_timeout); 57014: cancelled, which is
  // how the request's deadline and a sender gone away end a statement.
  if (db::isUnavailable(e) || isRetryable(e) || state == "55P03" || state == "57014")
    return IngestFailure::transient;
  // No SQLSTATE, or one that says the statement itself is wrong (a syntax
  // error, a missing column): re-sending the body would meet it again.
  return IngestFailure::fault;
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

namespace {

// Upserts the body's alerts; refused collects the ids of rows that a concurrent body
// stored first and whose guard refused this body's alert: their stored
// state is not what this body says.
std::vector<ingested> upsertAlertsNoting(db::querier& tx, const alertSource& src, const std::vector<amAlert>& alerts,
                                         const incidents::deadmanSet& switches,
                                         std::unordered_set<int64_t>& refused) {
  if (alerts.empty()) return {};
  alertStates states(alerts);
  {
    db::ArrayLiteral fingerprints;
    for (const alertState& st : states) fingerprints.text(st.fingerprint);
    for (const db::Row& row : tx.query(db::Replanned{kLockAlertsSQL}, src.teamID, std::move(fingerprints))) {
      db::Cols c(row);
      const int64_t n = c.i64();  // 1-based position in the states' order
      if (n < 1 || n > static_cast<int64_t>(states.size())) throw BrokenInvariant("lock alerts: position out of range");
      alertState& st = states[static_cast<size_t>(n - 1)];
      st.exists = true;
      st.id = c.i64();
      st.firing = c.text() == "firing";
      st.startsAt = c.i64();
      st.byDeadman = c.opt_text() == "deadman";
      c.done();
    }
  }

  // The body's alerts in body order against the state so far: one row can
  // be written only once per statement, so two alerts of one fingerprint
  // are decided here, each seeing what the one before it left.
  std::vector<ingested> list;
  std::vector<alertState*> stateOf;  // of each entry of list
  list.reserve(alerts.size());
  stateOf.reserve(alerts.size());
  for (size_t i = 0; i < alerts.size(); ++i) {
    const amAlert& al = alerts[i];
    alertState& st = states.at(al.fingerprint);
    if (!guardAccepts(st, al)) continue;  // refused: dropped from the list
    ingested out;
    out.name = labelValue(al.labels, "alertname");
    out.firing = al.status == "firing";
    out.newOccurrence = out.firing && (!st.exists || st.startsAt < al.startsAt || !st.firing);
    out.justResolved = !out.firing && st.exists && st.firing;
    // A heartbeat is stored and kept current, but joins no incident: its
    // switch judges it.
    out.deadman = switches.match(al.labels) != nullptr;
    list.push_back(std::move(out));
    stateOf.push_back(&st);

    st.exists = true;
    st.firing = al.status == "firing";
    st.startsAt = al.startsAt;
    st.byDeadman = false;  // resolved now means resolved by the sender
    if (!st.firstAccepted) st.firstAccepted = static_cast<uint32_t>(i);
    st.lastAccepted = static_cast<uint32_t>(i);
    st.firedOnTheWay = st.firedOnTheWay || al.status == "firing";
  }

  // One row per fingerprint that changes, in fingerprint order.
  db::ArrayLiteral fps, names, statuses, labels, annotations, starts, ends, urls;
  std::vector<int64_t> unarchive;
  for (const alertState& st : states) {
    if (!st.lastAccepted) continue;
    const amAlert& al = alerts[*st.lastAccepted];
    fps.text(st.fingerprint);
    // The name stays as first stored: a new row takes its first alert's.
    names.text(labelValue(alerts[*st.firstAccepted].labels, "alertname"));
    statuses.text(al.status);
    labels.text(json::serialize(labelsToJSON(al.labels)));
    annotations.text(json::serialize(labelsToJSON(al.annotations)));
    starts.number(al.startsAt);
    al.endsAt ? ends.number(*al.endsAt) : ends.null();
    urls.text(al.generatorURL);
    if (st.id && st.firedOnTheWay && al.status != "firing") unarchive.push_back(*st.id);
  }
  if (fps.size() > 0) {
    const db::Result rows =
        tx.query(kUpsertAlertsSQL, src.teamID, std::move(fps), std::move(names), std::move(statuses),
                 std::move(labels), std::move(annotations), std::move(starts), std::move(ends), nowUnix(),
                 src.integrationID, unarchive, std::move(urls));
    for (const db::Row& row : rows) states.at(row.view(0)).written = row.i64(1);
  }

  // Rows absent from the lock that a concurrent body stored in the meantime
  // and whose guard refused ours: there is no earlier state of ours to compare
  // with, so the alert still counts as new, under the stored row's id.
  db::ArrayLiteral missing;
  for (const alertState& st : states)
    if (st.lastAccepted && !st.id && !st.written) missing.text(st.fingerprint);
  if (missing.size() > 0) {
    for (const db::Row& row : tx.query(db::Replanned{kReadBackSQL}, src.teamID, std::move(missing))) {
      states.at(row.view(0)).written = row.i64(1);
      refused.insert(row.i64(1));
    }
  }

  for (size_t k = 0; k < list.size(); ++k) {
    const alertState& st = *stateOf[k];
    if (st.id) {
      list[k].id = *st.id;
    } else {
      if (!st.written) throw BrokenInvariant("read back alert: no row");
      list[k].id = *st.written;
    }
  }
  return list;
}

// The body's grouping key: its groupKey, or "groupless:" + firstFiringName.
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
  NewIncident opening{.teamID = teamID, .groupKey = key, .title = incidentTitle(payload.groupLabels, firstName),
                      .groupLabels = payload.groupLabels};
  paging::decideOpening(tx, opening);
  return openIncident(tx, opening, nc);
}

}  // namespace

}  // namespace mirvak::alerts
