// Heartbeat checks: the status a check's pings give it at an instant, the
// endpoints, the ping URL and what a ping keeps, and the evaluation: a late
// or failed check opens one incident (also with two processes judging it at
// once), the next success resolves it as recovered.
#include "maintenance/checks.h"

#include <thread>

#include "core/metrics.h"
#include "metrics/exposition.h"
#include "support/paging_base.h"

namespace mirvak::test {
namespace {

using maintenance::CheckTimes;

// Follows a heartbeat check from its ping times to an incident. checkStatus() judges a set of
// times at a given instant; the Checks fixture then creates checks over HTTP, pings them, and lets
// sweepChecks() open incidents for the late and failed ones. Pings leave their times on the
// check's row, and the sweep gets its instant as an argument, so tests can overwrite those times
// and judge at fixed moments without waiting. A check must be created before it is pinged, since
// the reply to its creation carries the token that the ping URL needs.
TEST(CheckStatus, ThePingsAndTheInstantDecide) {
  constexpr int64_t day = 86400, hour = 3600;
  const CheckTimes base{.periodSeconds = day, .graceSeconds = hour};
  // Copies base, so each case starts from the same period and grace. An empty argument means that
  // no ping of that kind ever came.
  auto with = [&](std::optional<int64_t> ok, std::optional<int64_t> start, std::optional<int64_t> fail) {
    CheckTimes t = base;
    t.lastSuccessAt = ok;
    t.lastStartAt = start;
    t.lastFailAt = fail;
    return t;
  };
  struct Case {
    const char* name;
    CheckTimes times;
    int64_t now;
    std::string status;
  };
  // After a success at kT0 the limit is 86400 + 3600 = 90000 seconds: at kT0 + 90000 the check is
  // still up, at 90001 it is late. A running job gets the grace alone, so a start at kT1 is late
  // from kT1 + 3601. A failure at the same instant as the start counts as failed, while a later
  // success or start replaces it.
  const std::vector<Case> cases = {
      {"never pinged", base, kT2, "new"},
      {"on time", with(kT0, {}, {}), kT0 + day, "up"},
      {"at the end of its grace", with(kT0, {}, {}), kT0 + day + hour, "up"},
      {"a second past it", with(kT0, {}, {}), kT0 + day + hour + 1, "late"},
      {"a run within its grace", with(kT0, kT1, {}), kT1 + hour, "started"},
      {"a run longer than the grace", with(kT0, kT1, {}), kT1 + hour + 1, "late"},
      {"a first run that never ended", with({}, kT0, {}), kT0 + hour + 1, "late"},
      {"a failure", with(kT0, kT1, kT1), kT1 + 1, "failed"},
      {"a success after the failure", with(kT2, {}, kT1), kT2 + 1, "up"},
      {"a new run after the failure", with(kT0, kT2, kT1), kT2 + 1, "started"},
  };
  for (const auto& c : cases) EXPECT_EQ(maintenance::checkStatus(c.times, c.now), c.status) << c.name;
}

// Both ends of the range are valid: 60 seconds and 365 days pass, 59 seconds and 366 days do not.
// A number without a unit, a unit without a number, a fraction and a sign are refused. Units add
// up, so 1h30m is 3600 + 1800 = 5400.
TEST(CheckDuration, DaysAndCompactDurationsFromAMinuteToAYear) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"1d", 86400},         {"12h", 43200},         {"1h30m", 5400},        {"60s", 60},
      {"365d", 365 * 86400}, {"59s", std::nullopt},  {"366d", std::nullopt}, {"1.5s", std::nullopt},
      {"d", std::nullopt},   {"3600", std::nullopt}, {"", std::nullopt},     {"-1d", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(maintenance::parseCheckDuration(text), want) << text;
  EXPECT_EQ(maintenance::formatCheckDuration(86400), "1d");
  EXPECT_EQ(maintenance::formatCheckDuration(5400), "1h30m");
  // Formatting splits into the largest units first: 90 seconds is one minute and 30 seconds.
  EXPECT_EQ(maintenance::formatCheckDuration(90), "1m30s");
}

// The member initialisers at the end of the class run before the constructor's body, so the team
// and both users exist when it adds them to the team. olga is the owner and on call; bob is a
// plain member, for the requests that need a lesser role.
class Checks : public PagingBase {
 protected:
  Checks() {
    member(teamID, owner, "owner");
    member(teamID, bob);
    onCall(teamID, owner);
  }
  std::string path() { return "/api/teams/" + std::to_string(teamID) + "/checks"; }
  // Creates a check; returns its id and ping token.
  std::pair<int64_t, std::string> create(const std::string& name = "backup", const std::string& period = "1d",
                                         const std::string& grace = "1h") {
    Response w = as(ownerKey, "POST", path(),
                    json::serialize(json::object{{"name", name}, {"period", period}, {"grace", grace}}));
    // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(w.status, 201) << w.body;
    const json::object o = jsonOf(w).as_object();
    const std::string url(o.at("ping_url").as_string());
    const std::string prefix = "https://pager.example.com/ping/";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    return {o.at("id").as_int64(), url.substr(prefix.size())};
  }
  // Sent without any key: the token in the path is all that a ping has to show.
  Response ping(const std::string& target, const std::string& method = "GET", const std::string& body = "") {
    return anonymous(router).send(method, target, body);
  }
  // The check's pings as of fixed instants.
  void pinged(int64_t id, std::optional<int64_t> ok, std::optional<int64_t> start = {},
              std::optional<int64_t> fail = {}) {
    // Sets all three times at once, so one left out is cleared to NULL. The casts give the
    // parameters a type even when they are null, and GREATEST skips nulls in Postgres, which makes
    // last_ping_at the latest ping there is. created_at moves back to a day before kT0, so the
    // check is older than its pings.
    db->exec(
        "UPDATE checks SET created_at = $2, last_success_at = $3::bigint, last_start_at = $4::bigint, last_fail_at = "
        "$5::bigint, "
        "last_ping_at = GREATEST($3::bigint, $4::bigint, $5::bigint) WHERE id = $1",
        id, kT0 - 86400, ok, start, fail);
  }
  // A check's incidents are found by their group key, the word check, a colon and the id: check 7
  // has check:7. The tests read these columns by position, so their order matters.
  db::Result incidentsOf(int64_t id) {
    return db->query(
        "SELECT id, title, status, resolution_source, assigned_to FROM incidents WHERE group_key = $1 "
        "ORDER BY id",
        "check:" + std::to_string(id));
  }

