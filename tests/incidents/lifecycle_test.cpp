// Every transition of the incident lifecycle as a table row: the incident
// before, the change, and the columns, timeline events, notices and counts
// it leaves behind, written as short texts so a case reads as its outcome.
#include "incidents/lifecycle.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/metrics.h"
#include "metrics/exposition.h"
#include "outbox/outbox.h"
#include "support/seed.h"
#include "support/testdb.h"

namespace mirvak::test {
namespace {

using incidents::ActorIDs;
using incidents::Resolution;
using incidents::ResolvedBy;
using seed::IncidentRow;
using seed::kT0;

// One hour after kT0. The snoozing row shows the pair in clear text: kT1 prints as
// 2026-03-01T11:00:00Z, so kT0 is 10:00 the same morning. Fixed times keep the expected texts
// independent of the clock.
constexpr int64_t kT1 = kT0 + 3600;

// Reads the counter back through the text exposition, as a scraper would see it. NaN stands for a
// source with no sample yet and becomes 0, so that a first count still gives a difference of 1.
// The counters do not belong to the test's database and outlive a case, so callers must compare
// before and after and never an absolute value.
double resolvedCount(const std::string& source) {
  const double v =
      sampleValue(parseExposition(metrics::exposition()), "mirvak_incidents_resolved_total", {{"source", source}});
  return std::isnan(v) ? 0 : v;
}

// GoogleTest builds a new fixture, and with it these seeded rows, for each TEST_F; the rows of a
// table inside one test share it. Members initialise in declaration order, so db has to stay first
// and teamID ahead of robot.
class Lifecycle : public ::testing::Test {
 protected:
  TestDB db;
  int64_t teamID = seed::team(*db, "ops");
  int64_t alice = seed::user(*db, "alice");
  int64_t bob = seed::user(*db, "bob");
  int64_t robot = seed::serviceAccount(*db, "robot", teamID).id;
  // An actor is a user or a service account: the first slot holds the user id, the second the
  // service account id, and the other stays empty.
  ActorIDs byAlice{alice, std::nullopt};
  ActorIDs byRobot{std::nullopt, robot};
  // Only BaseURL is set and everything else keeps its default. The opening case that expects no
  // page at all depends on no topic being configured here.
  NotifyConfig nc = [] {
    NotifyConfig c;
    c.BaseURL = "http://ntfy.invalid";
    return c;
  }();

