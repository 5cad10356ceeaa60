// The incident store: record shapes, severity, settlement, acknowledgement,
// titles and signatures.
#include "incidents/lifecycle.h"
#include "support/api_fixture.h"

namespace mirvak::test {
namespace {

using incidents::LabelMap;

// Seeds incidents, alerts and the links between them straight into the database, calls the
// incidents functions on them, and reads the rows back with SQL to see what changed. incident()
// and alert() hand back bare ids that have nothing to do with each other until link() joins them,
// so a test links before it refreshes a severity, settles an incident or fetches a record. The
// team and the user are made by member initialisers and so exist before a test body runs. Titles
// and signatures are worked out from labels alone, and their test uses no fixture.
class Store : public ApiTest {
 protected:
  int64_t teamID = team("ops");
  int64_t alice = user("alice");

  // The two arguments overwrite the key and status in row, so setting those fields in the braces
  // has no effect. Everything else in row goes through as given. It is taken by value, which
  // leaves the caller's copy alone.
  int64_t incident(const std::string& groupKey, const std::string& status = "triggered", seed::IncidentRow row = {}) {
    row.groupKey = groupKey;
    row.status = status;
    return seed::incident(*db, teamID, row);
  }
  // Labels passed in replace the default map, they are not added to it: an alert made with just a
  // severity label has no alertname.
  int64_t alert(const std::string& fp, const std::string& status = "firing",
                const LabelMap& labels = {{"alertname", "HighLoad"}}) {
    return seed::alert(*db, teamID, {.fingerprint = fp, .status = status, .labels = labels, .startsAt = kT0});
  }
  void link(int64_t incidentID, int64_t alertID) { seed::link(*db, incidentID, alertID); }
  // The types come in id order and the tests compare the whole list, so a surplus event fails them
  // just as a missing one does.
  std::vector<std::string> events(int64_t incidentID) {
    std::vector<std::string> out;
    for (const auto& r : db->query("SELECT type FROM incident_events WHERE incident_id = $1 ORDER BY id", incidentID))
      out.push_back(r.text(0));
    return out;
  }
  // The incident must exist, as the row is dereferenced unchecked. A nullopt therefore means that
  // the column is NULL, not that there is no such row.
  std::optional<std::string> severityOf(int64_t incidentID) {
    return db->queryRow("SELECT severity FROM incidents WHERE id = $1", incidentID)->opt_text(0);
  }
};

// Labels are compared by rank without regard to case, but the winner is stored as it was written.
// For warning, Critical, critical the last two tie at the top, and the spelling of the earlier
// alert stays. A label without a rank, such as page, cannot fill an empty severity, yet page as a
// stored value gives way to info.
TEST_F(Store, SeverityTakesTheFirstHighestRankedLabelAndOnlyRises) {
  struct Case {
    const char* name;
    // The incident's severity before the refresh; nullopt stores NULL.
    std::optional<std::string> stored;
    std::vector<std::optional<std::string>> labels;  // severity label of each linked alert, nullopt = none
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"highest rank wins, in its first spelling", std::nullopt, {"warning", "Critical", "critical"}, "Critical"},
      {"rank 0 never wins", std::nullopt, {"page"}, std::nullopt},
      {"no labels keep it null", std::nullopt, {std::nullopt, std::nullopt}, std::nullopt},
      {"info beats nothing", std::nullopt, {"page", "INFO"}, "INFO"},
      {"never lowered", "error", {"warning"}, "error"},
      {"an unranked stored value is raised", "page", {"info"}, "info"},
      {"an equal rank keeps the stored spelling", "CRITICAL", {"critical"}, "CRITICAL"},
  };
  // Numbers the cases so that each has its own group key and fingerprints: the first case uses
  // sev-1 with alerts sev-1-1, sev-1-2 and sev-1-3. All cases share one team and one database, so
  // repeated names could mix their alerts.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = incident("sev-" + std::to_string(++n), "triggered", {.severity = c.stored});
    int k = 0;
    for (const auto& sev : c.labels) {
      LabelMap labels{{"alertname", "HighLoad"}};
      // A nullopt leaves the label out altogether, which is a different input from a label with an
      // empty text.
      if (sev) labels["severity"] = *sev;
      link(id, alert("sev-" + std::to_string(n) + "-" + std::to_string(++k), "firing", labels));
    }
    // severityRefresh() gives a statement for the caller to run; the severity is read back after
    // db->run().
    db->run(incidents::severityRefresh(id));
    EXPECT_EQ(severityOf(id), c.want);
  }

