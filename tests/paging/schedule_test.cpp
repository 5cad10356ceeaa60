// The on-call rota: creation (all or nothing, replace), listing with date
// bounds, deletion, the current overview, and currentOnCall.
#include "paging/schedule.h"

#include <thread>

#include "support/api_fixture.h"

namespace mirvak::test {
namespace {

// Tests the day-by-day rota through its HTTP routes and through paging::currentOnCall. Requests to
// create entries mostly go through post(), which acts as the owner alice; entries() reads the
// answer and stored() reads the table itself, so a test can compare what was reported with what
// was saved. Carol stands for a member without owner rights and stranger for an account outside
// the team. Days are UTC calendar dates held as text.
class Rota : public ApiTest {
 protected:
  int64_t teamID = team("ops");
  int64_t aliceID = user("alice");
  int64_t bobID = user("bob");
  int64_t carolID = user("carol");  // member, not owner
  // The keys are made from the ids, so they must stay declared below them.
  Header alice = keyFor(aliceID);
  Header carol = keyFor(carolID);
  Header stranger = keyFor(user("stranger"));

  void SetUp() override {
    member(teamID, aliceID, "owner");
    member(teamID, bobID, "member");
    member(teamID, carolID, "member");
  }
  std::string path(int64_t team, const std::string& rest = "") {
    return "/api/teams/" + std::to_string(team) + "/schedule" + rest;
  }
  // The user is the person put on the rota, not the one asking. The replace flag is sent even when
  // false.
  Response post(int64_t user, std::vector<std::string> dates, bool replace = false) {
    json::array d;
    for (auto& s : dates) d.emplace_back(s);
    return as(alice, "POST", path(teamID),
              json::serialize(json::object{{"user_id", user}, {"dates", d}, {"replace", replace}}));
  }
  // "date:username" of the answer's entries, in order.
  static std::vector<std::string> entries(const Response& w) {
    std::vector<std::string> out;
    const json::value v = json::parse(w.body);
    for (const auto& e : v.as_array())
      out.push_back(std::string(e.at("date").as_string()) + ":" + std::string(e.at("username").as_string()));
    return out;
  }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    // Ordering by the text gives calendar order, because the dates have a fixed width with the
    // year first.
    for (const auto& r : db->query("SELECT s.date, u.username FROM schedule_entries s JOIN users u ON u.id = s.user_id "
                                   "WHERE s.team_id = $1 ORDER BY s.date",
                                   teamID))
      out.push_back(r.text(0) + ":" + r.text(1));
    return out;
  }
};

TEST_F(Rota, CreateAnswersTheRequestedDatesAscending) {
  Response w = post(bobID, {"2026-03-02", "2026-03-01"});
  ASSERT_EQ(w.status, 201) << w.body;
  EXPECT_EQ(entries(w), (std::vector<std::string>{"2026-03-01:bob", "2026-03-02:bob"}));
  // Boost.JSON keeps an object's keys in the order they were parsed, so this pins both the set of
  // fields and their order in the answer.
  const json::object first = json::parse(w.body).as_array()[0].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "team_id", "team_name", "user_id", "username", "date", "created_at"}));
  EXPECT_EQ(first.at("team_name").as_string(), "ops");

  // Only the requested dates come back, even with other entries between them.
  ASSERT_EQ(post(aliceID, {"2026-03-05"}).status, 201);
  // Alice's entry on the 5th lies between bob's two days and must not show up in the answer. With
  // replace, the repeated 7th counts once.
  w = post(bobID, {"2026-03-07", "2026-03-03", "2026-03-07"}, true);
  ASSERT_EQ(w.status, 201) << w.body;
  EXPECT_EQ(entries(w), (std::vector<std::string>{"2026-03-03:bob", "2026-03-07:bob"}));
}

