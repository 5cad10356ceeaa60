// The escalation engine: levels, rounds, exhaustion and the event details,
// driven by running one pass at chosen moments; and the re-check that keeps
// an answered incident from being paged.
#include <map>
#include <thread>

#include "paging/paging_fixture.h"
#include "support/log_capture.h"

namespace mirvak::test {
namespace {

class Engine : public PagingTest {
 protected:
  int64_t teamID = team("ops");
  int64_t alice = person("alice", "alice-topic");
  int64_t bob = person("bob", "bob-topic");
  int64_t carol = person("carol", "carol-topic");

  // Opens an incident on the team as ingestion does, returning it and the
  // moment its level-1 wait started.
  std::pair<int64_t, int64_t> open() {
    const int64_t id = incident(teamID);
    paging::startEscalation(*db, id, teamID);
    return {id, db->queryRow("SELECT coalesce(escalation_level_at, 0) FROM incidents WHERE id = $1", id)->i64(0)};
  }
  paging::escalationPassResult pass(int64_t now) { return paging::escalate({}, *db, nc, now); }
  // "level/round" of the incident.
  std::string where(int64_t id) {
    auto r =
        db->queryRow("SELECT escalation_level, escalation_round, escalation_level_at FROM incidents WHERE id = $1", id);
    return fmt::format("{}/{}{}", r->i64(0), r->i64(1), r->isNull(2) == (r->i64(0) == 0) ? "" : " (inconsistent)");
  }
  std::string page(const std::string& topic, int64_t user) { return "escalated:" + topic + ":" + std::to_string(user); }
};

TEST_F(Engine, StartingPutsTheIncidentAtLevelOneOnlyWithALadder) {
  auto [noPolicy, _a] = open();
  EXPECT_EQ(where(noPolicy), "0/0");
  ladder(teamID, {});  // a policy row without levels
  auto [noLevels, _b] = open();
  EXPECT_EQ(where(noLevels), "0/0");
  ladder(teamID, {{300, {{"user", alice}}}});
  auto [escalating, at] = open();
  EXPECT_EQ(where(escalating), "1/0");
  // The wait starts at the time of opening; the 5 seconds are slack for a slow run.
  EXPECT_GE(at, nowUnix() - 5);
  EXPECT_TRUE(outbox(escalating).empty());  // level 1 is not paged at open

  // Incidents opened before the ladder existed never escalate.
  pass(at + 100000);
  EXPECT_EQ(where(noPolicy), "0/0");
  EXPECT_TRUE(outbox(noPolicy).empty());

  paging::stopEscalation(*db, escalating);
  EXPECT_EQ(where(escalating), "0/0");
}

TEST_F(Engine, ClimbsRestartsAndEndsOnTheFallbackTopic) {
  NotifyConfig withInstanceFallback = nc;
  // Both fallbacks are set so that the last paging step shows which one wins: the team's own topic
  // is paged, not the instance's.
  withInstanceFallback.FallbackTopic = "instance-fallback";
  ladder(teamID, {{300, {{"user", alice}}}, {600, {{"user", bob}, {"user", carol}}}}, 1, "team-fallback");
  auto [id, t] = open();

  struct Step {
    int64_t at;  // seconds after open
    std::string where;
    std::vector<std::string> newPages;
    std::string detail;
  };
  // Level 1 waits 300 seconds and level 2 waits 600, with one repeat. The moves therefore fall at
  // 300, 300 + 600 = 900, 900 + 300 = 1200 and 1200 + 600 = 1800. The steps at 299 and 899 sit one
  // second before a move. The stored round counts from 0 while the event text counts from 1, so
  // round 1 reads "round 2".
  const std::vector<Step> steps = {
      {299, "1/0", {}, ""},
      {300, "2/0", {page("bob-topic", bob), page("carol-topic", carol)}, "level 2: bob, carol"},
      {899, "2/0", {}, ""},  // waits are measured from the step before
      {900, "1/1", {page("alice-topic", alice)}, "level 1 (round 2): alice"},
      {1200, "2/1", {page("bob-topic", bob), page("carol-topic", carol)}, "level 2: bob, carol"},
      {1800, "0/1", {"escalated:team-fallback:-"}, "escalation exhausted: paged team-fallback"},
      {90000, "0/1", {}, ""},
  };
  // Sizes of the outbox and event list after the previous step. Both lists grow over the whole
  // climb, so each step compares just what was added since.
  size_t pages = 0, events = 0;
  for (const auto& s : steps) {
    paging::escalate({}, *db, withInstanceFallback, t + s.at);
    SCOPED_TRACE(s.at);
    EXPECT_EQ(where(id), s.where);
    const auto all = outbox(id);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(pages), all.end()), s.newPages);
    pages = all.size();
    const auto d = details(id, "escalated");
    if (!s.detail.empty()) {
      // Must be an ASSERT, as back() on an empty vector is undefined.
      ASSERT_EQ(d.size(), events + 1);
      EXPECT_EQ(d.back(), s.detail);
    }
    events = d.size();
  }
  // The people paged appear in the detail text alone; the event row itself is tied to no user and
  // no alert.
  EXPECT_EQ(scalar("SELECT count(*) FROM incident_events WHERE incident_id = $1 AND type = 'escalated' "
                   "AND (user_id IS NOT NULL OR alert_id IS NOT NULL)",
                   id),
            0);
}

