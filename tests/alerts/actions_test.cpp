// The incident actions through the router: the state machine, the bodies they
// refuse, who may act, who is recorded as the actor, and notes.
#include <atomic>
#include <thread>

#include "incidents_fixture.h"

namespace mirvak::test {
namespace {

// Runs incident actions as requests through the router and compares what the database holds
// afterwards with expected text. inState creates an incident in a named state, act sends an action
// on it, and rowOf and eventsOf turn the incident row and its timeline into short strings that
// tests compare whole. The fixture members are built in declaration order, users before the keys
// made for them, and SetUp then adds the memberships. Both users belong to teamA; teamB gets no
// member here, so its incidents are foreign to them.
class IncidentActions : public IncidentsTest {
 protected:
  int64_t teamA = team("ops");
  int64_t teamB = team("db");
  int64_t me = user("me");
  int64_t other = user("other");
  Header meKey = keyFor(me);
  Header otherKey = keyFor(other);

  void SetUp() override {
    member(teamA, me);
    member(teamA, other);
  }

  // Start states; escalation at level 2 shows which actions reset it.
  int64_t inState(const std::string& state, int64_t teamID = 0) {
    // Zero stands for teamA, because a default argument cannot name a non-static member. A state
    // that matches no branch below, such as "triggered", keeps the row's default status.
    if (!teamID) teamID = teamA;
    IncidentRow in;
    in.escalationLevel = 2;
    in.escalationLevelAt = 1000;
    if (state == "acknowledged") {
      in.status = "acknowledged";
      // Acknowledged by other, while the tests mostly act as me, so a replaced acknowledger would
      // show up in rowOf.
      in.acknowledgedBy = other;
      in.acknowledgedAt = kT0 + 60;
    } else if (state == "snoozed") {
      // Snoozing leaves the status alone; an hour ahead reads as +60m in rowOf.
      in.snoozedUntil = nowUnix() + 3600;
    } else if (state == "resolved" || state == "archived") {
      in.status = "resolved";
      in.resolvedAt = kT0 + 600;
      in.resolutionSource = "alerts";
      // A resolved incident starts with escalation cleared, so it reads esc=0/- and not the 2/1000
      // of the open states.
      in.escalationLevel = 0;
      in.escalationLevelAt.reset();
      // Archived is resolved plus a stamp at a fixed time, which rowOf can tell from one that was
      // just written.
      if (state == "archived") in.archivedAt = kT0 + 7200;
    }
    return incident(teamID, in);
  }

  // "<status> ack=<who> esc=<level>/<since> assigned=<who> snoozed=<+min>
  // resolved=<source> archived=<now|old>", "-" for an empty column.
  std::string rowOf(int64_t id) {
    // The result is dereferenced unchecked, so the id must exist. The LEFT JOINs keep the row when
    // nobody has acknowledged it or been assigned. Columns are read by position below, so a change
    // to the SELECT list must be carried through to the indexes.
    auto r = *db->queryRow(
        "SELECT i.status, ua.username, sa.name, i.acknowledged_at, i.escalation_level, i.escalation_level_at, "
        "uas.username, i.snoozed_until, i.resolution_source, i.resolved_at, i.archived_at "
        "FROM incidents i LEFT JOIN users ua ON ua.id = i.acknowledged_by "
        "LEFT JOIN service_accounts sa ON sa.id = i.acknowledged_by_service_account_id "
        "LEFT JOIN users uas ON uas.id = i.assigned_to WHERE i.id = $1",
        id);
    const int64_t now = nowUnix();
    auto opt = [](const std::optional<std::string>& s) { return s.value_or("-"); };
    // A person's name is taken before a service account's, and the account gets the prefix "sa:"
    // so that the two cannot be confused.
    std::string ack = r.opt_text(1) ? *r.opt_text(1) : r.opt_text(2) ? "sa:" + *r.opt_text(2) : "-";
    // A name without a time gives "me!", a time without a name gives "-!". The expected rows
    // contain no "!", so either mismatch fails the comparison.
    if ((ack != "-") != r.opt_i64(3).has_value()) ack += "!";  // who and when must go together
    std::string esc = std::to_string(r.i64(4)) + "/" + (r.isNull(5) ? "-" : std::to_string(r.i64(5)));
    std::string snoozed = "-";
    // Rounds to the nearest minute so that a slow test still matches. A 90 minute snooze read 20
    // seconds later has 5380 seconds left, and (5380 + 30) / 60 is still 90; the result drops to
    // 89 after more than 30 seconds.
    if (auto s = r.opt_i64(7)) snoozed = "+" + std::to_string((*s - now + 30) / 60) + "m";
    std::string resolved = opt(r.opt_text(8));
    if ((resolved != "-") != r.opt_i64(9).has_value()) resolved += "!";
    std::string archived = "-";
    // A stamp less than a minute old counts as written by the action under test.
    if (auto a = r.opt_i64(10)) archived = (now - *a) < 60 ? "now" : "old";
    return r.text(0) + " ack=" + ack + " esc=" + esc + " assigned=" + opt(r.opt_text(6)) + " snoozed=" + snoozed +
           " resolved=" + resolved + " archived=" + archived;
  }

