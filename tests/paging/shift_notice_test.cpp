// Shift notices: one low-priority page before a person's shift, at their own
// lead or never, exactly one per shift and person even when two processes
// look at once; delivered with its own text on the ntfy topic method, never
// failed over; and the schedule gap gauge.
#include <barrier>
#include <cmath>
#include <thread>

#include "core/metrics.h"
#include "core/signing.h"
#include "metrics/exposition.h"
#include "paging/notifier.h"
#include "paging/paging_fixture.h"
#include "paging/shift_notices.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;

int64_t at(const std::string& rfc) { return parseRFC3339(rfc).value(); }

class ShiftNotices : public PagingTest {
 protected:
  int64_t teamID = team("ops");
  int64_t alice = person("alice", "alice-topic");
  int64_t bob = person("bob", "bob-topic");

  ShiftNotices() { nc.BaseURL = "http://ntfy.invalid"; }
  void SetUp() override {
    member(teamID, alice);
    member(teamID, bob);
    // Daily at 09:00 Berlin from Monday 2027-03-22: bob, alice, bob, ...
    // so bob takes over on Sunday 2027-03-28, the morning after the clocks
    // went forward, at 07:00 UTC.
    seed::rotation(*db, teamID, {bob, alice}, "2027-03-22T09:00", 86400, "Europe/Berlin");
  }
  // "topic|title|message" of the queued notices.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& r : db->query("SELECT topic, title, message FROM notifications WHERE kind = 'shift' ORDER BY id"))
      out.push_back(r.text(0) + "|" + r.text(1) + "|" + r.text(2));
    return out;
  }
};

TEST_F(ShiftNotices, AnHourAheadByDefaultOnceAndWithTheLocalTimes) {
  struct Step {
    std::string now;
    size_t total;  // notices queued so far
  };
  const std::vector<Step> steps = {
      {"2027-03-28T05:59:59Z", 0},  // more than an hour before bob's shift
      {"2027-03-28T06:00:00Z", 1},
      {"2027-03-28T06:30:00Z", 1},  // the same shift: not again
      {"2027-03-28T07:30:00Z", 1},  // running: nothing new
  };
  for (const auto& s : steps) {
    paging::queueShiftNotices(*db, nc, at(s.now));
    EXPECT_EQ(notices().size(), s.total) << s.now;
  }
  EXPECT_EQ(notices(),
            (std::vector<std::string>{
                "bob-topic|On call for ops|On call for ops from Sun 28 Mar 09:00 CEST until Mon 29 Mar 09:00 CEST"}));
}

TEST_F(ShiftNotices, EachPersonsLeadOrNone) {
  db->exec("UPDATE users SET shift_notice_minutes = 30 WHERE id = $1", bob);
  db->exec("UPDATE users SET shift_notice_minutes = NULL WHERE id = $1", alice);
  paging::queueShiftNotices(*db, nc, at("2027-03-28T06:29:00Z"));
  EXPECT_TRUE(notices().empty());
  paging::queueShiftNotices(*db, nc, at("2027-03-28T06:30:00Z"));
  EXPECT_EQ(notices().size(), 1u);
  // Alice's shift the day after: she asked for none.
  paging::queueShiftNotices(*db, nc, at("2027-03-29T06:30:00Z"));
  EXPECT_EQ(notices().size(), 1u);

  // The setting through the API.
  const Header key = keyFor(alice);
  EXPECT_EQ(jsonOf(as(key, "GET", "/api/me/shift-notice")), json::parse(R"({"minutes":null})"));
  EXPECT_EQ(as(key, "PUT", "/api/me/shift-notice", R"({"minutes":120})").status, 200);
  EXPECT_EQ(jsonOf(as(key, "GET", "/api/me/shift-notice")), json::parse(R"({"minutes":120})"));
  for (const char* bad : {R"({"minutes":0})", R"({"minutes":10081})", R"({"minutes":"1h"})"})
    EXPECT_EQ(errorOf(as(key, "PUT", "/api/me/shift-notice", bad)),
              "invalid minutes (expected 1 to 10080, or null for no notices)")
        << bad;
  EXPECT_EQ(errorOf(as(key, "PUT", "/api/me/shift-notice", "{}")), "minutes is required (null for no notices)");
  paging::queueShiftNotices(*db, nc, at("2027-03-29T05:00:00Z"));
  EXPECT_EQ(notices().size(), 2u);
}

TEST_F(ShiftNotices, TwoProcessesQueueExactlyOne) {
  // Each "process" has its own pool; both passes start at once, again and
  // again, on instants where a notice is due.
  auto poolA = db::Pool::create(db.dsn());
  auto poolB = db::Pool::create(db.dsn());
  for (const char* now : {"2027-03-28T06:10:00Z", "2027-03-29T06:10:00Z", "2027-03-30T06:10:00Z",
                          "2027-03-31T06:10:00Z", "2027-04-01T06:10:00Z"}) {
    std::barrier go(2);
    int64_t a = 0, b = 0;
    std::thread ta([&] {
      go.arrive_and_wait();
      a = paging::queueShiftNotices(*poolA, nc, at(now));
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      b = paging::queueShiftNotices(*poolB, nc, at(now));
    });
    ta.join();
    tb.join();
    EXPECT_EQ(a + b, 1) << now;
  }
  EXPECT_EQ(notices().size(), 5u);
  EXPECT_EQ(scalar("SELECT count(*) FROM shift_notices WHERE team_id = $1", teamID), 5);
  poolA->close();
  poolB->close();
}