  // "<status>[ ack=<who>][ @<assignee>][ snoozed][ archived][ esc=<level>/<round>][ by=<source>]"
  std::string state(int64_t id) {
    // The cursor below takes the columns strictly in SELECT order, so a column added or moved here
    // must move there too. The left joins keep the incident's row when nobody acknowledged it or
    // holds it, and COALESCE gives one name whether the acknowledger is a person or a service
    // account.
    auto r = db->queryRow(
        "SELECT i.status, COALESCE(u.username, sa.name), a.username, i.snoozed_until IS NOT NULL, "
        "i.archived_at IS NOT NULL, i.escalation_level, i.escalation_round, i.escalation_level_at IS NOT NULL, "
        "i.resolution_source, i.resolved_at IS NOT NULL, i.acknowledged_at IS NOT NULL "
        "FROM incidents i LEFT JOIN users u ON u.id = i.acknowledged_by "
        "LEFT JOIN service_accounts sa ON sa.id = i.acknowledged_by_service_account_id "
        "LEFT JOIN users a ON a.id = i.assigned_to WHERE i.id = $1",
        id);
    db::Cols c(*r);
    std::string s = c.text();
    if (auto who = c.opt_text()) s += " ack=" + *who;
    if (auto assignee = c.opt_text()) s += " @" + *assignee;
    if (c.boolean()) s += " snoozed";
    if (c.boolean()) s += " archived";
    const int64_t level = c.i64();
    const int64_t round = c.i64();
    const bool levelAt = c.boolean();
    // Printed when either number is nonzero: level 2 in round 0 gives "esc=2/0", and a stopped
    // escalation that had reached round 3 still shows "esc=0/3".
    if (level != 0 || round != 0) s += " esc=" + std::to_string(level) + "/" + std::to_string(round);
    // The level's timestamp must be set exactly when the level is nonzero. No expected text
    // contains an "inconsistent" marker, so a broken pairing here or in the two checks below fails
    // whichever case is being compared.
    if (levelAt != (level != 0)) s += " (escalation inconsistent)";
    if (auto source = c.opt_text()) s += " by=" + *source;
    // At this point s still begins with the status, so this ties resolved_at to the resolved
    // status in both directions.
    if (c.boolean() != (s.starts_with("resolved"))) s += " (resolved_at inconsistent)";
    // Likewise acknowledged_at must be set exactly when an acknowledger was printed; clearing one
    // without the other shows up here.
    if (c.boolean() != (s.find(" ack=") != std::string::npos)) s += " (acknowledged_at inconsistent)";
    c.done();
    return s;
  }
  // "<type>[ @<who>][ actor=<who>][ <detail>]", oldest first.
  std::vector<std::string> events(int64_t id) {
    // The users and service_accounts tables are each joined twice, once for whom the event
    // concerns and once for who caused it. Alice assigning Bob therefore reads "assigned @bob
    // actor=alice", while an acknowledgement has just "acknowledged @alice".
    std::vector<std::string> out;
    for (const auto& row :
         db->query("SELECT e.type, COALESCE(u.username, sa.name), COALESCE(au.username, asa.name), e.detail "
                   "FROM incident_events e LEFT JOIN users u ON u.id = e.user_id "
                   "LEFT JOIN service_accounts sa ON sa.id = e.service_account_id "
                   "LEFT JOIN users au ON au.id = e.actor_user_id "
                   "LEFT JOIN service_accounts asa ON asa.id = e.actor_service_account_id "
                   "WHERE e.incident_id = $1 ORDER BY e.id",
                   id)) {
      db::Cols c(row);
      std::string s = c.text();
      if (auto who = c.opt_text()) s += " @" + *who;
      if (auto actor = c.opt_text()) s += " actor=" + *actor;
      if (auto detail = c.opt_text()) s += " " + *detail;
      c.done();
      out.push_back(s);
    }
    return out;
  }
  // "<kind>:<topic>" of the incident's outbox rows, oldest first.
  std::vector<std::string> notices(int64_t id) {
    std::vector<std::string> out;
    for (const auto& row : db->query("SELECT kind, topic FROM notifications WHERE incident_id = $1 ORDER BY id", id)) {
      db::Cols c(row);
      // Each read advances the cursor, and C++ does not fix the order in which the operands of +
      // are evaluated. Reading into named variables first guarantees that kind comes before topic.
      const std::string kind = c.text();
      const std::string topic = c.text();
      c.done();
      out.push_back(kind + ":" + topic);
    }
    return out;
  }
};

// Incidents as the cases start them.
const IncidentRow kTriggered{.status = "triggered"};
// Level and timestamp are set together, or state() would report the starting row itself as
// inconsistent. The round stays at its default of 0.
const IncidentRow kEscalating{.status = "triggered", .escalationLevel = 2, .escalationLevelAt = kT0};
// Incomplete on its own, because user ids exist only once a test has seeded them; acknowledgedBy()
// adds the person, without whom state() would flag the timestamp.
const IncidentRow kAcknowledged{.status = "acknowledged", .acknowledgedAt = kT0};
// Renders as "resolved by=manual", the text every refused change to a resolved incident must leave
// untouched.
const IncidentRow kResolved{.status = "resolved", .resolvedAt = kT1, .resolutionSource = "manual"};
IncidentRow acknowledgedBy(int64_t userID) {
  IncidentRow r = kAcknowledged;
  r.acknowledgedBy = userID;
  return r;
}

TEST_F(Lifecycle, EveryTransitionLeavesItsColumnsEventsNoticesAndCount) {
  using Act = std::function<bool(db::querier&, int64_t)>;
  // One row of the table. The trailing fields have defaults, so a row that omits them asserts that
  // nothing was sent beyond the opening page and nothing was counted, and it links no alerts.
  struct Case {
    const char* name;
    IncidentRow start;
    Act act;
    // The value act must return. When it is false, the state must also equal the one read just
    // before the call.
    bool changed;
    std::string after;
    std::vector<std::string> events;
    std::vector<std::string> notices = {};  // besides the opening page every case starts with
    std::string counted = "";               // the resolution source counted once
    std::vector<std::string> alerts = {};   // statuses of the incident's linked alerts
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a person acknowledges: escalation ends, the round stays",
       kEscalating, [&](db::querier& q, int64_t id) { return incidents::acknowledgeIncident(q, id, byAlice); }, true,
       "acknowledged ack=alice", {"acknowledged @alice"}, {"cleared:alice-topic"}},
      {"a service account acknowledges",
       kTriggered, [&](db::querier& q, int64_t id) { return incidents::acknowledgeIncident(q, id, byRobot); }, true,
       "acknowledged ack=robot", {"acknowledged @robot"}, {"cleared:alice-topic"}},
      {"an acknowledge link's person acknowledges",
       kTriggered, [&](db::querier& q, int64_t id) { return incidents::acknowledgeIncident(q, id, bob); }, true,
       "acknowledged ack=bob", {"acknowledged @bob"}, {"cleared:alice-topic"}},
      {"the first acknowledger stays",
       acknowledgedBy(alice),
       [&](db::querier& q, int64_t id) { return incidents::acknowledgeIncident(q, id, bob); }, false,
       "acknowledged ack=alice", {}},
      {"a resolved incident is not acknowledged",
       kResolved, [&](db::querier& q, int64_t id) { return incidents::acknowledgeIncident(q, id, byAlice); }, false,
       "resolved by=manual", {}},
      {"unacknowledging forgets who and when; escalation does not restart",
       acknowledgedBy(alice),
       [&](db::querier& q, int64_t id) { return incidents::unacknowledgeIncident(q, id, byRobot); }, true, "triggered",
       {"unacknowledged @robot"}},
      {"a resolved incident is not unacknowledged",
       kResolved, [&](db::querier& q, int64_t id) { return incidents::unacknowledgeIncident(q, id, byAlice); }, false,
       "resolved by=manual", {}},
      {"assigning names the assignee and who assigned",
       kTriggered, [&](db::querier& q, int64_t id) { return incidents::assignIncident(q, id, bob, byAlice); }, true,
       "triggered @bob", {"assigned @bob actor=alice"}},
      {"a resolved incident is not assigned",
       kResolved, [&](db::querier& q, int64_t id) { return incidents::assignIncident(q, id, bob, byAlice); }, false,
       "resolved by=manual", {}},
      {"snoozing records the end",
       kTriggered, [&](db::querier& q, int64_t id) { return incidents::snoozeIncident(q, id, kT1, byAlice); }, true,
       "triggered snoozed", {"snoozed @alice 2026-03-01T11:00:00Z"}},
      {"unsnoozing",
       IncidentRow{.snoozedUntil = kT1},
       [&](db::querier& q, int64_t id) { return incidents::unsnoozeIncident(q, id, byAlice); }, true, "triggered",
       {"unsnoozed @alice"}},
      {"a resolved incident is not snoozed",
       kResolved, [&](db::querier& q, int64_t id) { return incidents::snoozeIncident(q, id, kT1, byAlice); }, false,
       "resolved by=manual", {}},
      {"a person resolves with a note: escalation ends, no notice (they know)",
       kEscalating,
       [&](db::querier& q, int64_t id) {
         // The note becomes a second event after "resolved". The two rows below leave out the
         // source and the first of them still expects "by=manual", so a person is the default.
         return incidents::resolveIncident(q, id, {.source = ResolvedBy::person, .by = byAlice, .note = "rebooted"});
       },
       true, "resolved by=manual", {"resolved @alice", "resolution_note @alice rebooted"}, {}, "manual"},
      {"a person resolves without a note",
       kTriggered,
       [&](db::querier& q, int64_t id) { return incidents::resolveIncident(q, id, {.by = byRobot}); }, true,
       "resolved by=manual", {"resolved @robot"}, {}, "manual"},
      {"a resolved incident is not resolved again",
       kResolved,
       [&](db::querier& q, int64_t id) { return incidents::resolveIncident(q, id, {.by = byAlice, .note = "x"}); },
       false, "resolved by=manual", {}},
      {"settlement: escalation ends and the resolved notice goes where the last page went",
       kEscalating, [&](db::querier& q, int64_t id) { return incidents::resolveIfSettled(q, id); }, true,
       "resolved by=alerts", {"resolved"}, {"resolved:alice-topic"}, "alerts", {"resolved", "resolved"}},
      {"no settlement while an alert fires",
       kTriggered, [&](db::querier& q, int64_t id) { return incidents::resolveIfSettled(q, id); }, false, "triggered",
       {}, {}, "", {"resolved", "firing"}},
      {"no settlement without linked alerts",
       kTriggered, [&](db::querier& q, int64_t id) { return incidents::resolveIfSettled(q, id); }, false, "triggered",
       {}},
      {"recovery keeps the escalation columns and sends the notice",
       kEscalating,
       [&](db::querier& q, int64_t id) {
         // Unlike a person's resolution or a settlement, which both start from the same level 2
         // and end with no escalation shown, recovery leaves "esc=2/0" in place. The stamped time
         // is not visible in this text and has its own test below.
         return incidents::resolveIncident(q, id, {.source = ResolvedBy::recovery, .at = kT1});
       },
       true, "resolved esc=2/0 by=recovered", {"resolved"}, {"resolved:alice-topic"}, "recovered"},
      {"archiving takes any status",
       kResolved, [&](db::querier& q, int64_t id) { return incidents::archiveIncident(q, id, byAlice); }, true,
       "resolved archived by=manual", {"archived @alice"}},
      {"unarchiving",
       IncidentRow{.archivedAt = kT1},
       [&](db::querier& q, int64_t id) { return incidents::unarchiveIncident(q, id, byRobot); }, true, "triggered",
       {"unarchived @robot"}},
      {"escalation starts at level 1",
       kTriggered,
       [&](db::querier& q, int64_t id) {
         // The lambda supplies true itself, so for this row and the next two the outcome is judged
         // by the state alone.
         incidents::startEscalation(q, id);
         return true;
       },
       true, "triggered esc=1/0", {}},
      {"an escalation step sets level and round",
       kEscalating,
       [&](db::querier& q, int64_t id) {
         // Goes from 2/0 to 1/1: the level may fall when the round rises, as when a ladder starts
         // over.
         incidents::escalationStep(q, id, 1, 1, kT1);
         return true;
       },
       true, "triggered esc=1/1", {}},
      {"stopping escalation keeps the round",
       kEscalating,
       [&](db::querier& q, int64_t id) {
         // The seeded round is 0, which could not be told from a round that was reset. Raising it
         // to 3 first makes "esc=0/3" prove that only the level was cleared.
         q.exec("UPDATE incidents SET escalation_round = 3 WHERE id = $1", id);
         incidents::stopEscalation(q, id);
         return true;
       },
       true, "triggered esc=0/3", {}},
  };
  // clang-format on
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IncidentRow start = c.start;
    // All cases live in one team and one database, so each incident gets a group key of its own,
    // "case-1", "case-2" and so on.
    start.groupKey = "case-" + std::to_string(++n);
    const int64_t id = seed::incident(*db, teamID, start);
    // Fingerprints extend the group key and so stay distinct across cases: the settlement row,
    // sixteenth in the table, links "case-16-1" and "case-16-2".
    int k = 0;
    for (const auto& status : c.alerts)
      seed::link(
          *db, id,
          seed::alert(*db, teamID, {.fingerprint = *start.groupKey + "-" + std::to_string(++k), .status = status}));
    // Gives the cleared and resolved notices a page to follow: they are expected on this same
    // topic. It is queued directly, so it adds no timeline event to the ones compared below.
    outbox::enqueueNotification(*db, id, alice, "alice-topic", "triggered");
    // Baselines are taken after all seeding and right before the act, so the differences belong to
    // the change alone.
    const std::string before = state(id);
    const std::vector<std::string> counts = {"manual", "alerts", "recovered"};
    std::vector<double> countsBefore;
    for (const auto& s : counts) countsBefore.push_back(resolvedCount(s));

