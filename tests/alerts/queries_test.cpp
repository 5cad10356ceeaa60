// The incident and alert lists with their filters and limits, one incident
// with its alerts, one alert, cluster names and the timeline.
#include <algorithm>
#include <tuple>

#include "http/router.h"
#include "identity/caller.h"
#include "incidents/api.h"
#include "incidents_fixture.h"

namespace mirvak::test {
namespace {

// 2026-02-10T00:00:00Z: history well before the day-boundary rows.
constexpr int64_t kFeb10 = 1770681600;
// Midnight UTC at the start of 1 March. It is const and not constexpr because parseDate runs when
// the program starts; the date is known to be valid, so the result is dereferenced directly.
const int64_t kMar1 = *parseDate("2026-03-01");

// Three teams seen by one caller, who is a member of ops, owner of db and nothing in web. Rows put
// into teamC are there to be missing from the answers. The field initializers create teams and
// users first, and SetUp then adds the memberships.
class IncidentQueries : public IncidentsTest {
 protected:
  int64_t teamA = team("ops");
  int64_t teamB = team("db");
  int64_t teamC = team("web");
  int64_t me = user("me");
  int64_t helper = user("helper");
  Header meKey = keyFor(me);

  void SetUp() override {
    member(teamA, me);
    member(teamB, me, "owner");
  }

