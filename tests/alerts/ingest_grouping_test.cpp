// Webhook sequences and the alert rows, incidents, links and timeline events
// they leave behind.
#include <functional>

#include "alerts/ingest.h"
#include "ingest_fixture.h"

namespace mirvak::test {
namespace {

// Replays short sequences of webhook bodies through the real router and checks the rows they leave
// in the database. Each case is a table row holding its steps and four lists of expected texts.
// The test gives the case a team of its own, runs the steps in order as HTTP posts or direct SQL,
// then reads alerts, incidents, events and links back as the same kind of text. Incidents appear
// by their rank within the team rather than by id, so the expected texts do not depend on what
// earlier cases inserted into the shared database.
struct Step {
  std::string groupKey = "G";
  std::vector<AM> alerts;
  std::map<std::string, std::string> groupLabels = {{"alertname", "HighLoad"}};
  // An empty string marks the step as a body; when the text is set, the three fields above are
  // ignored.
  std::string sql;  // when set, run instead of a body, with $1 the team id
};

Step body(std::vector<AM> alerts, std::string groupKey = "G",
          std::map<std::string, std::string> groupLabels = {{"alertname", "HighLoad"}}) {
  // The empty last member is what sends the step down the webhook path in the test loop.
  return Step{std::move(groupKey), std::move(alerts), std::move(groupLabels), ""};
}
// The body fields keep their defaults, which never reach the router because the loop moves on
// after running the statement.
Step sql(std::string statement) {
  Step s;
  s.sql = std::move(statement);
  return s;
}

// endsAt stays unset, so amBody sends the zero time for a firing alert.
AM firing(std::string fp, int64_t start = kT0) { return AM{std::move(fp), "firing", start}; }
// The start has to match the stored occurrence for the resolve to take effect: the case that fires
// a1 at T1 and then resolves it at T0 expects a1 to stay firing.
AM resolved(std::string fp, int64_t start = kT0) {
  AM a{std::move(fp), "resolved", start};
  // The end lies ten minutes after the start, so a start of kT0 (10:00:00Z) gives 10:10:00Z.
  a.endsAt = rfc3339(start + 600);
  return a;
}
// Takes and returns the alert by value so that calls nest inside a table row, as in
// named(resolved("a1"), "DiskFull"). Only the alert's own label changes; the group labels of the
// body are set separately in body().
AM named(AM a, std::string name) {
  a.labels["alertname"] = std::move(name);
  return a;
}
// Alerts carry no severity label by default, which is why most rows expect an incident without a
// sev= part.
AM severity(AM a, std::string sev) {
  a.labels["severity"] = std::move(sev);
  return a;
}

// Closes the team's open incident in the table alone: the alerts stay firing and no timeline event
// is written, so the case using it expects no "I1 resolved" line.
const std::string kManualResolve =
    "UPDATE incidents SET status = 'resolved', resolved_at = 1, resolution_source = 'manual' "
    "WHERE team_id = $1 AND resolved_at IS NULL";

// Rows are filled by position, and the four expected lists share one type, so swapping two of them
// still compiles and shows up only as a failed comparison.
struct GroupingCase {
  const char* name;
  std::vector<Step> steps;
  // "<fingerprint> <status> <T0|T1|T2> [source] [archived] [rx=1]", by fingerprint.
  std::vector<std::string> alerts;
  // "<group_key> '<title>' <status> [@assignee] [sev=...] [by=source]", by id.
  std::vector<std::string> incidents;
  // "I<n> <type> [fingerprint]", by event id; I<n> is the n-th incident of the team.
  std::vector<std::string> events;
  // "I<n> <fingerprint>", by incident then fingerprint.
  std::vector<std::string> links;
  // Kept last so that a row can leave it out; only the case with nobody on call passes false.
  bool onCall = true;
};

// A start other than the three known ones is printed as a number, so it shows in the failure
// message instead of passing for a known name.
std::string startName(int64_t t) {
  if (t == kT0) return "T0";
  if (t == kT1) return "T1";
  if (t == kT2) return "T2";
  return std::to_string(t);
}

class IngestGrouping : public IngestTest {
 protected:
  // Maps each incident id of the team to its place in id order, starting at 1.
  std::map<int64_t, int> incidentIndex(int64_t teamID) {
    std::map<int64_t, int> idx;
    // The size is read before the new entry goes in, so the first id gets 0 + 1 = 1 and the second
    // gets 2.
    for (const auto& row : db->query("SELECT id FROM incidents WHERE team_id = $1 ORDER BY id", teamID))
      idx.emplace(row.i64(0), static_cast<int>(idx.size()) + 1);
    return idx;
  }

