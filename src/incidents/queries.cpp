#include <algorithm>
#include <string>

#include "core/strings.h"
#include "core/time.h"
#include "db/where.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "incidents/api.h"
#include "incidents/similar.h"

namespace mirvak::incidents {

namespace {

constexpr int64_t kMaxLimit = 500;
constexpr int64_t kClusterWindow = 90 * kSecondsPerDay;
constexpr int64_t kMaxClusters = 200;
constexpr int64_t kDefaultSimilar = 5;
constexpr int64_t kMaxSimilar = 20;
constexpr int kMaxSearchTerms = 10;

// "from" and "to" of the query as UTC days on a time column.
void addDateWindow(db::Where& w, const Request& r, std::string_view column) {
  const DayWindow days = dayWindow(r.query("from"), r.query("to"));
  w.between(column, days.from, days.to);
}

// A text filter of the query string. No stored text holds a NUL character
// (the database cannot), so a filter with one is a malformed request; any
// length is fine, since alert names and group labels are stored whole.
std::string textQuery(const Request& r, std::string_view key) {
  std::string v = r.query(key);
  if (v.find('\0') != std::string::npos) refuse(400, std::string(key) + " must not contain NUL characters");
  return v;
}

// "q" of the incident list: words the title holds (any case, anywhere) and
// key=value labels the incident or one of its alerts carries, all of them.
// Every word and label is a bound argument; LIKE's wildcards in a word are
// matched as themselves.
void addSearch(db::Where& w, const Request& r) {
  const std::string q = textQuery(r, "q");
  size_t i = 0;
  int terms = 0;
  while (i < q.size()) {
    const size_t start = q.find_first_not_of(" \t\n\r", i);
    if (start == std::string::npos) break;
    size_t end = q.find_first_of(" \t\n\r", start);
    if (end == std::string::npos) end = q.size();
    const std::string_view token(q.data() + start, end - start);
    i = end;
    if (++terms > kMaxSearchTerms) refuse(400, "invalid q: at most 10 words and labels");
    const size_t eq = token.find('=');
    if (eq == std::string_view::npos) {
      std::string pattern = "%";
      for (char c : token) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
      }
      pattern += '%';
      w.add("i.title ILIKE " + w.arg(pattern));
      continue;
    }
    const std::string_view key = token.substr(0, eq), value = token.substr(eq + 1);
    if (key.empty() || value.empty()) refuse(400, "invalid q: a label is key=value, with both a key and a value");
    const std::string labels = w.arg(json::serialize(json::object{{key, value}}));
    w.add("(i.group_labels @> " + labels +
          "::jsonb OR i.id IN (SELECT ial.incident_id FROM alerts a "
          "JOIN incident_alerts ial ON ial.alert_id = a.id WHERE a.labels @> " +
          labels + "::jsonb))");
  }
}

json::array incidentsJSON(const db::Result& rows) {
  json::array out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const db::Row& row : rows) out.emplace_back(scanIncident(row).toJSON());
  return out;
}

// The rows of a page query that asked for one row more than limit: the
// first limit of them, and, when the extra row came, the cursor of the last
// one answered in the header, so the client knows more follow.
template <class Scan, class Key>
json::array pageJSON(const db::Result& rows, int64_t limit, Response& w, Scan scan, Key key) {
  json::array out;
  out.reserve(static_cast<size_t>(std::min<int64_t>(rows.size(), limit)));
  PageCursor last;
  for (const db::Row& row : rows) {
    if (static_cast<int64_t>(out.size()) == limit) {
      w.headers.set(std::string(kNextCursorHeader), formatCursor(last));
      break;
    }
    const auto record = scan(row);
    last = key(record);
    out.emplace_back(record.toJSON());
  }
  return out;
}

// The one number of an aggregate over the incident's rows.
int64_t countOf(db::querier& q, std::string_view sql, int64_t incidentID, std::string_view step) {
  db::Cols c(db::expectRow(q.queryRow(sql, incidentID), step));
  const int64_t n = c.i64();
  c.done();
  return n;
}

PageCursor alertKey(const Alert& a) { return {a.ReceivedAt, a.ID}; }
PageCursor eventKey(const IncidentEvent& e) { return {e.CreatedAt, e.ID}; }

