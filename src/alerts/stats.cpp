#include "alerts/stats.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/json.h"
#include "core/strings.h"
#include "core/time.h"
#include "db/where.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "incidents/deadman.h"

namespace mirvak::alerts {

namespace {

constexpr int64_t kDefaultTop = 10;
constexpr int64_t kMaxTop = 100;

// The index is PostgreSQL's dow number, where 0 is Sunday, so the order must stay.
constexpr std::array<std::string_view, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// The condition shared by every statistics query: not archived, of the
// given teams (narrowed to "team_id" when it is an integer: another team
// narrows to nothing), and within the optional "from"/"to" UTC days on
// column. The arguments are numbered from $1; callers may add more after them.
db::Where statsFilter(const Request& r, std::string_view column, const std::vector<int64_t>& teamIDs) {
  db::Where where;
  where.add("archived_at IS NULL");
  where.add("team_id = ANY(" + where.arg(teamIDs) + "::bigint[])");
  if (auto team = parseInt64(r.query("team_id"))) where.add("team_id = " + where.arg(*team));
  const DayWindow days = dayWindow(r.query("from"), r.query("to"));
  where.between(column, days.from, days.to);
  return where;
}

// The next columns, counts, under these keys.
json::object counts(db::Cols& c, std::initializer_list<std::string_view> keys) {
  json::object o;
  for (std::string_view k : keys) o[k] = c.i64();
  return o;
}

// avg over no rows is NULL, which reaches the client as null and not as a misleading 0.
json::value numberOrNull(const std::optional<double>& v) {
  if (!v) return nullptr;
  return *v;
}

// Runs one aggregate query for the caller's teams and answers with what
// build makes of its rows.
template <class Build>
Handler statsHandler(std::shared_ptr<db::Pool> pool, std::string_view column, Build build) {
  return [pool, column, build](Request& r, Response& w) {
    db::Where where = statsFilter(r, column, identity::callerTeamIDs(r));
    respond(w, 200, build(*pool, where));
  };
}

// Alerts grouped by a UTC calendar field of received_at; the session's own
// zone never enters (the database may run in any zone).
std::vector<int64_t> countsByUTCField(db::querier& q, db::Where& where, std::string_view field, size_t buckets) {
  const std::string sql = fmt::format(
      "SELECT extract({} FROM to_timestamp(received_at) AT TIME ZONE 'UTC')::int AS bucket, count(*) "
      "FROM alerts WHERE {} GROUP BY bucket",
      field, where.conditions());
  std::vector<int64_t> counts(buckets, 0);
  for (const db::Row& row : q.queryArgs(sql, where.args())) {
    db::Cols c(row);
    const int64_t b = c.i64();
    const int64_t n = c.i64();
    c.done();
    if (b >= 0 && static_cast<size_t>(b) < buckets) counts[static_cast<size_t>(b)] = n;
  }
  return counts;
}

}  // namespace

int64_t topLimit(std::string_view s) {
  size_t i = 0;
  // from_chars takes no plus sign, so the sign is stepped over here and applied after parsing:
  // "+7" gives 7, while "-5" becomes -5 and ends as 10.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == i) return kDefaultTop;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + digits, v);
  // Reached when the digits overflow int64_t.
  if (ec != std::errc()) return kDefaultTop;
  if (s[0] == '-') v = -v;
  return v >= 1 && v <= kMaxTop ? v : kDefaultTop;
}

Handler handleStatsIncidents(std::shared_ptr<db::Pool> pool) {
  return statsHandler(pool, "triggered_at", [](db::querier& q, db::Where& where) -> json::value {
    // A withdrawn acknowledgement leaves acknowledged_at null and so stays
    // out of the first average.
    const std::string sql =
        "SELECT count(*), count(*) FILTER (WHERE status = 'triggered'), "
        "count(*) FILTER (WHERE status = 'acknowledged'), count(*) FILTER (WHERE status = 'resolved'), "
        "(avg(acknowledged_at - triggered_at) FILTER (WHERE acknowledged_at IS NOT NULL))::float8, "
        "(avg(resolved_at - triggered_at) FILTER (WHERE resolved_at IS NOT NULL))::float8 "
        "FROM incidents WHERE " +
        where.conditions();
    db::Cols c(q.queryArgs(sql, where.args())[0]);
    json::object o = counts(c, {"total", "triggered", "acknowledged", "resolved"});
    o["mtta_seconds"] = numberOrNull(c.opt_f64());
    o["mttr_seconds"] = numberOrNull(c.opt_f64());
    c.done();
    return o;
  });
}

Handler handleStatsAlerts(std::shared_ptr<db::Pool> pool) {
  return statsHandler(pool, "received_at", [](db::querier& q, db::Where& where) -> json::value {
    const std::string sql =
        "SELECT count(*), count(*) FILTER (WHERE status = 'firing'), count(*) FILTER (WHERE status = 'resolved') "
        "FROM alerts WHERE " +
        where.conditions();
    db::Cols c(q.queryArgs(sql, where.args())[0]);
    json::object o = counts(c, {"total", "firing", "resolved"});
    c.done();
    return o;
  });
}

Handler handleStatsTop(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const std::vector<int64_t> teams = identity::callerTeamIDs(r);
    db::Where where = statsFilter(r, "received_at", teams);
    // Heartbeats of dead-man switches arrive all the time by design: they
    // are no alerts anybody needs to look at.
    for (const auto& [teamID, set] : incidents::deadmanSets(*pool)) {
      if (std::find(teams.begin(), teams.end(), teamID) == teams.end()) continue;
      for (const auto& sw : set.switches) {
        json::object labels{{"alertname", sw.Matcher.Name}};
        for (const auto& [k, v] : sw.Matcher.Labels) labels[k] = v;
        where.add("NOT (team_id = " + where.arg(teamID) + " AND labels @> " + where.arg(json::serialize(labels)) +
                  "::jsonb)");
      }
    }
    const std::string sql = "SELECT name, count(*) AS n FROM alerts WHERE " + where.conditions() +
                            " GROUP BY name ORDER BY n DESC LIMIT " + where.arg(topLimit(r.query("limit")));
    json::array out;
    for (const db::Row& row : pool->queryArgs(sql, where.args())) {
      db::Cols c(row);
      std::string name = c.text();
      const int64_t n = c.i64();
      c.done();
      out.emplace_back(json::object{{"name", std::move(name)}, {"count", n}});
    }
    respond(w, 200, out);
  };
}

Handler handleStatsByHour(std::shared_ptr<db::Pool> pool) {
  return statsHandler(pool, "received_at", [](db::querier& q, db::Where& where) -> json::value {
    const auto counts = countsByUTCField(q, where, "hour", 24);
    json::array out;
    for (size_t h = 0; h < counts.size(); ++h)
      out.emplace_back(json::object{{"hour", static_cast<int64_t>(h)}, {"count", counts[h]}});
    return out;
  });
}

Handler handleStatsByDay(std::shared_ptr<db::Pool> pool) {
  return statsHandler(pool, "received_at", [](db::querier& q, db::Where& where) -> json::value {
    const auto counts = countsByUTCField(q, where, "dow", kDayNames.size());
    json::array out;
    for (size_t d = 0; d < counts.size(); ++d)
      out.emplace_back(
          json::object{{"day", static_cast<int64_t>(d)}, {"day_name", kDayNames[d]}, {"count", counts[d]}});
    return out;
  });
}

}  // namespace mirvak::alerts
