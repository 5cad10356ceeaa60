// Delivery of the outbox to the ntfy stand-in: the publication on the wire,
// acknowledge buttons, the "Last time:" hint, back-off and dead rows, the
// hung-server rule, a broken invariant, and reminders.
#include <cmath>
#include <map>
#include <thread>

#include "core/metrics.h"
#include "metrics/exposition.h"
#include "outbox/outbox.h"
#include "paging/paging_fixture.h"
#include "support/log_capture.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;

class Delivery : public PagingTest {
 protected:
  NtfyStandin ntfy;
  // Two seconds bounds a publication that gets no answer. It is a replaceable member because
  // deliverAll uses whatever transport is set when it runs, so a test can swap in a shorter
  // time-out first.
  std::shared_ptr<paging::ntfyTransport> transport = paging::httpTransport(2s);
  int64_t teamID = team("ops");
  int64_t alice = person("alice", "alice-topic");

  Delivery() { nc.BaseURL = ntfy.url(); }

  // One delivery pass; [before, after] brackets its clock.
  int64_t before = 0, after = 0;
  // Passes an empty stop token, so the pass cannot be cut short. A test that needs a stop calls
  // paging::deliverPending itself, and then before and after are not refreshed.
  paging::DeliveryResult deliverAll() {
    before = nowUnix();
    auto r = paging::deliverPending({}, *db, nc, *transport);
    after = nowUnix();
    return r;
  }
  // The row waits `seconds` after a failure in the last pass.
  void expectWait(int64_t rowID, int64_t seconds) {
    // The wait is counted from a clock reading inside the pass, so it is checked as a range: with
    // before 1000, after 1001 and a 30 second wait, send_after must lie in 1030 to 1031. Call it
    // before another deliverAll moves the bracket.
    const int64_t at = state(rowID).sendAfter;
    EXPECT_GE(at, before + seconds);
    EXPECT_LE(at, after + seconds);
  }
  // Returns the id of the row just queued, read back as the incident's highest id; this relies on
  // ids growing and on nothing else queueing for the incident in between.
  int64_t queue(int64_t incidentID, std::optional<int64_t> user, const std::string& topic, const std::string& kind) {
    outbox::enqueueNotification(*db, incidentID, user, topic, kind);
    return scalar("SELECT max(id) FROM notifications WHERE incident_id = $1", incidentID);
  }
  struct rowState {
    int64_t attempts;
    bool sent;
    int64_t sendAfter;
    std::string lastError;
  };
  // Expects the row to exist, since the result is used without a check. A null last_error reads as
  // an empty string, so a row that has not failed compares equal to "".
  rowState state(int64_t rowID) {
    auto r = db->queryRow(
        "SELECT attempts, sent_at IS NOT NULL, send_after, coalesce(last_error, '') "
        "FROM notifications WHERE id = $1",
        rowID);
    return {r->i64(0), r->boolean(1), r->i64(2), r->text(3)};
  }
};

TEST_F(Delivery, APageOnTheWireWithAnAcknowledgeButtonThatWorks) {
  seed::member(*db, teamID, alice);  // the button is for members of the incident's team
  const int64_t id = incident(teamID, "HighCPU (cluster=prod, instance=a)", alice, "critical");
  // The cluster label moves to the front of the page's title: "HighCPU (cluster=prod, instance=a)"
  // is shown below as "[prod] HighCPU (instance=a)", with cluster taken out of the parentheses.
  db->exec("UPDATE incidents SET group_labels = '{\"cluster\":\"prod\"}' WHERE id = $1", id);
  const int64_t row = queue(id, alice, "alice-topic", "triggered");

  const auto r = deliverAll();
  EXPECT_EQ(r.delivered, 1);
  ASSERT_EQ(ntfy.count(), 1u);
  const auto p = ntfy.publications()[0];
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.path, "/");
  EXPECT_EQ(p.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(p.headers.get("Authorization"), "Bearer tk_ntfy_secret");
  const json::object& body = p.json.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  // Compared as an ordered list, so a key that is added, dropped or moved fails here, even one
  // whose value is not checked below.
  EXPECT_EQ(keys, (std::vector<std::string>{"topic", "title", "message", "priority", "tags", "click", "actions",
                                            "sequence_id"}));
  EXPECT_EQ(body.at("topic"), "alice-topic");
  EXPECT_EQ(body.at("title"), "[prod] HighCPU (instance=a)");
  EXPECT_EQ(body.at("message"), "1 alert firing \u00b7 severity critical \u00b7 on call: alice");
  EXPECT_EQ(body.at("click").as_string(), fmt::format("https://pager.example.com/incidents/{}", id));
  const json::object& action = body.at("actions").at(0).as_object();
  EXPECT_EQ(action.at("action"), "http");
  EXPECT_EQ(action.at("label"), "Acknowledge");
  EXPECT_EQ(action.at("method"), "POST");
  EXPECT_EQ(action.at("clear"), true);
  const std::string url(action.at("url").as_string());
  const std::string prefix = "https://pager.example.com/api/notify/ack/";
  // An assertion that ends the test, because the token is cut from the address at the prefix's
  // length further down.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;

  const auto s = state(row);
  EXPECT_TRUE(s.sent);
  EXPECT_EQ(s.attempts, 1);
  EXPECT_EQ(details(id, "notified"), std::vector<std::string>{"triggered"});
  // The timeline entry names the person the page was addressed to, not just its kind.
  EXPECT_EQ(scalar("SELECT user_id FROM incident_events WHERE incident_id = $1 AND type = 'notified'", id), alice);

  // The button, pressed without any session.
  Response w = ack(url.substr(prefix.size()));
  EXPECT_EQ(w.status, 200) << w.body;
  // The request carried no session, so the user recorded here can come only from the token in the
  // button's address.
  EXPECT_EQ(db->queryRow("SELECT acknowledged_by FROM incidents WHERE id = $1", id)->opt_i64(0), alice);
}