    EXPECT_EQ(c.act(*db, id), c.changed);
    EXPECT_EQ(state(id), c.after);
    if (!c.changed) {
      EXPECT_EQ(state(id), before);
    }
    EXPECT_EQ(events(id), c.events);
    std::vector<std::string> wantNotices = {"triggered:alice-topic"};
    wantNotices.insert(wantNotices.end(), c.notices.begin(), c.notices.end());
    EXPECT_EQ(notices(id), wantNotices);
    // Every source is checked, not just the expected one, so a resolution counted under the wrong
    // source fails twice. An empty counted matches none of the three and requires all of them to
    // stand still.
    for (size_t i = 0; i < counts.size(); ++i)
      EXPECT_EQ(resolvedCount(counts[i]) - countsBefore[i], counts[i] == c.counted ? 1 : 0) << counts[i];
  }
}

// state() shows merely that resolved_at is set; this reads the value and requires the time passed
// in rather than the current one.
TEST_F(Lifecycle, RecoveryStampsTheGivenTime) {
  const int64_t id = seed::incident(*db, teamID, kTriggered);
  ASSERT_TRUE(incidents::resolveIncident(*db, id, {.source = ResolvedBy::recovery, .at = kT1}));
  EXPECT_EQ(seed::count(*db, "SELECT resolved_at FROM incidents WHERE id = $1", id), kT1);
}