  // "<type> [user=<name>] [sa=<name>] [actor=<name>] [<detail>]", oldest first.
  std::vector<std::string> eventsOf(int64_t id) {
    // Sorting by event id gives the order of insertion even when several events carry the same
    // second. The incident is joined only for its snoozed_until, which the snooze check below
    // needs.
    std::vector<std::string> out;
    for (const auto& r : db->query(
             "SELECT e.type, u.username, sa.name, au.username, e.detail, i.snoozed_until "
             "FROM incident_events e JOIN incidents i ON i.id = e.incident_id "
             "LEFT JOIN users u ON u.id = e.user_id LEFT JOIN service_accounts sa ON sa.id = e.service_account_id "
             "LEFT JOIN users au ON au.id = e.actor_user_id WHERE e.incident_id = $1 ORDER BY e.id",
             id)) {
      std::string s = r.text(0);
      if (auto u = r.opt_text(1)) s += " user=" + *u;
      if (auto sa = r.opt_text(2)) s += " sa=" + *sa;
      // Only a user actor is printed. A service account that assigns leaves no mark in this
      // string, and its column has to be queried separately.
      if (auto a = r.opt_text(3)) s += " actor=" + *a;
      // The end of a snooze depends on the clock, so it is replaced by <until>, but only if it
      // equals the incident's current snoozed_until. A detail that disagrees with the column is
      // printed as it is and fails the comparison.
      if (auto d = r.opt_text(4)) {
        // A snooze records its end as an RFC 3339 UTC time.
        if (r.text(0) == "snoozed" && r.opt_i64(5) && *d == rfc3339(*r.opt_i64(5))) s += " <until>";
        else s += " " + *d;
      }
      out.push_back(s);
    }
    return out;
  }

