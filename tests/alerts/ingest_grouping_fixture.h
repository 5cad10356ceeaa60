#pragma once
// Sequences of webhook bodies (and SQL steps or a person's resolve between
// them) as table rows, and
// the alert rows, incidents, timeline events and links they leave behind,
// written as short texts so that a case reads as its expected state.
#include <functional>

#include "alerts/ingest.h"
#include "ingest_fixture.h"

namespace mirvak::test {

struct Step {
  std::string groupKey = "G";
  std::vector<AM> alerts;
  std::map<std::string, std::string> groupLabels = {{"alertname", "HighLoad"}};
  std::string sql;             // when set, run instead of a body, with $1 the team id
  bool resolveByHand = false;  // instead of a body: alice resolves every open incident of the team
};

inline Step body(std::vector<AM> alerts, std::string groupKey = "G",
                 std::map<std::string, std::string> groupLabels = {{"alertname", "HighLoad"}}) {
  return Step{std::move(groupKey), std::move(alerts), std::move(groupLabels), ""};
}
inline Step sql(std::string statement) {
  Step s;
  s.sql = std::move(statement);
  return s;
}

inline AM firing(std::string fp, int64_t start = kT0) { return AM{std::move(fp), "firing", start}; }
inline AM resolved(std::string fp, int64_t start = kT0) {
  AM a{std::move(fp), "resolved", start};
  a.endsAt = rfc3339(start + 600);
  return a;
}
inline AM named(AM a, std::string name) {
  a.labels["alertname"] = std::move(name);
  return a;
}
inline AM labelled(AM a, std::map<std::string, std::string> labels) {
  a.labels = std::move(labels);
  return a;
}
inline AM unprinted(AM a) {
  a.sendFingerprint = false;
  return a;
}
inline AM severity(AM a, std::string sev) {
  a.labels["severity"] = std::move(sev);
  return a;
}

// A person resolves the open incidents through the API, as the console does.
inline Step resolveByHand() {
  Step s;
  s.resolveByHand = true;
  return s;
}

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
  bool onCall = true;
};

inline std::string startName(int64_t t) {
  if (t == kT0) return "T0";
  if (t == kT1) return "T1";
  if (t == kT2) return "T2";
  return std::to_string(t);
}

class IngestGrouping : public IngestTest {
 protected:
  // Runs every case on a team of its own where alice is a member (and on
  // call unless the case says otherwise), then compares the state.
  void runCases(const std::vector<GroupingCase>& cases) {
    const int64_t alice = user("alice");
    const Header aliceKey = keyFor(alice);
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const int64_t teamID = team("team-" + std::to_string(++n));
      member(teamID, alice);
      if (c.onCall) onCall(teamID, alice);
      const std::string key = integration(teamID);
      for (const auto& step : c.steps) {
        if (!step.sql.empty()) {
          db->exec(step.sql, teamID);
          continue;
        }
        if (step.resolveByHand) {
          for (const auto& row : db->query("SELECT id FROM incidents WHERE team_id = $1 AND resolved_at IS NULL "
                                           "ORDER BY id",
                                           teamID)) {
            Response w = as(aliceKey, "POST", "/api/incidents/" + std::to_string(row.i64(0)) + "/resolve");
            ASSERT_EQ(w.statusOr200(), 200) << w.body;
          }
          continue;
        }
        Response w = webhook(key, amBody(step.groupKey, step.alerts, step.groupLabels));
        ASSERT_EQ(w.statusOr200(), 200) << w.body;
        EXPECT_EQ(w.body, "");
      }
      EXPECT_EQ(alertRows(teamID), c.alerts);
      EXPECT_EQ(incidentRows(teamID), c.incidents);
      EXPECT_EQ(eventRows(teamID), c.events);
      EXPECT_EQ(linkRows(teamID), c.links);
    }
  }

  std::map<int64_t, int> incidentIndex(int64_t teamID) {
    std::map<int64_t, int> idx;
    for (const auto& row : db->query("SELECT id FROM incidents WHERE team_id = $1 ORDER BY id", teamID))
      idx.emplace(row.i64(0), static_cast<int>(idx.size()) + 1);
    return idx;
  }

  std::vector<std::string> alertRows(int64_t teamID) {
    std::vector<std::string> out;
    for (const auto& r :
         db->query("SELECT fingerprint, status, starts_at, resolution_source, archived_at IS NOT NULL, received_at "
                   "FROM alerts WHERE team_id = $1 ORDER BY fingerprint",
                   teamID)) {
      std::string s = r.text(0) + " " + r.text(1) + " " + startName(r.i64(2));
      if (auto src = r.opt_text(3)) s += " " + *src;
      if (r.boolean(4)) s += " archived";
      if (r.i64(5) == 1) s += " rx=1";
      out.push_back(s);
    }
    return out;
  }

  std::vector<std::string> incidentRows(int64_t teamID) {
    std::vector<std::string> out;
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
    for (const auto& r : db->query("SELECT l.incident_id, a.fingerprint FROM incident_alerts l "
                                   "JOIN alerts a ON a.id = l.alert_id WHERE a.team_id = $1 "
                                   "ORDER BY l.incident_id, a.fingerprint",
                                   teamID))
      out.push_back("I" + std::to_string(idx[r.i64(0)]) + " " + r.text(1));
    return out;
  }
};

}  // namespace mirvak::test
