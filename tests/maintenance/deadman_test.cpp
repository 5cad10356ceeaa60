// Dead-man evaluation: a heartbeat silent past its switch's timeout opens one
// incident per source through the opening path (assignee, page, escalation);
// its return resolves that incident with the resolved notice.
#include "fixture.h"
#include "incidents/store.h"

namespace mirvak::test {
namespace {

// Backdates stored heartbeats, runs deadmanPass() and checks what the pass left in incidents,
// notifications, events, alerts and the log. A source and its incident are tied by the group key
// "deadman:" plus the fingerprint, which openFor() looks up. A silent heartbeat is marked resolved
// when its incident opens, refresh() makes it firing again as a webhook would, and the pass after
// that closes the incident. The passes judge by the fixture's fixed now, while refresh() stamps
// the real clock, so a refreshed heartbeat can be slightly newer than the pass's time.
class Deadman : public MaintenanceTest {
 protected:
  struct Opened {
    int64_t id = 0;
    std::string title, severity, status;
    std::optional<int64_t> assignee;
  };
  // Returns nothing once the incident is resolved, so a false result means "none open", not "never
  // opened". A null severity is read as empty text, and the assignee stays optional because an
  // incident may have none.
  std::optional<Opened> openFor(const std::string& fingerprint) {
    auto row = db->queryRow(
        "SELECT id, title, COALESCE(severity, ''), status, assigned_to FROM incidents "
        "WHERE team_id = $1 AND group_key = $2 AND resolved_at IS NULL",
        teamID, "deadman:" + fingerprint);
    if (!row) return std::nullopt;
    return Opened{row->i64(0), row->text(1), row->text(2), row->text(3), row->opt_i64(4)};
  }
  // Counts the queued rows of one kind, "triggered" or "resolved", which is how the tests see that
  // a page went out once and wasn't repeated.
  int64_t pages(int64_t incidentID, const std::string& kind) {
    return seed::count(*db, "SELECT count(*) FROM notifications WHERE incident_id = $1 AND kind = $2", incidentID,
                       kind);
  }
};

TEST_F(Deadman, LifeCycleHealthyDeadIncidentPageRecoveryResolvedNotice) {
  addSwitch("alertname=Watchdog,cluster=prod", 600, "warning");
  const int64_t hb = watchdog("fp-1", 30);

  // Healthy: nothing opens, and the heartbeat is reported as one.
  auto set = deadmanPass();
  ASSERT_TRUE(set);
  // The pass returns the ids of the alerts it recognised as heartbeats, healthy ones included.
  EXPECT_EQ(*set, std::set<int64_t>{hb});
  EXPECT_EQ(openDeadmanIncidents(), 0);

  // Silent for one second more than the timeout.
  db->exec("UPDATE alerts SET received_at = $2 WHERE id = $1", hb, now - 601);
  // Capturing starts after the healthy pass, so the exact comparison of messages below covers only
  // the passes from here on.
  LogCapture log;
  deadmanPass();
  auto inc = openFor("fp-1");
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->title, "No heartbeat from Watchdog (cluster=prod)");
  EXPECT_EQ(inc->severity, "warning");
  EXPECT_EQ(inc->status, "triggered");
  // The owner is assigned because the fixture puts the owner on call for today.
  EXPECT_EQ(inc->assignee, ownerID);
  EXPECT_EQ(pages(inc->id, "triggered"), 1);
  // The heartbeat isn't linked to the incident as an alert; the 'deadman_silent' event below
  // refers to it instead.
  EXPECT_EQ(count("SELECT count(*) FROM incident_alerts WHERE incident_id = $1", inc->id), 0);
  EXPECT_EQ(text("SELECT group_labels->>'cluster' FROM incidents WHERE id = $1", inc->id), "prod");
  // The heartbeat is marked resolved by the evaluation, keeping it apart from expiry.
  EXPECT_EQ(text("SELECT status || '/' || resolution_source FROM alerts WHERE id = $1", hb), "resolved/deadman");
  auto ev = db->queryRow(
      "SELECT alert_id, detail FROM incident_events WHERE incident_id = $1 AND type = "
      "'deadman_silent'",
      inc->id);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->i64(0), hb);
  // The age is 601 seconds, shown in whole minutes as 10m.
  EXPECT_EQ(ev->text(1), "last heartbeat 10m ago");
  EXPECT_EQ(count("SELECT count(*) FROM incident_events WHERE incident_id = $1 AND type = 'triggered'", inc->id), 1);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"deadman: Watchdog (cluster=prod) went silent, opened incident " +
                                                     std::to_string(inc->id)});

  // Further passes during the silence change nothing.
  deadmanPass();
  // The heartbeat is still dead on this pass, but its open incident covers it, so there is neither
  // a second incident nor a second page.
  EXPECT_EQ(openDeadmanIncidents(), 1);
  EXPECT_EQ(pages(inc->id, "triggered"), 1);

  // The heartbeat comes back: the next pass resolves with the resolved notice.
  refresh(hb);
  deadmanPass();
  EXPECT_FALSE(openFor("fp-1"));
  EXPECT_EQ(text("SELECT status || '/' || resolution_source FROM incidents WHERE id = $1", inc->id),
            "resolved/recovered");
  // The null user marks the resolution as made by the pass and not by a person.
  EXPECT_EQ(count("SELECT count(*) FROM incident_events WHERE incident_id = $1 AND type = 'resolved' "
                  "AND user_id IS NULL",
                  inc->id),
            1);
  EXPECT_EQ(pages(inc->id, "resolved"), 1);
  EXPECT_EQ(log.messages().back(),
            "deadman: Watchdog (cluster=prod) is back, resolved incident " + std::to_string(inc->id));
  // With the heartbeat healthy and no incident open there is nothing left to resolve, so the
  // notice must not go out again.
  deadmanPass();
  EXPECT_EQ(pages(inc->id, "resolved"), 1);
}

