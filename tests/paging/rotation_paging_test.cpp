// A team whose on-call comes from a rotation: a webhook assigns and pages
// the rotation's person, and escalation's "oncall" target pages them.
#include "paging/escalation.h"
#include "paging/paging_fixture.h"

namespace mirvak::test {
namespace {

class RotationPaging : public PagingTest {
 protected:
  int64_t teamID = team("ops");
  int64_t alice = person("alice", "alice-topic");
  int64_t bob = person("bob", "bob-topic");
  std::string key = integration(teamID);

  RotationPaging() {
    cfg.NtfyURL = "http://ntfy.invalid";
    router = testRouter(db, cfg);
  }
  void SetUp() override {
    member(teamID, alice);
    member(teamID, bob);
    // Bob alone on a weekly rotation since 2000: whatever the clock says,
    // bob is on call, and only through the rotation.
    seed::rotation(*db, teamID, {bob}, "2000-01-03T09:00", 7 * 86400, "Europe/Berlin");
  }
};

TEST_F(RotationPaging, AWebhookAssignsAndPagesTheRotationsPerson) {
  ASSERT_EQ(webhook(key, amBody("g1", {AM("fp1")})).status, 200);
  const auto row = db->queryRow("SELECT id, assigned_to FROM incidents WHERE team_id = $1", teamID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->opt_i64(1), bob);
  EXPECT_EQ(outbox(row->i64(0)), (std::vector<std::string>{"triggered:bob-topic:" + std::to_string(bob)}));
}

TEST_F(RotationPaging, EscalationsOnCallTargetPagesThem) {
  ladder(teamID, {{60, {{"user", alice}}}, {60, {{"oncall", std::nullopt}}}});
  const int64_t id = incident(teamID);
  paging::startEscalation(*db, id, teamID);
  const int64_t t = db->queryRow("SELECT escalation_level_at FROM incidents WHERE id = $1", id)->i64(0);
  paging::escalate({}, *db, nc, t + 60);
  EXPECT_EQ(outbox(id), (std::vector<std::string>{"escalated:bob-topic:" + std::to_string(bob)}));
}

}  // namespace
}  // namespace mirvak::test