// With a single level, the end of its wait leads straight to the next round or to exhaustion. With
// no repeat, the pass at 60 exhausts the ladder and those at 120 and 180 must add nothing. With
// one repeat, the pass at 60 pages alice for round 2 and the pass at 120 exhausts it.
TEST_F(Engine, OneLevelLadders) {
  struct Case {
    int64_t repeat;
    std::string fallback;
    std::vector<std::string> pages;
    std::vector<std::string> details;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {0, "", {}, {"escalation exhausted: no fallback topic configured"}},
      {0, "fb", {"escalated:fb:-"}, {"escalation exhausted: paged fb"}},
      {1, "", {page("alice-topic", alice)}, {"level 1 (round 2): alice", "escalation exhausted: no fallback topic configured"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    ladder(teamID, {{60, {{"user", alice}}}}, c.repeat, c.fallback);
    auto [id, t] = open();
    pass(t + 60);
    pass(t + 120);
    pass(t + 180);
    EXPECT_EQ(outbox(id), c.pages) << c.repeat << c.fallback;
    EXPECT_EQ(details(id, "escalated"), c.details) << c.repeat << c.fallback;
    // Exhaustion resets the level but keeps the round, which therefore equals the number of
    // repeats.
    EXPECT_EQ(where(id), fmt::format("0/{}", c.repeat));
  }
}

TEST_F(Engine, WhoALevelPages) {
  const int64_t quiet = person("quiet");              // no topic
  const int64_t gone = person("gone", "gone-topic");  // disabled
  disable(gone);
  struct Case {
    std::string name;
    std::vector<Target> targets;
    bool dayHasEntry;
    std::vector<std::string> pages;
    std::string detail;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"on call without an entry today", {{"oncall", std::nullopt}}, false, {}, "level 2: nobody reachable"},
      {"on call today", {{"oncall", std::nullopt}}, true, {page("bob-topic", bob)}, "level 2: bob"},
      {"named twice", {{"user", bob}, {"oncall", std::nullopt}, {"user", bob}}, true, {page("bob-topic", bob)},
       "level 2: bob"},
      {"skipped people", {{"user", quiet}, {"user", gone}, {"user", carol}}, false, {page("carol-topic", carol)},
       "level 2: carol"},
  };
  // clang-format on
  for (const auto& c : cases) {
    db->exec("DELETE FROM schedule_entries WHERE team_id = $1", teamID);
    if (c.dayHasEntry) onCall(teamID, bob);
    ladder(teamID, {{60, {{"user", alice}}}, {60, c.targets}});
    auto [id, t] = open();
    const auto r = pass(t + 60);
    EXPECT_EQ(outbox(id), c.pages) << c.name;
    EXPECT_EQ(details(id, "escalated"), std::vector<std::string>{c.detail}) << c.name;
    EXPECT_EQ(where(id), "2/0") << c.name;  // a step even when nobody was reachable
    EXPECT_EQ(r.failed, 0) << c.name;
  }
}

// A person whose first rule step is on a channel this server cannot send on
// is still paged by their next method, and the level's event says which step
// was left out; with no usable method at all it says why nobody was paged.
TEST_F(Engine, ALevelSaysWhichRuleStepsItLeftOut) {
  nc.BaseURL = "";  // no push server
  struct Case {
    const char* name;
    bool smtp;
    const char* queued;  // "channel:address+delay" per row
    const char* detail;
  };
  const Case cases[] = {
      {"mail configured: the mail at once", true, "email:dana@example.com+0",
       "level 2: dana (dana: ntfy is not configured on this server; paging by email instead)"},
      {"no mail either", false, "",
       "level 2: nobody reachable (dana: ntfy, email are not configured on this server; no other method to page by)"},
  };
  const int64_t dana = person("dana");
  std::vector<int64_t> methods;
  for (const auto& [kind, address] : {std::pair{"ntfy", "dana-topic"}, std::pair{"email", "dana@example.com"}})
    methods.push_back(db->queryRow("INSERT INTO contact_methods (user_id, kind, address, verified_at, created_at) "
                                   "VALUES ($1, $2, $3, 1, 1) RETURNING id",
                                   dana, kind, address)
                          ->i64(0));
  for (size_t i = 0; i < methods.size(); ++i)
    db->exec(
        "INSERT INTO notification_rules (user_id, position, contact_method_id, delay_seconds) "
        "VALUES ($1, $2, $3, $4)",
        dana, static_cast<int64_t>(i), methods[i], static_cast<int64_t>(i * 300));
  ladder(teamID, {{60, {{"user", alice}}}, {60, {{"user", dana}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nc.Smtp = {};
    if (c.smtp) {
      nc.Smtp.URL = "smtp://127.0.0.1:1";  // never reached: only what is queued counts here
      nc.Smtp.From = "pager@example.com";
    }
    auto [id, t] = open();
    pass(t + 60);
    EXPECT_EQ(db->queryRow("SELECT coalesce(string_agg(channel || ':' || topic || '+' || (send_after - created_at), "
                           "',' ORDER BY id), '') FROM notifications WHERE incident_id = $1 AND user_id = $2",
                           id, dana)
                  ->text(0),
              c.queued);
    EXPECT_EQ(details(id, "escalated"), std::vector<std::string>{c.detail});
    EXPECT_EQ(where(id), "2/0");
  }
}

TEST_F(Engine, OnlyUnansweredIncidentsAdvance) {
  ladder(teamID, {{60, {{"user", alice}}}, {60, {{"user", bob}}}});
  struct Case {
    std::string name;
    // Every statement is run with both parameters. Those that have no use for the time still
    // mention $2 with a cast, since PostgreSQL must be able to work out a type for each parameter
    // it is given.
    std::string change;  // SQL run on the incident ($1) and now ($2)
    bool advances;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"triggered", "SELECT $1::bigint, $2::bigint", true},
      {"acknowledged", "UPDATE incidents SET status = 'acknowledged' WHERE id = $1 AND $2::bigint IS NOT NULL", false},
      {"resolved", "UPDATE incidents SET status = 'resolved', resolved_at = $2 WHERE id = $1", false},
      {"archived", "UPDATE incidents SET archived_at = $2 WHERE id = $1", false},
      {"snoozed", "UPDATE incidents SET snoozed_until = $2 + 3600 WHERE id = $1", false},
      {"snooze over", "UPDATE incidents SET snoozed_until = $2 - 1 WHERE id = $1", true},
      {"level 0", "UPDATE incidents SET escalation_level = 0, escalation_level_at = NULL WHERE id = $1 AND $2::bigint IS NOT NULL",
       false},
      {"ladder shortened", "UPDATE incidents SET escalation_level = 3 WHERE id = $1 AND $2::bigint IS NOT NULL", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto [id, t] = open();
    // The change and the pass share the moment t + 600, so snoozes are relative to the pass clock
    // and not to the wall clock. The 60-second wait is long over by then, which leaves the change
    // as the one thing that can stop an advance. In the last case level 3 lies beyond the
    // two-level ladder, and the incident stays put.
    db->exec(c.change, id, t + 600);
    pass(t + 600);
    EXPECT_EQ(!outbox(id).empty(), c.advances) << c.name;
    EXPECT_EQ(details(id, "escalated").size(), c.advances ? 1u : 0u) << c.name;
  }
}

TEST_F(Engine, AnAdvanceRechecksItsIncident) {
  ladder(teamID, {{60, {{"user", alice}}}, {60, {{"user", bob}}}});
  auto [id, t] = open();
  const paging::Pending read{id, teamID, 1, 0, t};

  // Acknowledged after the pass read its candidates: nothing happens.
  db->exec("UPDATE incidents SET status = 'acknowledged' WHERE id = $1", id);
  EXPECT_FALSE(paging::advanceEscalation({}, *db, read, t + 60, nc));
  EXPECT_TRUE(outbox(id).empty());
  db->exec("UPDATE incidents SET status = 'triggered' WHERE id = $1", id);

  // Acknowledged by a transaction that commits while the advance waits for
  // the row: the advance sees the acknowledgement, not the old row.
  {
    db::Tx ackTx(*db);
    ASSERT_TRUE(incidents::acknowledgeIncident(ackTx, id, carol));
    bool advanced = true;
    std::thread advance([&] { advanced = paging::advanceEscalation({}, *db, read, t + 60, nc); });
    // Wait until the advance is blocked on the row lock.
    EXPECT_TRUE(waitForLockWaiters(*db, {.queryLike = "%FOR UPDATE%"}));
    ackTx.commit();
    advance.join();
    EXPECT_FALSE(advanced);
  }
  EXPECT_TRUE(outbox(id).empty());
  EXPECT_TRUE(details(id, "escalated").empty());
  EXPECT_EQ(where(id), "0/0");

  // A candidate read at another level (a stale read) is not moved either.
  auto [other, t2] = open();
  EXPECT_FALSE(paging::advanceEscalation({}, *db, {other, teamID, 2, 0, t2}, t2 + 60, nc));
  EXPECT_TRUE(paging::advanceEscalation({}, *db, {other, teamID, 1, 0, t2}, t2 + 60, nc));
  EXPECT_EQ(outbox(other), std::vector<std::string>{page("bob-topic", bob)});
}

TEST_F(Engine, AFailedAdvanceLeavesNothingBehindAndThePassGoesOn) {
  ladder(teamID, {{60, {{"user", alice}}}, {60, {{"user", bob}}}});
  auto [first, t] = open();
  auto [second, t2] = open();
  // The first incident's event cannot be written: its advance must roll back whole.
  db->exec("ALTER TABLE incident_events ADD CONSTRAINT no_first CHECK (incident_id <> " + std::to_string(first) + ")");
  LogCapture logs;
  // The two incidents may have been opened in different seconds; counting from the later one makes
  // both waits over in the same pass.
  const auto r = pass(std::max(t, t2) + 60);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.advanced, 1);
  EXPECT_TRUE(outbox(first).empty());
  // The level change, the pages and the event are written together, so the rejected event also
  // takes back the move to level 2 and bob's page. The incident stays due at level 1.
  EXPECT_EQ(where(first), "1/0");
  EXPECT_EQ(outbox(second), std::vector<std::string>{page("bob-topic", bob)});
  bool logged = false;
  // Compares just the start of each message, because the rest is the text of the database error.
  for (const auto& m : logs.messages())
    logged = logged || m.rfind(fmt::format("escalation: advance incident {}: ", first), 0) == 0;
  EXPECT_TRUE(logged);
}

// A pass advances its due incidents many at a time: every incident still
// gets what it would get alone, whatever its neighbours in the pass are.
TEST_F(Engine, APassOverManyTeamsGivesEachIncidentItsOwnStep) {
  const int64_t dev = team("dev");
  const int64_t web = team("web");
  const int64_t dave = person("dave", "dave-topic");
  // On call at any instant: bob for ops, dave for web (dev names nobody).
  for (auto [t, who] : {std::pair{teamID, bob}, std::pair{web, dave}})
    db->exec(
        "INSERT INTO schedule_overrides (team_id, user_id, start_at, end_at, created_at) "
        "VALUES ($1, $2, 0, 4000000000000, 0)",
        t, who);
  ladder(teamID, {{60, {{"user", alice}}}, {60, {{"oncall", std::nullopt}, {"user", carol}}}});
  ladder(dev, {{60, {{"user", alice}}}}, 0, "dev-fallback");
  ladder(web, {{60, {{"user", alice}}}, {60, {{"oncall", std::nullopt}}}});
  struct Expect {
    std::string where;
    std::vector<std::string> pages;
    std::string detail;
  };
  const std::map<int64_t, Expect> byTeam = {
      {teamID, {"2/0", {page("bob-topic", bob), page("carol-topic", carol)}, "level 2: bob, carol"}},
      {dev, {"0/0", {"escalated:dev-fallback:-"}, "escalation exhausted: paged dev-fallback"}},
      {web, {"2/0", {page("dave-topic", dave)}, "level 2: dave"}},
  };
  // More incidents than one transaction takes, the teams interleaved.
  const int64_t t = nowUnix() - 600;
  db->exec(
      "INSERT INTO incidents (team_id, group_key, title, status, triggered_at, escalation_level, escalation_level_at) "
      "SELECT (ARRAY[$1, $2, $3]::bigint[])[1 + g % 3], 'k' || g, 'Esc', 'triggered', $4::bigint, 1, $4::bigint "
      "FROM generate_series(1, 450) g",
      teamID, dev, web, t);
  const auto r = pass(t + 60);
  EXPECT_EQ(r.due, 450);
  EXPECT_EQ(r.advanced, 450);
  EXPECT_EQ(r.failed, 0);
  for (const auto& row : db->query("SELECT id, team_id FROM incidents ORDER BY id")) {
    const int64_t id = row.i64(0);
    const Expect& e = byTeam.at(row.i64(1));
    SCOPED_TRACE(id);
    EXPECT_EQ(where(id), e.where);
    EXPECT_EQ(outbox(id), e.pages);
    EXPECT_EQ(details(id, "escalated"), std::vector<std::string>{e.detail});
  }
}

TEST_F(Engine, APassWaitingForAnIncidentSeesItAnsweredAndStillPagesTheOthers) {
  ladder(teamID, {{60, {{"user", alice}}}, {60, {{"user", bob}}}});
  auto [first, t] = open();
  auto [second, t2] = open();
  paging::escalationPassResult r;
  {
    db::Tx ackTx(*db);
    ASSERT_TRUE(incidents::acknowledgeIncident(ackTx, first, carol));
    std::thread running([&] { r = pass(std::max(t, t2) + 60); });
    // The pass read both as due and now waits for the first one's lock.
    EXPECT_TRUE(waitForLockWaiters(*db, {.queryLike = "%FOR UPDATE%"}));
    ackTx.commit();
    running.join();
  }
  EXPECT_EQ(r.due, 2);
  EXPECT_EQ(r.advanced, 1);
  EXPECT_TRUE(outbox(first).empty());
  EXPECT_TRUE(details(first, "escalated").empty());
  EXPECT_EQ(outbox(second), std::vector<std::string>{page("bob-topic", bob)});
  EXPECT_EQ(where(second), "2/0");
}

}  // namespace
}  // namespace mirvak::test
