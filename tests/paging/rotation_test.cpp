// Rotations: hand-offs in their own zone across daylight-saving changes,
// restrictions, the precedence of overrides, day entries and layers, the
// checks of the rotation routes, and members who leave or are disabled.
#include "paging/rotation.h"

#include "core/time.h"
#include "paging/oncall.h"
#include "support/api_fixture.h"

namespace mirvak::test {
namespace {

// Checks rotations at two levels. The plain TESTs build a paging::Rotation in memory and put
// questions to RotationClock and the text parsers, with no database. The Rotations fixture creates
// rotations through the HTTP routes, mostly with rotate(), then reads the outcome back through
// /shifts, /rotations, /members and paging::currentOnCall on the same database. Expected instants
// are written as UTC text and turned into Unix seconds by at(), so the results don't hang on the
// day the tests run; only the member list test works from today.
int64_t at(const std::string& rfc) {
  // A typo in a test's instant is reported with its text, and the test goes on with 0. ASSERT_TRUE
  // can't be used here, because gtest's fatal checks need a function that returns void.
  auto t = parseRFC3339(rfc);
  EXPECT_TRUE(t) << rfc;
  return t.value_or(0);
}

paging::Rotation rotation(const std::string& zone, const std::string& start, const std::string& shift) {
  paging::Rotation r;
  r.timeZone = zone;
  r.start = start;
  r.shift = shift;
  // The shift is held twice, as text and as seconds, and the two must agree. value() throws on a
  // shift that doesn't parse, so a bad case stops the test instead of running with a zero length.
  r.shiftSeconds = paging::parseShift(shift).value();
  return r;
}

// Hand-offs are counted on the local wall clock, not in fixed steps of UTC seconds. Twelve weeks
// of 604800 seconds after 2027-01-04T08:00Z would be 08:00Z on 29 March, but Berlin is on summer
// time by then, so 09:00 local is 07:00Z.
TEST(RotationClock, HandOffsKeepTheirLocalTimeAcrossDaylightSaving) {
  struct Case {
    std::string zone, start, shift;
    // Counts hand-offs from zero: hand-off 0 is the rotation's start itself, and hand-off k begins
    // shift k.
    int64_t k;
    std::string handoff;  // UTC
  };
  const std::vector<Case> cases = {
      // Daily 09:00: an hour earlier in UTC from the day the clocks go forward.
      {"Europe/Berlin", "2027-03-27T09:00", "1d", 0, "2027-03-27T08:00:00Z"},
      {"Europe/Berlin", "2027-03-27T09:00", "1d", 1, "2027-03-28T07:00:00Z"},
      {"Europe/Berlin", "2027-10-30T09:00", "1d", 0, "2027-10-30T07:00:00Z"},
      {"Europe/Berlin", "2027-10-30T09:00", "1d", 1, "2027-10-31T08:00:00Z"},
      {"America/New_York", "2027-03-13T09:00", "1d", 1, "2027-03-14T13:00:00Z"},
      {"America/New_York", "2027-03-13T09:00", "1d", 0, "2027-03-13T14:00:00Z"},
      {"America/New_York", "2027-11-06T09:00", "1d", 0, "2027-11-06T13:00:00Z"},
      {"America/New_York", "2027-11-06T09:00", "1d", 1, "2027-11-07T14:00:00Z"},
      // Weekly on Mondays from January: winter and summer offsets.
      {"Europe/Berlin", "2027-01-04T09:00", "1w", 0, "2027-01-04T08:00:00Z"},
      {"Europe/Berlin", "2027-01-04T09:00", "1w", 12, "2027-03-29T07:00:00Z"},
      {"Europe/Berlin", "2027-01-04T09:00", "1w", 43, "2027-11-01T08:00:00Z"},
      // Twelve hours: 09:00 and 21:00 local, so the night of the change is
      // an hour shorter in spring and an hour longer in autumn.
      {"Europe/Berlin", "2027-03-27T09:00", "12h", 1, "2027-03-27T20:00:00Z"},
      {"Europe/Berlin", "2027-03-27T09:00", "12h", 2, "2027-03-28T07:00:00Z"},
      {"America/New_York", "2027-11-06T09:00", "12h", 1, "2027-11-07T01:00:00Z"},
      {"America/New_York", "2027-11-06T09:00", "12h", 2, "2027-11-07T14:00:00Z"},
      // A local time the spring change skips starts at the change; one the
      // autumn change repeats starts at its first occurrence.
      {"Europe/Berlin", "2027-03-27T02:30", "1d", 1, "2027-03-28T01:00:00Z"},
      {"America/New_York", "2027-03-13T02:30", "1d", 1, "2027-03-14T07:00:00Z"},
      {"Europe/Berlin", "2027-10-30T02:30", "1d", 1, "2027-10-31T00:30:00Z"},
      {"America/New_York", "2027-11-06T01:30", "1d", 1, "2027-11-07T05:30:00Z"},
  };
  // Each case is checked both ways, from number to instant and back. A shift owns its first
  // second, and the second before belongs to the shift before it. For the daily Berlin case with k
  // = 1, 07:00:00Z is shift 1 and 06:59:59Z is still shift 0. One second before hand-off 0 the
  // rotation hasn't begun, so shiftAt() answers nullopt and not -1.
  for (const auto& c : cases) {
    const paging::RotationClock clock(rotation(c.zone, c.start, c.shift));
    const int64_t want = at(c.handoff);
    EXPECT_EQ(rfc3339(clock.handoff(c.k)), c.handoff) << c.zone << " " << c.start << " " << c.shift << " #" << c.k;
    EXPECT_EQ(clock.shiftAt(want), c.k) << c.zone << " " << c.start << " #" << c.k;
    EXPECT_EQ(clock.shiftAt(want - 1), c.k == 0 ? std::nullopt : std::optional<int64_t>(c.k - 1))
        << c.zone << " " << c.start << " #" << c.k;
  }
}

TEST(RotationClock, TheRepeatedHourBelongsToTheShiftThatBeganBeforeIt) {
  // Hourly from midnight New York on 2027-11-07: 01:00 EDT (05:00Z) starts a
  // shift that runs through the repeated hour to 02:00 EST (07:00Z).
  const paging::RotationClock clock(rotation("America/New_York", "2027-11-07T00:00", "1h"));
  // Shift 1 lasts two real hours here although the shift is 1h. Dividing the elapsed seconds by
  // 3600 would go wrong: 06:30Z is 2.5 hours after the start at 04:00Z and would give 2, and
  // 07:00Z would give 3.
  EXPECT_EQ(clock.shiftAt(at("2027-11-07T05:59:59Z")), 1);
  EXPECT_EQ(clock.shiftAt(at("2027-11-07T06:30:00Z")), 1);  // 01:30 EST, the second time
  EXPECT_EQ(clock.shiftAt(at("2027-11-07T07:00:00Z")), 2);
}

TEST(RotationClock, RestrictionsAreLocalWeekdaysAndHours) {
  paging::Rotation r = rotation("Europe/Berlin", "2027-01-04T09:00", "1w");
  // The lowest bit of the mask is Monday, so the five set bits are Monday to Friday. The hours are
  // minutes since local midnight, 540 and 1020. The first minute is inside the window and the last
  // is outside, as the 16:59:59 and 17:00 cases show.
  r.restriction = paging::Restriction{0b0011111, 9 * 60, 17 * 60};  // mon-fri 09:00-17:00
  const paging::RotationClock clock(r);
  struct Case {
    std::string instant;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"2027-03-26T07:59:59Z", false},  // Fri 08:59 CET
      {"2027-03-26T08:00:00Z", true},   // Fri 09:00 CET
      {"2027-03-26T15:59:59Z", true},   // Fri 16:59 CET
      {"2027-03-26T16:00:00Z", false},  // Fri 17:00 CET
      {"2027-03-27T10:00:00Z", false},  // Saturday
      {"2027-03-29T07:00:00Z", true},   // Mon 09:00 CEST
      {"2027-03-29T06:59:59Z", false},  // Mon 08:59 CEST
  };
  for (const auto& c : cases) EXPECT_EQ(clock.allows(at(c.instant)), c.allowed) << c.instant;
  // Four local days give two edges each, eight in all, and they move from 08:00Z to 07:00Z on the
  // 28th with the clock change. Saturday and Sunday are among them, so an edge only marks where
  // the answer may change; whether a stretch is on duty still has to be asked of allows().
  const auto edges = clock.restrictionEdges(at("2027-03-26T00:00:00Z"), at("2027-03-30T00:00:00Z"));
  std::vector<std::string> got;
  for (int64_t e : edges) got.push_back(rfc3339(e));
  // The edges of every day; the weekdays are checked by allows().
  EXPECT_EQ(got, (std::vector<std::string>{"2027-03-26T08:00:00Z", "2027-03-26T16:00:00Z", "2027-03-27T08:00:00Z",
                                           "2027-03-27T16:00:00Z", "2027-03-28T07:00:00Z", "2027-03-28T15:00:00Z",
                                           "2027-03-29T07:00:00Z", "2027-03-29T15:00:00Z"}));
}

TEST(RotationTexts, ShiftsLocalTimesAndDays) {
  EXPECT_EQ(paging::parseShift("12h"), 12 * 3600);
  // Units add up: one day and twelve hours are 86400 + 43200 = 129600 seconds.
  EXPECT_EQ(paging::parseShift("1d12h"), 36 * 3600);
  EXPECT_EQ(paging::parseShift("1w"), 7 * 86400);
  EXPECT_EQ(paging::parseShift("30m"), 1800);  // parsed; the routes refuse it as too short
  // The first seven break the form: no text, a unit without a number, a number without a unit, a
  // fraction, a sign, an unknown unit and a trailing space. The last two are well formed and are
  // refused for their size.
  for (const char* bad : {"", "h", "12", "1.5h", "-1h", "1y", "1h ", "53w", "99999999d"})
    EXPECT_EQ(paging::parseShift(bad), std::nullopt) << bad;
  // The local time is converted as if it were UTC, so the result is a wall-clock value and not yet
  // an instant. It becomes one only once the rotation's zone is applied.
  EXPECT_EQ(paging::parseLocalDateTime("2027-01-04T09:00"), at("2027-01-04T09:00:00Z"));
  // The form is exact, with two-digit hours, a T and no seconds, and the day must exist: 30
  // February is refused and not rolled over into March.
  for (const char* bad : {"2027-01-04 09:00", "2027-01-04T9:00", "2027-02-30T09:00", "2027-01-04T24:00",
                          "2027-01-04T09:00:00", "2027-01-04T09:60"})
    EXPECT_EQ(paging::parseLocalDateTime(bad), std::nullopt) << bad;
  // 24:00 is valid as a time of day, so that a window can reach the end of its day at minute 1440,
  // while a local date and time refuses it just above.
  EXPECT_EQ(paging::parseLocalTime("24:00"), 1440);
  EXPECT_EQ(paging::parseLocalTime("24:01"), std::nullopt);
  // An unknown zone comes back as a null pointer, so the result has to be checked before it is
  // used.
  EXPECT_EQ(paging::findZone("Mars/Olympus"), nullptr);
  EXPECT_NE(paging::findZone("America/New_York"), nullptr);
}

class Rotations : public ApiTest {
 protected:
  // Members are initialised in the order they are declared, so the ids must stay above the keys
  // that are made from them.
  int64_t teamID = team("ops");
  int64_t ownerID = user("olga");
  int64_t aliceID = user("alice");
  int64_t bobID = user("bob");
  int64_t carolID = user("carol");
  Header owner = keyFor(ownerID);
  Header alice = keyFor(aliceID);

