// Calendar feeds, read back with a real iCalendar parser (Debian's
// python3-icalendar): a person's shifts and a team's schedule, folded long
// lines and escaped text, stable UIDs; and the secret address (stored as a
// digest, replaced by posting again, revoked by deleting).
#include "paging/feed.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/time.h"
#include "core/token.h"
#include "support/api_fixture.h"

namespace mirvak::test {
namespace {

int64_t at(const std::string& rfc) { return parseRFC3339(rfc).value(); }

// "uid|summary|start|end" of every VEVENT, as the parser reads them.
std::vector<std::string> parsedEvents(const std::string& ics) {
  const auto file = std::filesystem::temp_directory_path() / ("feed-" + randomToken().substr(0, 12) + ".ics");
  std::ofstream(file, std::ios::binary) << ics;
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys, icalendar\n"
      "cal = icalendar.Calendar.from_ical(open(sys.argv[1], \"rb\").read())\n"
      "assert cal.name == \"VCALENDAR\"\n"
      "for e in cal.walk(\"VEVENT\"):\n"
      "    print(\"%s|%s|%s|%s\" % (e[\"UID\"], e[\"SUMMARY\"], e.decoded(\"DTSTART\").isoformat(), "
      "e.decoded(\"DTEND\").isoformat()))' " +
      file.string() + " 2>&1";
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");  // ends by itself; pclose reaps it
  char buf[4096];
  std::string line;
  while (p && fgets(buf, sizeof buf, p)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      out.push_back(line);
      line.clear();
    }
  }
  const int status = p ? pclose(p) : -1;
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << (out.empty() ? "" : out.back());
  return out;
}

class Feeds : public ApiTest {
 protected:
  // Long and full of characters that must be escaped or folded with care.
  const std::string teamName = "Bereitschaft Süd; Nacht, Plattform \\ Datenbanken und Netze — zweite Reihe";
  int64_t teamID = team(teamName);
  int64_t olgaID = user("olga");
  int64_t aliceID = user("alice");
  int64_t bobID = user("bob");