TEST_F(ShiftNotices, DeliveredQuietlyWithTheirOwnText) {
  NtfyStandin ntfy;
  nc.BaseURL = ntfy.url();
  paging::queueShiftNotices(*db, nc, at("2027-03-28T06:30:00Z"));
  auto transport = paging::httpTransport(2s);
  const auto r = paging::deliverPending({}, *db, nc, *transport);
  EXPECT_EQ(r.delivered, 1);
  ASSERT_EQ(ntfy.count(), 1u);
  const json::value body = ntfy.publications()[0].json;
  EXPECT_EQ(body.at("topic"), "bob-topic");
  EXPECT_EQ(body.at("priority"), 2);
  EXPECT_EQ(body.at("title"), "On call for ops");
  EXPECT_EQ(body.at("message"), "On call for ops from Sun 28 Mar 09:00 CEST until Mon 29 Mar 09:00 CEST");
  EXPECT_FALSE(body.as_object().contains("actions"));  // nothing to acknowledge
  EXPECT_TRUE(db->queryRow("SELECT 1 FROM notifications WHERE kind = 'shift' AND sent_at IS NOT NULL"));
}

// A notice is no page: it goes to the person's ntfy topic method whatever
// their rules say, and a dead one fails over to nothing and tells no timeline.
TEST_F(ShiftNotices, OnTheTopicMethodWhateverTheRulesAndNoFailOver) {
  NtfyStandin ntfy;
  NtfyStandin hook;
  nc.BaseURL = ntfy.url();
  const int64_t topicMethod = scalar("SELECT id FROM contact_methods WHERE user_id = $1 AND kind = 'ntfy'", bob);
  const int64_t webhookMethod =
      db->queryRow(
            "INSERT INTO contact_methods (user_id, kind, address, secret, verified_at, created_at) "
            "VALUES ($1, 'webhook', $2, $3, 1, 1) RETURNING id",
            bob, hook.url() + "/hook", newWebhookSecret())
          ->i64(0);
  db->exec(
      "INSERT INTO notification_rules (user_id, position, contact_method_id, delay_seconds) "
      "VALUES ($1, 0, $2, 0), ($1, 1, $3, 0)",
      bob, webhookMethod, topicMethod);

  paging::queueShiftNotices(*db, nc, at("2027-03-28T06:30:00Z"));
  auto row = db->queryRow("SELECT channel, contact_method_id, topic FROM notifications WHERE kind = 'shift'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0), "ntfy");
  EXPECT_EQ(row->i64(1), topicMethod);
  EXPECT_EQ(row->text(2), "bob-topic");

  // Its last attempt refused: dead, and nothing else is queued or told.
  db->exec("UPDATE notifications SET attempts = 7 WHERE kind = 'shift'");
  ntfy.answerNext(500);
  auto transport = paging::httpTransport(2s);
  const auto r = paging::deliverPending({}, *db, nc, *transport);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(db->query("SELECT count(*) FROM notifications")[0].i64(0), 1);
  EXPECT_EQ(db->query("SELECT count(*) FROM notifications WHERE attempts = 8 AND sent_at IS NULL")[0].i64(0), 1);
  EXPECT_EQ(db->query("SELECT count(*) FROM incident_events")[0].i64(0), 0);
  EXPECT_EQ(hook.count(), 0u);
}

TEST_F(ShiftNotices, GapsOfTheNextTwoWeeksByTeamID) {
  const int64_t quiet = team("quiet");
  const int64_t now = at("2027-03-28T06:00:00Z");
  const auto gaps = paging::scheduleGapSeconds(*db, now);
  EXPECT_EQ(gaps.at(teamID), 0);
  EXPECT_EQ(gaps.at(quiet), paging::kGapHorizonSeconds);
  metrics::setScheduleGaps(gaps);
  const auto samples = parseExposition(metrics::exposition());
  EXPECT_EQ(sampleValue(samples, "mirvak_schedule_gap_seconds", {{"team", std::to_string(quiet)}}), 1209600);
  EXPECT_EQ(sampleValue(samples, "mirvak_schedule_gap_seconds", {{"team", std::to_string(teamID)}}), 0);
  // A team that is gone loses its series.
  metrics::setScheduleGaps({{teamID, 0}});
  EXPECT_TRUE(std::isnan(sampleValue(parseExposition(metrics::exposition()), "mirvak_schedule_gap_seconds",
                                     {{"team", std::to_string(quiet)}})));
}

}  // namespace
}  // namespace mirvak::test