  // Membership has to exist before a test calls rotate(), because the route refuses user_ids from
  // outside the team. Olga has the owner role that writing needs; the other three are plain
  // members.
  void SetUp() override {
    member(teamID, ownerID, "owner");
    for (int64_t u : {aliceID, bobID, carolID}) member(teamID, u);
  }
  std::string path(const std::string& rest = "") { return "/api/teams/" + std::to_string(teamID) + rest; }
  // A rotation through the route; returns its id.
  int64_t rotate(std::vector<int64_t> users, const std::string& start, const std::string& shift,
                 const std::string& zone = "UTC", int64_t layer = 0, const std::string& restrict = "") {
    json::array ids;
    for (int64_t u : users) ids.emplace_back(u);
    // The name is the same for each rotation. The layer test creates two in one team this way, so
    // names needn't be unique.
    json::object body{{"name", "primary"}, {"user_ids", ids},   {"shift", shift},
                      {"start", start},    {"time_zone", zone}, {"layer", layer}};
    // Left out when empty, which makes a rotation that is on duty around the clock.
    if (!restrict.empty()) body["restrict"] = json::parse(restrict);
    Response w = as(owner, "POST", path("/rotations"), json::serialize(body));
    EXPECT_EQ(w.status, 201) << w.body;
    return jsonOf(w).at("id").as_int64();
  }
  // Asks the resolver directly for a given instant, without HTTP. Comparing it with shifts() shows
  // that a single lookup and the timeline agree.
  std::optional<int64_t> onCallAt(const std::string& instant) {
    return paging::currentOnCall(*db, teamID, at(instant));
  }
  // "username start-end source" of each range of /shifts.
  std::vector<std::string> shifts(const std::string& from, const std::string& to) {
    // Read as alice, a plain member, so this also covers that reading needs no owner role. The
    // bounds may be instants or plain dates, and a plain date as the end includes that whole day.
    Response w = as(alice, "GET", path("/shifts?from=" + from + "&to=" + to));
    EXPECT_EQ(w.status, 200) << w.body;
    std::vector<std::string> out;
    // Kept in a named variable because as_array() returns a reference into it. Looping straight
    // over a temporary's array would read freed memory.
    const json::value answer = jsonOf(w);
    for (const auto& v : answer.as_array()) {
      const auto& o = v.as_object();
      out.push_back(std::string(o.at("username").as_string()) + " " + std::string(o.at("start").as_string()) + "-" +
                    std::string(o.at("end").as_string()) + " " + std::string(o.at("source").as_string()));
    }
    return out;
  }
};

TEST_F(Rotations, ShiftsHandOffAtNineLocalAcrossEveryChangeOf2027) {
  struct Case {
    std::string zone, day;      // the day the clocks change
    std::string before, after;  // the 09:00 hand-offs the day before and on the day, in UTC
  };
  const std::vector<Case> cases = {
      {"America/New_York", "2027-03-14", "2027-03-13T14:00:00Z", "2027-03-14T13:00:00Z"},
      {"Europe/Berlin", "2027-03-28", "2027-03-27T08:00:00Z", "2027-03-28T07:00:00Z"},
      {"Europe/Berlin", "2027-10-31", "2027-10-30T07:00:00Z", "2027-10-31T08:00:00Z"},
      {"America/New_York", "2027-11-07", "2027-11-06T13:00:00Z", "2027-11-07T14:00:00Z"},
  };
  for (const auto& c : cases) {
    // Without this, the rotation of the previous case would stay on the same layer and compete
    // with the new one.
    db->exec("DELETE FROM rotations WHERE team_id = $1", teamID);
    // Alice from 2027-01-01, then bob, then alice...: who has which day
    // depends only on the count of days since.
    rotate({aliceID, bobID}, "2027-01-01T09:00", "1d", c.zone);
    // Day and shift numbers run together, since there is one hand-off per local day. 2027-03-13 is
    // 71 days after 1 January; 71 is odd, so bob has the day before New York's spring change and
    // alice takes over on the day itself. For 2027-10-30 the count is 302, so there alice is
    // first.
    const int64_t dayBefore = parseDate(c.day).value() - 86400;
    const bool aliceBefore = ((dayBefore - at("2027-01-01T00:00:00Z")) / 86400) % 2 == 0;
    const std::string first = aliceBefore ? "alice" : "bob", second = aliceBefore ? "bob" : "alice";
    // The window runs exactly from one hand-off to the next, 23 hours in spring and 25 in autumn.
    // A hand-off placed an hour off would cut it into two ranges, and the single expected line
    // would not match.
    const auto got = shifts(c.before, c.after);
    EXPECT_EQ(got, (std::vector<std::string>{first + " " + c.before + "-" + c.after + " rotation"})) << c.zone;
    EXPECT_EQ(onCallAt(c.after), second == "alice" ? aliceID : bobID) << c.zone << " " << c.day;
    EXPECT_EQ(paging::currentOnCall(*db, teamID, at(c.after) - 1), first == "alice" ? aliceID : bobID) << c.zone;
  }
}

TEST_F(Rotations, OverrideThenDayEntryThenTheHighestLayerOnDuty) {
  // Layer 0: carol around the clock. Layer 1: bob on weekdays 09:00-17:00 UTC.
  rotate({carolID}, "2027-01-01T00:00", "1w");
  rotate({bobID}, "2027-01-01T00:00", "1w", "UTC", 1,
         R"({"days":["mon","tue","wed","thu","fri"],"from":"09:00","to":"17:00"})");
  // A day entry covers the whole UTC date, so it also hides bob's window on that Wednesday.
  onCall(teamID, aliceID, "2027-03-03");  // a Wednesday
  // Alice covers Thursday 12:00-14:00; olga covers 13:00-15:00 after her: newest wins.
  db->exec(
      "INSERT INTO schedule_overrides (team_id, user_id, start_at, end_at, created_at) VALUES "
      "($1, $2, $4, $5, 0), ($1, $3, $6, $7, 0)",
      teamID, aliceID, ownerID, at("2027-03-04T12:00:00Z"), at("2027-03-04T14:00:00Z"), at("2027-03-04T13:00:00Z"),
      at("2027-03-04T15:00:00Z"));
  struct Case {
    std::string instant;
    std::optional<int64_t> who;
  };
  // Both overrides have created_at 0, so that column can't tell which is newer; olga's row, second
  // in the INSERT, wins at 13:30. Ends are exclusive: at 15:00:00 her override is over and bob's
  // layer counts again.
  const std::vector<Case> cases = {
      {"2027-03-02T08:59:59Z", carolID},                                          // before the window
      {"2027-03-02T09:00:00Z", bobID},                                            // the upper layer
      {"2027-03-03T10:00:00Z", aliceID},                                          // the day's entry beats the layers
      {"2027-03-04T11:00:00Z", bobID},        {"2027-03-04T12:30:00Z", aliceID},  // override
      {"2027-03-04T13:30:00Z", ownerID},                                          // the newer override
      {"2027-03-04T15:00:00Z", bobID},        {"2027-03-06T10:00:00Z", carolID},  // Saturday
      {"2026-12-31T23:59:59Z", std::nullopt},                                     // before every rotation
  };
  for (const auto& c : cases) EXPECT_EQ(onCallAt(c.instant), c.who) << c.instant;

  // The same rules as a timeline. Alice's override runs to 14:00 but her range is cut at 13:00,
  // where olga's takes over. After olga the duty falls back to bob until his window closes at
  // 17:00, and then to carol on the layer below.
  EXPECT_EQ(shifts("2027-03-04T08:00:00Z", "2027-03-04T18:00:00Z"),
            (std::vector<std::string>{"carol 2027-03-04T08:00:00Z-2027-03-04T09:00:00Z rotation",
                                      "bob 2027-03-04T09:00:00Z-2027-03-04T12:00:00Z rotation",
                                      "alice 2027-03-04T12:00:00Z-2027-03-04T13:00:00Z override",
                                      "olga 2027-03-04T13:00:00Z-2027-03-04T15:00:00Z override",
                                      "bob 2027-03-04T15:00:00Z-2027-03-04T17:00:00Z rotation",
                                      "carol 2027-03-04T17:00:00Z-2027-03-04T18:00:00Z rotation"}));
}

TEST_F(Rotations, GapsAreLeftOutOfTheTimeline) {
  rotate({bobID}, "2027-01-01T00:00", "1w", "Europe/Berlin", 0, R"({"days":["mon"],"from":"09:00","to":"10:00"})");
  // The window is 09:00 to 10:00 in Berlin, which is 07:00Z to 08:00Z in summer time. The hours
  // without anybody produce no range at all, not one with an empty name.
  EXPECT_EQ(shifts("2027-03-29", "2027-03-29"),
            (std::vector<std::string>{"bob 2027-03-29T07:00:00Z-2027-03-29T08:00:00Z rotation"}));
  // The three steps take the same bounds: load the team's data for the span, resolve it into
  // ranges, then take what the ranges leave open. Here that is midnight to 07:00Z and 08:00Z to
  // the next midnight. The ASSERT on the size protects the two index reads below it.
  const int64_t from = at("2027-03-29T00:00:00Z"), to = at("2027-03-30T00:00:00Z");
  const auto s = paging::loadTeamSchedule(*db, teamID, from, to);
  const auto gaps = paging::scheduleGaps(paging::resolveShifts(s, from, to), from, to);
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0], std::make_pair(from, at("2027-03-29T07:00:00Z")));
  EXPECT_EQ(gaps[1], std::make_pair(at("2027-03-29T08:00:00Z"), to));
}