  void SetUp() override {
    member(teamID, olgaID, "owner");
    member(teamID, aliceID);
    member(teamID, bobID);
    // Daily turns from 2027-03-01 UTC: alice, bob, alice, ...
    seed::rotation(*db, teamID, {aliceID, bobID}, "2027-03-01T00:00", 86400);
  }
};

TEST_F(Feeds, APersonsShiftsParseWithStableUIDs) {
  // Bob covers alice's 2027-03-03 afternoon; her day splits around it.
  db->exec("INSERT INTO schedule_overrides (team_id, user_id, start_at, end_at, created_at) VALUES ($1, $2, $3, $4, 0)",
           teamID, bobID, at("2027-03-03T12:00:00Z"), at("2027-03-03T18:00:00Z"));
  const int64_t now = at("2027-03-05T12:00:00Z");
  const auto events = parsedEvents(paging::calendarText(*db, {.userID = aliceID, .teamID = std::nullopt}, now));
  // From 2027-03-01 (the rotation's start) to 90 days after now: every
  // second day, the 3rd in two pieces.
  const int64_t end = now + paging::kFeedAheadSeconds;
  const size_t days = static_cast<size_t>((end - at("2027-03-01T00:00:00Z") + 2 * 86400 - 1) / (2 * 86400));
  ASSERT_EQ(events.size(), days + 1);
  const std::string summary = "On call: " + teamName;
  const std::string uid = "shift-" + std::to_string(teamID) + "-" + std::to_string(aliceID) + "-";
  EXPECT_EQ(events[0], uid + std::to_string(at("2027-03-01T00:00:00Z")) + "@mirvak|" + summary +
                           "|2027-03-01T00:00:00+00:00|2027-03-02T00:00:00+00:00");
  EXPECT_EQ(events[1], uid + std::to_string(at("2027-03-03T00:00:00Z")) + "@mirvak|" + summary +
                           "|2027-03-03T00:00:00+00:00|2027-03-03T12:00:00+00:00");
  EXPECT_EQ(events[2], uid + std::to_string(at("2027-03-03T18:00:00Z")) + "@mirvak|" + summary +
                           "|2027-03-03T18:00:00+00:00|2027-03-04T00:00:00+00:00");

  // Polled a day later: the shifts both answers hold keep their UIDs.
  const auto later = parsedEvents(paging::calendarText(*db, {.userID = aliceID, .teamID = std::nullopt}, now + 86400));
  ASSERT_GE(later.size(), 3u);
  EXPECT_EQ(later[0], events[0]);
  EXPECT_EQ(later[2], events[2]);

  // The team's feed has everybody, named.
  const auto team = parsedEvents(paging::calendarText(*db, {.userID = std::nullopt, .teamID = teamID}, now));
  ASSERT_GE(team.size(), 3u);
  EXPECT_NE(team[1].find("|" + teamName + ": bob|2027-03-02T00:00:00+00:00|2027-03-03T00:00:00+00:00"),
            std::string::npos)
      << team[1];
}

TEST(FeedText, LinesFoldAtSeventyFiveOctetsNeverInsideACharacter) {
  const std::string value(70, 'a');
  const std::string line = paging::icalLine("SUMMARY", value + "ü" + std::string(80, 'b'));
  size_t start = 0;
  for (size_t crlf; (crlf = line.find("\r\n", start)) != std::string::npos; start = crlf + 2) {
    EXPECT_LE(crlf - start, 75u);
    EXPECT_NE(static_cast<unsigned char>(line[crlf - 1]), 0xC3) << "a character split";
  }
  EXPECT_EQ(paging::icalEscape("a,b;c\\d\ne"), "a\\,b\\;c\\\\d\\ne");
}

TEST_F(Feeds, TheSecretAddressIsKeptAsADigestReplacedAndRevoked) {
  const Header alice = keyFor(aliceID);
  Response w = as(alice, "POST", "/api/me/calendar-feed");
  ASSERT_EQ(w.status, 201) << w.body;
  const std::string url(jsonOf(w).at("url").as_string());
  const std::string prefix = "https://pager.example.com/api/calendar/";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::string path = url.substr(std::string("https://pager.example.com").size());
  const std::string token = url.substr(prefix.size(), 64);
  EXPECT_FALSE(db->queryRow("SELECT 1 FROM calendar_feeds WHERE token_hash = $1", token));
  EXPECT_TRUE(db->queryRow("SELECT 1 FROM calendar_feeds WHERE token_hash = $1", hashToken(token)));

  Response feed = anonymous(router).get(path);
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(feed.headers.get("Content-Type"), "text/calendar; charset=utf-8");
  parsedEvents(feed.body);  // whatever today holds, it parses

  Response again = as(alice, "POST", "/api/me/calendar-feed");
  ASSERT_EQ(again.status, 201);
  EXPECT_EQ(anonymous(router).get(path).status, 404);
  const std::string newPath = std::string(jsonOf(again).at("url").as_string()).substr(25);
  EXPECT_EQ(anonymous(router).get(newPath).status, 200);
  EXPECT_EQ(as(alice, "DELETE", "/api/me/calendar-feed").status, 204);
  EXPECT_EQ(anonymous(router).get(newPath).status, 404);
  for (const char* bad : {"/api/calendar/x.ics", "/api/calendar/feed", "/api/calendar/.ics"})
    EXPECT_EQ(anonymous(router).get(bad).status, 404) << bad;

  const std::string teamFeed = "/api/teams/" + std::to_string(teamID) + "/calendar-feed";
  EXPECT_EQ(as(alice, "POST", teamFeed).status, 403);
  Response owned = as(keyFor(olgaID), "POST", teamFeed);
  ASSERT_EQ(owned.status, 201);
  EXPECT_EQ(anonymous(router).get(std::string(jsonOf(owned).at("url").as_string()).substr(25)).status, 200);
}

}  // namespace
}  // namespace mirvak::test