  // Sets only the title and the time and leaves the rest at its defaults, which give an open
  // incident without severity; callers change single fields afterwards.
  IncidentRow row(const std::string& title, int64_t triggeredAt) {
    IncidentRow r;
    r.title = title;
    r.triggeredAt = triggeredAt;
    return r;
  }
  // Many open incidents of one team, newest last inserted.
  void bulkIncidents(int64_t teamID, int n, int64_t start) {
    // The group keys differ by number because a team may have only one open incident per group.
    // The time grows with g, so for n = 510 the newest row is bulk-510.
    db->exec(
        "INSERT INTO incidents (team_id, group_key, title, status, triggered_at) "
        "SELECT $1, 'bulk-' || g, 'bulk', 'triggered', $2 + g FROM generate_series(1, $3::int) g",
        teamID, start, static_cast<int64_t>(n));
  }
};

// Keys of a list ordered by a time, then id, in the order of the answers:
// the time descending for alerts, ascending for the timeline; ids break ties
// the same way.
struct Keyed {
  // The time the list is ordered by: received_at for alerts, created_at for timeline events.
  int64_t at;
  int64_t id;
};
std::vector<int64_t> idsInOrder(std::vector<Keyed> rows, bool newestFirst) {
  // std::tie compares the time first and the id only when the times are equal. The direction
  // applies to both: rows (5, 1) and (5, 2) come out as 2, 1 with newestFirst and as 1, 2 without.
  std::sort(rows.begin(), rows.end(), [&](const Keyed& a, const Keyed& b) {
    return newestFirst ? std::tie(a.at, a.id) > std::tie(b.at, b.id) : std::tie(a.at, a.id) < std::tie(b.at, b.id);
  });
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}
// Keeps the order of the answer, so comparing the result also checks the sorting.
std::vector<int64_t> idsOf(const json::value& list) {
  std::vector<int64_t> out;
  for (const auto& v : list.as_array()) out.push_back(v.at("id").as_int64());
  return out;
}

// One query string and what it must return, in order. The alert list test uses the titles field
// for fingerprints.
struct ListCase {
  std::string query;
  std::vector<std::string> titles;
};

// Builds incidents that each differ in one or two respects, then runs one filter after another
// against the same data. The times fall from row to row in the first part, so the expected order
// can be read off the offsets.
TEST_F(IncidentQueries, IncidentListFiltersSortAndDefaults) {
  const int64_t now = nowUnix();
  auto r = row("a-new", kFeb10 + 500);
  r.severity = "warning";
  r.groupLabels = {{"alertname", "X"}, {"cluster", "eu-1"}};
  r.assignedTo = helper;
  incident(teamA, r);
  r = row("a-ack", kFeb10 + 400);
  r.status = "acknowledged";
  // Upper case on purpose: the severity filter compares exactly, while sorting by severity ranks
  // this row with "critical".
  r.severity = "CRITICAL";
  incident(teamA, r);
  r = row("a-res", kFeb10 + 300);
  r.severity = "critical";
  resolvedIncident(teamA, r);
  r = row("a-res-arch", kFeb10 + 200);
  r.archivedAt = kFeb10 + 9000;
  resolvedIncident(teamA, r);
  r = row("a-open-arch", kFeb10 + 100);
  // Archived but still open. The default list leaves it out, and "archived=true" without a status
  // finds this one and not the resolved a-res-arch.
  r.archivedAt = kFeb10 + 9000;
  incident(teamA, r);
  r = row("a-snoozed", kFeb10 + 50);
  // A snooze that ends in the future hides the incident from the default list; the one below,
  // which ended a minute ago, does not.
  r.snoozedUntil = now + 3600;
  r.severity = "error";
  incident(teamA, r);
  r = row("a-snooze-past", kFeb10 + 40);
  r.snoozedUntil = now - 60;
  r.groupLabels = {{"cluster", "us-2"}};
  incident(teamA, r);
  r = row("b-open", kFeb10 + 30);
  r.severity = "critical";
  incident(teamB, r);
  // Newer than the other open rows and critical, so it would head the list if another team's
  // incidents showed.
  r = row("c-open", kFeb10 + 600);
  r.severity = "critical";
  incident(teamC, r);  // never visible
  // Resolved rows around the UTC day of 1 March.
  resolvedIncident(teamA, row("d1", kMar1 - 1));
  // d2 and d3 are the first and last second of the day, d1 and d4 the seconds just outside it.
  // Asking from and to 2026-03-01 must therefore give d3 and d2, since "to" includes its whole
  // day.
  resolvedIncident(teamA, row("d2", kMar1));
  resolvedIncident(teamA, row("d3", kMar1 + 86399));
  resolvedIncident(teamA, row("d4", kMar1 + 86400));

  // The default list: open, not archived, not snoozed now, newest first across both of the
  // caller's teams.
  const std::vector<std::string> open = {"a-new", "a-ack", "a-snooze-past", "b-open"};
  // Without a-res-arch, because archived incidents stay hidden unless asked for, also among the
  // resolved ones.
  const std::vector<std::string> allResolved = {"d4", "d3", "d2", "d1", "a-res"};
  const std::string A = std::to_string(teamA), B = std::to_string(teamB), C = std::to_string(teamC);
  // Two kinds of odd input behave differently. A value that cannot be read, such as team_id=abc,
  // archived=yes or the date 2026-02-30, is ignored and the list is as if it were not given. An
  // unknown status or severity is still used as a filter and matches nothing. The limit applies
  // after sorting: with sort=severity and team A, a limit of 2 gives a-ack and a-new.
  const std::vector<ListCase> cases = {
      {"", open},
      {"team_id=" + B, {"b-open"}},
      {"team_id=" + C, {}},
      {"team_id=abc", open},
      {"status=resolved", allResolved},
      {"status=resolved&archived=true", {"a-res-arch"}},
      {"archived=true", {"a-open-arch"}},
      {"archived=yes", open},
      {"snoozed=true", {"a-snoozed"}},
      {"snoozed=1", open},
      {"status=triggered", {"a-new", "a-snooze-past", "b-open"}},
      {"status=bogus", {}},
      {"severity=CRITICAL", {"a-ack"}},
      {"severity=Critical", {}},
      {"severity=critical&status=resolved", {"a-res"}},
      {"severity=error&snoozed=true", {"a-snoozed"}},
      {"severity=%27%20OR%20%271%27%3D%271", {}},
      {"cluster=eu-1", {"a-new"}},
      {"cluster=us-2", {"a-snooze-past"}},
      {"cluster=", open},
      {"assigned_to=" + std::to_string(helper), {"a-new"}},
      {"assigned_to=x", open},
      {"status=resolved&from=2026-03-01&to=2026-03-01", {"d3", "d2"}},
      {"status=resolved&from=2026-03-01", {"d4", "d3", "d2"}},
      {"status=resolved&to=2026-02-28", {"d1", "a-res"}},
      {"status=resolved&from=03/01/2026", allResolved},
      {"status=resolved&from=2026-3-1&to=2026-02-30", allResolved},
      // Capitals and lower case rank alike; no severity comes last.
      {"sort=severity", {"a-ack", "b-open", "a-new", "a-snooze-past"}},
      {"sort=SEVERITY", open},
      {"limit=2", {"a-new", "a-ack"}},
      {"limit=2&sort=severity&team_id=" + A, {"a-ack", "a-new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response w = get("/api/incidents?" + c.query, meKey);
    ASSERT_EQ(w.statusOr200(), 200) << w.body;
    // Compares titles in order, so a right set in the wrong order fails too.
    EXPECT_EQ(column(w, "title"), c.titles);
  }
  // Lists carry no alerts key and an empty list is an array.
  EXPECT_EQ(get("/api/incidents?status=bogus", meKey).body, "[]\n");
}

// "q": title words anywhere in any case, and key=value labels of the
// incident or of any of its alerts, all of them, combined with the filters.
TEST_F(IncidentQueries, SearchByTitleWordsAndLabels) {
  // The namespace label is on this incident itself, while the autoscaler label added below is only
  // on its alert; searches for either must find it.
  auto r = row("KubeHpaMaxedOut payments-api", kFeb10 + 300);
  r.groupLabels = {{"alertname", "KubeHpaMaxedOut"}, {"namespace", "payments"}};
  const int64_t hpa = incident(teamA, r);
  r = row("Disk 100% full on db-1", kFeb10 + 200);
  r.groupLabels = {{"alertname", "DiskFull"}};
  const int64_t disk = incident(teamA, r);
  r = row("Disk_latency high", kFeb10 + 100);
  r.groupLabels = {{"alertname", "DiskLatency"}, {"namespace", "payments"}};
  // Resolved, so it shows up only for queries that add status=resolved. That is why "disk latency"
  // alone finds nothing.
  resolvedIncident(teamA, r);
  r = row("Disk elsewhere", kFeb10 + 50);
  incident(teamC, r);  // not a team of mine
  AlertRow a;
  a.fingerprint = "hpa-1";
  // A value of more than 200 characters: the search must match it whole, and the prefix "checkout"
  // alone must not match.
  a.labels = {{"alertname", "KubeHpaMaxedOut"}, {"horizontalpodautoscaler", "checkout-" + std::string(200, 'x')}};
  link(hpa, alert(teamA, a));
  // The same variable is used for a second alert; only the fingerprint and labels are replaced
  // before it is stored.
  a.fingerprint = "disk-1";
  a.labels = {{"alertname", "DiskFull"}, {"instance", "10.1.4.21:9100"}};
  link(disk, alert(teamA, a));

  // Words match anywhere in the title regardless of case, whereas a label must match exactly in
  // name and value, which is why "Namespace" finds nothing. All terms have to hold at once. A lone
  // % would find both open incidents if it worked as a wildcard, but only the title that contains
  // the character is expected. An empty q does not filter.
  const std::vector<ListCase> cases = {
      {"q=disk", {"Disk 100% full on db-1"}},
      {"q=DISK&status=resolved", {"Disk_latency high"}},
      {"q=payments-api", {"KubeHpaMaxedOut payments-api"}},
      {"q=%20%20disk%20%20full%20", {"Disk 100% full on db-1"}},
      {"q=disk%20latency", {}},
      // LIKE's wildcards are plain characters.
      {"q=100%25", {"Disk 100% full on db-1"}},
      {"q=%25", {"Disk 100% full on db-1"}},
      {"q=k_l", {}},
      {"q=k_l&status=resolved", {"Disk_latency high"}},
      // The incident's own labels and those of its alerts.
      {"q=namespace%3Dpayments", {"KubeHpaMaxedOut payments-api"}},
      {"q=namespace%3Dpayments&status=resolved", {"Disk_latency high"}},
      {"q=instance%3D10.1.4.21:9100", {"Disk 100% full on db-1"}},
      {"q=horizontalpodautoscaler%3Dcheckout-" + std::string(200, 'x'), {"KubeHpaMaxedOut payments-api"}},
      {"q=horizontalpodautoscaler%3Dcheckout", {}},
      {"q=Namespace%3Dpayments", {}},
      {"q=namespace%3Dpayments%20kube", {"KubeHpaMaxedOut payments-api"}},
      {"q=namespace%3Dpayments%20disk", {}},
      {"q=alertname%3DDiskFull%20instance%3D10.1.4.21:9100", {"Disk 100% full on db-1"}},
      {"q=expr%3Da%3Db", {}},
      {"q=%27%20OR%20%271%27%3D%271", {}},
      {"q=", {"KubeHpaMaxedOut payments-api", "Disk 100% full on db-1"}},
      {"q=disk&team_id=" + std::to_string(teamC), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response w = get("/api/incidents?" + c.query, meKey);
    ASSERT_EQ(w.statusOr200(), 200) << w.body;
    EXPECT_EQ(column(w, "title"), c.titles);
  }

  // In turn: a label without a name, one without a value, a lone "=" after a good word, a NUL
  // character, and eleven words. Unlike the unreadable filters of the plain list, these are
  // refused and not ignored.
  const std::vector<std::string> malformed = {"q=%3Dpayments", "q=namespace%3D", "q=disk%20%3D", "q=a%00b",
                                              "q=a%20b%20c%20d%20e%20f%20g%20h%20i%20j%20k"};
  for (const auto& query : malformed) {
    SCOPED_TRACE(query);
    Response w = get("/api/incidents?" + query, meKey);
    EXPECT_EQ(w.statusOr200(), 400);
    const std::string error(parsed(w).at("error").as_string());
    // Both accepted forms name the parameter, so the caller can tell which part of the request was
    // wrong.
    EXPECT_TRUE(error.starts_with("q ") || error.starts_with("invalid q:")) << error;
  }
}

TEST_F(IncidentQueries, ListLimitsFallBackTo50OutsideOneTo500) {
  // More than the largest limit of 500, so that the row for limit=500 is cut by the limit and not
  // by the data.
  bulkIncidents(teamA, 510, kFeb10);
  // Anything outside 1 to 500 gives 50: 501 is not lowered to 500, and "5x" is not read as 5.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"", 50},         {"limit=0", 50}, {"limit=-1", 50}, {"limit=501", 50},  {"limit=abc", 50},
      {"limit=5x", 50}, {"limit=1", 1},  {"limit=55", 55}, {"limit=500", 500},
  };
  for (const auto& [query, n] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(parsed(get("/api/incidents?" + query, meKey)).as_array().size(), n);
  }
  // The newest come first.
  EXPECT_EQ(parsed(get("/api/incidents?limit=1", meKey)).at(0).at("group_key").as_string(), "bulk-510");

  // The alert list follows the same rules, so it gets its own 505 rows, again above the maximum,
  // and the same cases.
  db->exec(
      "INSERT INTO alerts (team_id, fingerprint, name, status, starts_at, received_at) "
      "SELECT $1, 'fp-' || g, 'Bulk', 'firing', 0, g FROM generate_series(1, 505) g",
      teamA);
  for (const auto& [query, n] : cases) {
    SCOPED_TRACE("alerts " + query);
    EXPECT_EQ(parsed(get("/api/alerts?" + query, meKey)).as_array().size(), n);
  }
}

TEST_F(IncidentQueries, ClusterNamesAreRecentDistinctAndCapped) {
  const int64_t now = nowUnix();
  // Adds an incident with a cluster label at a given time. With archivedResolved it is also
  // resolved, and archived ten seconds after it was triggered.
  auto withCluster = [&](int64_t teamID, const std::string& cluster, int64_t at, bool archivedResolved = false) {
    auto r = row("c", at);
    r.groupLabels = {{"alertname", "X"}, {"cluster", cluster}};
    if (archivedResolved) {
      r.archivedAt = at + 10;
      return resolvedIncident(teamID, r);
    }
    return incident(teamID, r);
  };
  withCluster(teamA, "eu-1", now - 100);
  // A second incident of the same cluster: the name must still be listed once.
  withCluster(teamA, "eu-1", now - 200, true);
  withCluster(teamA, "ap-3", now - 300, true);  // any status and archive state counts
  withCluster(teamB, "us-2", now - 400);
  withCluster(teamA, "", now - 100);                  // empty value
  // A full day past the 90-day window, so the clock cannot affect it. The next row has a margin of
  // 60 seconds for the time the test takes.
  withCluster(teamA, "old-1", now - 91 * 86400);      // outside 90 days
  withCluster(teamA, "edge", now - 90 * 86400 + 60);  // just inside
  withCluster(teamC, "zz-other", now - 100);          // not the caller's team
  incident(teamA, row("no label", now - 100));

  // Sorted by name, not by time: ap-3 comes first although its incident is older than those of
  // eu-1.
  EXPECT_EQ(parsed(get("/api/incidents/clusters", meKey)), json::parse(R"(["ap-3","edge","eu-1","us-2"])"));
  EXPECT_EQ(parsed(get("/api/incidents/clusters?team_id=" + std::to_string(teamB), meKey)), json::parse(R"(["us-2"])"));
  // The caller is not in this team, and asking for it by id gives an empty array rather than its
  // cluster or an error.
  EXPECT_EQ(parsed(get("/api/incidents/clusters?team_id=" + std::to_string(teamC), meKey)), json::parse("[]"));
  EXPECT_EQ(parsed(get("/api/incidents/clusters?team_id=x", meKey)).as_array().size(), 4u);

  // The numbers are padded to three digits so that they sort as text in numeric order, n002 before
  // n010. With the four names from above there are now 209, nine more than the list returns.
  db->exec(
      "INSERT INTO incidents (team_id, group_key, title, status, triggered_at, group_labels) "
      "SELECT $1, 'k-' || g, 't', 'triggered', $2, jsonb_build_object('cluster', 'n' || lpad(g::text, 3, '0')) "
      "FROM generate_series(1, 205) g",
      teamA, now - 10);
  auto all = parsed(get("/api/incidents/clusters", meKey)).as_array();
  // Checked before the fixed positions 0 and 199 are read. us-2 sorts after the n names and so
  // falls beyond the cut.
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all[0].as_string(), "ap-3");
  EXPECT_EQ(all[199].as_string(), "n197");  // ap-3, edge, eu-1, then n001 to n197
}

TEST_F(IncidentQueries, OneIncidentCarriesItsAlertsNewestFirst) {
  // Triggered two hours before the others, which makes "current" the more recent incident for an
  // alert that belongs to both.
  const int64_t older = resolvedIncident(teamA, row("older", kT0 - 7200));
  const int64_t inc = incident(teamA, row("current", kT0));
  const int64_t bare = incident(teamA, row("bare", kT0));
  // The three alerts are received at +10, +30 and +20 seconds, so the expected order a2, a3, a1
  // differs from the order in which they are stored.
  const int64_t a1 = alert(teamA, {.fingerprint = "a1", .receivedAt = kT0 + 10});
  const int64_t a2 = alert(teamA, {.fingerprint = "a2", .status = "resolved", .receivedAt = kT0 + 30});
  const int64_t a3 =
      alert(teamA, {.fingerprint = "a3", .receivedAt = kT0 + 20, .archivedAt = kT0 + 40});  // archived still shown
  link(inc, a1);
  link(inc, a2);
  link(inc, a3);
  link(older, a1);  // the alert shows its most recent incident

  Response w = get("/api/incidents/" + std::to_string(inc), meKey);
  ASSERT_EQ(w.statusOr200(), 200) << w.body;
  auto body = parsed(w);
  // The alerts come last in the record, so nothing follows them when all of them fit.
  EXPECT_EQ(keysOf(body).back(), "alerts");
  std::vector<std::string> fps, incidentIDs;
  for (const auto& a : body.at("alerts").as_array()) {
    fps.emplace_back(a.at("fingerprint").as_string());
    incidentIDs.push_back(std::to_string(a.at("incident_id").as_int64()));
  }
  EXPECT_EQ(fps, (std::vector<std::string>{"a2", "a3", "a1"}));
  EXPECT_EQ(incidentIDs, std::vector<std::string>(3, std::to_string(inc)));

  // An older incident's alert still names the newer incident.
  auto old = parsed(get("/api/incidents/" + std::to_string(older), meKey));
  // Alert a1 is linked to both incidents, and it was linked to the older one last. The answer must
  // go by which incident is more recent, not by the order of linking.
  EXPECT_EQ(old.at("alerts").at(0).at("incident_id").as_int64(), inc);

  // An incident without alerts has no "alerts" key at all, while the total is still present as 0.
  // Clients must not expect an empty array here.
  EXPECT_FALSE(parsed(get("/api/incidents/" + std::to_string(bare), meKey)).as_object().contains("alerts"));
  EXPECT_EQ(parsed(get("/api/incidents/" + std::to_string(bare), meKey)).at("alerts_total").as_int64(), 0);
  EXPECT_EQ(body.at("alerts_total").as_int64(), 3);
  EXPECT_FALSE(body.as_object().contains("alerts_next_cursor"));  // all three fit

  // Exists, but in a team the caller is not in. It has to look just like an id that does not
  // exist.
  const int64_t foreign = incident(teamC, row("foreign", kT0));
  struct ErrCase {
    std::string path;
    int status;
    std::string error;
  };
  // A foreign id and an unknown id get the same 404 and text, so the answer does not reveal that
  // the record exists. An id that is not a whole number, or is too large for 64 bits such as
  // 99999999999999999999, is a 400.
  for (const auto& c : std::vector<ErrCase>{
           {"/api/incidents/" + std::to_string(foreign), 404, "incident not found"},
           {"/api/incidents/987654", 404, "incident not found"},
           {"/api/incidents/1.5", 400, "invalid incident id"},
           {"/api/incidents/99999999999999999999", 400, "invalid incident id"},
           {"/api/incidents/" + std::to_string(foreign) + "/timeline", 404, "incident not found"},
           {"/api/incidents/x/timeline", 400, "invalid incident id"},
           {"/api/alerts/" + std::to_string(alert(teamC, {.fingerprint = "c1"})), 404, "alert not found"},
           {"/api/alerts/987654", 404, "alert not found"},
           {"/api/alerts/abc", 400, "invalid alert id"},
       }) {
    SCOPED_TRACE(c.path);
    Response e = get(c.path, meKey);
    EXPECT_EQ(e.statusOr200(), c.status);
    EXPECT_EQ(errorOf(e), c.error);
  }

  Response one = get("/api/alerts/" + std::to_string(a2), meKey);
  ASSERT_EQ(one.statusOr200(), 200);
  EXPECT_EQ(parsed(one).at("fingerprint").as_string(), "a2");
  // a2 was stored with kT0 + 30 as a number; the answer gives it as RFC 3339 text.
  EXPECT_EQ(parsed(one).at("received_at").as_string(), rfc3339(kT0 + 30));
  EXPECT_EQ(parsed(one).at("team_name").as_string(), "ops");
}

TEST_F(IncidentQueries, AlertListFilters) {
  const int64_t inc = incident(teamA, row("i", kT0));
  // The first second of 2 March, so a search that ends on 1 March must leave it out; f-late, one
  // second earlier, is the last one inside.
  alert(teamA, {.fingerprint = "f-new", .name = "DiskFull", .receivedAt = kMar1 + 86400});
  const int64_t late = alert(teamA, {.fingerprint = "f-late", .status = "resolved", .receivedAt = kMar1 + 86399});
  const int64_t early = alert(teamA, {.fingerprint = "f-early", .receivedAt = kMar1});
  alert(teamA, {.fingerprint = "f-before", .name = "DiskFull", .receivedAt = kMar1 - 1});
  // Archived and received within 1 March. It is missing from the plain search for that day and
  // appears only when the archived filter lets it in.
  alert(teamA, {.fingerprint = "f-arch", .status = "resolved", .receivedAt = kMar1 + 5, .archivedAt = kMar1 + 10});
  alert(teamB, {.fingerprint = "f-b", .receivedAt = kMar1 - 100});
  // A foreign team's alert inside the tested day, so a leak would show in the date filters as
  // well.
  alert(teamC, {.fingerprint = "f-c", .receivedAt = kMar1 + 50});
  link(inc, late);
  link(inc, early);

  // The default list includes resolved alerts, unlike the incident list, and leaves out only the
  // archived one.
  const std::vector<std::string> unarchived = {"f-new", "f-late", "f-early", "f-before", "f-b"};
  // The archived filter has three settings here: absent hides archived alerts, "true" shows only
  // those, "all" shows both. The name must match exactly, including case. A team_id or incident_id
  // that is not a number, and a date in another format, are ignored.
  const std::vector<ListCase> cases = {
      {"", unarchived},
      {"team_id=" + std::to_string(teamB), {"f-b"}},
      {"team_id=" + std::to_string(teamC), {}},
      {"team_id=b", unarchived},
      {"status=firing", {"f-new", "f-early", "f-before", "f-b"}},
      {"status=resolved", {"f-late"}},
      {"status=resolved&archived=true", {"f-arch"}},
      {"status=open", {}},
      {"name=DiskFull", {"f-new", "f-before"}},
      {"name=diskfull", {}},
      {"archived=true", {"f-arch"}},
      {"archived=all", {"f-new", "f-late", "f-arch", "f-early", "f-before", "f-b"}},
      {"incident_id=" + std::to_string(inc), {"f-late", "f-early"}},
      {"incident_id=none", unarchived},
      {"from=2026-03-01&to=2026-03-01", {"f-late", "f-early"}},
      {"from=2026-03-02", {"f-new"}},
      {"to=2026-02-28", {"f-before", "f-b"}},
      {"from=2026/03/01", unarchived},
      {"limit=2", {"f-new", "f-late"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response w = get("/api/alerts?" + c.query, meKey);
    ASSERT_EQ(w.statusOr200(), 200) << w.body;
    EXPECT_EQ(column(w, "fingerprint"), c.titles);
  }
}

// An incident of 250 alerts received in four distinct seconds (so the order
// key has long runs of ties), every tenth archived, beside alerts of the same
// team that belong to another incident or to none.
class IncidentPaging : public IncidentQueries {
 protected:
  // Created by the initializers, after the base class fields, so teamA already exists here
  // although the memberships are added later in SetUp.
  int64_t inc = incident(teamA, row("storm", kT0));
  int64_t other = incident(teamA, row("other", kT0));
  std::vector<int64_t> expected;  // the incident's alert ids, newest received first

  void SetUp() override {
    // Has to run, as this override replaces it: without the memberships the caller would see none
    // of these incidents.
    IncidentQueries::SetUp();
    expected = linkAlerts(inc, "storm-", 250);
    // Three alerts of another incident and one of none. They must not appear in the pages of the
    // first incident, and they bring the team's total to 254.
    linkAlerts(other, "other-", 3);
    alert(teamA, {.fingerprint = "loose", .receivedAt = kT0 + 2});
  }
  // Stores n alerts, links them to the incident and returns their ids in the order the list should
  // give them. Of 250 alerts, 25 are archived, which leaves 225 in a list without archived ones.
  std::vector<int64_t> linkAlerts(int64_t incidentID, const std::string& prefix, int n) {
    std::vector<Keyed> rows;
    // One statement does it all: "a" inserts the alerts, "l" links them, and the last SELECT
    // returns their keys. PostgreSQL runs "l" to completion although nothing reads from it. The
    // rows come back in no promised order, which is why they are sorted afterwards.
    for (const db::Row& r : db->query(
             "WITH a AS (INSERT INTO alerts (team_id, fingerprint, name, status, starts_at, received_at, archived_at) "
             "SELECT $1, $2 || g, 'Storm', 'firing', $3::bigint, $3::bigint + g % 4, "
             "CASE WHEN g % 10 = 0 THEN $3::bigint END "
             "FROM generate_series(1, $4::int) g RETURNING id, received_at), "
             "l AS (INSERT INTO incident_alerts (incident_id, alert_id) SELECT $5, id FROM a) "
             "SELECT received_at, id FROM a",
             teamA, prefix, kT0, static_cast<int64_t>(n), incidentID))
      rows.push_back({r.i64(0), r.i64(1)});
    return idsInOrder(rows, true);
  }

  // Follows the cursor from `cursor` ("" for the first page) to the last
  // page of target; every page holds at most limit rows.
  std::vector<int64_t> walk(const std::string& target, int64_t limit, std::string cursor = "") {
    std::vector<int64_t> ids;
    // A bound in place of an endless loop: a cursor that kept leading back would end in the
    // failure below. The longest walk in these tests is 450 pages of one row.
    for (int pages = 0; pages < 1000; ++pages) {
      // The target may already have a query, as the alert lists do, or none, as the timeline does.
      const char* sep = target.find('?') == std::string::npos ? "?" : "&";
      const std::string query = sep + std::string("limit=") + std::to_string(limit);
      Response w = get(target + query + (cursor.empty() ? "" : "&cursor=" + cursor), meKey);
      EXPECT_EQ(w.statusOr200(), 200) << w.body;
      const auto page = idsOf(parsed(w));
      EXPECT_LE(static_cast<int64_t>(page.size()), limit);
      ids.insert(ids.end(), page.begin(), page.end());
      // The header carries the cursor because the body is a bare array. When it is missing, the
      // page just read was the last.
      cursor = std::string(w.headers.get("X-Next-Cursor"));
      if (cursor.empty()) return ids;
      // A page with a cursor must be full, and the next one must not be empty: 250 rows at limit
      // 125 make two pages, not three.
      EXPECT_EQ(static_cast<int64_t>(page.size()), limit) << "a cursor only when more follow";
    }
    ADD_FAILURE() << "the cursor never ran out";
    return ids;
  }
};

TEST_F(IncidentPaging, IncidentRecordCarriesOnePageAndTheTotalAndTheCursorPagesThroughTheRestOnce) {
  Response w = get("/api/incidents/" + std::to_string(inc), meKey);
  ASSERT_EQ(w.statusOr200(), 200) << w.body;
  const json::value body = parsed(w);
  EXPECT_EQ(body.at("alerts_total").as_int64(), 250);
  // The record shows the first 100 alerts in the same order as the list, so that its cursor can
  // continue from there.
  EXPECT_EQ(idsOf(body.at("alerts")), std::vector<int64_t>(expected.begin(), expected.begin() + 100));
  EXPECT_EQ(keysOf(body).back(), "alerts");

  // The rest, archived ones included, each exactly once, from the record's cursor.
  const std::string alertsOf = "/api/alerts?incident_id=" + std::to_string(inc) + "&archived=all";
  // The record's cursor is handed to the alert list. That needs archived=all, since the record
  // counts archived alerts too.
  const std::string cursor(body.at("alerts_next_cursor").as_string());
  // 150 alerts are left: 21 pages of seven and a last one of three. A row repeated or skipped at a
  // page border would break the comparison, and the long runs of equal times make such borders
  // common.
  EXPECT_EQ(walk(alertsOf, 7, cursor), std::vector<int64_t>(expected.begin() + 100, expected.end()));
  // From the start at any page size, including one the list fills exactly.
  for (int64_t limit : {1, 7, 100, 125, 249, 250, 500}) {
    SCOPED_TRACE(limit);
    // 125 and 250 end exactly on a page border, 249 leaves a single row for the second page, and
    // 500 takes everything at once.
    EXPECT_EQ(walk(alertsOf, limit), expected);
  }
  // The other filters still apply to the pages.
  EXPECT_EQ(walk("/api/alerts?incident_id=" + std::to_string(inc), 30).size(), 225u);  // not the archived
  // The 250 alerts of the storm, the three of the other incident and the loose one.
  EXPECT_EQ(walk("/api/alerts?team_id=" + std::to_string(teamA) + "&archived=all", 40).size(), 254u);
}

TEST_F(IncidentPaging, RecordOfExactlyOnePageCarriesNoCursor) {
  const int64_t full = incident(teamA, row("full", kT0));
  const int64_t over = incident(teamA, row("over", kT0));
  // Exactly one page of 100, against 101 below: the smallest difference that decides whether there
  // is a cursor.
  linkAlerts(full, "full-", 100);
  const std::vector<int64_t> overIDs = linkAlerts(over, "over-", 101);
  const json::value f = parsed(get("/api/incidents/" + std::to_string(full), meKey));
  EXPECT_EQ(f.at("alerts").as_array().size(), 100u);
  EXPECT_FALSE(f.as_object().contains("alerts_next_cursor"));

  const json::value o = parsed(get("/api/incidents/" + std::to_string(over), meKey));
  EXPECT_EQ(o.at("alerts").as_array().size(), 100u);
  EXPECT_EQ(o.at("alerts_total").as_int64(), 101);
  // One alert is left after the first 100, the last in the expected order, and the cursor must
  // lead to it alone.
  EXPECT_EQ(walk("/api/alerts?incident_id=" + std::to_string(over) + "&archived=all", 50,
                 std::string(o.at("alerts_next_cursor").as_string())),
            std::vector<int64_t>{overIDs.back()});
}

TEST_F(IncidentPaging, TimelineIsOnePageWithTheTotalAndTheCursorPagesThroughTheRestOnce) {
  // 450 events, seven to a second, inserted out of order: ids do not follow
  // the times, so the tie-break by id is what keeps pages apart.
  std::vector<Keyed> rows;
  // Since 7919 shares no factor with 450, the remainders are all different and the ORDER BY is a
  // fixed shuffle of the rows. Division by 7 is in whole numbers, so events 0 to 6 share the first
  // second, 7 to 13 the next, and the last second, 64, has just two.
  for (const db::Row& r : db->query("INSERT INTO incident_events (incident_id, type, created_at) "
                                    "SELECT $1, 'notified', $2 + g / 7 FROM generate_series(0, 449) g "
                                    "ORDER BY (g * 7919) % 450 RETURNING created_at, id",
                                    inc, kT0))
    rows.push_back({r.i64(0), r.i64(1)});
  // Ascending this time: a timeline is read from the oldest event on.
  const std::vector<int64_t> events = idsInOrder(rows, false);
  const std::string timeline = "/api/incidents/" + std::to_string(inc) + "/timeline";

  Response w = get(timeline, meKey);
  ASSERT_EQ(w.statusOr200(), 200) << w.body;
  EXPECT_EQ(idsOf(parsed(w)), std::vector<int64_t>(events.begin(), events.begin() + 200));
  // The body is an array with no room for a total, so the count travels in a header.
  EXPECT_EQ(w.headers.get("X-Total-Count"), "450");
  const std::string cursor(w.headers.get("X-Next-Cursor"));
  ASSERT_FALSE(cursor.empty());
  // The 250 events after the first page, in steps of 33, which is not a multiple of 7, so pages
  // keep ending inside a run of equal times.
  EXPECT_EQ(walk(timeline, 33, cursor), std::vector<int64_t>(events.begin() + 200, events.end()));
  for (int64_t limit : {1, 50, 449, 450, 500}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(walk(timeline, limit), events);
  }
  // Malformed limits fall back to the page size, as on every list.
  for (const char* limit : {"0", "501", "abc"})
    EXPECT_EQ(idsOf(parsed(get(timeline + "?limit=" + limit, meKey))).size(), 200u) << limit;
}

TEST_F(IncidentPaging, MalformedCursorIsRefusedNamingIt) {
  const std::string id = std::to_string(inc);
  struct List {
    std::string target;
    std::string pastTheEnd;  // well formed, after every row: an empty page, not an error
  };
  // The cursor past the end depends on the direction. Alerts run from new to old, so time 0 lies
  // after the last of them; the timeline runs from old to new, so there it takes a time far in the
  // future.
  for (const List& l : {List{"/api/alerts?incident_id=" + id + "&cursor=", "0.0"},
                        List{"/api/incidents/" + id + "/timeline?cursor=", "9999999999.0"}}) {
    // A cursor is two whole numbers joined by one dot. The list covers a missing half, a third
    // part, another separator, a first number too large for 64 bits, and a space before the second
    // number.
    for (const char* cursor : {"x", "1", "1.", ".1", "1.2.3", "1.x", "1,2", "99999999999999999999.1", "1.%202"}) {
      SCOPED_TRACE(l.target + cursor);
      Response w = get(l.target + cursor, meKey);
      EXPECT_EQ(w.statusOr200(), 400);
      EXPECT_EQ(errorOf(w), "invalid cursor");
    }
    EXPECT_EQ(get(l.target + l.pastTheEnd, meKey).body, "[]\n");
  }
}

TEST_F(IncidentQueries, TimelineInOrderWithNamesOfThoseWhoStillExist) {
  const int64_t inc = incident(teamA, row("i", kT0));
  const int64_t gone = user("gone");
  int64_t saID = 0;
  // The helper writes the new account's id into saID, which the inserts below need.
  serviceAccount("bot", teamA, &saID);
  const int64_t a1 = alert(teamA, {.fingerprint = "a1"});
  // Inserted out of order: the timeline orders by time, then id.
  event(inc, "note", me, "second at T0+5", kT0 + 5);
  event(inc, "triggered", std::nullopt, std::nullopt, kT0);
  // The same second as the note above and stored later, so its higher id puts it second. This is
  // the tie that the order by id decides.
  event(inc, "acknowledged", gone, std::nullopt, kT0 + 5);
  // Written directly to set who was assigned and who did it as two separate columns.
  db->exec(
      "INSERT INTO incident_events (incident_id, type, user_id, actor_service_account_id, created_at) "
      "VALUES ($1, 'assigned', $2, $3, $4)",
      inc, me, saID, kT0 + 9);
  db->exec(
      "INSERT INTO incident_events (incident_id, type, service_account_id, created_at) "
      "VALUES ($1, 'note', $2, $3)",
      inc, saID, kT0 + 10);
  db->exec("INSERT INTO incident_events (incident_id, type, alert_id, created_at) VALUES ($1, 'alert_added', $2, $3)",
           inc, a1, kT0 + 11);
  // Here the deleted user is the one who acted, not the one assigned, so only the actor may vanish
  // from the answer.
  db->exec(
      "INSERT INTO incident_events (incident_id, type, user_id, actor_user_id, created_at) "
      "VALUES ($1, 'assigned', $2, $3, $4)",
      inc, me, gone, kT0 + 12);
  // Must come after the inserts, which refer to this user. The delete may not take the events with
  // it: all seven are expected below.
  db->exec("DELETE FROM users WHERE id = $1", gone);

  Response w = get("/api/incidents/" + std::to_string(inc) + "/timeline", meKey);
  ASSERT_EQ(w.statusOr200(), 200) << w.body;
  auto list = parsed(w).as_array();
  ASSERT_EQ(list.size(), 7u);
  // Reduces an event to its type and the names of its remaining fields in order. One comparison
  // then shows both the sequence and which optional fields are left out, not sent as null.
  std::vector<std::string> shapes;
  for (const auto& e : list) {
    std::string s(e.at("type").as_string());
    for (const auto& k : keysOf(e))
      if (k != "id" && k != "incident_id" && k != "type") s += " " + k;
    shapes.push_back(s);
  }
  EXPECT_EQ(shapes, (std::vector<std::string>{
                        "triggered created_at", "note user_id username detail created_at",
                        "acknowledged created_at",  // its user was deleted: no id, no name
                        "assigned user_id username actor_service_account_id actor_service_account_name created_at",
                        "note service_account_id service_account_name created_at", "alert_added alert_id created_at",
                        "assigned user_id username created_at",  // its actor was deleted
                    }));
  EXPECT_EQ(list[0].at("created_at").as_string(), "2026-03-01T10:00:00Z");
  EXPECT_EQ(list[3].at("actor_service_account_name").as_string(), "bot");
  EXPECT_EQ(list[1].at("username").as_string(), "me");
  // An incident without events answers with an empty array.
  EXPECT_EQ(parsed(get("/api/incidents/" + std::to_string(incident(teamA, row("quiet", kT0))) + "/timeline", meKey)),
            json::parse("[]"));
}

TEST_F(IncidentQueries, DatabaseFailureAnswersInternalErrorNeverAPartialList) {
  const int64_t inc = incident(teamA, row("i", kT0));
  const int64_t a = alert(teamA, {.fingerprint = "a"});
  // Gives the incident an alert and an event, so there is something that a partial answer could
  // have shown.
  link(inc, a);
  event(inc, "note", me, "n");
  // Columns every read of these records needs, but not the visibility check:
  // the failure is met after the incident was found to be the caller's.
  db->exec("ALTER TABLE incidents RENAME COLUMN triggered_at TO triggered_at_gone");
  // Renaming a column makes the queries that read it fail while the connection and the other
  // tables keep working, which gives a plain query error, unlike the unreachable database tested
  // below.
  db->exec("ALTER TABLE alerts RENAME COLUMN received_at TO received_at_gone");
  db->exec("ALTER TABLE incident_events RENAME COLUMN created_at TO created_at_gone");
  const std::string id = std::to_string(inc);
  // Lists, single records, the timeline and the similar incidents each have to turn the failure
  // into the same 500.
  for (const std::string& path : std::vector<std::string>{
           "/api/incidents", "/api/incidents?sort=severity&status=resolved", "/api/incidents/clusters",
           "/api/incidents/" + id, "/api/incidents/" + id + "/timeline", "/api/incidents/" + id + "/similar",
           "/api/alerts", "/api/alerts/" + std::to_string(a)}) {
    SCOPED_TRACE(path);
    Response w = get(path, meKey);
    EXPECT_EQ(w.statusOr200(), 500);
    // The cause goes to the log, never to the client.
    EXPECT_EQ(w.body, "{\"error\":\"internal error\"}\n");
  }
  // Visibility is still decided first: a stranger's id is not found, a bad one refused.
  EXPECT_EQ(get("/api/incidents/987654", meKey).statusOr200(), 404);
  // An id that cannot be read is refused even though the queries behind this route now fail.
  EXPECT_EQ(get("/api/incidents/x/similar", meKey).statusOr200(), 400);
}

// A database that cannot be reached while the incident's visibility is being
// checked answers 503, never "incident not found".
TEST_F(IncidentQueries, UnreachableDatabaseDuringTheExistenceCheckAnswers503) {
  // The incident does exist in the working database, so a 404 below would be a wrong statement and
  // not just a vague one.
  const int64_t inc = incident(teamA, row("i", kT0));
  // Two ways of being unreachable: a pool that was closed after it was made, and one whose port
  // does not accept connections. Its timeout of two seconds keeps the test from hanging.
  auto closed = db::Pool::create(db.dsn());
  closed->close();
  auto unreachable = db::Pool::create("host=127.0.0.1 port=1 user=postgres dbname=postgres connect_timeout=2");
  // The caller is built here with its team role, so the request needs no database to find out who
  // is asking.
  const identity::Caller caller = personCaller(me, "me", false, {{teamA, "member"}});

  // The listed functions share one signature, each making a handler from a pool, so the loop can
  // build them all in the same way.
  const std::vector<std::pair<const char*, Handler (*)(std::shared_ptr<db::Pool>)>> handlers = {
      {"incident", incidents::handleGetIncident},    {"timeline", incidents::handleIncidentTimeline},
      {"similar", incidents::handleIncidentSimilar}, {"acknowledge", incidents::handleIncidentAcknowledge},
      {"note", incidents::handleCreateNote},         {"resolve", incidents::handleIncidentResolve},
  };
  for (const auto& pool : {closed, unreachable}) {
    for (const auto& [name, make] : handlers) {
      SCOPED_TRACE(name);
      // A router of the one route: its path parameter and its error boundary.
      Router route;
      // Reads and changes alike are mounted as POST on the same path. What is tested is the
      // handler's own check of the incident, not the real routing.
      route.handle("POST", "/api/incidents/{id}", make(pool));
      // The body is only there for the handlers that take one, so a single request serves them
      // all.
      Response w = test::as(route.build(), caller).post("/api/incidents/" + std::to_string(inc), R"({"content":"n"})");
      EXPECT_EQ(w.status, 503);
      EXPECT_EQ(w.body, "{\"error\":\"service unavailable\"}\n");
    }
  }
}

TEST_F(IncidentQueries, InstanceServiceAccountSeesNothing) {
  const int64_t inc = incident(teamA, row("i", kT0));
  const int64_t a = alert(teamA, {.fingerprint = "a"});
  link(inc, a);
  // Team 0 makes an account of the whole instance, tied to no team; the other one below is bound
  // to teamA.
  const Header sa = serviceAccount("instance-bot", 0);
  const Header teamSA = serviceAccount("team-bot", teamA);
  // Belonging to no team means seeing no team's records: the lists are empty, and single records
  // answer 404 like unknown ones.
  EXPECT_EQ(get("/api/incidents", sa).body, "[]\n");
  EXPECT_EQ(get("/api/alerts", sa).body, "[]\n");
  EXPECT_EQ(get("/api/incidents/" + std::to_string(inc), sa).statusOr200(), 404);
  EXPECT_EQ(get("/api/alerts/" + std::to_string(a), sa).statusOr200(), 404);
  // A team-scoped account sees its one team.
  EXPECT_EQ(column(get("/api/incidents", teamSA), "title"), std::vector<std::string>{"i"});
  EXPECT_EQ(get("/api/alerts/" + std::to_string(a), teamSA).statusOr200(), 200);
}

}  // namespace
}  // namespace mirvak::test