TEST_F(Deadman, ExactlyOneTimeoutOldIsAliveResolvedBySenderIsDeadAtOnce) {
  addSwitch("alertname=Watchdog", 600);
  // An age equal to the timeout is still alive; 601 would be dead.
  watchdog("fp-edge", 600);
  // Received one second ago, far inside the timeout, but its sender reported it resolved, and that
  // counts as dead without waiting.
  watchdog("fp-resolved", 1, "prod", "resolved");
  deadmanPass();
  EXPECT_FALSE(openFor("fp-edge"));
  EXPECT_TRUE(openFor("fp-resolved"));
}

TEST_F(Deadman, HandResolvedSilenceStaysCoveredUntilTheHeartbeatReturns) {
  addSwitch("alertname=Watchdog", 600);
  const int64_t hb = watchdog("fp-1", 700);
  deadmanPass();
  auto first = openFor("fp-1");
  ASSERT_TRUE(first);
  // A person closes the incident while the heartbeat stays silent. The next pass must not open
  // another for the same silence.
  db->exec(
      "UPDATE incidents SET status = 'resolved', resolved_at = $2, resolution_source = 'manual' "
      "WHERE id = $1",
      first->id, now);
  deadmanPass();
  EXPECT_EQ(openDeadmanIncidents(), 0);

  // Back, then silent again: a new silence opens a new incident.
  refresh(hb);
  deadmanPass();
  EXPECT_EQ(openDeadmanIncidents(), 0);
  // Puts the last heartbeat at now - 695, past the timeout of 600 and 5 seconds later than the one
  // behind the first silence.
  db->exec("UPDATE alerts SET received_at = $2 WHERE id = $1", hb, now + 5 - 700);
  // Moves the first incident to now - 800, before that heartbeat, so the rows read in order: old
  // incident, heartbeat, new silence.
  db->exec("UPDATE incidents SET triggered_at = $2 WHERE id = $1", first->id, now - 800);
  deadmanPass();
  auto second = openFor("fp-1");
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
}

TEST_F(Deadman, TwoSourcesOfOneSwitchHaveSeparateIncidents) {
  addSwitch("alertname=Watchdog", 600);
  watchdog("fp-a", 900, "a");
  watchdog("fp-b", 900, "b");
  watchdog("fp-c", 10, "c");
  deadmanPass();
  auto a = openFor("fp-a"), b = openFor("fp-b");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a->id, b->id);
  // The third source is 10 seconds old and keeps quiet although two others of the same switch are
  // dead: silence is judged per source.
  EXPECT_FALSE(openFor("fp-c"));
  // The title shows the switch's conditions, and this one has none besides the name. The sources'
  // differing clusters therefore don't appear.
  EXPECT_EQ(a->title, "No heartbeat from Watchdog");
  EXPECT_EQ(a->severity, "critical");
}

