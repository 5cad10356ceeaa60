// The statistics endpoints: counts, averages, UTC hour and weekday buckets
// (the test database runs at +14 on purpose), windows and limits.
#include "alerts/stats.h"

#include "incidents_fixture.h"

namespace mirvak::test {
namespace {

// Saturday 2026-02-28 23:59:59 UTC and the Sunday midnight after it.
const int64_t kMar1 = *parseDate("2026-03-01");
const int64_t kSatLast = kMar1 - 1;

// The member initialisers run while the fixture is being built, before SetUp, so what team(),
// user() and keyFor() use must be ready once the base class is constructed. Declaration order
// matters: me has to come before meKey. The caller belongs to teamA and teamB and never to teamC,
// so a row in teamC that shows up in a count means the team filter failed.
class Stats : public IncidentsTest {
 protected:
  int64_t teamA = team("ops");
  int64_t teamB = team("db");
  int64_t teamC = team("web");
  int64_t me = user("me");
  Header meKey = keyFor(me);
  // Counts on through a whole test, across alertAt and the heartbeats, so no two alerts share a
  // fingerprint.
  int fpSeq = 0;

  void SetUp() override {
    member(teamA, me);
    member(teamB, me);
  }

  // A default argument cannot name a member such as teamA, so a teamID of 0 stands for it and is
  // replaced when the row is inserted.
  int64_t alertAt(int64_t at, const std::string& name = "HighLoad", const std::string& status = "firing",
                  int64_t teamID = 0, std::optional<int64_t> archivedAt = std::nullopt) {
    AlertRow a;
    a.fingerprint = "fp" + std::to_string(++fpSeq);
    a.name = name;
    a.status = status;
    a.receivedAt = at;
    a.archivedAt = archivedAt;
    return alert(teamID ? teamID : teamA, a);
  }
  std::vector<int64_t> counts(const Response& w) {
    std::vector<int64_t> out;
    // The parsed value is kept in a variable because as_array() refers into it; looping straight
    // over a temporary would leave the loop reading freed memory.
    const json::value list = parsed(w);
    for (const auto& v : list.as_array()) out.push_back(v.at("count").as_int64());
    return out;
  }
};

TEST_F(Stats, CallerWithoutTeamsGetsZerosNullsAndFullBuckets) {
  // These two rows belong to a team the lonely caller is not in, so the zeros below come from the
  // team filter and not from an empty database.
  alertAt(kMar1);
  incident(teamA, IncidentRow{});
  const Header lonely = keyFor(user("lonely"));
  // Compared as parsed JSON, so the order of the keys does not matter here; null and 0 still
  // differ.
  EXPECT_EQ(parsed(get("/api/stats/incidents", lonely)),
            json::parse(
                R"({"total":0,"triggered":0,"acknowledged":0,"resolved":0,"mtta_seconds":null,"mttr_seconds":null})"));
  // Compared as raw text, which also fixes the order of the keys and the closing newline.
  EXPECT_EQ(get("/api/stats/alerts", lonely).body, "{\"total\":0,\"firing\":0,\"resolved\":0}\n");
  EXPECT_EQ(get("/api/stats/alerts/top", lonely).body, "[]\n");

  auto hours = parsed(get("/api/stats/alerts/by-hour", lonely)).as_array();
  // Stops the test on a wrong size, since the loop below indexes up to hours[23].
  ASSERT_EQ(hours.size(), 24u);
  // Doubled braces are literal ones to fmt, so for h = 5 the text is {"hour":5,"count":0}.
  for (int h = 0; h < 24; ++h) EXPECT_EQ(hours[h], json::parse(fmt::format(R"({{"hour":{},"count":0}})", h)));
  EXPECT_EQ(get("/api/stats/alerts/by-day", lonely).body,
            "[{\"day\":0,\"day_name\":\"Sunday\",\"count\":0},{\"day\":1,\"day_name\":\"Monday\",\"count\":0},"
            "{\"day\":2,\"day_name\":\"Tuesday\",\"count\":0},{\"day\":3,\"day_name\":\"Wednesday\",\"count\":0},"
            "{\"day\":4,\"day_name\":\"Thursday\",\"count\":0},{\"day\":5,\"day_name\":\"Friday\",\"count\":0},"
            "{\"day\":6,\"day_name\":\"Saturday\",\"count\":0}]\n");
}

TEST_F(Stats, IncidentCountsAndMeanTimes) {
  // Builds a row from offsets in seconds after kT0. An absent offset leaves the time unset, which
  // keeps the row out of that mean. The means expected below need the row's default trigger time
  // to be kT0.
  auto row = [](const std::string& status, std::optional<int64_t> ackAfter, std::optional<int64_t> resolveAfter) {
    IncidentRow r;
    r.status = status;
    if (ackAfter) r.acknowledgedAt = kT0 + *ackAfter;
    if (resolveAfter) {
      r.resolvedAt = kT0 + *resolveAfter;
      r.resolutionSource = "manual";
    }
    return r;
  };
  // Nothing acknowledged or resolved yet: averages are null, not 0.
  incident(teamA, row("triggered", std::nullopt, std::nullopt));
  EXPECT_EQ(get("/api/stats/incidents", meKey).body,
            "{\"total\":1,\"triggered\":1,\"acknowledged\":0,\"resolved\":0,\"mtta_seconds\":null,"
            "\"mttr_seconds\":null}\n");

  // With the triggered row above these make four. Acknowledgement takes (60 + 181) / 2 = 120.5
  // seconds and resolution (1000 + 2001) / 2 = 1500.5; the odd sums would expose integer division.
  incident(teamA, row("acknowledged", 60, std::nullopt));
  incident(teamB, row("resolved", 181, 1000));
  incident(teamA, row("resolved", std::nullopt, 2001));  // resolved without acknowledgement
  // Never counted: archived, or another team's.
  IncidentRow archived = row("resolved", 5, 5);
  // Its 5 seconds would pull the acknowledgement mean down to (60 + 181 + 5) / 3 = 82 if archived
  // rows were counted.
  archived.archivedAt = kT0 + 10;
  incident(teamA, archived);
  incident(teamC, row("acknowledged", 7, std::nullopt));

  EXPECT_EQ(get("/api/stats/incidents", meKey).body,
            "{\"total\":4,\"triggered\":1,\"acknowledged\":1,\"resolved\":2,\"mtta_seconds\":120.5,"
            "\"mttr_seconds\":1500.5}\n");

  // Taking an acknowledgement back removes it from the mean.
  const int64_t id = incident(teamA, row("acknowledged", 10, std::nullopt));
  // While the acknowledgement stood, the mean was (60 + 181 + 10) / 3, about 83.7; clearing it
  // must bring back 120.5.
  ASSERT_EQ(test::as(router, meKey).del("/api/incidents/" + std::to_string(id) + "/acknowledge").statusOr200(), 204);
  EXPECT_EQ(parsed(get("/api/stats/incidents", meKey)).at("mtta_seconds"), json::value(120.5));
  // Archiving removes an incident from every count.
  ASSERT_EQ(test::as(router, meKey).post("/api/incidents/" + std::to_string(id) + "/archive").statusOr200(), 200);
  // The incident added above made five; archiving it leaves the earlier four.
  EXPECT_EQ(parsed(get("/api/stats/incidents", meKey)).at("total").as_int64(), 4);
}

TEST_F(Stats, HourAndWeekdayAreUTCWhateverTheSessionZone) {
  // The server's session zone is +14, where both of these fall on Sunday afternoon.
  ASSERT_EQ(db->queryRow("SELECT current_setting('TimeZone')")->text(0), "Pacific/Kiritimati");
  alertAt(kSatLast);  // Saturday 23:59:59 UTC
  alertAt(kMar1);     // Sunday 00:00:00 UTC
  alertAt(kMar1 + 1);
  // At +14 this is already Monday 03:30, so a count by local time would move it to another day as
  // well as another hour.
  alertAt(kMar1 + 13 * 3600 + 1800);                                 // Sunday 13:30 UTC
  alertAt(kMar1 + 3600, "HighLoad", "firing", teamA, kMar1 + 7200);  // archived: not counted
  alertAt(kMar1 + 3600, "HighLoad", "firing", teamC);                // not the caller's team

  // Four alerts count: one at 23, two at 0 (midnight and the second after it) and one at 13. By
  // session time the first two would land in hours 13 and 14.
  std::vector<int64_t> hours(24, 0);
  hours[23] = 1;
  hours[0] = 2;
  hours[13] = 1;
  Response w = get("/api/stats/alerts/by-hour", meKey);
  ASSERT_EQ(w.statusOr200(), 200);
  EXPECT_EQ(counts(w), hours);
  EXPECT_EQ(column(w, "hour"),
            (std::vector<std::string>{"0",  "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10", "11",
                                      "12", "13", "14", "15", "16", "17", "18", "19", "20", "21", "22", "23"}));
  w = get("/api/stats/alerts/by-day", meKey);
  // Sunday comes first. Grouped by session time the same four alerts would give 3 for Sunday, 1
  // for Monday and none for Saturday.
  EXPECT_EQ(counts(w), (std::vector<int64_t>{3, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(column(w, "day_name"),
            (std::vector<std::string>{"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}));
}

struct WindowCase {
  // Appended to the path as it stands, so it carries its own question mark; empty means no window.
  std::string query;
  int64_t alerts;     // in the window
  int64_t incidents;  // in the window
};

TEST_F(Stats, DateWindowCoversWholeUTCDays) {
  // The four instants sit on both edges of 1 March: the second before it, its first second, its
  // last second and the first second of 2 March. Each gets one alert and one incident.
  for (int64_t at : {kSatLast, kMar1, kMar1 + 86399, kMar1 + 86400}) {
    alertAt(at, "HighLoad", at == kMar1 ? "resolved" : "firing");
    IncidentRow r;
    r.triggeredAt = at;
    incident(teamA, r);
  }
  // Both ends are whole days and inclusive: to=2026-03-01 keeps the alert at 23:59:59 and drops
  // the one a second later, giving 3. A date that is not in the full form, or not in the calendar
  // such as 30 February, is ignored and not refused, so all 4 remain.
  const std::vector<WindowCase> cases = {
      {"", 4, 4},
      {"?from=2026-03-01&to=2026-03-01", 2, 2},
      {"?from=2026-03-01", 3, 3},
      {"?to=2026-02-28", 1, 1},
      {"?to=2026-03-01", 3, 3},
      {"?from=2026-3-1", 4, 4},
      {"?from=2026-03-01T00:00:00Z&to=yesterday", 4, 4},
      {"?from=2026-02-30", 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parsed(get("/api/stats/alerts" + c.query, meKey)).at("total").as_int64(), c.alerts);
    EXPECT_EQ(parsed(get("/api/stats/incidents" + c.query, meKey)).at("total").as_int64(), c.incidents);
    // The buckets must add up to the total, which shows that the grouped queries apply the same
    // window.
    int64_t sum = 0;
    for (int64_t n : counts(get("/api/stats/alerts/by-hour" + c.query, meKey))) sum += n;
    EXPECT_EQ(sum, c.alerts);
    sum = 0;
    for (int64_t n : counts(get("/api/stats/alerts/by-day" + c.query, meKey))) sum += n;
    EXPECT_EQ(sum, c.alerts);
  }
  EXPECT_EQ(get("/api/stats/alerts?from=2026-03-01&to=2026-03-01", meKey).body,
            "{\"total\":2,\"firing\":1,\"resolved\":1}\n");
}

TEST_F(Stats, DatabaseFailureAnswersInternalError) {
  alertAt(kMar1);
  incident(teamA, IncidentRow{});
  // Renaming a column makes the statistics queries fail while signing in by key still works, so
  // the answer is 500 and not 401. The window in the requests makes even a plain count need the
  // renamed column. Nothing renames it back, so other tests must not share this database.
  db->exec("ALTER TABLE alerts RENAME COLUMN received_at TO received_at_gone");
  db->exec("ALTER TABLE incidents RENAME COLUMN triggered_at TO triggered_at_gone");
  for (const std::string path : {"/api/stats/incidents", "/api/stats/alerts", "/api/stats/alerts/top",
                                 "/api/stats/alerts/by-hour", "/api/stats/alerts/by-day"}) {
    SCOPED_TRACE(path);
    // Not a row of zeros or 24 empty hours: a failure is never shown as data.
    Response w = get(path + "?from=2026-03-01", meKey);
    EXPECT_EQ(w.statusOr200(), 500);
    EXPECT_EQ(w.body, "{\"error\":\"internal error\"}\n");
  }
}

// The bulk insert gives 105 names one alert each, and Loudest and Second bring the team to 107
// names. More than 100 are needed: otherwise limit=100 could not fill its list and an accepted
// limit=101 would go unnoticed.
TEST_F(Stats, TopNamesByCountWithLimit) {
  // Name k (1..105) has k alerts only for the first few; the rest have one.
  db->exec(
      "INSERT INTO alerts (team_id, fingerprint, name, status, starts_at, received_at) "
      "SELECT $1, 'bulk-' || g, 'name-' || lpad(g::text, 3, '0'), 'firing', 0, $2 FROM generate_series(1, 105) g",
      teamA, kMar1);
  for (int i = 0; i < 3; ++i) alertAt(kMar1, "Loudest");
  for (int i = 0; i < 2; ++i) alertAt(kMar1, "Second");
  // Counting this one would give Loudest 4, and counting the five of teamC below would put
  // Elsewhere first.
  alertAt(kMar1, "Loudest", "firing", teamA, kMar1);  // archived: not counted
  for (int i = 0; i < 5; ++i) alertAt(kMar1, "Elsewhere", "firing", teamC);

  Response w = get("/api/stats/alerts/top?limit=3", meKey);
  ASSERT_EQ(w.statusOr200(), 200);
  auto top = parsed(w).as_array();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0], json::parse(R"({"name":"Loudest","count":3})"));
  EXPECT_EQ(top[1], json::parse(R"({"name":"Second","count":2})"));
  // 105 names tie at one alert, so only the count of the third place is checked, not its name.
  EXPECT_EQ(top[2].at("count").as_int64(), 1);

  // Anything outside 1 to 100 falls back to 10, including a number too large for an integer, and
  // is not cut to the nearest bound. Text after leading digits is ignored, so 5x gives 5.
  const std::vector<std::pair<std::string, size_t>> limits = {
      {"", 10},          {"?limit=0", 10},    {"?limit=101", 10},
      {"?limit=-3", 10}, {"?limit=abc", 10},  {"?limit=5x", 5},
      {"?limit=1", 1},   {"?limit=100", 100}, {"?limit=99999999999999999999", 10},
  };
  for (const auto& [query, n] : limits) {
    SCOPED_TRACE(query);
    EXPECT_EQ(parsed(get("/api/stats/alerts/top" + query, meKey)).as_array().size(), n);
  }
  // Called directly, since a plus sign in a query string is commonly decoded as a space. A sign
  // needs digits after it: a lone minus gives the default.
  EXPECT_EQ(mirvak::alerts::topLimit("+7"), 7);
  EXPECT_EQ(mirvak::alerts::topLimit("-"), 10);
}

// Heartbeats of a dead-man switch (the alerts its matcher takes, in its
// own team) are left out of the top alerts; the same name elsewhere counts.
TEST_F(Stats, TopAlertsLeaveOutHeartbeats) {
  // The matcher asks for both labels, so the name Watchdog alone is not enough to be left out.
  db->exec(
      "INSERT INTO deadman_switches (team_id, name, matcher, timeout_seconds) VALUES ($1, 'prod', "
      "'alertname=Watchdog, env=prod', 300)",
      teamA);
  auto heartbeat = [&](int64_t teamID, const std::string& env, int n) {
    for (int i = 0; i < n; ++i) {
      AlertRow a;
      a.fingerprint = "hb" + std::to_string(++fpSeq);
      a.name = "Watchdog";
      // The instance label is not in the matcher; an alert with further labels is still taken by
      // the switch.
      a.labels = {{"alertname", "Watchdog"}, {"env", env}, {"instance", "i" + std::to_string(i)}};
      a.receivedAt = kMar1;
      alert(teamID, a);
    }
  };
  heartbeat(teamA, "prod", 6);
  heartbeat(teamA, "staging", 2);  // not what the switch takes
  heartbeat(teamB, "prod", 1);     // another team's: no switch there
  for (int i = 0; i < 4; ++i) alertAt(kMar1, "Loud");

  // Over both teams Watchdog counts 3: two from staging in teamA and one from teamB. If the six
  // prod heartbeats were counted it would have 9 and stand above Loud.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"([{"name":"Loud","count":4},{"name":"Watchdog","count":3}])"},
      {"?team_id=" + std::to_string(teamA), R"([{"name":"Loud","count":4},{"name":"Watchdog","count":2}])"},
      {"?team_id=" + std::to_string(teamB), R"([{"name":"Watchdog","count":1}])"},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    Response w = get("/api/stats/alerts/top" + query, meKey);
    ASSERT_EQ(w.statusOr200(), 200) << w.body;
    EXPECT_EQ(parsed(w), json::parse(want));
  }
}

}  // namespace
}  // namespace mirvak::test