  // Resolving the most severe alert does not lower it.
  const int64_t id = incident("sev-resolve");
  const int64_t crit = alert("crit", "firing", {{"severity", "critical"}});
  link(id, crit);
  link(id, alert("warn", "firing", {{"severity", "warning"}}));
  db->run(incidents::severityRefresh(id));
  // The alert is changed by plain SQL, so the refresh on the next line is the one step that could
  // touch the incident's severity. The incident already holds critical, and the warning that still
  // fires must not pull it down.
  db->exec("UPDATE alerts SET status = 'resolved' WHERE id = $1", crit);
  db->run(incidents::severityRefresh(id));
  EXPECT_EQ(severityOf(id), "critical");
}

TEST_F(Store, SettlementNeedsLinkedAlertsAndNoneFiring) {
  // With no alerts linked, none is firing either. A test for firing alerts alone would resolve
  // this incident, so having at least one link is a condition of its own.
  const int64_t empty = incident("empty");
  EXPECT_FALSE(incidents::resolveIfSettled(*db, empty));
  EXPECT_EQ(db->queryRow("SELECT status FROM incidents WHERE id = $1", empty)->text(0), "triggered");

  const int64_t open = incident("open");
  link(open, alert("f1"));
  link(open, alert("r1", "resolved"));
  // One resolved alert is not enough while f1 still fires.
  EXPECT_FALSE(incidents::resolveIfSettled(*db, open));

  // Acknowledged, escalating, last firing alert resolves.
  const int64_t acked = incident("acked", "acknowledged", {.escalationLevel = 2, .escalationLevelAt = 100});
  const int64_t last = alert("f2");
  link(acked, last);
  link(acked, alert("r2", "resolved"));
  // Goes past the store on purpose: the alert is now resolved but the incident is still
  // acknowledged until resolveIfSettled() looks at it. This also shows that an acknowledged
  // incident can settle, not just a triggered one.
  db->exec("UPDATE alerts SET status = 'resolved' WHERE id = $1", last);
  EXPECT_TRUE(incidents::resolveIfSettled(*db, acked));
  auto r = db->queryRow(
      "SELECT status, resolution_source, resolved_at, escalation_level, escalation_level_at FROM incidents "
      "WHERE id = $1",
      acked);
  EXPECT_EQ(r->text(0), "resolved");
  EXPECT_EQ(r->text(1), "alerts");
  // The resolution is stamped with the machine's clock, not with one of the fixed kT instants, so
  // the test allows a few seconds between the stamp and this line.
  EXPECT_LE(nowUnix() - r->i64(2), 5);
  // Resolving ends the escalation: level 2 goes back to 0 and the time of that level, 100 before,
  // becomes NULL. The two are reset together.
  EXPECT_EQ(r->i64(3), 0);
  EXPECT_TRUE(r->isNull(4));
  EXPECT_EQ(events(acked), std::vector<std::string>{"resolved"});

  // Once resolved, never again.
  EXPECT_FALSE(incidents::resolveIfSettled(*db, acked));
  // The refused call must not write either, so the event count stays at one.
  EXPECT_EQ(events(acked).size(), 1u);
}

// A sweep settles a slice in one look: only the settled ones of the slice
// resolve, each once, with its own event and escalation reset.
TEST_F(Store, SettlingASliceResolvesExactlyItsSettledIncidents) {
  // The incidents cover each way to be left out: no alerts, one alert still firing, and already
  // resolved. Two more are ready to settle, one triggered and one acknowledged with an escalation
  // under way.
  const int64_t empty = incident("s-empty");
  const int64_t firing = incident("s-firing");
  link(firing, alert("s-f1"));
  link(firing, alert("s-r1", "resolved"));
  const int64_t settledA = incident("s-a");
  link(settledA, alert("s-r2", "resolved"));
  const int64_t settledB = incident("s-b", "acknowledged", {.escalationLevel = 1, .escalationLevelAt = 100});
  link(settledB, alert("s-r3", "resolved"));
  const int64_t done = incident("s-done");
  link(done, alert("s-r4", "resolved"));
  // Resolved before the sweep, so it already has its event. An ASSERT, because the checks below
  // mean nothing if this incident is still open when the slice is settled.
  ASSERT_TRUE(incidents::resolveIfSettled(*db, done));

  // The ids go in with settledB ahead of settledA, and the result is expected in the order the
  // incidents were created. The output order does not follow the input order.
  const std::vector<int64_t> got = incidents::resolveSettled(*db, {settledB, firing, done, empty, settledA});
  EXPECT_EQ(got, (std::vector<int64_t>{settledA, settledB}));
  // For done, the single event is the one from resolveIfSettled() above. A second one would mean
  // that the sweep resolved it again.
  for (int64_t id : {settledA, settledB, done}) {
    EXPECT_EQ(db->queryRow("SELECT status FROM incidents WHERE id = $1", id)->text(0), "resolved");
    EXPECT_EQ(events(id), std::vector<std::string>{"resolved"}) << "incident " << id;
  }
  for (int64_t id : {empty, firing}) {
    EXPECT_EQ(db->queryRow("SELECT status FROM incidents WHERE id = $1", id)->text(0), "triggered");
    EXPECT_TRUE(events(id).empty());
  }
  EXPECT_EQ(db->queryRow("SELECT escalation_level FROM incidents WHERE id = $1", settledB)->i64(0), 0);
  // An empty slice means no incidents, not all of them.
  EXPECT_TRUE(incidents::resolveSettled(*db, {}).empty());
}