// "limit" of the similar incidents: absent gives the default; anything but a
// positive integer is refused.
int64_t similarLimit(const Request& r) {
  const std::string text = r.query("limit");
  if (text.empty()) return kDefaultSimilar;
  auto n = parseInt64(text);
  if (!n || *n < 1) refuse(400, "invalid limit");
  return std::min(*n, kMaxSimilar);
}

}  // namespace

int64_t listLimit(std::string_view text, int64_t fallback) {
  auto n = parseInt64(text);
  if (!n || *n < 1 || *n > kMaxLimit) return fallback;
  return *n;
}

std::vector<Alert> incidentAlerts(db::querier& q, int64_t incidentID, int64_t limit) {
  static const std::string sql = kAlertSelect +
                                 " JOIN incident_alerts ial ON ial.alert_id = a.id "
                                 "WHERE ial.incident_id = $1 ORDER BY a.received_at DESC, a.id DESC LIMIT $2";
  std::vector<Alert> out;
  for (const db::Row& row : q.query(sql, incidentID, limit)) out.push_back(scanAlert(row));
  return out;
}

Handler handleListIncidents(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    db::Where where;
    where.add("i.team_id = ANY(" + where.arg(identity::callerTeamIDs(r)) + "::bigint[])");
    if (auto team = parseInt64(r.query("team_id"))) where.add("i.team_id = " + where.arg(*team));
    // Without a status only open incidents are listed.
    if (std::string status = textQuery(r, "status"); !status.empty()) where.add("i.status = " + where.arg(status));
    else where.add("i.resolved_at IS NULL");
    where.add(r.query("archived") == "true" ? "i.archived_at IS NOT NULL" : "i.archived_at IS NULL");
    // A snooze that has run out counts as no snooze.
    const std::string now = where.arg(nowUnix());
    if (r.query("snoozed") == "true") where.add("i.snoozed_until > " + now);
    else where.add("(i.snoozed_until IS NULL OR i.snoozed_until <= " + now + ")");
    if (std::string sev = textQuery(r, "severity"); !sev.empty()) where.add("i.severity = " + where.arg(sev));
    if (std::string cluster = textQuery(r, "cluster"); !cluster.empty()) {
      const std::string key = where.arg(std::string_view("cluster"));
      where.add("i.group_labels ->> " + key + " = " + where.arg(cluster));
    }
    if (auto assignee = parseInt64(r.query("assigned_to"))) where.add("i.assigned_to = " + where.arg(*assignee));
    addDateWindow(where, r, "i.triggered_at");
    addSearch(where, r);

    std::string sql = kIncidentSelect + where.text();
    if (r.query("sort") == "severity")
      sql += " ORDER BY " + severityRankSQL("i.severity") + " DESC, i.triggered_at DESC";
    else sql += " ORDER BY i.triggered_at DESC";
    sql += " LIMIT " + where.arg(listLimit(r.query("limit")));
    respond(w, 200, incidentsJSON(pool->queryArgs(sql, where.args())));
  };
}

Handler handleListClusters(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    db::Where where;
    const std::string label = where.arg(std::string_view("cluster"));
    where.add("i.team_id = ANY(" + where.arg(identity::callerTeamIDs(r)) + "::bigint[])");
    where.add("i.triggered_at >= " + where.arg(nowUnix() - kClusterWindow));
    if (auto team = parseInt64(r.query("team_id"))) where.add("i.team_id = " + where.arg(*team));
    where.add("i.group_labels ->> " + label + " <> ''");
    const std::string sql = "SELECT DISTINCT i.group_labels ->> " + label + " FROM incidents i" + where.text() +
                            " ORDER BY 1 LIMIT " + where.arg(kMaxClusters);
    json::array out;
    for (const db::Row& row : pool->queryArgs(sql, where.args())) {
      db::Cols c(row);
      out.emplace_back(c.text());
      c.done();
    }
    respond(w, 200, out);
  };
}