  // The action is appended to the path as given, so it may carry a further segment: "notes/12"
  // addresses a single note.
  Response act(const std::string& method, int64_t id, const std::string& action, const std::string& body,
               const Header& who) {
    return test::as(router, who).send(method, "/api/incidents/" + std::to_string(id) + "/" + action, body);
  }
};

// One row of the action table: start goes to inState, while row and events are the full texts
// expected from rowOf and eventsOf.
struct ActionCase {
  std::string method, action, body, start;
  int status;
  std::string error;  // empty for a success
  std::string row;
  std::vector<std::string> events;
};

// Every case gets an incident of its own, so the cases do not depend on their order. Comparing the
// whole row also catches an action that changes a column it should leave alone, such as an
// assignment that resets escalation.
TEST_F(IncidentActions, EachActionFromEachStartingState) {
  const std::string assignOther = "{\"user_id\":" + std::to_string(other) + "}";
  // The one message shared by the 409 cases. Archive and unarchive have no such case, since they
  // work on a resolved incident too.
  const std::string notOpen = "incident is resolved";
  // clang-format off
  const std::vector<ActionCase> cases = {
      {"POST", "acknowledge", "", "triggered", 200, "",
       "acknowledged ack=me esc=0/- assigned=- snoozed=- resolved=- archived=-", {"acknowledged user=me"}},
      // The first acknowledger stays and nothing is logged again.
      {"POST", "acknowledge", "", "acknowledged", 200, "",
       "acknowledged ack=other esc=2/1000 assigned=- snoozed=- resolved=- archived=-", {}},
      {"POST", "acknowledge", "", "snoozed", 200, "",
       "acknowledged ack=me esc=0/- assigned=- snoozed=+60m resolved=- archived=-", {"acknowledged user=me"}},
      {"POST", "acknowledge", "", "resolved", 409, notOpen,
       "resolved ack=- esc=0/- assigned=- snoozed=- resolved=alerts archived=-", {}},

      // Unacknowledge does not restart escalation: the level stays as it was.
      {"DELETE", "acknowledge", "", "acknowledged", 204, "",
       "triggered ack=- esc=2/1000 assigned=- snoozed=- resolved=- archived=-", {"unacknowledged user=me"}},
      {"DELETE", "acknowledge", "", "triggered", 204, "",
       "triggered ack=- esc=2/1000 assigned=- snoozed=- resolved=- archived=-", {"unacknowledged user=me"}},
      {"DELETE", "acknowledge", "", "resolved", 409, notOpen,
       "resolved ack=- esc=0/- assigned=- snoozed=- resolved=alerts archived=-", {}},

      {"POST", "resolve", "{\"resolution\":\"  restarted the database \\n\"}", "triggered", 200, "",
       "resolved ack=- esc=0/- assigned=- snoozed=- resolved=manual archived=-",
       {"resolved user=me", "resolution_note user=me restarted the database"}},
      {"POST", "resolve", "", "acknowledged", 200, "",
       "resolved ack=other esc=0/- assigned=- snoozed=- resolved=manual archived=-", {"resolved user=me"}},
      {"POST", "resolve", "{\"resolution\":\" \\t \"}", "snoozed", 200, "",
       "resolved ack=- esc=0/- assigned=- snoozed=+60m resolved=manual archived=-", {"resolved user=me"}},
      {"POST", "resolve", "{}", "resolved", 409, notOpen,
       "resolved ack=- esc=0/- assigned=- snoozed=- resolved=alerts archived=-", {}},

      {"POST", "assign", assignOther, "triggered", 200, "",
       "triggered ack=- esc=2/1000 assigned=other snoozed=- resolved=- archived=-", {"assigned user=other actor=me"}},
      {"POST", "assign", assignOther, "acknowledged", 200, "",
       "acknowledged ack=other esc=2/1000 assigned=other snoozed=- resolved=- archived=-",
       {"assigned user=other actor=me"}},
      {"POST", "assign", assignOther, "resolved", 409, notOpen,
       "resolved ack=- esc=0/- assigned=- snoozed=- resolved=alerts archived=-", {}},

      {"POST", "snooze", "{\"duration\":\"90m\"}", "triggered", 200, "",
       "triggered ack=- esc=2/1000 assigned=- snoozed=+90m resolved=- archived=-", {"snoozed user=me <until>"}},
      {"POST", "snooze", "{\"duration\":\"1h30m\"}", "acknowledged", 200, "",
       "acknowledged ack=other esc=2/1000 assigned=- snoozed=+90m resolved=- archived=-",
       {"snoozed user=me <until>"}},
      {"POST", "snooze", "{\"duration\":\"90m\"}", "resolved", 409, notOpen,
       "resolved ack=- esc=0/- assigned=- snoozed=- resolved=alerts archived=-", {}},

      {"DELETE", "snooze", "", "snoozed", 204, "",
       "triggered ack=- esc=2/1000 assigned=- snoozed=- resolved=- archived=-", {"unsnoozed user=me"}},
      {"DELETE", "snooze", "", "triggered", 204, "",
       "triggered ack=- esc=2/1000 assigned=- snoozed=- resolved=- archived=-", {"unsnoozed user=me"}},
      {"DELETE", "snooze", "", "resolved", 409, notOpen,
       "resolved ack=- esc=0/- assigned=- snoozed=- resolved=alerts archived=-", {}},

      // Archive ignores the status and stamps an archived incident again.
      {"POST", "archive", "", "triggered", 200, "",
       "triggered ack=- esc=2/1000 assigned=- snoozed=- resolved=- archived=now", {"archived user=me"}},
      {"POST", "archive", "", "resolved", 200, "",
       "resolved ack=- esc=0/- assigned=- snoozed=- resolved=alerts archived=now", {"archived user=me"}},
      {"POST", "archive", "", "archived", 200, "",
       "resolved ack=- esc=0/- assigned=- snoozed=- resolved=alerts archived=now", {"archived user=me"}},
      {"DELETE", "archive", "", "archived", 204, "",
       "resolved ack=- esc=0/- assigned=- snoozed=- resolved=alerts archived=-", {"unarchived user=me"}},
      {"DELETE", "archive", "", "triggered", 204, "",
       "triggered ack=- esc=2/1000 assigned=- snoozed=- resolved=- archived=-", {"unarchived user=me"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.action + " " + c.body + " on " + c.start);
    const int64_t id = inState(c.start);
    Response w = act(c.method, id, c.action, c.body, meKey);
    EXPECT_EQ(w.statusOr200(), c.status) << w.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(w), c.error);
    } else if (c.status == 204) {
      EXPECT_EQ(w.body, "");
    } else {
      // The answer is the incident as it now stands, without alerts.
      auto inc = parsed(w);
      EXPECT_EQ(inc.at("id").as_int64(), id);
      // The text from rowOf begins with the status, so cutting at the first space compares the
      // answer with what was stored.
      EXPECT_EQ(inc.at("status").as_string(), rowOf(id).substr(0, rowOf(id).find(' ')));
      EXPECT_FALSE(inc.as_object().contains("alerts"));
    }
    // Checked after refusals as well: a 409 has to leave the row as inState made it and the
    // timeline empty.
    EXPECT_EQ(rowOf(id), c.row);
    EXPECT_EQ(eventsOf(id), c.events);
  }
}

struct BodyCase {
  std::string action, body;
  int status;
  std::string error;
};

// All bodies go to the same incident, which works because none of them may change it; the two
// checks after the loop confirm that.
TEST_F(IncidentActions, MalformedBodiesAreRefusedWithTheFirstFailingCheck) {
  const int64_t id = inState("triggered");
  // Neighbouring rows tell the checks apart. "3600" has no unit and is an invalid duration, while
  // "0" gets past that and fails for not ending in the future. A user_id of 0 counts as absent,
  // "7" has the wrong type, and 987654 is well formed but matches no user, hence 404.
  const std::vector<BodyCase> cases = {
      {"resolve", "{", 400, "invalid request body"},
      {"resolve", "{\"resolution\":5}", 400, "invalid request body"},
      {"resolve", "[1]", 400, "invalid request body"},
      {"assign", "", 400, "invalid request body"},
      {"assign", "{}", 400, "user_id is required"},
      {"assign", "{\"user_id\":0}", 400, "user_id is required"},
      {"assign", "{\"user_id\":\"7\"}", 400, "invalid request body"},
      {"assign", "{\"user_id\":1.5}", 400, "invalid request body"},
      {"assign", "{\"user_id\":987654}", 404, "user not found"},
      {"snooze", "not json", 400, "invalid request body"},
      {"snooze", "{}", 400, "until or duration is required"},
      {"snooze", "{\"until\":\"\",\"duration\":\"\"}", 400, "until or duration is required"},
      {"snooze", "{\"until\":\"tomorrow\"}", 400, "invalid until (expected RFC3339)"},
      {"snooze", "{\"until\":\"2030-01-02 03:04:05Z\"}", 400, "invalid until (expected RFC3339)"},
      {"snooze", "{\"until\":\"2020-01-01T00:00:00Z\"}", 400, "snooze must end in the future"},
      {"snooze", "{\"duration\":\"2d\"}", 400, "invalid duration"},
      {"snooze", "{\"duration\":\"3600\"}", 400, "invalid duration"},
      {"snooze", "{\"duration\":\"0\"}", 400, "snooze must end in the future"},
      {"snooze", "{\"duration\":\"-5m\"}", 400, "snooze must end in the future"},
      {"snooze", "{\"duration\":60}", 400, "invalid request body"},
      {"notes", "{}", 400, "content is required"},
      {"notes", "{\"content\":\"\",\"pinned\":true}", 400, "content is required"},
      {"notes", "{\"content\":\"x\",\"pinned\":\"yes\"}", 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.body);
    Response w = act("POST", id, c.action, c.body, meKey);
    EXPECT_EQ(w.statusOr200(), c.status) << w.body;
    EXPECT_EQ(errorOf(w), c.error);
  }
  EXPECT_EQ(rowOf(id), "triggered ack=- esc=2/1000 assigned=- snoozed=- resolved=- archived=-");
  EXPECT_TRUE(eventsOf(id).empty());
}

// The duration sent along is unreadable and would be answered with 400 if it were looked at, so
// the 200 shows that until alone decides.
TEST_F(IncidentActions, SnoozeUntilWinsOverDurationAndIsStoredInUTCSeconds) {
  const int64_t id = inState("triggered");
  // Offset +02:00 and a fraction: stored as whole UTC seconds.
  Response w =
      act("POST", id, "snooze", "{\"until\":\"2099-01-02T03:04:05.750+02:00\",\"duration\":\"not a duration\"}", meKey);
  ASSERT_EQ(w.statusOr200(), 200) << w.body;
  // 03:04:05 at +02:00 is 01:04:05 UTC, and the .750 is dropped, not rounded up.
  const int64_t until = *parseRFC3339("2099-01-02T01:04:05Z");
  EXPECT_EQ(db->queryRow("SELECT snoozed_until FROM incidents WHERE id = $1", id)->i64(0), until);
  EXPECT_EQ(parsed(w).at("snoozed_until").as_string(), "2099-01-02T01:04:05Z");
  EXPECT_EQ(eventsOf(id), std::vector<std::string>{"snoozed user=me <until>"});
  // The <until> above only proves that detail and column agree; this pins the exact text that is
  // logged.
  EXPECT_EQ(db->queryRow("SELECT detail FROM incident_events WHERE incident_id = $1", id)->text(0),
            "2099-01-02T01:04:05Z");

  // A fractional duration is measured from now.
  const int64_t before = nowUnix();
  // Snoozing again replaces the end in 2099, so a snoozed incident can be given an earlier end.
  ASSERT_EQ(act("POST", id, "snooze", "{\"duration\":\"1.5h\"}", meKey).statusOr200(), 200);
  const int64_t stored = db->queryRow("SELECT snoozed_until FROM incidents WHERE id = $1", id)->i64(0);
  // 1.5h is 5400 seconds. The server reads its clock between the two readings here, so the stored
  // end must lie between before + 5400 and the later reading + 5400.
  EXPECT_GE(stored, before + 5400);
  EXPECT_LE(stored, nowUnix() + 5400);
}

TEST_F(IncidentActions, OnlyTheCallersTeamsIncidentsCanBeWorked) {
  const int64_t foreign = inState("triggered", teamB);
  int64_t saID = 0;
  // Created with team 0 in place of a team's id. The loop expects it to be turned away from a
  // teamA incident as well.
  const Header instanceSA = serviceAccount("robot", 0, &saID);
  // The note id in the last route need not exist, because the incident is looked up before the
  // note.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "acknowledge"}, {"DELETE", "acknowledge"}, {"POST", "resolve"}, {"POST", "assign"},
      {"POST", "snooze"},      {"DELETE", "snooze"},      {"POST", "archive"}, {"DELETE", "archive"},
      {"POST", "notes"},       {"DELETE", "notes/1"},
  };
  // Bodies that would be refused show that visibility is checked first.
  for (const auto& [method, action] : routes) {
    SCOPED_TRACE(method + " " + action);
    // With this body a parse error would answer 400, so a 404 means the caller's access was
    // decided before the body was read.
    Response w = act(method, foreign, action, "{not json", meKey);
    EXPECT_EQ(w.statusOr200(), 404);
    EXPECT_EQ(errorOf(w), "incident not found");
    // An id that does not exist gets the same message as a foreign incident, so the answer does
    // not tell a caller which ids are in use.
    w = act(method, 987654321, action, "{}", meKey);
    EXPECT_EQ(errorOf(w), "incident not found");
    // A fresh teamA incident for every route, so it is the caller that causes the refusal and not
    // the incident's state.
    w = act(method, inState("triggered"), action, "{}", instanceSA);
    EXPECT_EQ(errorOf(w), "incident not found");
    // Written out because act takes only a number. The whole segment has to be numeric; "12x" is
    // not read as 12.
    w = test::as(router, meKey).send(method, "/api/incidents/12x/" + action, "{}");
    EXPECT_EQ(w.statusOr200(), 400);
    EXPECT_EQ(errorOf(w), "invalid incident id");
  }
  EXPECT_TRUE(eventsOf(foreign).empty());
  EXPECT_EQ(rowOf(foreign), "triggered ack=- esc=2/1000 assigned=- snoozed=- resolved=- archived=-");
}