// The return value tells whether this call made the change. A second acknowledgement, a resolved
// incident and an unknown id all give false, and none of them is an error.
TEST_F(Store, AcknowledgementHappensOnceAndOnlyFromTriggered) {
  const int64_t id = incident("ack", "triggered", {.escalationLevel = 1, .escalationLevelAt = 100});
  EXPECT_TRUE(incidents::acknowledgeIncident(*db, id, alice));
  // Refused even for the same user. The event query below expects exactly one row, so this call
  // must not have logged anything.
  EXPECT_FALSE(incidents::acknowledgeIncident(*db, id, alice));
  auto r = db->queryRow(
      "SELECT status, acknowledged_by, acknowledged_by_service_account_id, escalation_level, escalation_level_at "
      "FROM incidents WHERE id = $1",
      id);
  EXPECT_EQ(r->text(0), "acknowledged");
  EXPECT_EQ(r->i64(1), alice);
  EXPECT_TRUE(r->isNull(2));
  // Acknowledging stops the escalation as resolving does: level 1 becomes 0 and its time NULL.
  EXPECT_EQ(r->i64(3), 0);
  EXPECT_TRUE(r->isNull(4));
  auto ev = db->query("SELECT type, user_id FROM incident_events WHERE incident_id = $1", id);
  ASSERT_EQ(ev.size(), 1);
  EXPECT_EQ(ev[0].text(0), "acknowledged");
  EXPECT_EQ(ev[0].i64(1), alice);

  const int64_t sa = seed::serviceAccount(*db, "robot").id;
  const int64_t bySA = incident("ack-sa");
  // ActorIDs takes the user first and the service account second. With no user given, the
  // account's id has to land in the event's own service account column, not in user_id.
  EXPECT_TRUE(incidents::acknowledgeIncident(*db, bySA, incidents::ActorIDs{std::nullopt, sa}));
  EXPECT_EQ(db->queryRow("SELECT service_account_id FROM incident_events WHERE incident_id = $1", bySA)->i64(0), sa);

  EXPECT_FALSE(incidents::acknowledgeIncident(*db, incident("done", "resolved"), alice));
  // An id that no incident here has.
  EXPECT_FALSE(incidents::acknowledgeIncident(*db, 999999, alice));
}

// The title lists all labels but alertname, while the signature also drops those that tell one
// machine or container from another. In the first case instance=db1 is in the title and missing
// from the signature, so the same alert on another instance would get the same signature. With
// neither a name nor an alertname the title falls back to Incident, but the signature keeps its
// name part empty and is just the bar.
TEST(StoreText, TitlesAndSignatures) {
  struct Case {
    LabelMap labels;
    // The name passed beside the labels. When it is empty, the alertname label supplies the name.
    std::string name;
    std::string title;
    std::string signature;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{{"alertname", "HighLoad"}, {"instance", "db1"}, {"job", "node"}, {"severity", "critical"}},
       "",
       "HighLoad (instance=db1, job=node, severity=critical)",
       "HighLoad|job=node,severity=critical"},
      {{{"job", "node"}}, "DiskFull", "DiskFull (job=node)", "DiskFull|job=node"},
      {{}, "", "Incident", "|"},
      {{}, "DiskFull", "DiskFull", "DiskFull|"},
      {{{"alertname", "X"}, {"pod", "p"}, {"pod_name", "p"}, {"pod_ip", "1"}, {"container", "c"},
        {"container_name", "c"}, {"endpoint", "e"}, {"instance", "i"}},
       "",
       "X (container=c, container_name=c, endpoint=e, instance=i, pod=p, pod_ip=1, pod_name=p)",
       "X|"},
      // Sorted as whole "name=value" texts: "a=2" before "a_b=1" ('=' < '_').
      {{{"a_b", "1"}, {"a", "2"}}, "N", "N (a=2, a_b=1)", "N|a=2,a_b=1"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(incidents::incidentTitle(c.labels, c.name), c.title);
    EXPECT_EQ(incidents::incidentSignature(c.labels, c.name), c.signature);
  }
}

