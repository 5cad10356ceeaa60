// Escalation ladders: the editor's validation, the replacement as a whole,
// and the status view.
#include "paging/paging_fixture.h"

namespace mirvak::test {

namespace {

// Saves go through the owner's key and reads through alice's, so the tests that use put() and
// get() also show that a plain member may see the ladder an owner wrote.
class Ladders : public PagingTest {
 protected:
  int64_t teamID = team("ops");
  int64_t owner = person("owner", "owner-topic");
  int64_t alice = person("alice", "alice-topic");
  // Bob has no topic, which makes him a valid target whom a page can't reach.
  int64_t bob = person("bob");
  std::pair<std::string, std::string> ownerKey = keyFor(owner);
  std::pair<std::string, std::string> aliceKey = keyFor(alice);

  void SetUp() override {
    member(teamID, owner, "owner");
    member(teamID, alice, "member");
    member(teamID, bob, "member");
  }
  std::string path(int64_t team) { return "/api/teams/" + std::to_string(team) + "/escalation"; }
  Response put(const std::string& body) { return api(ownerKey, "PUT", path(teamID), body); }
  // The status is checked with EXPECT because gtest's ASSERT macros return without a value and so
  // don't compile in a function that returns one. The body is in the failure message for that
  // reason.
  json::value get() {
    Response w = api(aliceKey, "GET", path(teamID));
    EXPECT_EQ(w.status, 200) << w.body;
    return json::parse(w.body);
  }
};

TEST_F(Ladders, EveryRefusalNamesTheFirstFailingRule) {
  // A target that passes validation, as a JSON fragment to be joined into larger bodies.
  const std::string ok = fmt::format(R"({{"kind":"user","user_id":{}}})", alice);
  // Bodies that break two rules fix the order of the checks. A zero timeout with kind "nobody"
  // answers with the timeout, so that rule comes before the kind. A zero timeout with an unknown
  // username answers with the username, so names are looked up before timeouts are checked. An
  // on-call target with user_id 0 is refused because the key is present, whatever its value. Level
  // numbers in the messages count from 1.
  struct Case {
    std::string body;
    std::string error;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"[1]", "invalid request body"},
      {R"({"levels":{}})", "invalid request body"},
      {R"({"levels":[{"timeout_seconds":"60"}]})", "invalid request body"},
      {R"({"levels":[{"timeout_seconds":60,"targets":[1]}]})", "invalid request body"},
      {R"({"repeat_count":11})", "repeat_count must be between 0 and 10"},
      {R"({"repeat_count":-1})", "repeat_count must be between 0 and 10"},
      {R"({"levels":[{"timeout_seconds":0,"targets":[{"kind":"nobody"}]}]})", "every level needs a timeout"},
      {R"({"levels":[{"timeout_seconds":-5,"targets":[]}]})", "every level needs a timeout"},
      {R"({"levels":[{"timeout_seconds":0,"targets":[{"kind":"user","username":"nobody \"x\""}]}]})",
       R"(unknown user "nobody \"x\"")"},
      {R"({"levels":[{"timeout_seconds":60,"targets":[{"kind":"oncall","username":"alice"}]}]})",
       "username belongs on a user target, instead of user_id"},
      {fmt::format(R"({{"levels":[{{"timeout_seconds":60,"targets":[{{"kind":"user","username":"alice","user_id":{}}}]}}]}})",
                   alice),
       "username belongs on a user target, instead of user_id"},
      {R"({"levels":[{"timeout_seconds":60}]})", "level 1 has no targets"},
      {"{\"levels\":[{\"timeout_seconds\":60,\"targets\":[" + ok + "]},{\"timeout_seconds\":60,\"targets\":[]}]}",
       "level 2 has no targets"},
      {R"({"levels":[{"timeout_seconds":60,"targets":[{"kind":"user"}]}]})", "a user target needs a user_id"},
      {R"({"levels":[{"timeout_seconds":60,"targets":[{"kind":"oncall","user_id":0}]}]})",
       "an oncall target takes no user_id"},
      {R"({"levels":[{"timeout_seconds":60,"targets":[{"kind":"User","user_id":1}]}]})",
       "target kind must be user or oncall"},
      {R"({"levels":[{"timeout_seconds":60,"targets":[{"kind":""}]}]})", "target kind must be user or oncall"},
      {R"({"levels":[{"timeout_seconds":60,"targets":[{"kind":"user","user_id":999999}]}]})",
       "unknown user in targets"},
  };
  // clang-format on
  // A ladder in place that no refused request may touch.
  ASSERT_EQ(put("{\"repeat_count\":2,\"fallback_topic\":\"fb\",\"levels\":[{\"timeout_seconds\":300,\"targets\":[" +
                ok + "]}]}")
                .status,
            200);
  // Taken through the view, so it covers the repeat count, the fallback topic and the levels
  // together.
  const std::string before = json::serialize(get());
  for (const auto& c : cases) {
    Response w = put(c.body);
    EXPECT_EQ(w.status, 400) << c.body;
    EXPECT_EQ(errorOf(w), c.error) << c.body;
  }
  // One comparison after the loop is enough: a change made by any of the refused bodies would
  // still show here, unless a later one undid it.
  EXPECT_EQ(json::serialize(get()), before);
}