Handler handleGetIncident(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t id = incidentIDParam(r, *pool);
    auto inc = fetchIncident(*pool, id);
    if (!inc) refuse(404, "incident not found");
    // One page of alerts, never all: an incident can hold tens of thousands.
    inc->Alerts = incidentAlerts(*pool, id, kIncidentAlertPage + 1);
    if (static_cast<int64_t>(inc->Alerts.size()) > kIncidentAlertPage) {
      inc->Alerts.pop_back();
      inc->alertsNextCursor = formatCursor(alertKey(inc->Alerts.back()));
    }
    inc->alertsTotal =
        countOf(*pool, "SELECT count(*) FROM incident_alerts WHERE incident_id = $1", id, "count alerts");
    respond(w, 200, inc->toJSON());
  };
}

Handler handleIncidentTimeline(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    static const std::string first = kEventSelect + " WHERE e.incident_id = $1 ORDER BY e.created_at, e.id LIMIT $2";
    // The time condition lets the (incident, time) index start at the cursor.
    static const std::string next = kEventSelect +
                                    " WHERE e.incident_id = $1 AND e.created_at >= $3 "
                                    "AND (e.created_at, e.id) > ($3, $4) ORDER BY e.created_at, e.id LIMIT $2";
    const int64_t id = incidentIDParam(r, *pool);
    const auto after = cursorParam(r);
    const int64_t limit = listLimit(r.query("limit"), kTimelinePage);
    const db::Result rows =
        after ? pool->query(next, id, limit + 1, after->at, after->id) : pool->query(first, id, limit + 1);
    const int64_t total =
        countOf(*pool, "SELECT count(*) FROM incident_events WHERE incident_id = $1", id, "count events");
    w.headers.set(std::string(kTotalCountHeader), std::to_string(total));
    respond(w, 200,
            pageJSON(
                rows, limit, w, [](const db::Row& row) { return scanEvent(row); }, eventKey));
  };
}

Handler handleListAlerts(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const auto after = cursorParam(r);
    db::Where where;
    where.add("a.team_id = ANY(" + where.arg(identity::callerTeamIDs(r)) + "::bigint[])");
    if (auto team = parseInt64(r.query("team_id"))) where.add("a.team_id = " + where.arg(*team));
    if (std::string status = textQuery(r, "status"); !status.empty()) where.add("a.status = " + where.arg(status));
    if (std::string name = textQuery(r, "name"); !name.empty()) {
      const std::string n = where.arg(name);
      where.add("md5(a.name) = md5(" + n + ") AND a.name = " + n);
    }
    // "all" is how an incident's alerts are paged: its record counts and
    // carries archived ones too.
    if (const std::string archived = r.query("archived"); archived == "true") where.add("a.archived_at IS NOT NULL");
    else if (archived != "all") where.add("a.archived_at IS NULL");
    if (auto incident = parseInt64(r.query("incident_id")))
      where.add("EXISTS (SELECT 1 FROM incident_alerts fl WHERE fl.alert_id = a.id AND fl.incident_id = " +
                where.arg(*incident) + ")");
    addDateWindow(where, r, "a.received_at");
    if (after) {
      const std::string at = where.arg(after->at);
      where.add("a.received_at <= " + at + " AND (a.received_at, a.id) < (" + at + ", " + where.arg(after->id) + ")");
    }
    const int64_t limit = listLimit(r.query("limit"));
    const std::string sql =
        kAlertSelect + where.text() + " ORDER BY a.received_at DESC, a.id DESC LIMIT " + where.arg(limit + 1);
    const db::Result rows = pool->queryArgs(sql, where.args());
    respond(w, 200,
            pageJSON(
                rows, limit, w, [](const db::Row& row) { return scanAlert(row); }, alertKey));
  };
}

Handler handleGetAlert(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t id = idParam(r, "id", "invalid alert id");
    auto alert = fetchAlert(*pool, id, identity::callerTeamIDs(r));
    if (!alert) refuse(404, "alert not found");
    respond(w, 200, alert->toJSON());
  };
}

Handler handleIncidentSimilar(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t id = incidentIDParam(r, *pool);
    const int64_t limit = similarLimit(r);
    json::array out;
    for (const auto& s : similarIncidents(*pool, id, limit)) out.emplace_back(s.toJSON());
    respond(w, 200, out);
  };
}

}  // namespace mirvak::incidents