// A list row says what is wrong: how many alerts, and the first one's summary
// (its description when it has none).
TEST_F(Store, IncidentCarriesItsAlertCountAndTheFirstAlertsSummary) {
  const int64_t first = alert("first");
  const int64_t second = alert("second");
  db->exec("UPDATE alerts SET annotations = '{\"description\":\"disk 97% full\"}' WHERE id = $1", first);
  db->exec("UPDATE alerts SET annotations = '{\"summary\":\"later\"}' WHERE id = $1", second);
  const int64_t inc = incident("g");
  // Linked in reverse, so the expected summary shows that the first alert is not picked by the
  // order of linking.
  link(inc, second);
  link(inc, first);
  auto in = incidents::fetchIncident(*db, inc);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->alertCount, 2);
  // The first alert has a description and no summary. Its description is still preferred to the
  // real summary of the second alert.
  EXPECT_EQ(in->summary, "disk 97% full");
  const int64_t none = incident("none");
  // Without alerts the summary is absent, not an empty text.
  EXPECT_EQ(incidents::fetchIncident(*db, none)->summary, std::nullopt);
}

// Whole JSON texts are compared, so the order of the keys, the time format and which keys are left
// out are all part of what is checked. Adding or moving a field in toJSON() means changing these
// texts too.
TEST_F(Store, RecordsHaveTheirExactJSONShape) {
  const int64_t bob = user("bob");
  const int64_t sa = seed::serviceAccount(*db, "robot").id;
  // One step of 300 seconds. The incident below reached level 1 at 11:00:00, which makes its
  // escalation_due_at 11:05:00.
  seed::ladder(*db, teamID, {300});

  // Everything set.
  const int64_t full = incident("full", "acknowledged",
                                {.groupLabels = {{"job", "node"}, {"alertname", "HighLoad"}},
                                 .severity = "critical",
                                 .acknowledgedBy = alice,
                                 .acknowledgedAt = kT1,
                                 .assignedTo = bob,
                                 .snoozedUntil = kT2,
                                 .archivedAt = kT2,
                                 .escalationLevel = 1,
                                 .escalationLevelAt = kT1});
  // Notes and resolution notes are counted apart by their event type: these three events give
  // note_count 2 and resolution_note_count 1.
  incidents::logEvent(*db, full, incidents::kEventNote, {.who = {alice}, .detail = "n1"});
  incidents::logEvent(*db, full, incidents::kEventNote, {.who = {alice}, .detail = "n2"});
  incidents::logEvent(*db, full, incidents::kEventResolutionNote, {.who = {alice}, .detail = "r"});
  auto in = incidents::fetchIncident(*db, full);
  ASSERT_TRUE(in);
  EXPECT_EQ(
      jsonEncode(in->toJSON()),
      fmt::format(R"({{"escalation_level":1,"escalation_due_at":"2026-03-01T11:05:00Z","team_id":{},)"
                  R"("team_name":"ops","id":{},"group_key":"full","title":"HighLoad",)"
                  R"("group_labels":{{"alertname":"HighLoad","job":"node"}},"status":"acknowledged",)"
                  R"("severity":"critical","triggered_at":"2026-03-01T10:00:00Z","acknowledged_by_id":{},)"
                  R"("acknowledged_by":"alice","acknowledged_at":"2026-03-01T11:00:00Z","assigned_to_id":{},)"
                  R"("assigned_to":"bob","snoozed_until":"2026-03-01T12:00:00Z",)"
                  R"("archived_at":"2026-03-01T12:00:00Z","note_count":2,"resolution_note_count":1,"alert_count":0}})",
                  teamID, full, alice, bob));

  // Acknowledged by a service account, resolved; labels that do not decode show as null.
  const int64_t bySA = incident(
      "sa", "resolved",
      {.acknowledgedAt = kT1, .resolvedAt = kT1, .resolutionSource = "alerts", .acknowledgedByServiceAccount = sa});
  // Not an object of texts: no builder writes that.
  db->exec("UPDATE incidents SET group_labels = '{\"n\":1}' WHERE id = $1", bySA);
  in = incidents::fetchIncident(*db, bySA);
  ASSERT_TRUE(in);
  // Unset fields leave their key out, but labels that cannot be decoded keep the key with null. At
  // level 0 there is no escalation_due_at.
  EXPECT_EQ(jsonEncode(in->toJSON()),
            fmt::format(R"({{"escalation_level":0,"team_id":{},"team_name":"ops","id":{},"group_key":"sa",)"
                        R"("title":"HighLoad","group_labels":null,"status":"resolved",)"
                        R"("triggered_at":"2026-03-01T10:00:00Z","acknowledged_at":"2026-03-01T11:00:00Z",)"
                        R"("acknowledged_by_service_account_id":{},"acknowledged_by_service_account":"robot",)"
                        R"("resolved_at":"2026-03-01T11:00:00Z","resolution_source":"alerts",)"
                        R"("note_count":0,"resolution_note_count":0,"alert_count":0}})",
                        teamID, bySA, sa));
  EXPECT_FALSE(incidents::fetchIncident(*db, 999999));

  // An alert held by two incidents over time shows the later one.
  const int64_t a = seed::alert(*db, teamID,
                                {.fingerprint = "fp",
                                 .status = "resolved",
                                 .startsAt = kT0,
                                 .endsAt = kT1,
                                 .generatorURL = "http://g",
                                 .annotations = {{"s", "x"}},
                                 .resolutionSource = "alertmanager"});
  // The second link has no text, and the expected JSON leaves that key out instead of showing it
  // empty.
  db->exec(
      "UPDATE alerts SET links = '[{\"href\":\"http://d\",\"text\":\"Dashboard\"},{\"href\":\"http://r\"}]' "
      "WHERE id = $1",
      a);
  const int64_t later = incident("later", "triggered", {.triggeredAt = kT2});
  // The link to full is made last, yet the alert must show the incident triggered at kT2. The most
  // recent link does not decide.
  link(later, a);
  link(full, a);
  auto al = incidents::fetchAlert(*db, a, {teamID});
  ASSERT_TRUE(al);
  EXPECT_EQ(jsonEncode(al->toJSON()),
            fmt::format(R"({{"id":{},"team_id":{},"team_name":"ops","fingerprint":"fp","name":"HighLoad",)"
                        R"("status":"resolved","labels":{{"alertname":"HighLoad"}},"annotations":{{"s":"x"}},)"
                        R"("starts_at":"2026-03-01T10:00:00Z","ends_at":"2026-03-01T11:00:00Z",)"
                        R"("generator_url":"http://g","received_at":"2026-03-01T10:00:00Z","incident_id":{},)"
                        R"("resolution_source":"alertmanager",)"
                        R"("links":[{{"href":"http://d","text":"Dashboard"}},{{"href":"http://r"}}]}})",
                        a, teamID, later));
  // The last argument lists the teams whose alerts may be returned. Another team's id finds
  // nothing, and an empty list stands for no team, not for every team.
  EXPECT_FALSE(incidents::fetchAlert(*db, a, {teamID + 1}));
  EXPECT_FALSE(incidents::fetchAlert(*db, a, {}));

  // Events: names joined at reading time, empty keys left out.
  incidents::logEvent(*db, later, incidents::kEventAssigned, {.who = {bob}, .actor = {std::nullopt, sa}});
  incidents::logEvent(*db, later, incidents::kEventAlertAdded, {.alertID = a});
  std::vector<incidents::IncidentEvent> evs;
  for (const auto& row : db->query(incidents::kEventSelect + " WHERE e.incident_id = $1 ORDER BY e.id", later))
    evs.push_back(incidents::scanEvent(row));
  ASSERT_EQ(evs.size(), 2u);
  // The id and the creation time are set when the event is logged, so the expected text takes both
  // from the event that was read.
  EXPECT_EQ(jsonEncode(evs[0].toJSON()),
            fmt::format(R"({{"id":{},"incident_id":{},"type":"assigned","user_id":{},"username":"bob",)"
                        R"("actor_service_account_id":{},"actor_service_account_name":"robot","created_at":"{}"}})",
                        evs[0].ID, later, bob, sa, rfc3339(evs[0].CreatedAt)));
  EXPECT_EQ(jsonEncode(evs[1].toJSON()),
            fmt::format(R"({{"id":{},"incident_id":{},"type":"alert_added","alert_id":{},"created_at":"{}"}})",
                        evs[1].ID, later, a, rfc3339(evs[1].CreatedAt)));
}

}  // namespace
}  // namespace mirvak::test