  const int64_t teamID = team("ops");
  const int64_t owner = person("olga", "olga-pager");
  const int64_t bob = person("bob");
  // Reads owner, so it has to stay declared after it.
  const Header ownerKey = keyFor(owner);
};

TEST_F(Checks, ThePingURLIsShownOnceAndOnlyItsDigestKept) {
  auto [id, token] = create();
  EXPECT_EQ(token.size(), 64u);
  // The stored value is the hash of the token that create() cut from the URL.
  EXPECT_EQ(db->queryRow("SELECT token_hash FROM checks WHERE id = $1", id)->text(0), hashToken(token));
  Response list = as(keyFor(bob), "GET", path());
  ASSERT_EQ(list.statusOr200(), 200);
  const json::object c = jsonOf(list).as_array().at(0).as_object();
  EXPECT_FALSE(c.contains("ping_url"));
  EXPECT_EQ(c.at("status"), "new");
  EXPECT_EQ(c.at("period"), "1d");
  EXPECT_EQ(c.at("grace"), "1h");
  // Searches the whole reply, so the token would be noticed under any key, not just ping_url.
  EXPECT_EQ(list.body.find(token), std::string::npos);

  // bob could read the list above, but creating a check takes more than membership.
  EXPECT_EQ(as(keyFor(bob), "POST", path(), R"({"name":"x","period":"1d"})").status, 403);
  // An empty error text marks the body that is valid but repeats the name create() has already
  // used. That one is a conflict, 409, and the others are 400 with their exact message.
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"period":"1d"})", "name is required"},
           {R"({"name":"x","period":"1 day"})", "period must be a duration from 1m to 365d, as in 1d or 12h"},
           {R"({"name":"x","period":"1d","grace":"5s"})", "grace must be a duration from 1m to 365d, as in 1h or 30m"},
           {R"({"name":"backup","period":"1d"})", ""}}) {
    Response w = as(ownerKey, "POST", path(), body);
    if (error.empty()) {
      EXPECT_EQ(w.status, 409) << body;
    } else {
      EXPECT_EQ(w.status, 400) << body;
      EXPECT_EQ(errorOf(w), error);
    }
  }
  EXPECT_EQ(as(ownerKey, "DELETE", path() + "/" + std::to_string(id)).status, 204);
  // Deleting the check also ends its ping URL.
  EXPECT_EQ(ping("/ping/" + token).status, 404);
}