TEST_F(Rota, ATakenDateRefusesTheWholeRequestUnlessReplacing) {
  ASSERT_EQ(post(aliceID, {"2026-03-02"}).status, 201);

  // Only the 2nd is taken, but the free days on either side must not be saved either; stored()
  // still shows alice's single entry.
  Response w = post(bobID, {"2026-03-01", "2026-03-02", "2026-03-03"});
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(errorOf(w), "date already assigned: 2026-03-02 (pass replace to take it)");
  EXPECT_EQ(stored(), std::vector<std::string>{"2026-03-02:alice"});

  // Without replace, a date repeated within one request collides with itself and gets the same 409
  // as a date somebody else holds.
  w = post(bobID, {"2026-03-04", "2026-03-04"});
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(errorOf(w), "date already assigned: 2026-03-04 (pass replace to take it)");
  EXPECT_EQ(stored(), std::vector<std::string>{"2026-03-02:alice"});

  // With replace the same repeat is folded into one entry, and alice's day passes to bob.
  w = post(bobID, {"2026-03-02", "2026-03-04", "2026-03-04"}, true);
  ASSERT_EQ(w.status, 201) << w.body;
  EXPECT_EQ(entries(w), (std::vector<std::string>{"2026-03-02:bob", "2026-03-04:bob"}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"2026-03-02:bob", "2026-03-04:bob"}));
}

TEST_F(Rota, ConcurrentReplacesOfOneDayAllSucceed) {
  // Two owners taking the same day at once with replace: both asked to take
  // it, so neither may be told the day is already assigned.
  for (int round = 0; round < 10; ++round) {
    // Each round uses a new day, from 2026-04-01 to 2026-04-10, so both requests start with no
    // entry there and race to create it.
    const std::string day = "2026-04-" + std::string(round < 9 ? "0" : "") + std::to_string(round + 1);
    // Sized before the threads start. Each thread writes only its own element, so no lock is
    // needed, and the values are read only after both joins.
    std::vector<int> statuses(2);
    std::thread a([&] { statuses[0] = post(aliceID, {day}, true).status; });
    std::thread b([&] { statuses[1] = post(bobID, {day}, true).status; });
    a.join();
    b.join();
    EXPECT_EQ(statuses, (std::vector<int>{201, 201})) << day;
  }
  // Ten days must leave ten entries: the later request replaces the earlier one and doesn't add a
  // second row for the day.
  EXPECT_EQ(stored().size(), 10u);
}

TEST_F(Rota, CreateValidatesBodyDatesAndMembership) {
  const int64_t outsider = user("outsider");
  // Sent as the owner, so that the body is the only ground for refusal. In the fmt strings a
  // doubled brace stands for a literal one. A user_id given as a string is refused, not converted,
  // and a user outside the team is a 404 where the other cases are 400.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {R"({"dates":["2026-03-01"]})", 400, "user_id is required"},
      {fmt::format(R"({{"user_id":{}}})", bobID), 400, "dates must not be empty"},
      {fmt::format(R"({{"user_id":{},"dates":[]}})", bobID), 400, "dates must not be empty"},
      {fmt::format(R"({{"user_id":{},"dates":["2026-03-01","2026-2-5"]}})", bobID), 400,
       "invalid date: 2026-2-5 (expected YYYY-MM-DD)"},
      {fmt::format(R"({{"user_id":{},"dates":["2026-02-30"]}})", bobID), 400,
       "invalid date: 2026-02-30 (expected YYYY-MM-DD)"},
      {fmt::format(R"({{"user_id":{},"dates":["2026-03-01T00:00"]}})", bobID), 400,
       "invalid date: 2026-03-01T00:00 (expected YYYY-MM-DD)"},
      {fmt::format(R"({{"user_id":"{}","dates":["2026-03-01"]}})", bobID), 400, "invalid request body"},
      {"nope", 400, "invalid request body"},
      {fmt::format(R"({{"user_id":{},"dates":["2026-03-01"]}})", outsider), 404, "user is not a member of this team"},
  };
  for (const auto& [body, status, message] : cases) {
    Response w = as(alice, "POST", path(teamID), body);
    EXPECT_EQ(w.status, status) << body;
    EXPECT_EQ(errorOf(w), message) << body;
  }
  // One case has a valid date ahead of a bad one, so this also shows that the dates before the
  // error were not saved.
  EXPECT_TRUE(stored().empty());
  // Past dates are fine; the leap day exists in 2028.
  EXPECT_EQ(post(bobID, {"2020-01-01", "2028-02-29"}).status, 201);
}

