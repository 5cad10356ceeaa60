// The terminal client against the real server and database on loopback:
// signing in with an API key and by device login, every command's output
// and exit status, the credentials file, logout, and watch (plain, full
// screen on a pseudo-terminal, and driven in tmux).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "cli/programs.h"
#include "core/json.h"
#include "core/time.h"
#include "core/token.h"
#include "identity/auth.h"
#include "support/api.h"
#include "support/seed.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;

// A file that is missing or empty gives an empty string, so a test that parses the result as JSON
// fails there.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A team with a person on call today and incidents in every state.
struct Queue {
  seed::Keyed alice;
  int64_t team = 0;
  int64_t diskFull = 0, highLoad = 0, oldOne = 0, snoozed = 0, otherTeams = 0;

  // Trigger times set the order the tests rely on, newest first: DiskFull 2 minutes ago, Sleepy 10
  // minutes, HighLoad 2 hours, OldOutage 3 days. The first three are open; changing these offsets
  // changes what the arrow keys select in the watch tests.
  explicit Queue(db::Pool& q) {
    alice = seed::person(q, "alice");
    team = seed::team(q, "ops");
    seed::member(q, team, alice.id, "owner");
    // Today and tomorrow: a run may cross a midnight between the seeding
    // and the command.
    const int64_t now = nowUnix();
    seed::onCall(q, team, alice.id, utcDate(now));
    seed::onCall(q, team, alice.id, utcDate(now + 86400));
    diskFull = seed::incident(
        q, team, {.title = "DiskFull", .triggeredAt = now - 120, .severity = "critical", .assignedTo = alice.id});
    const int64_t a = seed::alert(q, team, {.fingerprint = "fp1", .name = "DiskFull", .receivedAt = now - 120});
    // Gives DiskFull one alert, so that show has a row to print under Alerts.
    seed::link(q, diskFull, a);
    highLoad = seed::incident(q, team,
                              {.title = "HighLoad",
                               .status = "acknowledged",
                               .triggeredAt = now - 7200,
                               .acknowledgedBy = alice.id,
                               .acknowledgedAt = now - 7000});
    oldOne = seed::resolvedIncident(q, team, {.title = "OldOutage", .triggeredAt = now - 86400 * 3});
    // Snoozed for an hour but still triggered, so it counts among the open incidents.
    snoozed = seed::incident(q, team, {.title = "Sleepy", .triggeredAt = now - 600, .snoozedUntil = now + 3600});
    // Not alice's team: never shown to her.
    otherTeams = seed::incident(q, seed::team(q, "elsewhere"), {.title = "NotYours"});
  }
};

// Reads the database directly, so the tests check what was stored and not what the client claims.
std::string status(db::Pool& q, int64_t incident) {
  return q.queryRow("SELECT status FROM incidents WHERE id = $1", incident)->text(0);
}