TEST_F(Checks, PingsRecordSuccessStartFailureAndTheLastOutput) {
  auto [id, token] = create();
  // Queries again on each call, so each check below sees the row as the latest ping left it.
  auto state = [&, id = id] {
    return db->queryRow(
        "SELECT last_success_at IS NOT NULL, last_start_at IS NOT NULL, last_fail_at IS NOT NULL, last_exit_status, "
        "last_output FROM checks WHERE id = $1",
        id);
  };
  Response w = ping("/ping/" + token, "POST", "backup done");
  EXPECT_EQ(w.statusOr200(), 200);
  EXPECT_EQ(w.body, "OK\n");
  EXPECT_TRUE(state()->boolean(0));
  EXPECT_EQ(state()->opt_text(4), "backup done");
  EXPECT_EQ(ping("/ping/" + token + "/start").statusOr200(), 200);
  EXPECT_TRUE(state()->boolean(1));
  EXPECT_EQ(state()->opt_text(4), "backup done");  // a start keeps the last run's output
  // A number in the path is the job's exit status, and 3 counts as a failure. The explicit length
  // 9 keeps the zero byte inside the text, which a plain literal would end at.
  EXPECT_EQ(ping("/ping/" + token + "/3", "POST", std::string("disk\0full", 9) + std::string(20000, 'x')).statusOr200(),
            200);
  EXPECT_TRUE(state()->boolean(2));
  EXPECT_EQ(state()->opt_i64(3), 3);
  const std::string out = *state()->opt_text(4);
  EXPECT_LE(out.size(), maintenance::kMaxPingOutput);
  // Postgres text cannot hold a zero byte, so it is stored as the replacement character, the three
  // bytes EF BF BD. The literal is split because the f of full is a hex digit and would be read as
  // part of the escape before it.
  EXPECT_TRUE(
      out.starts_with("disk\xEF\xBF\xBD"
                      "full"))
      << out.substr(0, 20);
  // A failure reported without a number clears the 3 left by the ping before, so an old exit
  // status is not shown with a new failure. An explicit 0 is stored as 0, not as NULL.
  EXPECT_EQ(ping("/ping/" + token + "/fail").statusOr200(), 200);
  EXPECT_TRUE(state()->isNull(3));
  EXPECT_EQ(ping("/ping/" + token + "/0").statusOr200(), 200);
  EXPECT_EQ(state()->opt_i64(3), 0);

  // An unknown token, an unknown word after a valid token and a number beyond the exit status
  // range all get the same 404.
  for (const std::string target : {"/ping/" + randomToken(), "/ping/" + token + "/later", "/ping/" + token + "/256"})
    EXPECT_EQ(ping(target).status, 404) << target;
  const double unknown = sampleValue(parseExposition(metrics::exposition()), "mirvak_pings_total",
                                     {{"kind", "success"}, {"result", "unknown_token"}});
  // At least one, as the counter may also hold pings from other tests in the same process.
  EXPECT_GE(unknown, 1);
}