TEST_F(Ladders, ASaveReplacesTheWholeLadderAndAnswersUserIds) {
  // Several values here are meant to be ignored or rewritten. The team comes from the path and not
  // from 999, positions 7 and 3 become 1 and 2 in the order sent, and the username alice comes
  // back as her id. The spaces around "fb" are kept, and 10 is the highest repeat count allowed.
  const std::string body = fmt::format(
      R"({{"team_id":999,"repeat_count":10,"fallback_topic":" fb ","levels":[)"
      R"({{"position":7,"timeout_seconds":300,"targets":[{{"kind":"user","username":"alice"}},{{"kind":"oncall"}}]}},)"
      R"({{"position":3,"timeout_seconds":600,"targets":[{{"kind":"user","user_id":{}}}]}}]}})",
      bob);
  Response w = put(body);
  ASSERT_EQ(w.status, 200) << w.body;
  // Both sides are parsed before comparing, so the order of keys and the spacing don't matter,
  // while the order of levels and targets does.
  EXPECT_EQ(
      json::parse(w.body),
      json::parse(fmt::format(
          R"({{"team_id":{},"repeat_count":10,"fallback_topic":" fb ","levels":[)"
          R"({{"position":1,"timeout_seconds":300,"targets":[{{"kind":"user","user_id":{}}},{{"kind":"oncall"}}]}},)"
          R"({{"position":2,"timeout_seconds":600,"targets":[{{"kind":"user","user_id":{}}}]}}]}})",
          teamID, alice, bob)));

  // An empty ladder is a valid save. The fallback topic isn't sent and comes back empty instead of
  // keeping " fb ", because a save replaces the whole policy and doesn't merge into it.
  w = put(R"({"repeat_count":0,"levels":[]})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(json::parse(w.body),
            json::parse(fmt::format(R"({{"team_id":{},"repeat_count":0,"fallback_topic":"","levels":[]}})", teamID)));
  // The second save reuses the team's single policy row, and the levels of the first are gone.
  EXPECT_EQ(scalar("SELECT count(*) FROM escalation_policies WHERE team_id = $1", teamID), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM escalation_levels WHERE team_id = $1", teamID), 0);
}

TEST_F(Ladders, GuardsAndTheTeamPath) {
  // Has an account but no membership, and gets 404 for reading and writing alike, so the answer
  // doesn't reveal that the team exists. Alice may see the team, so her attempt to save is
  // answered with 403.
  const auto stranger = keyFor(person("stranger"));
  const std::string body = R"({"levels":[]})";
  EXPECT_EQ(api(stranger, "GET", path(teamID)).status, 404);
  EXPECT_EQ(api(stranger, "PUT", path(teamID), body).status, 404);
  Response w = api(aliceKey, "PUT", path(teamID), body);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(errorOf(w), "team owner access required");
  // The path id must be a number; "x" is refused as malformed before there is a team to look for.
  w = api(ownerKey, "GET", "/api/teams/x/escalation");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "invalid team id");
  // An administrator may name any team id; one that does not exist is not found.
  const auto admin = keyFor(user("root", true));
  w = api(admin, "PUT", path(987654), body);
  EXPECT_EQ(w.status, 404) << w.body;
}

TEST_F(Ladders, WithoutAPolicyTheViewIsEmpty) {
  // A team without a saved policy gets defaults and a 200, in the same form as a ladder saved with
  // no levels.
  EXPECT_EQ(get(),
            json::parse(fmt::format(R"({{"team_id":{},"repeat_count":0,"fallback_topic":"","levels":[]}})", teamID)));
}