TEST_F(Rotations, EveryRefusalNamesTheField) {
  // An existing account that isn't in the team, so the refusal is about membership and not about
  // an unknown id.
  const int64_t stranger = user("stranger");
  // This piece is valid but has no user_ids, and the next has nothing else. Joined they make a
  // complete body, and a case adds or leaves out one thing, so only one error can be meant.
  const std::string ok = R"("name":"p","shift":"1d","start":"2027-01-04T09:00","time_zone":"Europe/Berlin")";
  const std::string users = fmt::format(R"("user_ids":[{},{}])", aliceID, bobID);
  struct Case {
    std::string body, error;
  };
  const std::vector<Case> cases = {
      {"{" + users + R"(,"shift":"1d","start":"2027-01-04T09:00","time_zone":"UTC"})", "name is required"},
      {"{" + ok + R"(,"user_ids":[]})", "user_ids must not be empty"},
      {"{" + ok + "}", "user_ids must not be empty"},
      {"{" + ok + R"(,"user_ids":"alice"})", "invalid user_ids"},
      {"{" + ok + fmt::format(R"(,"user_ids":[{},{}]}})", aliceID, stranger),
       fmt::format("user_ids: user {} is not a member of this team", stranger)},
      {"{" + users + R"(,"name":"p","shift":"30m","start":"2027-01-04T09:00","time_zone":"UTC"})",
       "shift must be at least 1h"},
      {"{" + users + R"(,"name":"p","shift":"daily","start":"2027-01-04T09:00","time_zone":"UTC"})",
       "invalid shift (expected a duration such as 12h, 1d or 1w)"},
      {"{" + users + R"(,"name":"p","shift":"1d","start":"2027-01-04 09:00","time_zone":"UTC"})",
       "invalid start (expected a local date and time YYYY-MM-DDTHH:MM)"},
      {"{" + users + R"(,"name":"p","shift":"1d","start":"2027-01-04T09:00","time_zone":"Europe/Atlantis"})",
       "unknown time_zone: Europe/Atlantis"},
      {"{" + users + R"(,"name":"p","shift":"1d","start":"2027-01-04T09:00"})", "time_zone is required"},
      {"{" + users + "," + ok + R"(,"layer":"top"})", "invalid layer"},
      {"{" + users + "," + ok + R"(,"restrict":{"from":"17:00","to":"09:00"}})",
       "restrict.to must be after restrict.from"},
      {"{" + users + "," + ok + R"(,"restrict":{"days":["monday"]}})",
       "invalid restrict.days: monday (expected mon, tue, wed, thu, fri, sat or sun)"},
      {"{" + users + "," + ok + R"(,"restrict":{"days":[]}})", "restrict.days must not be empty"},
      {"{" + users + "," + ok + R"(,"restrict":{"from":"9am"}})", "invalid restrict.from (expected HH:MM)"},
      {"{" + users + "," + ok + R"(,"restrict":"weekdays"})", R"(invalid restrict (expected {"days", "from", "to"}))"},
  };
  for (const auto& c : cases) {
    Response w = as(owner, "POST", path("/rotations"), c.body);
    EXPECT_EQ(w.status, 400) << c.body << " " << w.body;
    EXPECT_EQ(errorOf(w), c.error) << c.body;
  }
  // A refused request must leave no row behind.
  EXPECT_EQ(count("SELECT count(*) FROM rotations WHERE team_id = $1", teamID), 0);

  // Members read, owners write; PUT checks the same way.
  EXPECT_EQ(as(alice, "POST", path("/rotations"), "{" + users + "," + ok + "}").status, 403);
  // A valid rotation is needed from here on, so that the PUT without user_ids fails on its body.
  // The PUT to 99999 has a complete body and fails on the id, and an id that isn't a number is a
  // 400, not a 404.
  const int64_t id = rotate({aliceID}, "2027-01-04T09:00", "1d");
  EXPECT_EQ(as(alice, "GET", path("/rotations/" + std::to_string(id))).status, 200);
  EXPECT_EQ(errorOf(as(owner, "PUT", path("/rotations/" + std::to_string(id)), "{" + ok + "}")),
            "user_ids must not be empty");
  EXPECT_EQ(as(owner, "PUT", path("/rotations/99999"), "{" + users + "," + ok + "}").status, 404);
  EXPECT_EQ(as(owner, "DELETE", path("/rotations/x")).status, 400);
}