TEST_F(Deadman, ArchivedNeverArrivedAndUnmatchedHeartbeatsOpenNothing) {
  addSwitch("alertname=Watchdog,cluster=prod", 600);
  addSwitch("alertname=NeverSent", 600);
  // At 5000 seconds this is far past the timeout, so only the archived mark set below keeps it
  // from opening an incident.
  const int64_t archived = watchdog("fp-archived", 5000);
  db->exec("UPDATE alerts SET archived_at = 1 WHERE id = $1", archived);
  watchdog("fp-dev", 5000, "dev");
  auto set = deadmanPass();
  ASSERT_TRUE(set);
  // The set is present but empty: the switches were read and no alert counts as a heartbeat. The
  // switch for NeverSent has no stored alert, hence no source that could fall silent.
  EXPECT_TRUE(set->empty());
  EXPECT_EQ(count("SELECT count(*) FROM incidents WHERE team_id = $1", teamID), 0);
}

TEST_F(Deadman, ChangedSwitchJudgesByItsNewTimeoutAndSeverity) {
  const int64_t sw = addSwitch("alertname=Watchdog", 600);
  // Age 400 is alive under the timeout of 600 and dead under 300, so the update of the switch
  // alone changes the verdict.
  watchdog("fp-1", 400);
  deadmanPass();
  EXPECT_FALSE(openFor("fp-1"));
  db->exec("UPDATE deadman_switches SET timeout_seconds = 300, severity = 'info' WHERE id = $1", sw);
  deadmanPass();
  auto inc = openFor("fp-1");
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->severity, "info");
}

TEST_F(Deadman, DeletedSwitchLeavesItsIncidentOpenAndItsHeartbeatsOrdinary) {
  const int64_t sw = addSwitch("alertname=Watchdog", 600);
  const int64_t hb = watchdog("fp-1", 700);
  deadmanPass();
  ASSERT_TRUE(openFor("fp-1"));
  db->exec("DELETE FROM deadman_switches WHERE id = $1", sw);
  // A fresh heartbeat would resolve the incident if the switch still existed. Without it the alert
  // is no longer recognised, and the incident stays open.
  refresh(hb);
  auto set = deadmanPass();
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->empty());
  EXPECT_TRUE(openFor("fp-1"));  // nobody resolves it but a person now
}

TEST_F(Deadman, FailureOfOneHeartbeatIsLoggedAndTheOthersGoOn) {
  addSwitch("alertname=Watchdog", 600);
  watchdog("fp-a", 900, "a");
  watchdog("fp-b", 900, "b");
  // The opening of fp-a's incident fails in the database.
  db->exec(
      "CREATE FUNCTION refuse_a() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.group_key = 'deadman:fp-a' THEN RAISE EXCEPTION 'refused for the test'; END IF; "
      "RETURN NEW; END $$");
  // Raising an exception before the insert makes just the incident of fp-a fail; rows with another
  // group key pass through the function unchanged.
  db->exec("CREATE TRIGGER refuse_a BEFORE INSERT ON incidents FOR EACH ROW EXECUTE FUNCTION refuse_a()");
  LogCapture log;
  auto set = deadmanPass();
  ASSERT_TRUE(set);
  // Both ids are reported, also the one whose incident couldn't be opened: being a heartbeat
  // doesn't depend on that.
  EXPECT_EQ(set->size(), 2u);
  EXPECT_FALSE(openFor("fp-a"));
  EXPECT_TRUE(openFor("fp-b"));
  // Nothing of the failed silence stays: the heartbeat is still firing.
  EXPECT_EQ(
      count("SELECT count(*) FROM alerts WHERE fingerprint = 'fp-a' AND status = 'firing' AND team_id = $1", teamID),
      1);
  bool logged = false;
  // Searches the whole log instead of one position, and wants both the prefix and the database's
  // own error text in the same line.
  for (const auto& m : log.messages())
    if (m.rfind("deadman: open incident for Watchdog: ", 0) == 0 && m.find("refused for the test") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(Deadman, UnreadableSwitchesLeaveTheHeartbeatSetIncomplete) {
  addSwitch("alertname=Watchdog", 600);
  watchdog("fp-1", 10);
  // Makes the query for the switches fail. The database belongs to this test, so the column
  // needn't be restored.
  db->exec("ALTER TABLE deadman_switches RENAME COLUMN matcher TO matcher_gone");
  LogCapture log;
  // No value at all, unlike the empty set of a team without heartbeats, so a caller can tell
  // "unknown" from "none".
  EXPECT_FALSE(deadmanPass());
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages()[0].rfind("deadman: load configs: ", 0), 0u) << log.messages()[0];
}

}  // namespace
}  // namespace mirvak::test
