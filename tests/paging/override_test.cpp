// Overrides: who may place them (owners anything; members take time somebody
// else holds or give their own), the newest winning an overlap, listing and
// withdrawing; and the current overview's "until" and "next".
#include <set>

#include "core/time.h"
#include "paging/oncall.h"
#include "support/api_fixture.h"

namespace mirvak::test {
namespace {

int64_t at(const std::string& rfc) { return parseRFC3339(rfc).value(); }

class Overrides : public ApiTest {
 protected:
  int64_t teamID = team("ops");
  int64_t olgaID = user("olga");
  int64_t aliceID = user("alice");
  int64_t bobID = user("bob");
  int64_t carolID = user("carol");
  // Built from the ids declared above, so the order of these members matters. Bob has no key
  // because he makes no request here; place() with him as caller would throw from at().
  std::map<std::string, Header> key{{"olga", keyFor(olgaID)}, {"alice", keyFor(aliceID)}, {"carol", keyFor(carolID)}};
  std::map<std::string, int64_t> id{{"olga", olgaID}, {"alice", aliceID}, {"bob", bobID}, {"carol", carolID}};

  // Carol is a member but takes no turn in the rotation, so she is on call only where an override
  // puts her.
  void SetUp() override {
    member(teamID, olgaID, "owner");
    for (int64_t u : {aliceID, bobID, carolID}) member(teamID, u);
    // Daily turns from 2027-03-01 UTC: alice on the 1st, bob on the 2nd, alice on the 3rd.
    seed::rotation(*db, teamID, {aliceID, bobID}, "2027-03-01T00:00", 86400);
  }
  std::string path(const std::string& rest = "") { return "/api/teams/" + std::to_string(teamID) + rest; }
  // The caller's key signs the request, while who names the person to be put on call; the two
  // differ when time is given away. Both must be names in the maps above.
  Response place(const std::string& caller, const std::string& who, const std::string& start, const std::string& end) {
    return as(key.at(caller), "POST", path("/overrides"),
              json::serialize(json::object{{"user_id", id.at(who)}, {"start", start}, {"end", end}}));
  }
  // Asks the paging code directly instead of going through a route, so it shows what the stored
  // overrides lead to.
  std::optional<int64_t> onCallAt(const std::string& instant) {
    return paging::currentOnCall(*db, teamID, at(instant));
  }
};

TEST_F(Overrides, MembersTakeOrGiveShiftsOwnersPlaceAny) {
  struct Case {
    std::string caller, who, start, end;
    int status;
    std::string error;
  };
  const std::string refused =
      "members may only take time somebody else is on call for, or give their own time to another member";
  // The rows run in order against one team, and each accepted override changes who holds the time
  // for the rows after it. Carol's 09:00 is refused because the second row already gave her 08:00
  // to 12:00. The span from 23:00 to 01:00 is alice's for the first hour and bob's for the second.
  // The +01:00 row starts at 23:00 UTC on 28 February, before the rotation begins, and is still
  // accepted. January to June is 151 days, over the limit of 93.
  const std::vector<Case> cases = {
      // Alice takes bob's afternoon, and gives a morning of hers to carol.
      {"alice", "alice", "2027-03-02T14:00:00Z", "2027-03-02T18:00:00Z", 201, ""},
      {"alice", "carol", "2027-03-03T08:00:00Z", "2027-03-03T12:00:00Z", 201, ""},
      // Not hers to give, or already hers to take.
      {"alice", "carol", "2027-03-02T08:00:00Z", "2027-03-02T09:00:00Z", 403, refused},
      {"alice", "alice", "2027-03-03T13:00:00Z", "2027-03-03T14:00:00Z", 403, refused},
      // Partly hers: a giving must be wholly her own time.
      {"alice", "carol", "2027-03-01T23:00:00Z", "2027-03-02T01:00:00Z", 403, refused},
      // Carol takes time that carol already holds through alice's gift.
      {"carol", "carol", "2027-03-03T09:00:00Z", "2027-03-03T10:00:00Z", 403, refused},
      // The owner places anybody anywhere, over the members' overrides too.
      {"olga", "bob", "2027-03-02T15:00:00Z", "2027-03-02T16:00:00Z", 201, ""},
      {"olga", "alice", "2027-03-01T00:00:00+01:00", "2027-03-01T02:00:00+01:00", 201, ""},
      {"olga", "bob", "2027-03-02T15:00:00Z", "2027-03-02T15:00:00Z", 400, "end must be after start"},
      {"olga", "bob", "2027-03-02 15:00", "2027-03-02T16:00:00Z", 400, "invalid start (expected an RFC 3339 time)"},
      {"olga", "bob", "2027-03-02T15:00:00Z", "", 400, "end is required"},
      {"olga", "bob", "2027-01-01T00:00:00Z", "2027-06-01T00:00:00Z", 400, "an override lasts at most 93 days"},
  };
  for (const auto& c : cases) {
    Response w = place(c.caller, c.who, c.start, c.end);
    EXPECT_EQ(w.status, c.status) << c.caller << " " << c.who << " " << c.start << " " << w.body;
    // Accepted rows expect an empty string, so this also checks that a 201 carries no error.
    EXPECT_EQ(errorOf(w), c.error) << c.caller << " " << c.who << " " << c.start;
  }
  // The body is written by hand because place() looks names up in id, which has no stranger.
  // Doubled braces are fmt's escape for a single one.
  const int64_t stranger = user("stranger");
  EXPECT_EQ(errorOf(as(key.at("olga"), "POST", path("/overrides"),
                       fmt::format(R"({{"user_id":{},"start":"2027-03-02T15:00:00Z","end":"2027-03-02T16:00:00Z"}})",
                                   stranger))),
            fmt::format("user_id: user {} is not a member of this team", stranger));

  struct Point {
    std::string instant;
    int64_t who;
  };
  // An override ends just before its end: at 18:00:00 bob is back from the rotation, and at
  // 12:00:00 alice is. Inside alice's 14:00 to 18:00 the owner's later override gives bob 15:00 to
  // 16:00, and at 16:30 alice's older one applies again.
  const std::vector<Point> points = {
      {"2027-03-02T13:59:59Z", bobID},   {"2027-03-02T14:30:00Z", aliceID}, {"2027-03-02T15:30:00Z", bobID},
      {"2027-03-02T16:30:00Z", aliceID}, {"2027-03-02T18:00:00Z", bobID},   {"2027-03-03T09:00:00Z", carolID},
      {"2027-03-03T12:00:00Z", aliceID},
  };
  for (const auto& p : points) EXPECT_EQ(onCallAt(p.instant), p.who) << p.instant;

  // The same date at both ends covers that whole day. The gift to carol on the 3rd and the owner's
  // override that ends on the 1st stay out, and the rest come in order of start. Carol is a plain
  // member, so listing doesn't take an owner.
  Response list = as(key.at("carol"), "GET", path("/overrides?from=2027-03-02&to=2027-03-02"));
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> got;
  const json::value v = jsonOf(list);
  for (const auto& o : v.as_array())
    got.push_back(std::string(o.at("username").as_string()) + " " + std::string(o.at("start").as_string()));
  EXPECT_EQ(got, (std::vector<std::string>{"alice 2027-03-02T14:00:00Z", "bob 2027-03-02T15:00:00Z"}));
  // From 2 March to 1 July is 121 days.
  EXPECT_EQ(errorOf(as(key.at("carol"), "GET", path("/overrides?from=2027-03-02&to=2027-07-01"))),
            "to must be at most 93 days after from");
}

TEST_F(Overrides, WithdrawnByTheOwnerTheirPersonOrWhoPlacedThem) {
  ASSERT_EQ(place("alice", "alice", "2027-03-02T14:00:00Z", "2027-03-02T18:00:00Z").status, 201);
  // The id comes from the table; this is the one override placed so far, so the highest id is the
  // right one.
  const int64_t taken = db->queryRow("SELECT max(id) FROM schedule_overrides")->i64(0);
  const std::string target = path("/overrides/" + std::to_string(taken));
  // Carol is a member but neither owns the team, nor is the person on this override, nor placed
  // it. Alice is both of the latter.
  EXPECT_EQ(as(key.at("carol"), "DELETE", target).status, 403);
  EXPECT_EQ(as(key.at("alice"), "DELETE", target).status, 204);
  // The first withdrawal removed it, so a repeat finds nothing.
  EXPECT_EQ(as(key.at("alice"), "DELETE", target).status, 404);
  // The time falls back to the rotation, where the 2nd is bob's turn.
  EXPECT_EQ(onCallAt("2027-03-02T15:00:00Z"), bobID);
  // An id that isn't a number is a bad request, not a missing override.
  EXPECT_EQ(as(key.at("olga"), "DELETE", path("/overrides/nope")).status, 400);
}

TEST_F(Overrides, TheOverviewSaysUntilWhenAndWhoIsNext) {
  // Daily turns since 2000: whatever day it is, the shift ends at the next
  // UTC midnight and the other person follows.
  db->exec("UPDATE rotations SET start_local = '2000-01-01T00:00' WHERE team_id = $1", teamID);
  Response w = as(key.at("alice"), "GET", "/api/schedule/current");
  ASSERT_EQ(w.status, 200) << w.body;
  const json::value v = jsonOf(w);
  ASSERT_EQ(v.as_array().size(), 1u) << w.body;
  const json::object& e = v.as_array()[0].as_object();
  EXPECT_EQ(e.at("source"), "rotation");
  EXPECT_EQ(e.at("team_name"), "ops");
  // Midnight UTC of the date in the answer, in seconds; adding 86400 gives the next midnight.
  // Taking the day from the answer and not from the clock keeps the check valid when the test runs
  // around midnight.
  const int64_t day = parseDate(std::string(e.at("date").as_string())).value();
  EXPECT_EQ(e.at("until"), json::value(rfc3339(day + 86400)));
  const json::object& next = e.at("next").as_object();
  // The next shift begins exactly where this one ends, without a gap.
  EXPECT_EQ(next.at("start"), e.at("until"));
  EXPECT_NE(next.at("username"), e.at("username"));
  // Which of the two is on call depends on the day the test runs, so the names are compared as a
  // set. The check above makes sure they differ.
  const std::set<std::string> both{std::string(e.at("username").as_string()),
                                   std::string(next.at("username").as_string())};
  EXPECT_EQ(both, (std::set<std::string>{"alice", "bob"}));
}

}  // namespace
}  // namespace mirvak::test