// A pass reads what its pages need for all of them at once: each page still
// shows its own incident, carries its own button and lands on its own
// timeline.
TEST_F(Delivery, APassOfManyPagesGivesEachItsOwnIncidentButtonAndTimeline) {
  seed::member(*db, teamID, alice);
  const int64_t a = incident(teamID, "DiskFull", alice);
  const int64_t b = incident(teamID, "HighLoad", alice);
  // Gives b a second alert, so its message must read "2 alerts firing". A count mixed up between
  // the incidents of one pass would show in the text.
  seed::link(*db, b, seed::alert(*db, teamID, {.fingerprint = "second", .name = "HighLoad"}));
  const int64_t c = incident(teamID, "Latency", alice);
  queue(a, alice, "alice-topic", "triggered");
  queue(b, alice, "alice-topic", "triggered");
  queue(c, alice, "alice-topic", "resolved");
  // A second page for an incident already in this pass: what is read per incident must serve both
  // rows, yet each needs a button and a timeline entry of its own.
  queue(a, alice, "alice-topic", "escalated");

  EXPECT_EQ(deliverAll().delivered, 4);
  ASSERT_EQ(ntfy.count(), 4u);
  std::map<int64_t, std::vector<std::string>> buttons;  // per incident, from its pages' click links
  for (const auto& p : ntfy.publications()) {
    const json::object& body = p.json.as_object();
    const std::string click(body.at("click").as_string());
    // Publications arrive in any order, so each is matched to its incident by the number at the
    // end of its click link, not by its position.
    const int64_t id = std::stoll(click.substr(click.rfind('/') + 1));
    const std::string title(body.at("title").as_string());
    EXPECT_EQ(title, id == a ? "DiskFull" : id == b ? "HighLoad" : "Resolved: Latency") << id;
    if (id == b) EXPECT_EQ(std::string(body.at("message").as_string()).substr(0, 15), "2 alerts firing");
    if (id == a) EXPECT_EQ(std::string(body.at("message").as_string()).substr(0, 14), "1 alert firing");
    if (body.contains("actions"))
      buttons[id].push_back(std::string(body.at("actions").at(0).at("url").as_string()).substr(41));
  }
  EXPECT_EQ(buttons[a].size(), 2u);
  EXPECT_EQ(buttons[b].size(), 1u);
  EXPECT_EQ(buttons.count(c), 0u);  // a resolved notice has none
  // Two pages of one incident to one person still carry different tokens.
  EXPECT_NE(buttons[a][0], buttons[a][1]);
  // The order counts here: the timeline lists triggered before escalated, as queued, although the
  // two publications may reach the server either way round.
  EXPECT_EQ(details(a, "notified"), (std::vector<std::string>{"triggered", "escalated"}));
  EXPECT_EQ(details(b, "notified"), std::vector<std::string>{"triggered"});
  EXPECT_EQ(details(c, "notified"), std::vector<std::string>{"resolved"});

  // Each button acknowledges its own incident only.
  EXPECT_EQ(ack(buttons[b][0]).status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM incidents WHERE acknowledged_by IS NOT NULL AND id = $1", b), 1);
  // The counterpart of the count above: no incident other than b has changed.
  EXPECT_EQ(scalar("SELECT count(*) FROM incidents WHERE acknowledged_by IS NOT NULL AND id <> $1", b), 0);
}

TEST_F(Delivery, WhichPagesCarryAButton) {
  struct Case {
    std::string kind;
    bool user;
    std::string publicURL;
    std::string ackPrefix;  // empty: no button
    std::string click;
  };
  const std::vector<Case> cases = {
      {"triggered", true, "https://p", "https://p/api/notify/ack/", "https://p/incidents/"},
      {"reminder", true, "https://p/", "https://p/api/notify/ack/", "https://p/incidents/"},
      {"escalated", true, "https://p//", "https://p/api/notify/ack/", "https://p/incidents/"},
      {"resolved", true, "https://p", "", "https://p/incidents/"},
      {"triggered", false, "https://p", "", "https://p/incidents/"},
      {"triggered", true, "", "", ""},
  };
  for (const auto& c : cases) {
    const int64_t id = incident(teamID);
    queue(id, c.user ? std::optional<int64_t>(alice) : std::nullopt, "t", c.kind);
    nc.PublicURL = c.publicURL;
    const size_t before = ntfy.count();
    // Counted before the pass, so that the check below can show that a page without a button
    // leaves no token behind in the table.
    const int64_t tokens = scalar("SELECT count(*) FROM incident_ack_tokens WHERE incident_id = $1", id);
    deliverAll();
    ASSERT_EQ(ntfy.count(), before + 1);
    const json::object body = ntfy.publications().back().json.as_object();
    SCOPED_TRACE(c.kind + " " + c.publicURL);
    if (c.ackPrefix.empty()) {
      EXPECT_FALSE(body.contains("actions"));
      EXPECT_EQ(scalar("SELECT count(*) FROM incident_ack_tokens WHERE incident_id = $1", id), tokens);
    } else {
      const std::string url(body.at("actions").at(0).at("url").as_string());
      EXPECT_EQ(url.substr(0, c.ackPrefix.size()), c.ackPrefix);
      // What follows the prefix is the token alone, 64 characters long; this also catches a
      // doubled slash or a trailing part in the address.
      EXPECT_EQ(url.size(), c.ackPrefix.size() + 64);
    }
    // A missing click link is read as an empty string, which lets one comparison cover both the
    // pages with a link and those without.
    EXPECT_EQ(body.contains("click") ? std::string(body.at("click").as_string()) : "",
              c.click.empty() ? "" : c.click + std::to_string(id));
  }
}

// Unlike the public address, the ntfy address loses one slash at most: "/ntfy//" becomes "/ntfy/".
// With nothing left, the request path is "/", as HTTP needs a path.
TEST_F(Delivery, TheNtfyAddressLosesOneTrailingSlash) {
  for (const auto& [base, path] : std::vector<std::pair<std::string, std::string>>{
           {"/ntfy", "/ntfy"}, {"/ntfy/", "/ntfy"}, {"/ntfy//", "/ntfy/"}, {"/", "/"}, {"", "/"}}) {
    nc.BaseURL = ntfy.url() + base;
    queue(incident(teamID), std::nullopt, "t", "triggered");
    deliverAll();
    EXPECT_EQ(ntfy.publications().back().path, path) << base;
  }
  // An empty token leaves the Authorization header out altogether; it does not send "Bearer " with
  // nothing after it.
  nc.Token = "";
  queue(incident(teamID), std::nullopt, "t", "triggered");
  deliverAll();
  EXPECT_FALSE(ntfy.publications().back().headers.find("Authorization"));
}

TEST_F(Delivery, AnOpeningPageCarriesWhatWasLearnedLastTime) {
  const int64_t past = incident(teamID, "Disk");
  const int64_t older = incident(teamID, "Disk");
  db->exec(
      "UPDATE incidents SET signature = 'Disk|', status = 'resolved', resolved_at = $2 WHERE id = ANY($1::bigint[])",
      std::vector<int64_t>{past, older}, nowUnix() - 100);
  // Both past incidents were resolved at the same second, so the trigger time sets them apart: the
  // hint must come from the one triggered later, although the other was created after it.
  db->exec("UPDATE incidents SET triggered_at = triggered_at - 1000 WHERE id = $1", older);
  // The note of the older incident has the latest time, 3, and must still lose: the incident is
  // chosen first, then its newest note, here time 2 over "first try" at 1. The odd white space in
  // that note tests that runs of it shrink to one space.
  db->exec(
      "INSERT INTO incident_events (incident_id, type, detail, created_at) VALUES "
      "($1, 'resolution_note', 'first try', 1), ($1, 'resolution_note', $3, 2), ($2, 'resolution_note', 'old', 3)",
      past, older, "restarted\n the   disk " + std::string(200, 'x'));
  const int64_t now = incident(teamID, "Disk");
  db->exec("UPDATE incidents SET signature = 'Disk|' WHERE id = $1", now);

  for (const std::string& kind : std::vector<std::string>{"triggered", "reminder"}) {
    queue(now, std::nullopt, "t", kind);
    deliverAll();
    const std::string message(ntfy.publications().back().json.at("message").as_string());
    if (kind == "triggered") {
      // The note is cut to 160 characters with the ellipsis included: "restarted the disk " is 19,
      // then 140 x make 159, and the ellipsis is the last.
      const std::string hint = "\nLast time: restarted the disk " + std::string(159 - 19, 'x') + "\u2026";
      EXPECT_EQ(message, "1 alert firing" + hint);
    } else {
      // A reminder for the same incident leaves the hint out, so it depends on the kind of page
      // and not just on there being a past.
      EXPECT_EQ(message.find("Last time"), std::string::npos);
    }
  }
}

TEST_F(Delivery, EachOpeningPageOfAPassCarriesItsOwnIncidentsHint) {
  // Per signature a resolved incident with a resolution note, and one open
  // incident paged now; "Net" has no past.
  std::map<std::string, int64_t> opened;
  for (const std::string name : {"Disk", "Cpu", "Net"}) {
    if (name != "Net") {
      const int64_t past = incident(teamID, name);
      db->exec("UPDATE incidents SET signature = $2, status = 'resolved', resolved_at = $3 WHERE id = $1", past,
               name + "|", nowUnix() - 100);
      db->exec(
          "INSERT INTO incident_events (incident_id, type, detail, created_at) VALUES ($1, 'resolution_note', $2, 1)",
          past, "fixed " + name);
    }
    opened[name] = incident(teamID, name);
    // The signature is what ties an open incident to its past ones; it is set by hand here to the
    // same text as on the resolved incident.
    db->exec("UPDATE incidents SET signature = $2 WHERE id = $1", opened[name], name + "|");
    queue(opened[name], std::nullopt, "t", "triggered");
  }
  deliverAll();
  ASSERT_EQ(ntfy.count(), 3u);
  // Keyed by title, since the three may arrive in any order. Comparing whole maps also shows that
  // "Net" did not pick up a hint from its neighbours in the pass.
  std::map<std::string, std::string> messages;
  for (const auto& p : ntfy.publications())
    messages[std::string(p.json.at("title").as_string())] = p.json.at("message").as_string();
  EXPECT_EQ(messages, (std::map<std::string, std::string>{{"Cpu", "1 alert firing\nLast time: fixed Cpu"},
                                                          {"Disk", "1 alert firing\nLast time: fixed Disk"},
                                                          {"Net", "1 alert firing"}}));
}

// The argument is the number of attempts before the failure at hand, so a first failure waits 30
// seconds. The wait is 30 doubled once per earlier attempt: 4 gives 480, and 5 would give 960 but
// is held at 900.
TEST_F(Delivery, BackoffDoublesFromThirtySecondsToFifteenMinutes) {
  const std::vector<int64_t> want = {30, 60, 120, 240, 480, 900, 900, 900};
  for (int64_t attempts = 0; attempts < 8; ++attempts) EXPECT_EQ(paging::retryBackoff(attempts), want[attempts]);
  // Doubling 30 this often does not fit in 64 bits, so large counts must reach the cap without
  // being calculated. A negative count gets the cap too.
  EXPECT_EQ(paging::retryBackoff(62), 900);
  EXPECT_EQ(paging::retryBackoff(1000), 900);
  EXPECT_EQ(paging::retryBackoff(-1), 900);
}

TEST_F(Delivery, AnswersOutside2xxAreFailedAttempts) {
  struct Case {
    int status;
    bool ok;
    std::string error;
  };
  // Success is the 2xx range and not just 200. A redirect counts as a failure with its own status
  // in the error text, so the answer itself is what gets judged.
  const std::vector<Case> cases = {{200, true, ""},
                                   {204, true, ""},
                                   {404, false, "ntfy returned 404 Not Found"},
                                   {500, false, "ntfy returned 500 Internal Server Error"},
                                   {302, false, "ntfy returned 302 Found"}};
  for (const auto& c : cases) {
    const int64_t id = incident(teamID);
    const int64_t row = queue(id, alice, "alice-topic", "triggered");
    ntfy.answerNext(c.status);
    // Rows that failed in earlier cases are waiting out their 30 seconds, so this pass finds just
    // the new row and delivered is 0 or 1.
    const auto r = deliverAll();
    const auto s = state(row);
    EXPECT_EQ(s.sent, c.ok) << c.status;
    // An attempt is counted whether it succeeds or fails; only the sent time tells the two apart.
    EXPECT_EQ(s.attempts, 1) << c.status;
    EXPECT_EQ(s.lastError, c.error) << c.status;
    EXPECT_EQ(r.delivered, c.ok ? 1 : 0);
    if (!c.ok) expectWait(row, 30);
    EXPECT_EQ(details(id, "notified").size(), c.ok ? 1u : 0u);
  }
}

// The stand-in refuses a message over 4,096 bytes as ntfy does: a page that
// did not fit would fail all its attempts.
TEST_F(Delivery, AGroupWithHugeLabelsPagesWithinThePushServersLimits) {
  onCall(teamID, alice);
  const std::map<std::string, std::string> groupLabels = {
      {"alertname", "HighLoad"}, {"cluster", "prod"}, {"job", std::string(250'000, 'j')}};
  ASSERT_EQ(webhook(integration(teamID), amBody("G", {AM{"a1"}}, groupLabels)).statusOr200(), 200);
  const int64_t id = scalar("SELECT id FROM incidents WHERE team_id = $1", teamID);

  // And a message near the limit that the "Last time:" hint takes past it.
  db->exec("UPDATE incidents SET severity = $2, signature = 'Load|' WHERE id = $1", id, std::string(4040, 's'));
  const int64_t past = incident(teamID, "Load");
  db->exec("UPDATE incidents SET signature = 'Load|', status = 'resolved', resolved_at = $2 WHERE id = $1", past,
           nowUnix() - 100);
  db->exec(
      "INSERT INTO incident_events (incident_id, type, detail, created_at) VALUES ($1, 'resolution_note', "
      "'restarted the job', 1)",
      past);
  queue(id, alice, "alice-topic", "triggered");

  EXPECT_EQ(deliverAll().delivered, 1);
  ASSERT_EQ(ntfy.count(), 1u);
  const auto p = ntfy.publications()[0];
  EXPECT_EQ(p.answered, 200);
  EXPECT_LT(p.body.size(), 5000u);
  // The title is held to 250 bytes: "[prod] HighLoad (job=" takes 21 and the ellipsis 3 in UTF-8,
  // which leaves 226 for the label's value. The closing parenthesis is lost to the cut.
  EXPECT_EQ(std::string(p.json.at("title").as_string()),
            "[prod] HighLoad (job=" + std::string(250 - 21 - 3, 'j') + "\u2026");
  const std::string message(p.json.at("message").as_string());
  // The size is in bytes, ellipsis included: 4,085 for the first line, 1 for the line break, 7 for
  // "Last ti" and 3 for the ellipsis make 4,096.
  EXPECT_EQ(message.size(), paging::kMessageLimit);
  EXPECT_EQ(message,
            "1 alert firing \u00b7 severity " + std::string(4040, 's') + " \u00b7 on call: alice\nLast ti\u2026");
}

TEST_F(Delivery, TheEighthFailureLeavesTheRowDeadWithOneEvent) {
  const int64_t id = incident(teamID);
  const int64_t row = queue(id, alice, "alice-topic", "escalated");
  // Starts two failures short of the end, so that the seventh, which still leads to a retry, and
  // the eighth, which does not, can both be seen.
  db->exec("UPDATE notifications SET attempts = 6 WHERE id = $1", row);
  ntfy.answerNext(503, 10);

  deliverAll();
  EXPECT_EQ(state(row).attempts, 7);
  expectWait(row, 900);
  EXPECT_TRUE(details(id, "notify_failed").empty());

  // Makes the row due at once in place of waiting out the 15 minutes.
  db->exec("UPDATE notifications SET send_after = 0 WHERE id = $1", row);
  deliverAll();
  EXPECT_EQ(state(row).attempts, 8);
  // The event's detail joins the kind of page and the last error, so the timeline says which page
  // was lost and why.
  EXPECT_EQ(details(id, "notify_failed"), std::vector<std::string>{"escalated: ntfy returned 503 Service Unavailable"});
  EXPECT_EQ(scalar("SELECT user_id FROM incident_events WHERE incident_id = $1 AND type = 'notify_failed'", id), alice);

  // Due again by its time, so the number of attempts is the one thing left that can keep the row
  // from going out.
  db->exec("UPDATE notifications SET send_after = 0 WHERE id = $1", row);
  const size_t before = ntfy.count();
  deliverAll();
  EXPECT_EQ(ntfy.count(), before);  // dead: never tried again
  EXPECT_EQ(details(id, "notify_failed").size(), 1u);
}

TEST_F(Delivery, AtMostAHundredRowsPerPassOldestFirst) {
  const int64_t id = incident(teamID);
  std::vector<int64_t> rows;
  for (int i = 0; i < 103; ++i) rows.push_back(queue(id, std::nullopt, "t" + std::to_string(i), "triggered"));
  // Leaves 102 rows due. The first pass takes rows 0 to 100 without 5, which is a hundred; 101 and
  // 102 are left for the second, and 5 stays for later.
  db->exec("UPDATE notifications SET send_after = send_after + 3600 WHERE id = $1", rows[5]);  // not due
  EXPECT_EQ(deliverAll().delivered, 100);
  // Sent at once, so in any order: the oldest hundred due.
  EXPECT_TRUE(state(rows[100]).sent);
  EXPECT_FALSE(state(rows[101]).sent);
  EXPECT_EQ(deliverAll().delivered, 2);
  EXPECT_FALSE(state(rows[5]).sent);
}

TEST_F(Delivery, AHungServerHoldsOnlyItsOwnRow) {
  // Shortens the time-out so that the held row fails after 300 milliseconds and not after the
  // fixture's two seconds.
  transport = paging::httpTransport(300ms);
  const int64_t id = incident(teamID);
  const std::vector<int64_t> rows = {queue(id, alice, "alice-topic", "triggered"),
                                     queue(id, alice, "alice-topic", "reminder"),
                                     queue(id, std::nullopt, "fb", "reminder")};
  ntfy.hangNext(1);

  // The three go out at once: whichever the server holds fails alone at
  // its own time-out, the other two are delivered in the same pass.
  const auto r = deliverAll();
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.delivered, 2);
  EXPECT_EQ(r.untried, 0);
  EXPECT_EQ(ntfy.count(), 3u);
  int sent = 0;
  for (int64_t row : rows) {
    if (state(row).sent) {
      ++sent;
      continue;
    }
    // Running into the time-out counts as a failed attempt like a refusal does, with the same
    // first wait of 30 seconds.
    EXPECT_EQ(state(row).attempts, 1);
    expectWait(row, 30);
  }
  EXPECT_EQ(sent, 2);
}

TEST_F(Delivery, AShutdownDuringAPublicationCountsNoAttempt) {
  // The row is on its last attempt: counting the cut-short publication
  // would leave it dead although ntfy never refused it.
  const int64_t id = incident(teamID);
  const int64_t row = queue(id, alice, "alice-topic", "triggered");
  const int64_t next = queue(id, alice, "alice-topic", "reminder");
  // With 7 attempts used, one more would make 8, the number at which a row is given up.
  db->exec("UPDATE notifications SET attempts = 7 WHERE id = $1", row);
  // Sends go out at once: the other row waits, so that the held one is this.
  db->exec("UPDATE notifications SET send_after = send_after + 3600 WHERE id = $1", next);
  ntfy.hangNext(1);
  std::stop_source stop;
  std::jthread stopper([&] {
    ntfy.waitFor(1);
    stop.request_stop();
  });

  LogCapture log;
  const auto r = paging::deliverPending(stop.get_token(), *db, nc, *transport);
  EXPECT_EQ(r.failed, 0);
  // The interrupted row is reported as untried, not failed, which matches its attempts staying at
  // 7.
  EXPECT_EQ(r.untried, 1);
  EXPECT_EQ(state(row).attempts, 7);
  EXPECT_FALSE(state(row).sent);
  EXPECT_EQ(state(next).attempts, 0);
  EXPECT_TRUE(details(id, "notify_failed").empty());

  // The next process sends it.
  db->exec("UPDATE notifications SET send_after = 0 WHERE id = $1", next);
  EXPECT_EQ(deliverAll().delivered, 2);
  EXPECT_TRUE(state(row).sent);
}

// A row whose incident is missing (its foreign key dropped here, so that
// the fault can be had) is a fault of the server, not a failure of ntfy: it
// uses up no attempt, counts as no failed delivery, is said in one line per
// pass, and the rows after it go out.
TEST_F(Delivery, ABrokenInvariantIsLoggedAndUsesUpNoAttempt) {
  // With the foreign key in place, the insert below would be refused, as no incident 999999
  // exists.
  db->exec("ALTER TABLE notifications DROP CONSTRAINT notifications_incident_id_fkey");
  const int64_t orphan = db->queryRow(
                               "INSERT INTO notifications (incident_id, user_id, topic, kind, created_at, "
                               "send_after) VALUES (999999, $1, 'alice-topic', 'triggered', $2, $2) RETURNING id",
                               alice, nowUnix())
                             ->i64(0);
  // Due a while ago: a pass that cannot send it leaves its place in the
  // queue as it was.
  db->exec("UPDATE notifications SET send_after = send_after - 100 WHERE id = $1", orphan);
  const int64_t due = state(orphan).sendAfter;
  const int64_t good = queue(incident(teamID), alice, "alice-topic", "triggered");
  auto failedAttempts = [] {
    // The counter has no sample until a first failure of this kind, and the lookup then gives NaN.
    // That is read as 0, because NaN equals nothing, itself included, and would fail the
    // comparison at the end.
    const double v =
        sampleValue(parseExposition(metrics::exposition()), "mirvak_outbox_failed_total", {{"kind", "triggered"}});
    return std::isnan(v) ? 0.0 : v;
  };
  // The counter may already stand above zero from other tests in the process, so the test compares
  // it with its starting value.
  const double failedBefore = failedAttempts();

  // The second pass shows that the orphan is taken up again straight away, with no back-off, and
  // gives the same line once more. By then the good row is gone, so there is no "delivered" line.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    LogCapture log;
    const auto r = deliverAll();
    EXPECT_EQ(r.faulted, 1);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.delivered, pass == 1 ? 1 : 0);
    std::vector<std::string> lines = {
        fmt::format("notifier: deliver {} (incident 999999): broken invariant: load incident: no row", orphan)};
    if (pass == 1) lines.push_back("notifier: delivered 1 notification(s)");
    EXPECT_EQ(log.messages(), lines);
    const rowState st = state(orphan);
    EXPECT_EQ(st.attempts, 0);
    EXPECT_FALSE(st.sent);
    // Neither the time nor the error text changes, so the row looks just as it did before the
    // pass.
    EXPECT_EQ(st.sendAfter, due);
    EXPECT_EQ(st.lastError, "");
  }
  EXPECT_TRUE(state(good).sent);
  EXPECT_EQ(ntfy.count(), 1u);
  EXPECT_EQ(failedAttempts(), failedBefore);
}

TEST_F(Delivery, NoSecretReachesTheLog) {
  nc.BaseURL = ntfy.url() + "/";
  const int64_t id = incident(teamID);
  queue(id, alice, "alice-topic", "triggered");
  queue(id, alice, "alice-topic", "escalated");
  // One of the two pages is refused and the other goes through, so the texts written on failure
  // and on success are both searched.
  ntfy.answerNext(401);
  LogCapture logs;
  deliverAll();
  ASSERT_EQ(ntfy.count(), 2u);
  std::vector<std::string> secrets = {nc.Token};
  for (const auto& p : ntfy.publications())
    secrets.emplace_back(p.json.at("actions").at(0).at("url").as_string().subview(41));  // the token
  // Shows that the offset cut out exactly the token. Had it left more than that, the searches
  // below would look for text that could not turn up and would pass for nothing.
  ASSERT_EQ(secrets[1].size(), 64u);
  for (const auto& line : logs.lines())
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
  // Both columns are wrapped in coalesce because joining text with a null gives null, which would
  // hide the other column from the search. The left join keeps rows whose incident has no events.
  for (const auto& r : db->query("SELECT coalesce(last_error, '') || coalesce(detail, '') FROM notifications "
                                 "LEFT JOIN incident_events e ON e.incident_id = notifications.incident_id"))
    for (const auto& s : secrets) EXPECT_EQ(r.text(0).find(s), std::string::npos);

  // User and password are masked only where they stand, between the scheme and the host; an @ in
  // the path, as in "/a@b", is left alone.
  for (const auto& [url, shown] :
       std::vector<std::pair<std::string, std::string>>{{"https://ntfy.example", "https://ntfy.example"},
                                                        {"https://me:pw@ntfy.example/x", "https://***@ntfy.example/x"},
                                                        {"https://ntfy.example/a@b", "https://ntfy.example/a@b"}})
    EXPECT_EQ(paging::redactedURL(url), shown);
}

TEST_F(Delivery, APageQueuedBeforeTheAnswerStillGoesOutShowingTheIncidentNow) {
  const int64_t id = incident(teamID, "Disk", alice, "warning");
  queue(id, alice, "alice-topic", "triggered");
  // Changes the incident after its page was queued. The row keeps its kind, triggered, but the
  // text is made at delivery: severity reads critical and not the warning it was queued under.
  db->exec("UPDATE incidents SET status = 'resolved', resolved_at = $2, severity = 'critical' WHERE id = $1", id,
           nowUnix());
  db->exec("UPDATE alerts SET status = 'resolved'");
  EXPECT_EQ(deliverAll().delivered, 1);
  EXPECT_EQ(ntfy.publications().back().json.at("message"),
            "0 alerts firing \u00b7 severity critical \u00b7 on call: alice");
}

// Fixture for the step that queues reminders. The time is read once and handed to each call, so
// ages are exact to the second and 899 can be told from 900 however slowly the test runs.
class Reminders : public PagingTest {
 protected:
  int64_t teamID = team("ops");
  int64_t alice = person("alice", "alice-topic");
  int64_t now = nowUnix();

  // An incident whose newest page was created `age` seconds ago (delivered or not).
  int64_t pagedIncident(int64_t team, int64_t age, bool delivered = true) {
    const int64_t id = incident(team);
    outbox::enqueueNotification(*db, id, alice, "alice-topic", "triggered");
    // Backdates each row the incident has, so add further rows after this call if they need other
    // times. For an undelivered page the CASE has no ELSE and leaves sent_at null.
    db->exec(
        "UPDATE notifications SET created_at = $2::bigint, sent_at = CASE WHEN $3 THEN $2::bigint END WHERE "
        "incident_id = $1",
        id, now - age, delivered);
    return id;
  }
  int64_t remind() { return paging::enqueueReminders({}, *db, nc, now); }
};

TEST_F(Reminders, OnlyDeliveredPagesOfUnansweredIncidentsOfTeamsWithoutALadder) {
  // Written as an upsert so that it works whether or not the setting already has a row.
  db->exec(
      "INSERT INTO settings (key, value) VALUES ('notify_repeat_seconds', '900') "
      "ON CONFLICT (key) DO UPDATE SET value = '900'");
  const int64_t laddered = team("laddered");
  ladder(laddered, {{60, {{"user", alice}}}});
  // A policy that has no levels cannot escalate, so its team is treated like one without a ladder
  // and still gets reminders.
  const int64_t policyWithoutLevels = team("nolevels");
  ladder(policyWithoutLevels, {});
  struct Case {
    std::string name;
    int64_t team;
    int64_t age;
    bool delivered;
    std::string change;  // SQL on the incident ($1), or empty
    bool reminded;
  };
  // The interval is inclusive: at 900 seconds a page is repeated, at 899 it is not. The later
  // cases are an hour old, so age cannot be what holds a reminder back.
  const std::vector<Case> cases = {
      {"exactly one interval", teamID, 900, true, "", true},
      {"a second short", teamID, 899, true, "", false},
      {"not delivered yet", teamID, 3600, false, "", false},
      {"acknowledged", teamID, 3600, true, "UPDATE incidents SET status = 'acknowledged' WHERE id = $1", false},
      {"resolved", teamID, 3600, true, "UPDATE incidents SET status = 'resolved', resolved_at = 1 WHERE id = $1",
       false},
      {"archived", teamID, 3600, true, "UPDATE incidents SET archived_at = 1 WHERE id = $1", false},
      {"snoozed", teamID, 3600, true,
       "UPDATE incidents SET snoozed_until = extract(epoch FROM now())::bigint + 600 WHERE id = $1", false},
      {"snooze over", teamID, 3600, true, "UPDATE incidents SET snoozed_until = 1 WHERE id = $1", true},
      {"team with a ladder, not escalating", laddered, 3600, true, "", false},
      {"policy without levels", policyWithoutLevels, 3600, true, "", true},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    // Keeps ids in step with cases, since the loop below pairs them by index.
    ids.push_back(pagedIncident(c.team, c.age, c.delivered));
    if (!c.change.empty()) db->exec(c.change, ids.back());
  }
  const int64_t neverPaged = incident(teamID);
  LogCapture logs;
  // The three are "exactly one interval", "snooze over" and "policy without levels".
  EXPECT_EQ(remind(), 3);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto rows = outbox(ids[i]);
    // Two rows are the first page and its reminder; one is the page alone.
    EXPECT_EQ(rows.size(), cases[i].reminded ? 2u : 1u) << cases[i].name;
    if (cases[i].reminded) {
      EXPECT_EQ(rows.back(), "reminder:alice-topic:" + std::to_string(alice)) << cases[i].name;
    }
  }
  EXPECT_TRUE(outbox(neverPaged).empty());
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"notifier: queued 3 reminder(s)"});

  // The reminder is now the newest row and not delivered: no second one.
  EXPECT_EQ(remind(), 0);
}

TEST_F(Reminders, FollowTheNewestRowAndStopAtZero) {
  const int64_t id = pagedIncident(teamID, 3600);
  outbox::enqueueNotification(*db, id, std::nullopt, "fb", "reminder");
  // Gives both rows the same time, so the later one counts as the newest by its place in the
  // queue. The reminder must then copy its topic, "fb", and its lack of a user, not alice's.
  db->exec("UPDATE notifications SET created_at = $2, sent_at = $2 WHERE incident_id = $1", id, now - 3600);
  db->exec(
      "INSERT INTO settings (key, value) VALUES ('notify_repeat_seconds', '0') "
      "ON CONFLICT (key) DO UPDATE SET value = '0'");
  // An interval of zero turns reminders off. Taken as a length of time it would make this hour-old
  // page due at once.
  EXPECT_EQ(remind(), 0);
  db->exec("UPDATE settings SET value = '60' WHERE key = 'notify_repeat_seconds'");
  EXPECT_EQ(remind(), 1);
  EXPECT_EQ(outbox(id).back(), "reminder:fb:-");
}

}  // namespace
}  // namespace mirvak::test