TEST_F(IncidentActions, AFailedTimelineWriteUndoesTheWholeAction) {
  const std::string assignOther = "{\"user_id\":" + std::to_string(other) + "}";
  struct FailCase {
    std::string method, action, body, start;
  };
  // Each start state is one from which the action would succeed. Otherwise a 409 could come first
  // and the failing event write would never be reached.
  const std::vector<FailCase> cases = {
      {"POST", "acknowledge", "", "triggered"},
      {"DELETE", "acknowledge", "", "acknowledged"},
      {"POST", "resolve", "{\"resolution\":\"restarted\"}", "triggered"},
      {"POST", "assign", assignOther, "triggered"},
      {"POST", "snooze", "{\"duration\":\"1h\"}", "triggered"},
      {"DELETE", "snooze", "", "snoozed"},
      {"POST", "archive", "", "triggered"},
      {"DELETE", "archive", "", "archived"},
      {"POST", "notes", "{\"content\":\"x\"}", "triggered"},
  };
  // Kept in the same order as cases, so index i joins a case to its incident and to the row text
  // taken before the table is altered.
  std::vector<std::pair<int64_t, std::string>> before;
  for (const auto& c : cases) {
    const int64_t id = inState(c.start);
    before.emplace_back(id, rowOf(id));
  }
  // The incident change succeeds; the event that records it cannot be written.
  db->exec("ALTER TABLE incident_events RENAME COLUMN created_at TO created_at_gone");
  // All actions run while the column is missing. rowOf reads no event columns, so the incidents
  // can still be compared.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.action + " on " + c.start);
    Response w = act(c.method, before[i].first, c.action, c.body, meKey);
    EXPECT_EQ(w.statusOr200(), 500);
    // The fixed body shows that the database's own error text does not reach the caller.
    EXPECT_EQ(w.body, "{\"error\":\"internal error\"}\n");
  }
  db->exec("ALTER TABLE incident_events RENAME COLUMN created_at_gone TO created_at");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method + " " + cases[i].action);
    // An incident update that was kept although its event failed would show here. For the note the
    // row says nothing, and the empty timeline is the real check. The snoozed case still matches
    // because rowOf rounds to minutes.
    EXPECT_EQ(rowOf(before[i].first), before[i].second);
    EXPECT_TRUE(eventsOf(before[i].first).empty());
  }
}