TEST_F(Checks, LateOrFailedOpensOneIncidentAndTheNextSuccessRecovers) {
  // One step of 60 seconds that pages the owner. The incident is at level 1, with the page in the
  // outbox, as soon as the sweep has opened it.
  ladder(teamID, {{60, {{"user", owner}}}});
  auto [id, token] = create();
  pinged(id, kT0);
  // On time at the end of the grace: nothing.
  EXPECT_EQ(maintenance::sweepChecks({}, *db.pool(), nc, kT0 + 86400 + 3600), 0);
  // One second past the limit. The sweep returns how many incidents it opened.
  EXPECT_EQ(maintenance::sweepChecks({}, *db.pool(), nc, kT0 + 86400 + 3601), 1);
  auto rows = incidentsOf(id);
  ASSERT_EQ(rows.size(), 1);
  const int64_t incident = rows[0].i64(0);
  // Opened at the instant the pass judged (the store stamps the machine's clock).
  db->exec("UPDATE incidents SET triggered_at = $2 WHERE id = $1", incident, kT0 + 86400 + 3601);
  EXPECT_EQ(rows[0].text(1), "Check backup is late");
  EXPECT_EQ(rows[0].opt_i64(4), owner);
  EXPECT_EQ(outbox(incident), std::vector<std::string>{"triggered:olga-pager:" + std::to_string(owner)});
  EXPECT_EQ(scalar("SELECT escalation_level FROM incidents WHERE id = $1", incident), 1);
  EXPECT_EQ(details(incident, "check_down"), std::vector<std::string>{"no success within its period and grace"});
  // The next pass finds it covered, also once it is resolved by hand.
  EXPECT_EQ(maintenance::sweepChecks({}, *db.pool(), nc, kT0 + 2 * 86400), 0);

  // The success ping resolves the incident by itself; no sweep runs in between.
  EXPECT_EQ(ping("/ping/" + token).statusOr200(), 200);
  rows = incidentsOf(id);
  EXPECT_EQ(rows[0].text(2), "resolved");
  EXPECT_EQ(rows[0].opt_text(3), "recovered");

  // A failure is a new problem: a new incident.
  const int64_t later = kT0 + 3 * 86400;
  // The last success is an hour old and well within the period, so the failure ten seconds after
  // the start is the sole reason for the new incident.
  pinged(id, later - 3600, later, later + 10);
  EXPECT_EQ(maintenance::sweepChecks({}, *db.pool(), nc, later + 11), 1);
  rows = incidentsOf(id);
  // The recovered incident is not opened again; the failure gets a row of its own.
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[1].text(1), "Check backup failed");
  EXPECT_EQ(rows[1].text(2), "triggered");
}

TEST_F(Checks, TwoProcessesJudgingAtOnceOpenOneIncident) {
  std::vector<int64_t> ids;
  for (const std::string name : {"a", "b", "c", "d"}) {
    const int64_t id = create(name).first;
    pinged(id, kT0);
    ids.push_back(id);
  }
  // A second pool on the same database, so the two sweeps share no connections, as with two
  // processes.
  std::shared_ptr<db::Pool> second = db::Open(db.dsn());
  // Two days after the last success is past the limit of 25 hours, so all four checks are late for
  // both sweeps.
  const int64_t at = kT0 + 2 * 86400;
  // Each thread writes its own slot, and the slots are read after both joins, so no lock is
  // needed.
  int64_t opened[2] = {0, 0};
  std::thread t1([&] { opened[0] = maintenance::sweepChecks({}, *db.pool(), nc, at); });
  std::thread t2([&] { opened[1] = maintenance::sweepChecks({}, *second, nc, at); });
  t1.join();
  t2.join();
  // How the four split between the sweeps is left to chance; just the sum is fixed. A check
  // counted by both would raise it above four.
  EXPECT_EQ(opened[0] + opened[1], 4);
  for (int64_t id : ids) {
    auto rows = incidentsOf(id);
    ASSERT_EQ(rows.size(), 1) << id;
    // The sweep that comes second must not add its events to the incident the other one opened.
    EXPECT_EQ(details(rows[0].i64(0), "check_down").size(), 1u);
    EXPECT_EQ(details(rows[0].i64(0), "triggered").size(), 1u);
  }
}

}  // namespace
}  // namespace mirvak::test