TEST(Cli, ApiKeyLoginEveryCommandAndLogout) {
  TestDB db;
  // This reading of the clock and the one after seeding enclose the moment Queue read it, which
  // the on-call check below needs if midnight passes in between.
  const int64_t seededFrom = nowUnix();
  Queue qu(*db);
  const int64_t seededTo = nowUnix();
  ServerProcess server(db);
  Home home;

  // Before signing in.
  Result before = mirvak(home, {"incidents"});
  // Status 3 means that a sign-in is needed. Elsewhere in these tests 1 is a request the server or
  // the data turns down, 2 a wrong command line, 4 an unreachable server and 5 a sign-in refused
  // in the browser.
  EXPECT_EQ(before.status, 3);
  EXPECT_EQ(before.err, "mirvak: not signed in: run mirvak login URL\n");

  // The key is passed on standard input, as one line, and not as an argument.
  Result wrong = mirvak(home, {"login", server.url()}, std::string(64, 'f') + "\n");
  EXPECT_EQ(wrong.status, 3);
  EXPECT_EQ(wrong.err, "mirvak: that API key was not accepted\n");
  EXPECT_EQ(modeOf(home.credentials()), -1) << "nothing stored for a refused key";

  // The trailing slash is given on purpose: the message and the stored file must show the address
  // without it.
  Result login = mirvak(home, {"login", server.url() + "/"}, qu.alice.key + "\n");
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "Signed in to " + server.url() + " as alice.\n");
  // The key must not be echoed back to the terminal.
  EXPECT_EQ(login.out.find(qu.alice.key), std::string::npos);
  // Readable and writable by the owner alone, as the file holds the key in plain text; the
  // directory is closed to others as well.
  EXPECT_EQ(modeOf(home.credentials()), 0600);
  EXPECT_EQ(modeOf(home.configDir()), 0700);
  auto stored = json::parse(readFile(home.credentials()));
  EXPECT_EQ(stored.at("server"), json::value(server.url()));
  EXPECT_EQ(stored.at("api_key"), json::value(qu.alice.key));

  const std::string dd = std::to_string(qu.diskFull), hl = std::to_string(qu.highLoad), sl = std::to_string(qu.snoozed);
  // The cases run in order on one database and build on each other. DiskFull is acknowledged
  // twice, cleared and then snoozed; Sleepy is resolved, so the second resolve has to fail. The
  // checks after the loop depend on the state they leave, so moving or adding a case can break
  // them.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;     // each must appear in standard output
    std::vector<std::string> notOut;  // none may
    // Compared in full, so a command that should succeed must leave standard error empty.
    std::string err;                  // standard error, exactly
  };
  // clang-format off
  const Case cases[] = {
      {"open queue, newest first, snoozed included",
       {"incidents"},
       0,
       {"ID", "STATUS", "TITLE", "DiskFull", "HighLoad", "Sleepy", "snoozed", "critical", "alice"},
       {"OldOutage", "NotYours"},
       ""},
      {"with resolved ones", {"incidents", "--all"}, 0, {"DiskFull", "OldOutage", "resolved"}, {"NotYours"}, ""},
      {"one status", {"incidents", "--status", "acknowledged"}, 0, {"HighLoad"}, {"DiskFull", "Sleepy"}, ""},
      {"one team", {"incidents", "--team", "ops"}, 0, {"DiskFull"}, {}, ""},
      {"unknown team", {"incidents", "--team", "nope"}, 1, {}, {}, "mirvak: you are in no team called \"nope\"\n"},
      {"unknown status", {"incidents", "--status", "open"}, 2, {}, {},
       "mirvak: mirvak incidents: --status is one of triggered, acknowledged, resolved\n"},
      {"unknown option", {"incidents", "--colour"}, 2, {}, {},
       "mirvak: mirvak incidents: unknown option --colour (see mirvak --help)\n"},
      {"one incident", {"show", dd}, 0, {"#" + dd + " DiskFull", "critical", "Alerts", "firing"}, {}, ""},
      {"not an incident number", {"show", "abc"}, 2, {}, {}, "mirvak: not an incident number: abc\n"},
      {"another team's incident", {"show", std::to_string(qu.otherTeams)}, 1, {}, {},
       "mirvak: incident not found\n"},
      {"acknowledge", {"ack", dd}, 0, {"Acknowledged #" + dd + " DiskFull."}, {}, ""},
      {"acknowledge again", {"ack", dd}, 0, {"Acknowledged #" + dd + " DiskFull."}, {}, ""},
      {"take it back", {"unack", dd}, 0, {"Cleared the acknowledgement of #" + dd + "."}, {}, ""},
      {"snooze", {"snooze", dd, "30m"}, 0, {"Snoozed #" + dd + " DiskFull until "}, {}, ""},
      {"snooze without a duration", {"snooze", dd}, 2, {}, {},
       "mirvak: mirvak snooze: missing arguments (see mirvak --help)\n"},
      {"note", {"note", hl, "disk", "was", "full"}, 0, {"Added a note to #" + hl + "."}, {}, ""},
      {"resolve with a note", {"resolve", sl, "--note", "rotated the logs"}, 0, {"Resolved #" + sl + " Sleepy."}, {},
       ""},
      {"resolve twice", {"resolve", sl}, 1, {}, {}, "mirvak: incident is resolved\n"},
      {"on call", {"oncall"}, 0, {"TEAM", "ops", "alice (you)", "UNTIL", "NEXT"}, {}, ""},
      {"unknown command", {"page"}, 2, {}, {}, "mirvak: unknown command page (see mirvak --help)\n"},
      {"help", {"--help"}, 0, {"Exit status:", "run mirvak login again"}, {}, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same home is used throughout, so the credentials stored by the login above serve all
    // these commands.
    Result r = mirvak(home, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& s : c.out) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    for (const auto& s : c.notOut) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << "no colours into a pipe";
  }
  {
    // Alice holds the day the queue was seeded on and the next: she is on
    // call until the midnight after them (seeding may cross a midnight).
    Result onCall = mirvak(home, {"oncall"});
    // A queue seeded on 1 March gives alice the 1st and the 2nd, so the output must say 3 March
    // 00:00 UTC. Either clock reading may name the right day.
    auto until = [](int64_t t) { return utcDate(t + 2 * 86400) + " 00:00 UTC"; };
    EXPECT_TRUE(onCall.out.find(until(seededFrom)) != std::string::npos ||
                onCall.out.find(until(seededTo)) != std::string::npos)
        << onCall.out;
  }
  // Newest first.
  Result queue = mirvak(home, {"incidents", "--all"});
  // Compares where each title first appears in the listing; snoozing or resolving an incident must
  // not change its place.
  const size_t a = queue.out.find("DiskFull"), b = queue.out.find("Sleepy"), c = queue.out.find("HighLoad"),
               d = queue.out.find("OldOutage");
  EXPECT_TRUE(a < b && b < c && c < d) << queue.out;

  // What the commands did, as the server stored it.
  EXPECT_EQ(status(*db, qu.diskFull), "triggered");
  // Snoozing sets a time and leaves the status as it was, which is why DiskFull is still triggered
  // above.
  EXPECT_TRUE(
      db->queryRow("SELECT snoozed_until > $2 FROM incidents WHERE id = $1", qu.diskFull, nowUnix())->boolean(0));
  EXPECT_EQ(status(*db, qu.snoozed), "resolved");
  EXPECT_EQ(seed::count(*db,
                        "SELECT count(*) FROM incident_events WHERE incident_id = $1 AND type = 'resolution_note' "
                        "AND detail = 'rotated the logs'",
                        qu.snoozed),
            1);
  // The three separate arguments after the incident number are stored as one text, joined by
  // single spaces.
  EXPECT_EQ(seed::count(*db,
                        "SELECT count(*) FROM incident_events WHERE incident_id = $1 AND type = 'note' "
                        "AND detail = 'disk was full'",
                        qu.highLoad),
            1);

  // Listings for scripts.
  Result listed = mirvak(home, {"incidents", "--json"});
  // Sleepy was resolved by a case above, which leaves two open incidents.
  ASSERT_EQ(listed.status, 0);
  auto list = json::parse(listed.out).as_array();
  ASSERT_EQ(list.size(), 2u);  // DiskFull (snoozed now) and HighLoad
  EXPECT_EQ(list[0].at("id"), qu.diskFull);
  Result shown = mirvak(home, {"show", dd, "--json"});
  ASSERT_EQ(shown.status, 0);
  auto detail = json::parse(shown.out);
  EXPECT_EQ(detail.at("incident").at("title"), json::value("DiskFull"));
  // At least the acknowledgement, its clearing and the snooze. This is a lower bound, so further
  // events do not break the test.
  EXPECT_GE(detail.at("timeline").as_array().size(), 3u);

  // A large incident: the server answers one page of each list, and show
  // says how many there are in all.
  const int64_t storm = seed::resolvedIncident(*db, qu.team, {.title = "Storm", .triggeredAt = nowUnix() - 86400 * 5});
  // 150 alerts are more than the 100 in one page, and the 250 events below are more than the 200
  // in one page, so both lists are cut. The incident is resolved and in alice's team: she can open
  // it, and it stays out of the open queue.
  db->exec(
      "WITH a AS (INSERT INTO alerts (team_id, fingerprint, name, status, starts_at) "
      "SELECT $1, 'storm-' || g, 'Storm', 'firing', 0 FROM generate_series(1, 150) g RETURNING id) "
      "INSERT INTO incident_alerts (incident_id, alert_id) SELECT $2, id FROM a",
      qu.team, storm);
  db->exec(
      "INSERT INTO incident_events (incident_id, type, created_at) SELECT $1, 'notified', g "
      "FROM generate_series(1, 250) g",
      storm);
  Result big = mirvak(home, {"show", std::to_string(storm)});
  ASSERT_EQ(big.status, 0) << big.err;
  EXPECT_NE(big.out.find("(100 of 150 alerts shown)"), std::string::npos) << big.out;
  EXPECT_NE(big.out.find("(200 of 250 events shown)"), std::string::npos) << big.out;
  Result small = mirvak(home, {"show", dd});
  // The line about how many are shown must be missing altogether when nothing was cut.
  EXPECT_EQ(small.out.find(" shown)"), std::string::npos) << "nothing to say when all fit: " << small.out;
  auto bigJSON = json::parse(mirvak(home, {"show", std::to_string(storm), "--json"}).out);
  // The JSON output is cut to the same page but carries the totals, so a script can tell. The
  // alert total sits inside the incident, the timeline total beside it.
  EXPECT_EQ(bigJSON.at("incident").at("alerts_total"), 150);
  EXPECT_EQ(bigJSON.at("timeline").as_array().size(), 200u);
  EXPECT_EQ(bigJSON.at("timeline_total"), 250);
  Result rota = mirvak(home, {"oncall", "--json"});
  ASSERT_EQ(rota.status, 0);
  EXPECT_EQ(json::parse(rota.out).as_array().at(0).at("username"), json::value("alice"));

  // The key is withdrawn on the server: the client says what to do.
  db->exec("DELETE FROM api_keys WHERE user_id = $1", qu.alice.id);
  Result revoked = mirvak(home, {"incidents"});
  EXPECT_EQ(revoked.status, 3);
  EXPECT_EQ(revoked.err, "mirvak: not signed in, or the sign-in has expired: run mirvak login again\n");

  Result logout = mirvak(home, {"logout"});
  // Logging out must work even though the server no longer accepts the key; otherwise the dead
  // credentials would stay behind.
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_NE(logout.out.find("Signed out of " + server.url() + "."), std::string::npos);
  EXPECT_EQ(modeOf(home.credentials()), -1);
  // Nothing is stored any more, and a second logout says so.
  EXPECT_EQ(mirvak(home, {"logout"}).out, "Not signed in.\n");
}