TEST_F(Rotations, TheAnswerShowsTheRotationAndItsNextHandOffs) {
  // Alice is listed twice on purpose: the list holds turns, not a set of people, so repeats and
  // their order must survive. The days are sent as sat, mon and come back in week order.
  const int64_t id = rotate({aliceID, bobID, aliceID}, "2027-01-04T09:00", "1w", "Europe/Berlin", 2,
                            R"({"days":["sat","mon"],"from":"08:00","to":"20:00"})");
  Response w = as(alice, "GET", path("/rotations/" + std::to_string(id)));
  ASSERT_EQ(w.status, 200) << w.body;
  json::object o = jsonOf(w).as_object();
  EXPECT_EQ(json::serialize(o.at("user_ids")), fmt::format("[{},{},{}]", aliceID, bobID, aliceID));
  EXPECT_EQ(o.at("shift"), "1w");
  EXPECT_EQ(o.at("start"), "2027-01-04T09:00");
  EXPECT_EQ(o.at("time_zone"), "Europe/Berlin");
  EXPECT_EQ(o.at("layer"), 2);
  EXPECT_EQ(json::serialize(o.at("restrict")), R"({"days":["mon","sat"],"from":"08:00","to":"20:00"})");
  EXPECT_EQ(o.at("next_handoffs").as_array().size(), 6u);
  EXPECT_EQ(jsonOf(as(alice, "GET", path("/rotations"))).as_array().size(), 1u);
}

