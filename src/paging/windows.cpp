/*
 * Reads maintenance windows from the database, decides whether one of them holds an opening, and
 * settles the holds once a window has ended. Rows become MaintenanceWindow values through one
 * scanner that both queries share; SQL narrows by team and time, while sources and labels are
 * matched in memory. Releasing works on maintenance_holds instead: it takes one unreleased hold
 * after another, marks it, and pages and escalates its incident if that is still called for.
 */
#include "paging/windows.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/error.h"
#include "core/log.h"
#include "core/time.h"
#include "incidents/lifecycle.h"
#include "paging/escalation.h"

namespace mirvak::paging {

namespace {

// scanWindow reads these columns by position, so a change of order or number here needs the same
// change there. The trailing space lets a WHERE clause be appended directly.
constexpr std::string_view kWindowColumns =
    "SELECT id, team_id, starts_at, ends_at, reason, integration_ids::text, check_ids::text, matchers::text, "
    "created_by, created_at "
    "FROM maintenance_windows ";

// A stored id list (jsonb as text): nullopt for NULL; entries that are no
// ids (a row edited by hand) are skipped.
std::optional<std::vector<int64_t>> idList(const std::optional<std::string>& text) {
  // NULL and an empty list differ: nullopt sets no limit on the source, while an empty list is a
  // limit that names nothing. Text that does not parse as an array also ends as an empty list.
  if (!text) return std::nullopt;
  std::vector<int64_t> out;
  json::error_code ec;
  json::value v = json::parse(*text, ec);
  if (!ec && v.is_array())
    for (const json::value& id : v.get_array())
      if (id.is_int64()) out.push_back(id.get_int64());
  return out;
}

// False when there is no list or the opening has no such id, so covers can ask about both kinds of
// source without checking first.
bool names(const std::optional<std::vector<int64_t>>& ids, std::optional<int64_t> id) {
  return ids && id && std::find(ids->begin(), ids->end(), *id) != ids->end();
}

MaintenanceWindow scanWindow(const db::Row& row) {
  db::Cols c(row);
  MaintenanceWindow w;
  c.into(w.id, w.teamID, w.startsAt, w.endsAt, w.reason);
  w.integrationIDs = idList(c.opt_text());
  w.checkIDs = idList(c.opt_text());
  json::error_code ec;
  json::value matchers = json::parse(c.text(), ec);
  if (!ec && matchers.is_array())
    for (const json::value& m : matchers.get_array()) {
      // Stored canonical, so it parses; a row edited by hand that does not is skipped.
      if (!m.is_string()) continue;
      incidents::ConditionsParse p = incidents::parseLabelConditions(m.get_string());
      if (p.conditions) w.matchers.push_back(std::move(*p.conditions));
    }
  c.into(w.createdBy, w.createdAt);
  c.done();
  return w;
}

}  // namespace

// Source first, then labels; both must fit. With integrationIDs {3} and no checkIDs, an opening
// from integration 3 goes on to the matchers, while one from check 5 or from a dead-man switch is
// refused, as neither list names it.
bool MaintenanceWindow::covers(const OpeningOrigin& origin, const incidents::LabelMap& labels) const {
  if ((integrationIDs || checkIDs) && !names(integrationIDs, origin.integrationID) && !names(checkIDs, origin.checkID))
    return false;
  if (matchers.empty()) return true;
  return std::any_of(matchers.begin(), matchers.end(), [&](const auto& m) { return m.matches(labels); });
}

std::string MaintenanceWindow::note() const { return "in maintenance: " + reason + " until " + rfc3339(endsAt); }

json::value idListJSON(const std::optional<std::vector<int64_t>>& ids) {
  if (!ids) return nullptr;
  json::array a;
  for (int64_t id : *ids) a.emplace_back(id);
  return a;
}

json::object MaintenanceWindow::toJSON(int64_t now) const {
  json::array ms;
  for (const auto& m : matchers) ms.emplace_back(m.config());
  return {{"id", id},
          {"team_id", teamID},
          {"start", rfc3339(startsAt)},
          {"end", rfc3339(endsAt)},
          {"reason", reason},
          {"integration_ids", idListJSON(integrationIDs)},
          {"check_ids", idListJSON(checkIDs)},
          {"matchers", std::move(ms)},
          {"active", activeAt(now)},
          {"note", note()},
          {"created_by", createdBy ? json::value(*createdBy) : json::value(nullptr)},
          {"created_at", rfc3339(createdAt)}};
}

// With since set to now this gives the running and the coming windows; an earlier since adds those
// that ended after it.
std::vector<MaintenanceWindow> teamWindows(db::querier& q, int64_t teamID, int64_t since) {
  static const std::string sql =
      fmt::format("{}WHERE team_id = $1 AND ends_at > $2 ORDER BY starts_at, id", kWindowColumns);
  std::vector<MaintenanceWindow> out;
  for (const db::Row& row : q.query(sql, teamID, since)) out.push_back(scanWindow(row));
  return out;
}

// The time bounds agree with activeAt: a window from 100 to 200 holds at 100 and no longer at 200.
// Rows come by id, so the first that covers the opening is the answer.
std::optional<MaintenanceWindow> windowHolding(db::querier& q, int64_t teamID, const OpeningOrigin& origin,
                                               const incidents::LabelMap& labels, int64_t now) {
  static const std::string sql =
      fmt::format("{}WHERE team_id = $1 AND starts_at <= $2 AND ends_at > $2 ORDER BY id", kWindowColumns);
  for (const db::Row& row : q.query(sql, teamID, now)) {
    MaintenanceWindow w = scanWindow(row);
    if (w.covers(origin, labels)) return w;
  }
  return std::nullopt;
}

ReleaseResult releaseEndedWindows(std::stop_token st, db::Pool& pool, const NotifyConfig& nc, int64_t now) {
  ReleaseResult out;
  // One hold at a time, each in its own transaction; SKIP LOCKED lets a
  // second releaser (there is none under the notifier's lock, but a test or
  // a stray pass may be) pass the one being paged.
  static constexpr std::string_view next =
      "SELECT h.window_id, h.incident_id, i.team_id FROM maintenance_holds h "
      "JOIN maintenance_windows w ON w.id = h.window_id JOIN incidents i ON i.id = h.incident_id "
      "WHERE h.released_at IS NULL AND w.ends_at <= $1 ORDER BY h.window_id, h.incident_id "
      "LIMIT 1 FOR UPDATE OF h SKIP LOCKED";
  // Each commit sets released_at, which takes the hold out of the next query; the loop ends when
  // no row is left, on a stop request or on an error.
  while (!st.stop_requested()) {
    // Declared outside the try so that the catch can name the incident; it logs 0 if the failure
    // came before a hold was read.
    int64_t windowID = 0, incidentID = 0, teamID = 0;
    try {
      db::Tx tx(pool, st);
      auto row = tx.queryRow(next, now);
      if (!row) break;
      db::Cols c(*row);
      c.into(windowID, incidentID, teamID);
      c.done();
      // Shares the transaction with the paging below: if that throws, the mark is rolled back too
      // and the hold stays due.
      tx.exec("UPDATE maintenance_holds SET released_at = $3 WHERE window_id = $1 AND incident_id = $2", windowID,
              incidentID, now);
      const bool paged = incidents::releaseHeldIncident(tx, incidentID, nc);
      // An incident that was not paged gets no escalation, but its hold is still settled.
      if (paged) startEscalation(tx, incidentID, teamID);
      tx.commit();
      // Counted only after the commit, so a hold that was rolled back is not reported.
      ++out.released;
      if (paged) ++out.paged;
    } catch (const std::exception& e) {
      logf("notifier: release maintenance hold of incident {}: {}", incidentID, e.what());
      // Going on would pick the same hold again at once, since it is still unreleased and sorts
      // first.
      break;  // the next pass tries again
    }
  }
  if (out.released > 0) logf("notifier: maintenance ended: {} held incident(s), {} paged", out.released, out.paged);
  return out;
}

}  // namespace mirvak::paging