TEST(Cli, OnCallNowAndNextAndTheShiftsAhead) {
  TestDB db;
  Queue qu(*db);
  ServerProcess server(db);
  Home home;
  // Daily turns since 2000, alice then bob: whatever the day, one of them
  // holds it until the next UTC midnight and the other follows.
  const int64_t bob = seed::person(*db, "bob").id;
  seed::member(*db, qu.team, bob);
  // Removes the two days Queue gave alice, so that the rotation alone decides who is on call.
  db->exec("DELETE FROM schedule_entries");
  seed::rotation(*db, qu.team, {qu.alice.id, bob}, "2000-01-01T00:00", 86400);
  ASSERT_EQ(mirvak(home, {"login", server.url()}, qu.alice.key + "\n").status, 0);

  Result now = mirvak(home, {"oncall"});
  ASSERT_EQ(now.status, 0) << now.err;
  EXPECT_NE(now.out.find("00:00 UTC"), std::string::npos) << now.out;  // until midnight
  // Which of the two holds today depends on the date, so the test takes it from the output: the
  // holder is printed before the one who follows. The check after it then expects the other name
  // with a start time.
  const bool aliceNow = now.out.find("alice (you)") < now.out.find("bob");
  EXPECT_NE(now.out.find(aliceNow ? "bob from " : "alice (you) from "), std::string::npos) << now.out;

  Result ahead = mirvak(home, {"shifts", "--team", "ops"});
  ASSERT_EQ(ahead.status, 0) << ahead.err;
  size_t rows = 0;
  // Counts the rows by the word rotation; stepping at by one after a match keeps the search from
  // finding the same one again.
  for (size_t at = 0; (at = ahead.out.find("rotation", at)) != std::string::npos; ++at) ++rows;
  EXPECT_GE(rows, 14u) << ahead.out;  // a shift a day, the first one cut at now
  // A two-week span that starts in the middle of a day touches 15 daily shifts, the first and last
  // of them cut; one that starts at midnight touches 14.
  EXPECT_LE(rows, 15u) << ahead.out;
  // This variable has the same name as the json namespace. Before :: only namespaces and types are
  // looked up, so json::parse below still finds the namespace while json.out is the variable.
  Result json = mirvak(home, {"shifts", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const json::value list = json::parse(json.out);
  // Stops the test on a short list before its first element is read.
  ASSERT_GE(list.as_array().size(), 14u);
  EXPECT_EQ(list.as_array()[0].at("team_id"), json::value(qu.team));
  EXPECT_EQ(mirvak(home, {"shifts", "--team", "nope"}).err, "mirvak: you are in no team called \"nope\"\n");
}

TEST(Cli, UnreachableServerAndDamagedCredentials) {
  Home home;
  // A port nobody listens on.
  const std::string url = "http://127.0.0.1:" + std::to_string(freePort());
  Result login = mirvak(home, {"login", url}, "key\n");
  // An unreachable server gives 4 and not 3, so a script can tell a network failure from a refused
  // key.
  EXPECT_EQ(login.status, 4);
  EXPECT_EQ(login.err, "mirvak: cannot reach " + url + ": connection failed\n");

  // The login failed, so the test writes the credentials by hand and needs the directory first.
  std::filesystem::create_directories(home.configDir());
  {
    // The block closes the stream, which writes the text to disk before the client reads it.
    std::ofstream f(home.credentials());
    f << R"({"server":")" << url << R"(","username":"alice","api_key":"k"})";
  }
  Result list = mirvak(home, {"incidents"});
  EXPECT_EQ(list.status, 4);
  EXPECT_EQ(list.err, "mirvak: cannot reach " + url + ": connection failed\n");

  {
    // Opening the file again empties it, so nothing of the valid credentials remains.
    std::ofstream f(home.credentials());
    f << "{not json";
  }
  Result damaged = mirvak(home, {"oncall"});
  // Damaged credentials count as not being signed in: the status is the same 3, but the message
  // names the file.
  EXPECT_EQ(damaged.status, 3);
  EXPECT_EQ(damaged.err, "mirvak: " + home.credentials() + " is damaged: run mirvak login again\n");

  Result bad = mirvak(home, {"login", "ftp://example.com"});
  // A scheme other than http or https is a mistake on the command line, status 2, and is not
  // reported as an unreachable server.
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "mirvak: the server URL must begin with http:// or https://\n");
}

// A signed-in browser (password sign-in) of the person who approves.
std::string browserSession(const ServerProcess& server, const std::string& user, const std::string& password) {
  HttpResult r = httpRequest(server.port(), "POST", "/api/login",
                             json::serialize(json::object{{"username", user}, {"password", password}}),
                             {{"Content-Type", "application/json"}});
  // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. Without
  // a session cookie the result is an empty string.
  EXPECT_EQ(r.status, 200) << r.body;
  return sessionCookieValue(r.headers).value_or("");
}

// Finds the code the login printed, two groups of four joined by a hyphen. The alphabet leaves out
// the vowels, L, Y, 0 and 1, so output holding any of them does not match and gives an empty
// string, which the caller checks for.
std::string userCodeIn(const std::string& out) {
  std::smatch m;
  static const std::regex code("shows the code  ([BCDFGHJKMNPQRSTVWXZ2-9]{4}-[BCDFGHJKMNPQRSTVWXZ2-9]{4})");
  return std::regex_search(out, m, code) ? m[1].str() : "";
}

TEST(Cli, DeviceLoginApprovedInTheBrowserThenLogout) {
  TestDB db;
  const std::string password = "correct horse battery";
  // Stored as a hash, while the plain password is kept for the browser sign-in below.
  const int64_t alice = seed::user(*db, "alice", {.passwordHash = identity::hashPassword(password)});
  const int64_t team = seed::team(*db, "ops");
  seed::member(*db, team, alice);
  seed::incident(*db, team, {.title = "DiskFull", .triggeredAt = nowUnix() - 60});
  // Single sign-on configured; device login needs no provider to answer.
  ServerProcess server(db, {"MIRVAK_OIDC_ISSUER=https://idp.example.invalid", "MIRVAK_OIDC_CLIENT_ID=mirvak",
                            "MIRVAK_OIDC_CLIENT_SECRET=secret"});
  // This session belongs to the browser and approves the login; the terminal must end up with one
  // of its own.
  const std::string browser = browserSession(server, "alice", password);
  Home home;

  struct Case {
    const char* name;
    const char* decision;
    int status;
    std::string err;
  };
  // The refusal comes first because the checks after the loop need the home signed in, as the
  // approved case leaves it.
  const Case cases[] = {
      {"refused", "deny", 5, "mirvak: the sign-in was refused in the browser\n"},
      {"approved", "approve", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spawned login;
    std::vector<std::string> env = home.env();
    // Started in the background, since the command does not end until someone decides in the
    // browser, which this test does further down.
    login.start({MIRVAK_CLI_BIN, "login", server.url()}, env);
    // Standard input ends at once without a key on it, unlike in the API key logins; this login
    // goes by the code it prints.
    login.closeInput();
    // The code is read from the output only after this text has appeared; reading earlier could
    // find it missing or half printed.
    ASSERT_TRUE(login.waitForOutput("Waiting for approval")) << login.out() << login.err();
    const std::string code = userCodeIn(login.out());
    ASSERT_FALSE(code.empty()) << login.out();
    EXPECT_NE(login.out().find(server.url() + "/device?code=" + code), std::string::npos) << login.out();

    // The person types the code in the console.
    std::string typed = code;
    // The client prints the code in capitals; typing it in small letters must work too.
    for (char& ch : typed) ch = static_cast<char>(std::tolower(ch));
    // The decision is part of the path, and the browser's cookie says who is making it. The
    // waiting client is not involved in this request.
    HttpResult decided = httpRequest(server.port(), "POST", std::string("/api/oidc/device/") + c.decision,
                                     json::serialize(json::object{{"user_code", typed}}),
                                     {{"Content-Type", "application/json"}, cookie(browser)});
    ASSERT_EQ(decided.status, 204) << decided.body;

    // Leaves the client time to learn of the decision by itself; running out of time fails the
    // test on the next line.
    auto st = login.wait(60s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, c.status) << login.out() << login.err();
    EXPECT_EQ(login.err(), c.err);
  }
  EXPECT_NE(readFile(home.credentials()).find("\"session\""), std::string::npos);
  EXPECT_EQ(modeOf(home.credentials()), 0600);
  const std::string token = std::string(json::parse(readFile(home.credentials())).at("session").as_string());
  // The server keeps a hash of the token, so the stored one is hashed before it is looked up. The
  // user id shows that the session belongs to the person who approved.
  EXPECT_EQ(
      seed::count(*db, "SELECT count(*) FROM sessions WHERE token_hash = $1 AND user_id = $2", hashToken(token), alice),
      1);

  // The terminal's session works like a browser's.
  Result list = mirvak(home, {"incidents"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("DiskFull"), std::string::npos);

  // Logout ends the session on the server too.
  Result logout = mirvak(home, {"logout"});
  EXPECT_EQ(logout.status, 0) << logout.err;
  // The token was copied before the logout, which deletes the file it came from. Finding no row
  // shows that the session ended on the server and was not merely forgotten here.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM sessions WHERE token_hash = $1", hashToken(token)), 0);
  EXPECT_EQ(modeOf(home.credentials()), -1);
}

// Signs the home in with alice's key.
void signIn(const Home& home, const ServerProcess& server, const std::string& key) {
  Result login = mirvak(home, {"login", server.url()}, key + "\n");
  ASSERT_EQ(login.status, 0) << login.err;
}

TEST(CliWatch, PlainOutputWhenNotATerminal) {
  TestDB db;
  Queue qu(*db);
  ServerProcess server(db);
  Home home;
  signIn(home, server, qu.alice.key);

  // Two rounds a second apart, after which the command ends by itself with status 0.
  Result counted = mirvak(home, {"watch", "--count", "2", "--interval", "1"});
  EXPECT_EQ(counted.status, 0) << counted.err;
  // Three open incidents: DiskFull, HighLoad and the snoozed Sleepy. The resolved one and the
  // other team's are not counted.
  std::regex block("-- \\d\\d:\\d\\d:\\d\\d UTC: 3 open incidents --\n");
  // The distance between the two iterators is the number of matches, so this expects exactly one
  // heading per round.
  EXPECT_EQ(std::distance(std::sregex_iterator(counted.out.begin(), counted.out.end(), block), std::sregex_iterator()),
            2)
      << counted.out;
  EXPECT_NE(counted.out.find("DiskFull"), std::string::npos);
  // Not one escape byte is allowed here, which rules out cursor movement and screen switching as
  // well as colours.
  EXPECT_EQ(counted.out.find("\x1b"), std::string::npos);

  // Stopped by a signal, it says which.
  Spawned watch;
  watch.start({MIRVAK_CLI_BIN, "watch"}, home.env());
  // The signal may be sent only once the watch is running; sent earlier, it could hit the client
  // while it is still starting.
  ASSERT_TRUE(watch.waitForOutput("open incidents --")) << watch.err();
  watch.signal(SIGTERM);
  // 128 + 15 = 143, the usual shell convention for a program ended by a signal.
  EXPECT_EQ(watch.wait(), 128 + SIGTERM);
}

// Colours on a terminal, unless NO_COLOR (any non-empty value) or a dumb
// terminal says otherwise.
TEST(Cli, ColoursOnlyOnATerminalThatWantsThem) {
  TestDB db;
  Queue qu(*db);
  ServerProcess server(db);
  Home home;
  signIn(home, server, qu.alice.key);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool colours;
  };
  const Case cases[] = {
      {"terminal", {"TERM=xterm-256color"}, true},
      {"NO_COLOR", {"TERM=xterm-256color", "NO_COLOR=1"}, false},
      {"empty NO_COLOR", {"TERM=xterm-256color", "NO_COLOR="}, true},
      {"dumb terminal", {"TERM=dumb"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spawned p;
    std::vector<std::string> env = home.env();
    // The settings of the case are added to the home's own environment, which the client needs to
    // find its credentials.
    env.insert(env.end(), c.env.begin(), c.env.end());
    // The last argument puts the client on a pseudo-terminal; through a pipe it would print no
    // colours in any of the cases.
    p.start({MIRVAK_CLI_BIN, "incidents"}, env, true);
    auto st = p.wait(30s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << p.out();
    EXPECT_NE(p.out().find("DiskFull"), std::string::npos) << p.out();
    // Looks for the red escape sequence directly before the status. Comparing it with the flag
    // checks both directions: colours where they are wanted and none where they are not.
    EXPECT_EQ(p.out().find("\x1b[31mtriggered") != std::string::npos, c.colours) << p.out();
  }
}

// Both line editing and echo must be off, so that keys reach the client one by one and are not
// printed over the screen.
bool rawMode(int tty) {
  termios t{};
  ::tcgetattr(tty, &t);
  return !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
}

// Not the opposite of rawMode: with just one of the two flags set both functions return false, so
// a terminal that was only half restored fails the check.
bool cookedMode(int tty) {
  termios t{};
  ::tcgetattr(tty, &t);
  return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

TEST(CliWatch, FullScreenActsOnTheSelectionAndRestoresTheTerminal) {
  TestDB db;
  Queue qu(*db);
  ServerProcess server(db);
  Home home;
  signIn(home, server, qu.alice.key);

  struct Case {
    const char* name;
    std::string quit;
    int status;
  };
  // The byte 3 is what Ctrl-C sends. Ending that way gives 128 + 2 = 130, against 0 for q.
  const Case cases[] = {
      {"q", "q", 0},
      {"Ctrl-C", "\x03", 128 + SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spawned watch;
    std::vector<std::string> env = home.env();
    env.push_back("TERM=xterm-256color");
    // The interval is long enough that the changes the test waits for come from its key presses
    // and not from a periodic refresh.
    watch.start({MIRVAK_CLI_BIN, "watch", "--interval", "60"}, env, true);
    // The line of key hints shows that the view has been drawn; keys are sent after that.
    ASSERT_TRUE(watch.waitForOutput("q quit")) << watch.out();
    EXPECT_NE(watch.out().find("\x1b[?1049h"), std::string::npos) << "alternate screen";
    // The test looks at the same terminal device the client runs on, so it sees the settings the
    // client made.
    EXPECT_TRUE(rawMode(watch.slave()));

    // The actions belong to the first case alone: they resolve DiskFull, so the second could not
    // repeat them.
    if (std::string(c.name) == "q") {
      // Newest first: DiskFull, Sleepy, HighLoad. Down and up again: DiskFull.
      const size_t mark = watch.out().size();
      // The escape sequences of the down and up arrows. If the second were ignored, the
      // acknowledgement would go to Sleepy, whose status is checked below.
      watch.write("\x1b[B");
      watch.write("\x1b[A");
      watch.write("a");
      ASSERT_TRUE(watch.waitForOutput("Acknowledged #" + std::to_string(qu.diskFull) + " DiskFull.", 30s, mark))
          << watch.out().substr(mark);
      EXPECT_EQ(status(*db, qu.diskFull), "acknowledged");
      EXPECT_EQ(status(*db, qu.snoozed), "triggered");
      // Resolve asks first; only y goes ahead.
      const size_t mark2 = watch.out().size();
      watch.write("r");
      // The answer is sent after the question has appeared, so y is read as the confirmation.
      ASSERT_TRUE(watch.waitForOutput("Press y to confirm", 30s, mark2));
      watch.write("y");
      ASSERT_TRUE(watch.waitForOutput("Resolved #" + std::to_string(qu.diskFull), 30s, mark2))
          << watch.out().substr(mark2);
      EXPECT_EQ(status(*db, qu.diskFull), "resolved");
    }

    watch.write(c.quit);
    auto st = watch.wait(20s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, c.status);
    const std::string& out = watch.out();
    // Shows the cursor and then leaves the alternate screen. The last occurrence counts, as the
    // final state of the terminal is what matters.
    const size_t leave = out.rfind("\x1b[?25h\x1b[?1049l");
    ASSERT_NE(leave, std::string::npos) << "cursor shown and main screen back";
    // If the screen were entered again after the last leave, the user would be left on the
    // alternate screen.
    EXPECT_GT(leave, out.rfind("\x1b[?1049h"));
    // The test still has the terminal open after the client has ended, so the settings can be read
    // as a shell would find them.
    EXPECT_TRUE(cookedMode(watch.slave())) << "line editing and echo back";
  }
}

// The full-screen view as a person sees it, in a terminal multiplexer: the
// queue on the screen, keys acting on the incident under the selection, and
// the shell's own screen back after leaving, by q and by Ctrl-C.
TEST(CliWatch, InTmuxShowsTheQueueActsOnTheSelectionAndGivesTheScreenBack) {
  if (TmuxPane::binary().empty()) GTEST_SKIP() << "tmux is not installed (scripts/deps.sh installs it)";
  TestDB db;
  Queue qu(*db);
  ServerProcess server(db);
  Home home;
  signIn(home, server, qu.alice.key);
  const auto npos = std::string::npos;

  struct Case {
    const char* name;
    const char* quit;  // a tmux key name
    // Printed by the shell once the client has ended, with the exit status it saw.
    const char* after;
  };
  const Case cases[] = {
      {"q", "q", "restored, exit status 0"},
      {"Ctrl-C", "C-c", "restored, exit status 130"},
  };
  // The actions change the database both rounds share, and DiskFull leaves the queue once
  // resolved, so they run in the first round only.
  bool acted = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell outlives the client to show the screen it leaves behind;
    // its trap keeps it alive through Ctrl-C (the client, started anew,
    // has Ctrl-C's default action again).
    TmuxPane pane(home, "trap : INT; " + shellQuoted(MIRVAK_CLI_BIN) +
                            " watch --interval 60; echo \"restored, exit status $?\"; sleep 60");
    ASSERT_TRUE(pane.waitForScreen("q quit")) << pane.last();
    // tmux itself reports whether the pane shows the alternate screen, so this does not depend on
    // which escape sequences were sent.
    EXPECT_EQ(pane.format("#{alternate_on}"), "1");

    if (!acted) {
      acted = true;
      for (const char* title : {"DiskFull", "Sleepy", "HighLoad"})
        EXPECT_NE(pane.last().find(title), npos) << title << " in\n" << pane.last();
      // One is resolved and the other belongs to a team alice is not in.
      for (const char* title : {"OldOutage", "NotYours"})
        EXPECT_EQ(pane.last().find(title), npos) << title << " in\n" << pane.last();
      // Newest first: DiskFull, Sleepy, HighLoad. One down: Sleepy.
      pane.keys({"Down", "a"});
      ASSERT_TRUE(pane.waitForScreen("Acknowledged #" + std::to_string(qu.snoozed) + " Sleepy.")) << pane.last();
      EXPECT_EQ(status(*db, qu.snoozed), "acknowledged");
      // DiskFull is untouched, which shows that the key acted on the selected row and not on the
      // first one.
      EXPECT_EQ(status(*db, qu.diskFull), "triggered");
      // Back up to DiskFull; resolving asks first.
      pane.keys({"Up", "r"});
      ASSERT_TRUE(pane.waitForScreen("Press y to confirm")) << pane.last();
      // Pressing r alone must change nothing while the question is still open.
      EXPECT_EQ(status(*db, qu.diskFull), "triggered");
      pane.keys({"y"});
      ASSERT_TRUE(pane.waitForScreen("Resolved #" + std::to_string(qu.diskFull) + " DiskFull")) << pane.last();
      EXPECT_EQ(status(*db, qu.diskFull), "resolved");
      // Sleepy keeps the status from the first action, so the confirmation reached DiskFull alone.
      EXPECT_EQ(status(*db, qu.snoozed), "acknowledged");
    }

    pane.keys({c.quit});
    // This text can appear only after the client has ended. The sleep that follows it in the shell
    // command keeps the pane open for the checks below.
    ASSERT_TRUE(pane.waitForScreen(c.after)) << pane.last();
    EXPECT_EQ(pane.format("#{alternate_on}"), "0");
    EXPECT_EQ(pane.last().find("q quit"), npos) << "the full-screen view is gone:\n" << pane.last();
  }
}

}  // namespace
}  // namespace mirvak::test