TEST_F(Rota, ListFiltersByInclusiveBoundsAndValidatesThem) {
  ASSERT_EQ(post(bobID, {"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04"}).status, 201);
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> dates;
    std::string message;
  };
  // Both bounds belong to the result, and each may be left out. A range without entries is an
  // empty list with 200, while a date in the wrong form or with month 13 is a 400 naming the
  // bound.
  const std::vector<Case> cases = {
      {"", 200, {"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04"}, ""},
      {"?from=2026-03-02&to=2026-03-03", 200, {"2026-03-02", "2026-03-03"}, ""},
      {"?from=2026-03-03", 200, {"2026-03-03", "2026-03-04"}, ""},
      {"?to=2026-03-01", 200, {"2026-03-01"}, ""},
      {"?from=2026-04-01", 200, {}, ""},
      {"?from=2026-3-1", 400, {}, "invalid from date (expected YYYY-MM-DD)"},
      {"?to=2026-13-01", 400, {}, "invalid to date (expected YYYY-MM-DD)"},
  };
  for (const auto& c : cases) {
    // Carol is a plain member, so listing needs no owner role.
    Response w = as(carol, "GET", path(teamID) + c.query);
    EXPECT_EQ(w.status, c.status) << c.query;
    if (c.status != 200) {
      EXPECT_EQ(errorOf(w), c.message);
      // An error body isn't an array, so the parsing below must not run on it.
      continue;
    }
    std::vector<std::string> dates;
    const json::value v = json::parse(w.body);
    for (const auto& e : v.as_array()) dates.emplace_back(e.at("date").as_string());
    EXPECT_EQ(dates, c.dates) << c.query;
  }
  // Someone outside the team gets 404, while a member without owner rights gets 403 when writing.
  EXPECT_EQ(as(stranger, "GET", path(teamID)).status, 404);
}