TEST_F(Rotations, LeaversDropOutAndDisabledMembersAreSkipped) {
  // Daily turns alice, bob, carol from 2027-03-01.
  const int64_t id = rotate({aliceID, bobID, carolID}, "2027-03-01T00:00", "1d");
  EXPECT_EQ(onCallAt("2027-03-02T12:00:00Z"), bobID);

  // Disabled: still listed (and marked), the turn goes to the next member.
  db->exec("UPDATE users SET disabled_at = 1 WHERE id = $1", bobID);
  // Skipping doesn't renumber the turns. Carol covers bob's 2nd and keeps her own 3rd, so she has
  // two days in a row.
  EXPECT_EQ(onCallAt("2027-03-02T12:00:00Z"), carolID);
  EXPECT_EQ(onCallAt("2027-03-03T12:00:00Z"), carolID);
  json::value got = jsonOf(as(alice, "GET", path("/rotations/" + std::to_string(id))));
  EXPECT_EQ(got.at("members").as_array()[1].at("disabled"), true);
  EXPECT_EQ(got.at("user_ids").as_array().size(), 3u);
  // Bob is enabled again so that the next part shows the effect of removal alone.
  db->exec("UPDATE users SET disabled_at = NULL WHERE id = $1", bobID);

  // Removed from the team: the turns close up to alice, carol.
  ASSERT_EQ(as(owner, "DELETE", path("/members/" + std::to_string(bobID))).status, 204);
  got = jsonOf(as(alice, "GET", path("/rotations/" + std::to_string(id))));
  EXPECT_EQ(json::serialize(got.at("user_ids")), fmt::format("[{},{}]", aliceID, carolID));
  for (const char* day : {"2027-03-01", "2027-03-02", "2027-03-03", "2027-03-04"})
    EXPECT_NE(onCallAt(std::string(day) + "T12:00:00Z"), bobID) << day;
  EXPECT_EQ(onCallAt("2027-03-02T12:00:00Z"), carolID);

  // Deleting the account takes it out as well.
  db->exec("DELETE FROM users WHERE id = $1", carolID);
  got = jsonOf(as(alice, "GET", path("/rotations/" + std::to_string(id))));
  EXPECT_EQ(json::serialize(got.at("user_ids")), fmt::format("[{}]", aliceID));
}