  std::vector<std::string> alertRows(int64_t teamID) {
    std::vector<std::string> out;
    for (const auto& r : db->query(
             "SELECT fingerprint, status, starts_at, resolution_source, archived_at IS NOT NULL, received_at "
             "FROM alerts WHERE team_id = $1 ORDER BY fingerprint",
             teamID)) {
      std::string s = r.text(0) + " " + r.text(1) + " " + startName(r.i64(2));
      // The source is null until something resolves the alert, and a plain firing row therefore
      // ends after its start.
      if (auto src = r.opt_text(3)) s += " " + *src;
      if (r.boolean(4)) s += " archived";
      // Some cases set received_at to 1 between bodies. If the marker is still there at the end,
      // the later bodies did not touch the row; if it is gone, they advanced the time.
      if (r.i64(5) == 1) s += " rx=1";
      out.push_back(s);
    }
    return out;
  }

  std::vector<std::string> incidentRows(int64_t teamID) {
    std::vector<std::string> out;
    // The left join keeps incidents without an assignee, which then print no @ part.
    for (const auto& r : db->query("SELECT i.group_key, i.title, i.status, u.username, i.severity, "
                                   "i.resolution_source FROM incidents i LEFT JOIN users u ON u.id = i.assigned_to "
                                   "WHERE i.team_id = $1 ORDER BY i.id",
                                   teamID)) {
      std::string s = r.text(0) + " '" + r.text(1) + "' " + r.text(2);
      if (auto a = r.opt_text(3)) s += " @" + *a;
      if (auto sev = r.opt_text(4)) s += " sev=" + *sev;
      if (auto src = r.opt_text(5)) s += " by=" + *src;
      out.push_back(s);
    }
    return out;
  }

  std::vector<std::string> eventRows(int64_t teamID) {
    auto idx = incidentIndex(teamID);
    std::vector<std::string> out;
    // Events such as triggered and assigned name no alert, so an inner join on alerts would drop
    // them. Ordering by event id keeps the order of writing across incidents: in the two-group
    // case, I2's events come before I1's alert_resolved.
    for (const auto& r : db->query("SELECT e.incident_id, e.type, a.fingerprint FROM incident_events e "
                                   "JOIN incidents i ON i.id = e.incident_id LEFT JOIN alerts a ON a.id = e.alert_id "
                                   "WHERE i.team_id = $1 ORDER BY e.id",
                                   teamID)) {
      std::string s = "I" + std::to_string(idx[r.i64(0)]) + " " + r.text(1);
      if (auto fp = r.opt_text(2)) s += " " + *fp;
      out.push_back(s);
    }
    return out;
  }