TEST_F(Rota, DeleteOnlyTheTeamsOwnEntries) {
  // Alice owns both teams, so the 404 below can't come from missing rights: the entry simply isn't
  // part of the team named in the path.
  const int64_t other = team("other");
  member(other, aliceID, "owner");
  // Inserted directly because post() only writes to the fixture's own team. Both teams then hold
  // 2026-03-01, which shows that a date is taken per team.
  const int64_t theirs =
      db->queryRow("INSERT INTO schedule_entries (team_id, user_id, date) VALUES ($1, $2, '2026-03-01') RETURNING id",
                   other, aliceID)
          ->i64(0);
  ASSERT_EQ(post(bobID, {"2026-03-01"}).status, 201);
  const int64_t mine = db->queryRow("SELECT id FROM schedule_entries WHERE team_id = $1", teamID)->i64(0);

  Response w = as(alice, "DELETE", path(teamID, "/" + std::to_string(theirs)));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(errorOf(w), "schedule entry not found");
  w = as(alice, "DELETE", path(teamID, "/x"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "invalid schedule id");
  w = as(carol, "DELETE", path(teamID, "/" + std::to_string(mine)));
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(errorOf(w), "team owner access required");
  EXPECT_EQ(as(carol, "POST", path(teamID), R"({"user_id":1,"dates":["2026-03-01"]})").status, 403);

  EXPECT_EQ(as(alice, "DELETE", path(teamID, "/" + std::to_string(mine))).status, 204);
  EXPECT_TRUE(stored().empty());
  // The other team's entry for the same date must outlive both the refused and the successful
  // delete.
  EXPECT_TRUE(db->queryRow("SELECT 1 FROM schedule_entries WHERE id = $1", theirs));
}

TEST_F(Rota, CurrentOverviewListsTodayForTheCallersTeams) {
  const std::string today = paging::todayUTC();
  const int64_t alpha = team("alpha");  // sorts before "ops"
  // Alice belongs here but nobody is on call, so the team adds no line. In the foreign team bob is
  // on call today, but alice isn't a member, so it stays out too.
  const int64_t quietTeam = team("quiet");
  const int64_t foreign = team("foreign");
  member(alpha, aliceID, "member");
  member(quietTeam, aliceID, "member");
  onCall(teamID, bobID, today);
  onCall(alpha, aliceID, today);
  onCall(foreign, bobID, today);
  onCall(teamID, carolID, "2000-01-01");

  Response w = as(alice, "GET", "/api/schedule/current");
  ASSERT_EQ(w.status, 200) << w.body;
  std::vector<std::string> got;
  const json::value v = json::parse(w.body);
  for (const auto& e : v.as_array())
    got.push_back(std::string(e.at("team_name").as_string()) + ":" + std::string(e.at("username").as_string()) + ":" +
                  std::string(e.at("date").as_string()));
  // Sorted by team name, although the ops entry was added first. Alice is owner in one team and
  // plain member in the other, and both are listed.
  EXPECT_EQ(got, (std::vector<std::string>{"alpha:alice:" + today, "ops:bob:" + today}));

  Response none = as(stranger, "GET", "/api/schedule/current");
  EXPECT_EQ(none.status, 200);
  // Having no teams is not an error: the answer is an empty array followed by a newline.
  EXPECT_EQ(none.body, "[]\n");
}

TEST_F(Rota, CurrentOnCallIsTodaysUTCEntryAndReadsInsideATransaction) {
  // The cluster runs far from UTC: its UTC date is the reference.
  const std::string utcToday = db->queryRow("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD')")->text(0);
  EXPECT_EQ(paging::todayUTC(), utcToday);

  EXPECT_EQ(paging::currentOnCall(*db, teamID), std::nullopt);
  // Entries for yesterday and tomorrow surround an empty today. Taking the date from a local clock
  // far from UTC could pick up one of them, so nobody may be found.
  onCall(teamID, carolID, utcDate(nowUnix() - 86400));
  onCall(teamID, aliceID, utcDate(nowUnix() + 86400));
  EXPECT_EQ(paging::currentOnCall(*db, teamID), std::nullopt);

  db::Tx tx(*db);
  tx.exec("INSERT INTO schedule_entries (team_id, user_id, date) VALUES ($1, $2, $3)", teamID, bobID,
          paging::todayUTC());
  // The lookup runs on whatever it is given. Through the transaction it sees the row just
  // inserted; through the database handle it finds nobody until the commit.
  EXPECT_EQ(paging::currentOnCall(tx, teamID), bobID);
  EXPECT_EQ(paging::currentOnCall(*db, teamID), std::nullopt);  // not committed
  tx.commit();
  EXPECT_EQ(paging::currentOnCall(*db, teamID), bobID);
}

TEST(RotaDates, OnlyRealDaysInTheFixedForm) {
  // 2024 is a leap year, so its 29 February is accepted, while the same day in 2025 is refused
  // below.
  for (const char* ok : {"2026-03-01", "2024-02-29", "1999-12-31", "0001-01-01"})
    EXPECT_TRUE(paging::validDate(ok)) << ok;
  // The right length isn't enough: "+026-01-01" has ten characters and its dashes in place, and a
  // lenient number reader would take the sign. Spaces at either end are refused, not trimmed.
  for (const char* bad : {"2026-2-5", "2026-02-30", "2025-02-29", "2026-00-10", "2026-01-32", "26-01-01", "2026/01/01",
                          "2026-01-01 ", " 2026-01-01", "+026-01-01", "2026-01-0a", ""})
    EXPECT_FALSE(paging::validDate(bad)) << bad;
}

}  // namespace
}  // namespace mirvak::test