TEST_F(Rotations, TheMemberListFollowsTheRotations) {
  // Daily turns since 2000: whoever holds today, the other holds tomorrow.
  seed::rotation(*db, teamID, {aliceID, bobID}, "2000-01-01T00:00", 86400);
  const json::value v = jsonOf(as(alice, "GET", path("/members")));
  std::map<std::string, json::object> by;
  for (const auto& m : v.as_array()) by[std::string(m.at("username").as_string())] = m.as_object();
  const bool aliceOn = by.at("alice").at("on_call").as_bool();
  EXPECT_NE(aliceOn, by.at("bob").at("on_call").as_bool());
  const json::object& on = by.at(aliceOn ? "alice" : "bob");
  const json::object& off = by.at(aliceOn ? "bob" : "alice");
  EXPECT_EQ(on.at("status"), "unpageable");  // no topic: the problem wins
  // next_shift leaves out the turn now running. The one off duty starts tomorrow and the one on
  // duty starts again the day after, so the dates are exactly 86400 seconds apart.
  EXPECT_EQ(parseDate(std::string(on.at("next_shift").as_string())),
            *parseDate(std::string(off.at("next_shift").as_string())) + 86400);
  // Somebody in no rotation has no next_shift key at all, not a null one.
  EXPECT_FALSE(by.at("carol").contains("next_shift"));
  EXPECT_FALSE(by.at("carol").at("on_call").as_bool());
}

}  // namespace
}  // namespace mirvak::test