// An unknown id must come back as false, without an exception. The event count covers the whole
// table, which is empty in a fresh fixture, so a stray event for any incident would be noticed.
TEST_F(Lifecycle, MissingIncidentsChangeNothing) {
  const int64_t missing = 999999;
  EXPECT_FALSE(incidents::acknowledgeIncident(*db, missing, byAlice));
  EXPECT_FALSE(incidents::unacknowledgeIncident(*db, missing, byAlice));
  EXPECT_FALSE(incidents::assignIncident(*db, missing, bob, byAlice));
  EXPECT_FALSE(incidents::snoozeIncident(*db, missing, kT1, byAlice));
  EXPECT_FALSE(incidents::unsnoozeIncident(*db, missing, byAlice));
  EXPECT_FALSE(incidents::resolveIncident(*db, missing, {.by = byAlice}));
  EXPECT_FALSE(incidents::archiveIncident(*db, missing, byAlice));
  EXPECT_FALSE(incidents::unarchiveIncident(*db, missing, byAlice));
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM incident_events"), 0);
}

TEST_F(Lifecycle, OpeningAssignsPagesAndClimbsAsTheCallerDecided) {
  struct Case {
    const char* name;
    // Empty means nobody is on call; openIncident is handed this decision and does not make it.
    std::optional<int64_t> assignee;
    bool escalates;
    std::string after;
    std::vector<std::string> events;
    std::vector<std::string> notices;
  };
  // Carol has a topic unlike any other in this test, so "triggered:carol-topic" shows that the
  // page went to the assignee.
  seed::UserSpec withTopic{.ntfyTopic = "carol-topic"};
  const int64_t carol = seed::user(*db, "carol", withTopic);
  // clang-format off
  const std::vector<Case> cases = {
      {"assigned and on a ladder", carol, true, "triggered @carol esc=1/0", {"triggered", "assigned @carol"},
       {"triggered:carol-topic"}},
      {"nobody on call, no ladder, no fallback topic: no page", std::nullopt, false, "triggered", {"triggered"}, {}},
  };
  // clang-format on
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable because the same opening is submitted twice; the group key differs per
    // case so that the second case cannot join the first one's incident.
    const incidents::NewIncident opening{.teamID = teamID,
                                         .groupKey = "open-" + std::to_string(++n),
                                         .title = "HighLoad",
                                         .groupLabels = {{"alertname", "HighLoad"}},
                                         .assignee = c.assignee,
                                         .escalates = c.escalates};
    const int64_t id = incidents::openIncident(*db, opening, nc);
    EXPECT_EQ(state(id), c.after);
    EXPECT_EQ(events(id), c.events);
    EXPECT_EQ(notices(id), c.notices);
    EXPECT_EQ(incidents::existingOpenIncident(*db, teamID, opening.groupKey), id);

    // The group's incident is open: a second opening joins it and records nothing.
    EXPECT_EQ(incidents::openIncident(*db, opening, nc), id);
    // Compared with the same lists as before: a second opening that wrote anything would append to
    // them, for instance another "triggered" after "assigned @carol".
    EXPECT_EQ(events(id), c.events);
    EXPECT_EQ(notices(id), c.notices);
  }
}

}  // namespace
}  // namespace mirvak::test