  std::vector<std::string> linkRows(int64_t teamID) {
    auto idx = incidentIndex(teamID);
    std::vector<std::string> out;
    // The filter is on the alert's team while the index covers the team's incidents, so a link to
    // another team's incident would print as I0, the value operator[] gives a missing key.
    for (const auto& r : db->query("SELECT l.incident_id, a.fingerprint FROM incident_alerts l "
                                   "JOIN alerts a ON a.id = l.alert_id WHERE a.team_id = $1 "
                                   "ORDER BY l.incident_id, a.fingerprint",
                                   teamID))
      out.push_back("I" + std::to_string(idx[r.i64(0)]) + " " + r.text(1));
    return out;
  }
};

TEST_F(IngestGrouping, SequencesOfBodiesLeaveTheExpectedState) {
  // Several rows differ in one condition only. With the same start T0, a firing body is refused
  // after the sender resolved the alert, but accepted after the dead-man mechanism did, and then
  // it opens I2.
  const std::vector<GroupingCase> cases = {
      {"first body opens an incident assigned to the person on call",
       {body({firing("a1")})},
       {"a1 firing T0"},
       {"G 'HighLoad' triggered @alice"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1"},
       {"I1 a1"}},
      {"nobody on call: no assignee and no assigned event",
       {body({firing("a1")})},
       {"a1 firing T0"},
       {"G 'HighLoad' triggered"},
       {"I1 triggered", "I1 alert_added a1"},
       {"I1 a1"},
       false},
      {"a re-send advances received_at and records nothing",
       {body({firing("a1")}), sql("UPDATE alerts SET received_at = 1 WHERE team_id = $1"), body({firing("a1")})},
       {"a1 firing T0"},
       {"G 'HighLoad' triggered @alice"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1"},
       {"I1 a1"}},
      {"the sender resolves the last alert: alert_resolved, then the incident settles",
       {body({firing("a1")}), body({resolved("a1")})},
       {"a1 resolved T0 alertmanager"},
       {"G 'HighLoad' resolved @alice by=alerts"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1", "I1 alert_resolved a1", "I1 resolved"},
       {"I1 a1"}},
      {"the incident stays open while one of its alerts still fires",
       {body({firing("a1"), firing("a2")}), body({resolved("a1")})},
       {"a1 resolved T0 alertmanager", "a2 firing T0"},
       {"G 'HighLoad' triggered @alice"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1", "I1 alert_added a2", "I1 alert_resolved a1"},
       {"I1 a1", "I1 a2"}},
      {"a resolved alert re-sent as firing with the same start is refused and opens nothing",
       {body({firing("a1")}), body({resolved("a1")}), sql("UPDATE alerts SET received_at = 1 WHERE team_id = $1"),
        body({firing("a1")})},
       {"a1 resolved T0 alertmanager rx=1"},
       {"G 'HighLoad' resolved @alice by=alerts"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1", "I1 alert_resolved a1", "I1 resolved"},
       {"I1 a1"}},
      {"a later start fires again, leaves the archive and opens a new incident",
       {body({firing("a1")}), body({resolved("a1")}), sql("UPDATE alerts SET archived_at = 5 WHERE team_id = $1"),
        body({firing("a1", kT1)})},
       {"a1 firing T1"},
       {"G 'HighLoad' resolved @alice by=alerts", "G 'HighLoad' triggered @alice"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1", "I1 alert_resolved a1", "I1 resolved", "I2 triggered",
        "I2 assigned", "I2 alert_added a1"},
       {"I1 a1", "I2 a1"}},
      {"a resolved alert stays archived when resolved again",
       {body({resolved("a1")}), sql("UPDATE alerts SET archived_at = 5 WHERE team_id = $1"), body({resolved("a1")})},
       {"a1 resolved T0 alertmanager archived"},
       {},
       {},
       {}},
      {"after a person resolved the incident re-sends open nothing; a new alert opens a new incident",
       {body({firing("a1")}), sql(kManualResolve), body({firing("a1")}), body({firing("a1"), firing("a2")})},
       {"a1 firing T0", "a2 firing T0"},
       {"G 'HighLoad' resolved @alice by=manual", "G 'HighLoad' triggered @alice"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1", "I2 triggered", "I2 assigned", "I2 alert_added a1",
        "I2 alert_added a2"},
       {"I1 a1", "I2 a1", "I2 a2"}},
      {"an open incident absorbs later alerts of its group",
       {body({firing("a1")}), body({firing("a2", kT1)})},
       {"a1 firing T0", "a2 firing T1"},
       {"G 'HighLoad' triggered @alice"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1", "I1 alert_added a2"},
       {"I1 a1", "I1 a2"}},
      {"an empty groupKey groups under the first firing alert's name",
       {body({named(resolved("a1"), "DiskFull"), named(firing("a2"), "HighLoad"), named(firing("a3"), "Other")}, "",
             {})},
       {"a1 resolved T0 alertmanager", "a2 firing T0", "a3 firing T0"},
       {"groupless:HighLoad 'HighLoad' triggered @alice"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a2", "I1 alert_added a3"},
       {"I1 a2", "I1 a3"}},
      {"the title comes from the group labels",
       {body({firing("a1")}, "G", {{"alertname", "HighLoad"}, {"job", "node"}, {"instance", "db1"}})},
       {"a1 firing T0"},
       {"G 'HighLoad (instance=db1, job=node)' triggered @alice"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1"},
       {"I1 a1"}},
      {"an earlier start changes nothing, not even received_at",
       {body({firing("a1", kT1)}), sql("UPDATE alerts SET received_at = 1 WHERE team_id = $1"),
        body({firing("a1", kT0)}), body({resolved("a1", kT0)})},
       {"a1 firing T1 rx=1"},
       {"G 'HighLoad' triggered @alice"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1"},
       {"I1 a1"}},
      {"only resolved alerts for a group without an open incident are stored and do nothing else",
       {body({resolved("a1"), resolved("a2")})},
       {"a1 resolved T0 alertmanager", "a2 resolved T0 alertmanager"},
       {},
       {},
       {}},
      {"a body of another group resolves an alert and settles that alert's incident",
       {body({firing("a1")}, "G1"), body({firing("a2"), resolved("a1")}, "G2")},
       {"a1 resolved T0 alertmanager", "a2 firing T0"},
       {"G1 'HighLoad' resolved @alice by=alerts", "G2 'HighLoad' triggered @alice"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1", "I2 triggered", "I2 assigned", "I2 alert_added a2",
        "I1 alert_resolved a1", "I1 resolved"},
       {"I1 a1", "I2 a2"}},
      {"an alert the dead-man mechanism resolved fires again for the same occurrence",
       {body({firing("a1")}),
        sql("UPDATE alerts SET status = 'resolved', resolution_source = 'deadman' WHERE team_id = $1"),
        sql("UPDATE incidents SET status = 'resolved', resolved_at = 1, resolution_source = 'recovered' "
            "WHERE team_id = $1"),
        body({firing("a1")})},
       {"a1 firing T0"},
       {"G 'HighLoad' resolved @alice by=recovered", "G 'HighLoad' triggered @alice"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1", "I2 triggered", "I2 assigned", "I2 alert_added a1"},
       {"I1 a1", "I2 a1"}},
      {"severity rises with a new alert and does not fall when that alert resolves",
       {body({severity(firing("a1"), "warning")}), body({severity(firing("a2"), "Critical")}),
        body({severity(resolved("a2"), "Critical")})},
       {"a1 firing T0", "a2 resolved T0 alertmanager"},
       {"G 'HighLoad' triggered @alice sev=Critical"},
       {"I1 triggered", "I1 assigned", "I1 alert_added a1", "I1 alert_added a2", "I1 alert_resolved a2"},
       {"I1 a1", "I1 a2"}},
  };

  // One person serves all cases and joins each new team, so the expected assignee is @alice
  // throughout.
  const int64_t alice = user("alice");
  int n = 0;
  for (const auto& c : cases) {
    // The assertions below are shared by all cases, so this trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    // Nothing is deleted between cases; the new team alone keeps earlier rows out of the queries,
    // which all filter by team.
    const int64_t teamID = team("team-" + std::to_string(++n));
    member(teamID, alice);
    // The rota entry must exist before the first body, because the assignee and the assigned event
    // are expected as soon as the incident opens.
    if (c.onCall) onCall(teamID, alice);
    const std::string key = integration(teamID);
    for (const auto& step : c.steps) {
      if (!step.sql.empty()) {
        db->exec(step.sql, teamID);
        continue;
      }
      Response w = webhook(key, amBody(step.groupKey, step.alerts, step.groupLabels));
      // A refused body ends the whole test here, including the remaining cases, since the state
      // after it would mean nothing. The EXPECT checks let the loop go on.
      ASSERT_EQ(w.statusOr200(), 200) << w.body;
      EXPECT_EQ(w.body, "");
    }
    // Whole lists are compared, so an extra row or a different order fails just as a missing row
    // does.
    EXPECT_EQ(alertRows(teamID), c.alerts);
    EXPECT_EQ(incidentRows(teamID), c.incidents);
    EXPECT_EQ(eventRows(teamID), c.events);
    EXPECT_EQ(linkRows(teamID), c.links);
  }
}

}  // namespace
}  // namespace mirvak::test
