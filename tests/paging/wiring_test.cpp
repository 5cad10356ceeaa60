// Paging joined to the rest: an incident opened by a webhook queues its page
// and starts escalation in the same transaction, settling queues the
// resolved notice, and a resolve by a person stops escalation quietly.
#include "paging/paging_fixture.h"

namespace mirvak::test {
namespace {

// Drives the real router over the same database pool that the assertions read through db, so a
// test sees what the handlers committed.
class Wiring : public PagingTest {
 protected:
  int64_t teamID = team("ops");
  int64_t alice = person("alice", "alice-topic");
  // Depends on teamID being declared above it, because member initialisers run in declaration
  // order.
  std::string key = integration(teamID);
  Handler pagingRouter;

  void SetUp() override {
    member(teamID, alice, "owner");
    onCall(teamID, alice);
    // Works on a copy, so the push URL applies to this router alone and cfg stays as the fixture
    // made it.
    Config c = cfg;
    c.NtfyURL = "http://ntfy.example";
    pagingRouter = NewRouter(db.pool(), "test", notifyConfigFrom(c), c).handler;
  }
  Response send(const std::string& body) {
    return anonymous(pagingRouter).post("/api/integrations/" + key + "/alertmanager", body);
  }
  int64_t theIncident() { return scalar("SELECT max(id) FROM incidents WHERE team_id = $1", teamID); }
};

TEST_F(Wiring, OpeningPagesAndStartsEscalationSettlingSendsTheResolvedNotice) {
  ladder(teamID, {{300, {{"user", alice}}}});
  ASSERT_EQ(send(amBody("g1", {AM("fp1")})).status, 200);
  const int64_t id = theIncident();
  EXPECT_EQ(outbox(id), std::vector<std::string>{"triggered:alice-topic:" + std::to_string(alice)});
  EXPECT_EQ(scalar("SELECT escalation_level FROM incidents WHERE id = $1", id), 1);

  // The same group key and fingerprint as before, so this settles the incident already open
  // instead of opening another, and id still names the right row.
  ASSERT_EQ(send(amBody("g1", {AM("fp1", "resolved")})).status, 200);
  EXPECT_EQ(outbox(id), (std::vector<std::string>{"triggered:alice-topic:" + std::to_string(alice),
                                                  "resolved:alice-topic:" + std::to_string(alice)}));
  EXPECT_EQ(scalar("SELECT escalation_level FROM incidents WHERE id = $1", id), 0);
}

TEST_F(Wiring, AResolveByAPersonStopsEscalationWithoutANotice) {
  ladder(teamID, {{300, {{"user", alice}}}});
  ASSERT_EQ(send(amBody("g1", {AM("fp1")})).status, 200);
  const int64_t id = theIncident();
  Response w = test::as(pagingRouter, keyFor(alice)).post("/api/incidents/" + std::to_string(id) + "/resolve");
  ASSERT_EQ(w.status, 200) << w.body;
  // IS NULL is worked out in SQL, so the second column reads as a plain boolean. Both the level
  // and its time must be cleared.
  const auto row =
      db->queryRow("SELECT escalation_level, escalation_level_at IS NULL FROM incidents WHERE id = $1", id);
  EXPECT_EQ(row->i64(0), 0);
  EXPECT_TRUE(row->boolean(1));
  // The one row is the page from the opening; a resolved notice would make it two.
  EXPECT_EQ(outbox(id).size(), 1u);
}

TEST_F(Wiring, TheRoutesOfTheServer) {
  const std::string token = paging::issueAckToken(*db, incident(teamID), alice);
  EXPECT_EQ(anonymous(pagingRouter).post("/api/notify/ack/" + token).status, 200);
  // The same path answers POST only: merely opening the link must not acknowledge anything.
  EXPECT_EQ(anonymous(pagingRouter).get("/api/notify/ack/" + token).status, 404);
  const auto k = keyFor(alice);
  EXPECT_EQ(test::as(pagingRouter, k).get("/api/teams/" + std::to_string(teamID) + "/escalation").status, 200);
  // An empty ladder is valid input, not an error.
  EXPECT_EQ(
      test::as(pagingRouter, k).put("/api/teams/" + std::to_string(teamID) + "/escalation", R"({"levels":[]})").status,
      200);
}

}  // namespace
}  // namespace mirvak::test
