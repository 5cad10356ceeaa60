// Acknowledge links: tokens per page, redeemed without a session, for 24
// hours, as the person the page was for.
#include "paging/paging_fixture.h"
#include "support/log_capture.h"

namespace mirvak::test {
namespace {

// Issues acknowledge tokens directly with paging::issueAckToken, redeems them over HTTP and then
// reads the incident, event and token rows back with SQL. The fixture gives the shared incident a
// team with two members, because membership is checked when a link is pressed and not just when it
// is issued. The team is declared first since member() needs its id. Tests that work through a
// table of cases create a fresh incident and person for each row, so one case's acknowledgement
// cannot affect the next.
class AckLinks : public PagingTest {
 protected:
  int64_t teamID = team("ops");
  int64_t alice = member("alice", "alice-topic");
  int64_t bob = member("bob", "bob-topic");
  int64_t incidentID = incident(teamID);

  // Links are for the incident's team: every person here belongs to it.
  int64_t member(const std::string& name, std::optional<std::string> topic = std::nullopt) {
    const int64_t id = person(name, std::move(topic));
    seed::member(*db, teamID, id);
    return id;
  }

  // The id must exist, since the returned row is used without checking that there is one.
  std::string status(int64_t id) { return db->queryRow("SELECT status FROM incidents WHERE id = $1", id)->text(0); }
};

TEST_F(AckLinks, OnlyTheDigestIsStored) {
  const std::string token = paging::issueAckToken(*db, incidentID, alice);
  // 64 hex digits spell out 32 bytes.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The query has no WHERE clause, so it relies on exactly one token having been issued so far.
  // The second one is issued only at the end of the test.
  const auto row =
      db->queryRow("SELECT token_hash, incident_id, user_id, expires_at - created_at FROM incident_ack_tokens");
  EXPECT_EQ(row->text(0), hashToken(token));
  EXPECT_EQ(row->i64(1), incidentID);
  EXPECT_EQ(row->i64(2), alice);
  // 24 hours of 3600 seconds.
  EXPECT_EQ(row->i64(3), 86400);
  EXPECT_NE(paging::issueAckToken(*db, incidentID, alice), token);  // one per attempt
}

TEST_F(AckLinks, PressingAcknowledgesAsTheTokensPersonWithoutASession) {
  // Puts the incident in the middle of an escalation, so that the level going back to 0 and its
  // time to NULL can be seen below.
  db->exec("UPDATE incidents SET escalation_level = 2, escalation_level_at = $2 WHERE id = $1", incidentID, nowUnix());
  const std::string token = paging::issueAckToken(*db, incidentID, bob);
  Response w = ack(token);
  ASSERT_EQ(w.status, 200) << w.body;
  // Both sides are parsed, so spacing and the order of the fields do not matter.
  EXPECT_EQ(json::parse(w.body),
            json::parse(fmt::format(R"({{"incident_id":{},"status":"acknowledged"}})", incidentID)));
  const auto row = db->queryRow(
      "SELECT status, acknowledged_by, escalation_level, escalation_level_at IS NULL "
      "FROM incidents WHERE id = $1",
      incidentID);
  EXPECT_EQ(row->text(0), "acknowledged");
  EXPECT_EQ(row->opt_i64(1), bob);
  EXPECT_EQ(row->i64(2), 0);
  EXPECT_TRUE(row->boolean(3));

  // Again, or an older button of the same incident: the status as it is, no second event.
  const std::string older = paging::issueAckToken(*db, incidentID, alice);
  // The second token is alice's, yet the event checked below must still be the single one by bob:
  // a later press does not take over the acknowledgement.
  for (const auto& t : {token, older}) {
    w = ack(t);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(json::parse(w.body).at("status"), "acknowledged");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM incident_events WHERE incident_id = $1 AND type = 'acknowledged'", incidentID),
            1);
  EXPECT_EQ(scalar("SELECT user_id FROM incident_events WHERE incident_id = $1 AND type = 'acknowledged'", incidentID),
            bob);

  // A link still in its 24 hours reports a resolved incident as resolved and does not put it back
  // to acknowledged.
  db->exec("UPDATE incidents SET status = 'resolved', resolved_at = $2 WHERE id = $1", incidentID, nowUnix());
  w = ack(token);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(json::parse(w.body).at("status"), "resolved");
}

TEST_F(AckLinks, WrongExpiredOrDisabledTokensAnswerNotFound) {
  const int64_t now = nowUnix();
  struct Case {
    std::string name;
    int64_t age;  // seconds since issue
    bool upper = false;
    bool disabled = false;
    int want;
  };
  // Expiry is set to now - age + 86400. An age of 86340 leaves 60 seconds, enough for a slow run,
  // while 86400 expires exactly at now and must already be refused.
  const std::vector<Case> cases = {
      {"23h59m old", 86340, false, false, 200}, {"exactly 24h old", 86400, false, false, 404},
      {"older", 90000, false, false, 404},      {"upper-case hex", 0, true, false, 404},
      {"disabled person", 0, false, true, 404},
  };
  for (const auto& c : cases) {
    const int64_t id = incident(teamID);
    const int64_t who = member("p-" + std::to_string(id), "t");
    std::string token = paging::issueAckToken(*db, id, who);
    // This has to come before the token is changed to upper case, because the row is found by the
    // digest of the token as issued.
    db->exec("UPDATE incident_ack_tokens SET created_at = $2, expires_at = $3 WHERE token_hash = $1", hashToken(token),
             now - c.age, now - c.age + 86400);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    if (c.upper)
      for (char& ch : token) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (c.disabled) disable(who);
    Response w = ack(token);
    EXPECT_EQ(w.status, c.want) << c.name << ": " << w.body;
    // Every refusal carries the same text, so the answer does not reveal whether a token ever
    // existed.
    if (c.want == 404) {
      EXPECT_EQ(errorOf(w), "invalid or expired token") << c.name;
      EXPECT_EQ(status(id), "triggered") << c.name;
    }
  }
  // Text of the wrong length, a broken percent escape, a well-formed token that was never issued
  // and a very long one all get the same 404, not an error of their own.
  for (const std::string& bad : std::vector<std::string>{"x", "%zz", std::string(64, '0'), std::string(5000, 'a')}) {
    Response w = ack(bad);
    EXPECT_EQ(w.status, 404) << bad.size();
    EXPECT_EQ(errorOf(w), "invalid or expired token");
  }
}

// A link outlives neither the person's place in the team nor their account:
// redeemed afterwards it is an unknown token, and the incident stays as it was.
TEST_F(AckLinks, LinksOfPeopleNoLongerInTheTeamOrDisabledChangeNothing) {
  const int64_t elsewhere = team("elsewhere");
  enum Withdrawal { Removed, Moved, Disabled };
  const std::pair<const char*, Withdrawal> cases[] = {
      {"removed from the team", Removed}, {"moved to another team", Moved}, {"disabled", Disabled}};
  for (const auto& [name, how] : cases) {
    SCOPED_TRACE(name);
    const int64_t id = incident(teamID);
    // A time in the past, so that a refused press which reset or restarted the escalation clock
    // would show in the row.
    const int64_t levelAt = nowUnix() - 60;
    db->exec("UPDATE incidents SET escalation_level = 1, escalation_level_at = $2 WHERE id = $1", id, levelAt);
    const int64_t who = member("p-" + std::to_string(id), "t");
    // Issued while the person is still a member. The withdrawal follows, so the refusal must come
    // from the check made on redemption.
    const std::string token = paging::issueAckToken(*db, id, who);
    if (how == Removed) db->exec("DELETE FROM team_members WHERE team_id = $1 AND user_id = $2", teamID, who);
    // The person still belongs to a team, only not to the incident's, so membership of just any
    // team is not enough.
    if (how == Moved)
      db->exec("UPDATE team_members SET team_id = $3 WHERE team_id = $1 AND user_id = $2", teamID, who, elsewhere);
    if (how == Disabled) disable(who);

    Response w = ack(token);
    EXPECT_EQ(w.status, 404) << w.body;
    EXPECT_EQ(errorOf(w), "invalid or expired token");
    const auto row = db->queryRow(
        "SELECT status, acknowledged_by IS NULL, escalation_level, escalation_level_at FROM incidents WHERE id = $1",
        id);
    EXPECT_EQ(row->text(0), "triggered");
    EXPECT_TRUE(row->boolean(1));
    EXPECT_EQ(row->i64(2), 1);
    EXPECT_EQ(row->i64(3), levelAt);
    EXPECT_EQ(scalar("SELECT count(*) FROM incident_events WHERE incident_id = $1 AND type = 'acknowledged'", id), 0);
  }
}

TEST_F(AckLinks, OnlyPostIsServedAndTheBodyIsIgnored) {
  const std::string token = paging::issueAckToken(*db, incidentID, alice);
  // Merely fetching the link must not acknowledge, and the status is read again to show that
  // nothing changed.
  EXPECT_EQ(ack(token, "GET").status, 404);
  EXPECT_EQ(status(incidentID), "triggered");
  // The token in the path is all the endpoint needs, so even a body that is not valid JSON is
  // accepted.
  Response w = anonymous(pagingHandler).post("/api/notify/ack/" + token, "{not json");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(status(incidentID), "acknowledged");
}

TEST_F(AckLinks, ADatabaseThatCannotBeReachedIsNotAnUnknownToken) {
  // The token is valid and stored through the working pool, so a 404 here would wrongly tell the
  // person that the link is dead.
  const std::string token = paging::issueAckToken(*db, incidentID, alice);
  auto closed = db::Pool::create(db.dsn());
  closed->close();
  Router r;
  r.handle("POST", "/api/notify/ack/{token}", paging::handleNotifyAck(closed));
  LogCapture logs;
  Response w = anonymous(r.build()).post("/api/notify/ack/" + token);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(errorOf(w), "service unavailable");
  // Until it expires the token is enough to acknowledge, so it must not appear in a log line even
  // when the request fails.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(AckLinks, PurgeDeletesOnlyExpiredTokens) {
  const int64_t now = nowUnix();
  // Two expiries lie in the past and two in the future, so the purge deletes 2 and leaves 2.
  for (int64_t expires : {now - 600, now - 2, now + 60, now + 600}) {
    const std::string t = paging::issueAckToken(*db, incidentID, alice);
    db->exec("UPDATE incident_ack_tokens SET expires_at = $2 WHERE token_hash = $1", hashToken(t), expires);
  }
  LogCapture logs;
  EXPECT_EQ(paging::purgeAckTokens(*db), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM incident_ack_tokens WHERE incident_id = $1", incidentID), 2);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"sweeper: purged 2 expired ack token(s)"});
  EXPECT_EQ(paging::purgeAckTokens(*db), 0);
  // A purge that deletes nothing logs nothing, so the count stays at the first run's single line.
  EXPECT_EQ(logs.messages().size(), 1u);
}

}  // namespace
}  // namespace mirvak::test