TEST_F(IncidentActions, ServiceAccountActsAsItselfAndIsRecordedAsSuch) {
  int64_t saID = 0;
  const Header sa = serviceAccount("deploy-bot", teamA, &saID);
  const int64_t id = inState("triggered");

  Response w = act("POST", id, "acknowledge", "", sa);
  ASSERT_EQ(w.statusOr200(), 200) << w.body;
  // The object is held by value, so it outlives the temporary that parsed returns.
  auto inc = parsed(w).as_object();
  EXPECT_EQ(inc.at("acknowledged_by_service_account_id").as_int64(), saID);
  EXPECT_EQ(inc.at("acknowledged_by_service_account").as_string(), "deploy-bot");
  // The person's fields are left out, not sent as null, when a service account acknowledged.
  EXPECT_FALSE(inc.contains("acknowledged_by_id"));
  EXPECT_FALSE(inc.contains("acknowledged_by"));
  EXPECT_TRUE(inc.contains("acknowledged_at"));

  // Resolve comes last because assign answers 409 once the incident is resolved.
  ASSERT_EQ(act("POST", id, "assign", "{\"user_id\":" + std::to_string(me) + "}", sa).statusOr200(), 200);
  ASSERT_EQ(act("POST", id, "resolve", "{\"resolution\":\"rolled back\"}", sa).statusOr200(), 200);
  // "assigned user=me" names the assignee. Its actor is a service account, which eventsOf does not
  // print, so the next query reads the actor columns directly.
  EXPECT_EQ(eventsOf(id),
            (std::vector<std::string>{"acknowledged sa=deploy-bot", "assigned user=me", "resolved sa=deploy-bot",
                                      "resolution_note sa=deploy-bot rolled back"}));
  // The assignment names its actor in the actor columns, never in user_id.
  auto actor = db->queryRow(
      "SELECT actor_user_id, actor_service_account_id FROM incident_events "
      "WHERE incident_id = $1 AND type = 'assigned'",
      id);
  EXPECT_TRUE(actor->isNull(0));
  EXPECT_EQ(actor->i64(1), saID);
}