TEST_F(Ladders, StatusViewTellsWhoAPageWouldReach) {
  const int64_t carol = person("carol", "carol-topic");
  // She keeps her topic, so the problem reported for her must come from the disabled account.
  disable(carol);
  const int64_t dave = person("dave", "dave-topic");
  // Level 1: alice (reachable) → ready even with waiting incidents.
  // Level 2: bob (no topic), carol (disabled), on call (nobody today) → unreachable.
  // Level 3: dave, and on call (nobody) → escalating: incidents wait there.
  // Level 4: dave → ready (nobody waits).
  ladder(teamID,
         {{60, {{"user", alice}}},
          {60, {{"user", bob}, {"user", carol}, {"oncall", std::nullopt}}},
          {60, {{"user", dave}, {"oncall", std::nullopt}}},
          {60, {{"user", dave}}}},
         3, "fb");
  // Created in this order, so the ids rise from at1 through at3a and at3b to snoozed, the order in
  // which the view lists those that wait.
  const int64_t at1 = incident(teamID), at3a = incident(teamID), at3b = incident(teamID);
  const int64_t snoozed = incident(teamID), acked = incident(teamID), resolved = incident(teamID);
  // at3b is moved before at3a on purpose: the waiting list must follow the ids and not the order
  // of the updates.
  for (auto [id, level] : std::vector<std::pair<int64_t, int64_t>>{
           {at1, 1}, {at3b, 3}, {at3a, 3}, {snoozed, 3}, {acked, 3}, {resolved, 3}})
    db->exec("UPDATE incidents SET escalation_level = $2, escalation_level_at = $3 WHERE id = $1", id, level,
             nowUnix());
  // Snoozing doesn't take an incident off its level, so it stays in the waiting list. The
  // acknowledged and resolved ones below drop out.
  db->exec("UPDATE incidents SET snoozed_until = $2 WHERE id = $1", snoozed, nowUnix() + 3600);
  db->exec("UPDATE incidents SET status = 'acknowledged' WHERE id = $1", acked);
  db->exec("UPDATE incidents SET status = 'resolved', resolved_at = 1 WHERE id = $1", resolved);

  const json::value v = get();
  // The numbered placeholders let dave's id, {6}, be used twice. {4} is the ready-made list of the
  // three incidents waiting at level 3. That level counts as escalating and not unreachable
  // because dave can be paged, even though nobody is on call.
  const json::value want = json::parse(fmt::format(
      R"({{"team_id":{0},"repeat_count":3,"fallback_topic":"fb","levels":[)"
      R"({{"position":1,"timeout_seconds":60,"targets":[{{"kind":"user","user_id":{1},"username":"alice","reachable":true}}],"status":"ready","waiting":[{3}]}},)"
      R"({{"position":2,"timeout_seconds":60,"targets":[)"
      R"({{"kind":"user","user_id":{2},"username":"bob","reachable":false,"problem":"has no ntfy topic"}},)"
      R"({{"kind":"user","user_id":{5},"username":"carol","reachable":false,"problem":"account is disabled"}},)"
      R"({{"kind":"oncall","reachable":false,"problem":"nobody is on call today"}}],"status":"unreachable","waiting":[]}},)"
      R"({{"position":3,"timeout_seconds":60,"targets":[)"
      R"({{"kind":"user","user_id":{6},"username":"dave","reachable":true}},)"
      R"({{"kind":"oncall","reachable":false,"problem":"nobody is on call today"}}],"status":"escalating","waiting":[{4}]}},)"
      R"({{"position":4,"timeout_seconds":60,"targets":[{{"kind":"user","user_id":{6},"username":"dave","reachable":true}}],"status":"ready","waiting":[]}}]}})",
      teamID, alice, bob, at1, fmt::format("{},{},{}", at3a, at3b, snoozed), carol, dave));
  EXPECT_EQ(v, want) << json::serialize(v);

  // With somebody on call the on-call target names them, without a user id.
  onCall(teamID, alice);
  // Indexes count from 0, so this is the third target of level 2, which had nobody to name before.
  const json::value onCallView = get().at("levels").at(1).at("targets").at(2);
  EXPECT_EQ(onCallView, json::parse(R"({"kind":"oncall","username":"alice","reachable":true})"));
  EXPECT_EQ(get().at("levels").at(1).at("status"), "ready");  // reachable now, nobody waits there
}

TEST_F(Ladders, TheViewNamesTheNewestEscalation) {
  ladder(teamID, {{60, {{"user", alice}}}});
  const int64_t a = incident(teamID), b = incident(teamID);
  const int64_t other = incident(team("other"));
  // Time decides before insertion order: a's "z" was inserted after b's "y" but is 100 seconds
  // older. At the shared newest time b's row comes later and wins. The two events at 1772359999
  // are newer still and must not count, one for belonging to another team and one for being of
  // type 'notified'.
  db->exec(
      "INSERT INTO incident_events (incident_id, type, detail, created_at) VALUES "
      "($1, 'escalated', 'level 2: x', 1772359200), ($2, 'escalated', 'level 2: y', 1772359200), "
      "($1, 'escalated', 'level 2: z', 1772359100), ($3, 'escalated', 'level 2: w', 1772359999), "
      "($1, 'notified', 'triggered', 1772359999)",
      a, b, other);
  const json::value v = get();
  EXPECT_EQ(v.at("last_escalated_at"), "2026-03-01T10:00:00Z");
  EXPECT_EQ(v.at("last_escalated_incident_id"), b);  // same time: the later event
}

}  // namespace
}  // namespace mirvak::test