TEST_F(IncidentActions, AcknowledgedIncidentAnswersWithItsFullRecord) {
  IncidentRow row;
  // Sets the optional texts so that their keys appear in the answer; the trigger time is left to
  // the row's default.
  row.title = "HighLoad (job=node)";
  row.groupLabels = {{"alertname", "HighLoad"}, {"job", "node"}};
  row.severity = "critical";
  row.groupKey = "G1";
  const int64_t id = incident(teamA, row);
  Response w = act("POST", id, "acknowledge", "", meKey);
  ASSERT_EQ(w.statusOr200(), 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  auto inc = parsed(w);
  // The complete list is compared, so an extra key fails as surely as a missing one. Columns
  // without a value, such as the assignee or the snooze end, have no key, while the note counts
  // are present even though the incident has no notes.
  EXPECT_EQ(keysOf(inc), (std::vector<std::string>{"escalation_level", "team_id", "team_name", "id", "group_key",
                                                   "title", "group_labels", "status", "severity", "triggered_at",
                                                   "acknowledged_by_id", "acknowledged_by", "acknowledged_at",
                                                   "note_count", "resolution_note_count", "alert_count"}));
  EXPECT_EQ(inc.at("team_name").as_string(), "ops");
  EXPECT_EQ(inc.at("triggered_at").as_string(), "2026-03-01T10:00:00Z");
  EXPECT_EQ(inc.at("acknowledged_by").as_string(), "me");
  EXPECT_EQ(inc.at("acknowledged_by_id").as_int64(), me);
  const std::string ackAt(inc.at("acknowledged_at").as_string());
  // A time such as 2026-03-01T10:00:00Z has 20 characters: 10 for the date, the T, 8 for the time
  // and the Z. A fraction or a numeric offset would make it longer.
  EXPECT_EQ(ackAt.size(), 20u) << ackAt;  // whole seconds, Z
  EXPECT_EQ(ackAt.back(), 'Z');
}

TEST_F(IncidentActions, ConcurrentAcknowledgementsRecordOneAcknowledger) {
  const int64_t id = inState("triggered");
  std::vector<Header> keys;
  // Users, memberships and keys are all created before the first thread starts, so only the
  // acknowledgements themselves race.
  for (int i = 0; i < 6; ++i) {
    const int64_t u = user("racer" + std::to_string(i));
    member(teamA, u);
    keys.push_back(keyFor(u));
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (const auto& k : keys)
    threads.emplace_back([&, k] {
      // Threads only count successes; the expectations run on the main thread after the joins.
      if (act("POST", id, "acknowledge", "", k).statusOr200() == 200) ++ok;
    });
  // The threads refer to locals of this test, so they must have ended before those are read or go
  // out of scope.
  for (auto& t : threads) t.join();
  // Losing the race is no error: a late caller gets 200, like an acknowledge on an incident that
  // is already acknowledged. The single event counted next shows that only one of them took
  // effect.
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(
      db->queryRow("SELECT count(*) FROM incident_events WHERE incident_id = $1 AND type = 'acknowledged'", id)->i64(0),
      1);
  auto row = db->queryRow(
      "SELECT e.user_id = i.acknowledged_by FROM incidents i JOIN incident_events e ON e.incident_id = i.id "
      "WHERE i.id = $1",
      id);
  EXPECT_TRUE(row->boolean(0));  // the logged acknowledger is the stored one
}

TEST_F(IncidentActions, NotesAreAddedByAnyMemberAndTakenBackOnlyByTheirAuthor) {
  const int64_t id = inState("archived");  // notes ignore status and archive
  // Content is only refused when it is empty. Two blanks make a note here, whereas a resolve with
  // a blank resolution writes none.
  Response w = act("POST", id, "notes", "{\"content\":\"  \",\"pinned\":false}", meKey);
  ASSERT_EQ(w.statusOr200(), 201) << w.body;
  auto note = parsed(w);
  EXPECT_EQ(keysOf(note),
            (std::vector<std::string>{"id", "incident_id", "type", "user_id", "username", "detail", "created_at"}));
  EXPECT_EQ(note.at("type").as_string(), "note");
  EXPECT_EQ(note.at("detail").as_string(), "  ");  // blanks are stored unchanged
  EXPECT_EQ(note.at("username").as_string(), "me");
  EXPECT_EQ(note.at("incident_id").as_int64(), id);
  const int64_t noteID = note.at("id").as_int64();
  EXPECT_EQ(note.at("created_at").as_string(),
            rfc3339(db->queryRow("SELECT created_at FROM incident_events WHERE id = $1", noteID)->i64(0)));

  w = act("POST", id, "notes", "{\"content\":\"check the replica lag first\",\"pinned\":true}", otherKey);
  ASSERT_EQ(w.statusOr200(), 201);
  // The pinned flag is expressed by the event type, the same type that resolve gives its
  // resolution text.
  EXPECT_EQ(parsed(w).at("type").as_string(), "resolution_note");
  const int64_t pinnedID = parsed(w).at("id").as_int64();

  int64_t saID = 0;
  const Header sa = serviceAccount("notes-bot", teamA, &saID);
  w = act("POST", id, "notes", "{\"content\":\"from automation\"}", sa);
  ASSERT_EQ(w.statusOr200(), 201);
  EXPECT_EQ(keysOf(parsed(w)), (std::vector<std::string>{"id", "incident_id", "type", "service_account_id",
                                                         "service_account_name", "detail", "created_at"}));
  EXPECT_EQ(parsed(w).at("service_account_name").as_string(), "notes-bot");
  const int64_t saNoteID = parsed(w).at("id").as_int64();

  auto inc = parsed(get("/api/incidents/" + std::to_string(id), meKey));
  // The two kinds are counted apart: the notes by me and by the service account make 2, and the
  // pinned one makes 1.
  EXPECT_EQ(inc.at("note_count").as_int64(), 2);
  EXPECT_EQ(inc.at("resolution_note_count").as_int64(), 1);

  // An event by me that is no note. Since the caller matches, the refusal to delete it must come
  // from its type.
  const int64_t ackEvent = event(id, "acknowledged", me);
  auto deleteNote = [&](int64_t eventID, const Header& who) {
    return act("DELETE", id, "notes/" + std::to_string(eventID), "", who);
  };
  struct DeleteCase {
    std::string what;
    int64_t eventID;
    Header who;
    int status;
    std::string error;
  };
  // The order matters. Refused attempts come before the owner's delete, whose 204 then proves that
  // the note survived them, and "own note again" has to follow "own note". Someone else's note
  // gets the same 404 as a missing one.
  const std::vector<DeleteCase> cases = {
      {"another user's note", pinnedID, meKey, 404, "note not found"},
      {"a person's note by a service account", noteID, sa, 404, "note not found"},
      {"a service account's note by a person", saNoteID, otherKey, 404, "note not found"},
      {"an event that is not a note", ackEvent, meKey, 404, "note not found"},
      {"a missing note", 987654, meKey, 404, "note not found"},
      {"own note", noteID, meKey, 204, ""},
      {"own note again", noteID, meKey, 404, "note not found"},
      {"own pinned note", pinnedID, otherKey, 204, ""},
      {"the service account's own note", saNoteID, sa, 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response d = deleteNote(c.eventID, c.who);
    EXPECT_EQ(d.statusOr200(), c.status) << d.body;
    // For a 204 the expected error is empty, and the body itself is compared with it, so a success
    // must also have no content.
    EXPECT_EQ(c.error.empty() ? d.body : errorOf(d), c.error);
  }
  Response bad = act("DELETE", id, "notes/abc", "", meKey);
  EXPECT_EQ(bad.statusOr200(), 400);
  EXPECT_EQ(errorOf(bad), "invalid note id");
  // Only the acknowledgement is left: deleting a note removes its event and logs nothing in its
  // place.
  EXPECT_EQ(eventsOf(id), std::vector<std::string>{"acknowledged user=me"});
}

// Resolving with a text writes two events. The text is one of them and can be deleted through the
// notes route like any note.
TEST_F(IncidentActions, ResolutionTextCanBeTakenBackByWhoResolved) {
  const int64_t id = inState("triggered");
  ASSERT_EQ(act("POST", id, "resolve", "{\"resolution\":\"failed over\"}", meKey).statusOr200(), 200);
  const int64_t noteID =
      db->queryRow("SELECT id FROM incident_events WHERE incident_id = $1 AND type = 'resolution_note'", id)->i64(0);
  // The other user is a member of the same team, so this 404 is about who wrote the text and not
  // about access to the incident.
  EXPECT_EQ(act("DELETE", id, "notes/" + std::to_string(noteID), "", otherKey).statusOr200(), 404);
  EXPECT_EQ(act("DELETE", id, "notes/" + std::to_string(noteID), "", meKey).statusOr200(), 204);
  // Only the text is gone; the event that records who resolved the incident stays.
  EXPECT_EQ(eventsOf(id), std::vector<std::string>{"resolved user=me"});
}

}  // namespace
}  // namespace mirvak::test
