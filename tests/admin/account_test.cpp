// A person's own account through the router: the onboarding hint, the
// topic and the test page against the ntfy stand-in, the password with its
// sessions, personal API keys, and the user directory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "admin/users.h"
#include "admin_fixture.h"
#include "http/error.h"
#include "identity/auth.h"
#include "support/log_capture.h"
#include "support/ntfy_standin.h"

namespace mirvak::test {
namespace {

using Account = AdminAPI;

// Glues the captured lines together with nothing between them, so one find() searches the whole
// capture. It returns a copy: call it after the request whose log lines matter.
std::string joined(const LogCapture& log) {
  std::string all;
  for (const auto& l : log.lines()) all += l;
  return all;
}

// rest is appended as it stands, so a caller brings its own leading slash: path(7, "/notify")
// gives "/api/users/7/notify".
std::string path(int64_t userID, const std::string& rest = "") { return "/api/users/" + std::to_string(userID) + rest; }

// The empty body sent by the service account is the telling row: it gets 400 for the body and not
// 403 for the caller, so the body is checked before the kind of account. A handler that swapped
// the two checks would fail here.
TEST_F(Account, OnboardingHintIsForPeopleAndChecksItsBodyFirst) {
  Principal alice = user("alice");
  Principal bot = serviceAccount("bot");
  // count(column) skips NULL, so this is 1 while alice's time stamp is set and 0 once it is
  // cleared.
  auto dismissed = [&] {
    return seed::count(*db, "SELECT count(onboarding_dismissed_at) FROM users WHERE id = $1", alice.id);
  };
  // dismissedAfter is always read from alice's row, also when the service account is the caller.
  struct Case {
    const Principal* who;
    std::string body;
    int status;
    std::string error;
    int64_t dismissedAfter;
  } cases[] = {
      {&alice, "{}", 400, "dismissed is required", 0},
      {&alice, R"({"dismissed":"yes"})", 400, "dismissed is required", 0},
      {&bot, "{}", 400, "dismissed is required", 0},
      {&bot, R"({"dismissed":true})", 403, "this endpoint is for human accounts only", 0},
      {&alice, R"({"dismissed":true})", 204, "", 1},
      {&alice, R"({"dismissed":false})", 204, "", 0},
  };
  // The rows share one database and depend on their order: the fifth sets the stamp (1), and only
  // then can the sixth show that false clears it again (0).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response w = as(*c.who, "PUT", "/api/me/onboarding", c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(errorOf(w), c.error);
    EXPECT_EQ(dismissed(), c.dismissedAfter);
  }
}

// alice starts without a topic and the rows run in order. The administrator's blank row follows
// one that stored "alice/phone?x=1 b", and the empty string follows "bob-topic", so both clear a
// value that was really there. The last two rows show that a lone newline and a missing field are
// accepted and leave the topic NULL.
TEST_F(Account, TopicIsStoredTrimmedAndBlanksClearIt) {
  Principal alice = user("alice", false, std::nullopt);
  Principal root = user("root", true);
  Principal bob = user("bob");
  struct Topic {
    const Principal* who;
    std::string body;
    std::optional<std::string> stored;  // answered and stored; none: cleared
  } topics[] = {
      {&alice, R"({"ntfy_topic":"  bob-topic  "})", "bob-topic"},
      {&alice, R"({"ntfy_topic":"\tbob-topic\r\n"})", "bob-topic"},
      // Only the ends are trimmed; no rule applies to the characters.
      {&alice, R"({"ntfy_topic":" alice/phone?x=1 b "})", "alice/phone?x=1 b"},
      {&root, R"({"ntfy_topic":"  \t "})", std::nullopt},
      {&alice, R"({"ntfy_topic":"bob-topic"})", "bob-topic"},
      {&alice, R"({"ntfy_topic":""})", std::nullopt},
      {&alice, R"({"ntfy_topic":"\n"})", std::nullopt},
      {&alice, "{}", std::nullopt},
  };
  // The status is asserted, not just expected: a refusal would have no username to read, and at()
  // would throw instead of reporting the answer's body.
  for (const auto& t : topics) {
    SCOPED_TRACE(t.body);
    Response set = as(*t.who, "PUT", path(alice.id, "/notify"), t.body);
    ASSERT_EQ(set.status, 200) << set.body;
    const json::value body = jsonOf(set);
    const json::object& answer = body.as_object();
    EXPECT_EQ(answer.at("username").as_string(), "alice");
    // Reads the column as well as the answer, since an answer could repeat the request without
    // storing it. A cleared topic must be NULL in the row and absent from the answer, not an empty
    // string in either.
    auto row = db->queryRow("SELECT ntfy_topic FROM users WHERE id = $1", alice.id);
    EXPECT_EQ(row->opt_text(0), t.stored);
    if (t.stored) EXPECT_EQ(answer.at("ntfy_topic").as_string(), *t.stored);
    else EXPECT_FALSE(answer.contains("ntfy_topic"));
  }

  // The caller matters in these rows: bob is refused for who he is, while root passes that check
  // and so gets as far as the 404 for an id that the fresh database has not handed out.
  struct Case {
    const Principal* who;
    std::string target, body;
    int status;
    std::string error;
  } refusals[] = {
      {&bob, path(alice.id, "/notify"), R"({"ntfy_topic":"x"})", 403, "administrator access required"},
      {&alice, "/api/users/abc/notify", R"({"ntfy_topic":"x"})", 400, "invalid user id"},
      {&alice, path(alice.id, "/notify"), "[", 400, "invalid request body"},
      {&root, path(999999, "/notify"), R"({"ntfy_topic":"x"})", 404, "user not found"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.target + " " + c.body);
    Response w = as(*c.who, "PUT", c.target, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(errorOf(w), c.error);
  }
}

// The test page through the router, against a stand-in that answers.
class TestPage : public AdminAPI {
 protected:
  NtfyStandin ntfy;
  // Replaces the base SetUp without calling it, so it has to build the router itself. The ntfy
  // settings go in first because the router is built from cfg; a test that changes cfg later must
  // call buildRouter() again for the change to count.
  void SetUp() override {
    cfg.NtfyURL = ntfy.url();
    cfg.NtfyToken = "tk_secret_token";
    buildRouter();
  }
};

// Compares the whole published message and not selected fields, so an extra or missing field fails
// too. The button is checked for presence and then taken out, because its URL carries a token that
// the test cannot know beforehand.
TEST_F(TestPage, PublishesTheFixedMessageToTheCallersTopic) {
  Principal alice = user("alice", false, std::string("alice-phone"));
  LogCapture log;
  Response w = as(alice, "POST", "/api/me/notify/test");
  ASSERT_EQ(w.status, 204) << w.body;
  ASSERT_EQ(ntfy.count(), 1u);
  const auto p = ntfy.publications()[0];
  EXPECT_EQ(p.headers.get("Authorization"), "Bearer tk_secret_token");
  json::object sent = p.json.as_object();
  ASSERT_TRUE(sent.contains("actions")) << p.body;
  // Copied out before erase() below destroys the object it sits in; the log check at the end still
  // needs it.
  const std::string button = std::string(sent.at("actions").at(0).at("url").as_string());
  sent.erase("actions");
  EXPECT_EQ(sent, json::parse(R"({"topic":"alice-phone","title":"mirvak test","priority":5,)"
                              R"("message":"If this arrived, your notifications work. )"
                              R"(Press Acknowledge, as you would for a page.",)"
                              R"("tags":["white_check_mark"]})")
                      .as_object());
  EXPECT_EQ(joined(log).find("alice-phone"), std::string::npos) << "the topic stays out of the log";
  // Three secrets are looked for in the log separately: the topic, the server's access token, and
  // the button's token, which is what follows the last slash of its URL.
  EXPECT_EQ(joined(log).find("tk_secret_token"), std::string::npos);
  EXPECT_EQ(joined(log).find(button.substr(button.rfind('/') + 1)), std::string::npos) << "nor the button's token";
}

// The button's address, as the phone presses it: the path of the action's URL.
std::string buttonPath(const NtfyStandin::Publication& p) {
  // The field checks do not stop the test, but at() throws when the message has no action at all,
  // so a caller must expect a button.
  const json::value& a = p.json.at("actions").at(0);
  EXPECT_EQ(a.at("action"), "http");
  EXPECT_EQ(a.at("label"), "Acknowledge");
  EXPECT_EQ(a.at("method"), "POST");
  EXPECT_EQ(a.at("clear"), true);
  const std::string url(a.at("url").as_string());
  const std::string base = "https://pager.example.com/api/notify/test-ack/";
  // rfind with position 0 can match only at the start, which makes this a "starts with" test.
  EXPECT_EQ(url.rfind(base, 0), 0u) << url;
  return url.substr(std::string("https://pager.example.com").size());
}

// Follows one test page from sending to acknowledgement. The Location header leads the sender to
// its status, and the URL in the published button leads the phone to the acknowledgement; the test
// takes both from what was really sent instead of composing them.
TEST_F(TestPage, TheAcknowledgeButtonComesBackOnceAndSaysHowLongItTook) {
  Principal alice = user("alice", false, std::string("alice-phone"));
  Principal bob = user("bob", false, std::string("bob-phone"));
  Response w = as(alice, "POST", "/api/me/notify/test");
  ASSERT_EQ(w.status, 204) << w.body;
  const std::string status(w.headers.get("Location"));
  ASSERT_EQ(status.rfind("/api/me/notify/test/", 0), 0u) << status;
  // The number after the last slash of Location is the row's id in test_pages, used below to set
  // its times directly.
  const int64_t id = std::stoll(status.substr(status.rfind('/') + 1));
  const std::string press = buttonPath(ntfy.publications().at(0));
  const std::string token = press.substr(press.rfind('/') + 1);
  // Looks the row up by the digest of the token taken from the button, so it also proves that the
  // token sent out belongs to the stored row.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM test_pages WHERE token_hash = $1", hashToken(token)), 1)
      << "only the digest is stored";

  // Not yet pressed; sent at an instant this test sets.
  const int64_t sentAt = 1798800000;
  // Replaces the real sending time by a fixed one, so that the answers below can be compared as
  // whole objects.
  db->exec("UPDATE test_pages SET sent_at = $2 WHERE id = $1", id, sentAt);
  Response before = as(alice, "GET", status);
  ASSERT_EQ(before.status, 200) << before.body;
  // Equality of the whole object means the acknowledgement fields are absent before the press, not
  // null. The doubled braces are fmt's way to write a single literal one.
  EXPECT_EQ(jsonOf(before), json::parse(fmt::format(R"({{"id":{},"sent_at":"{}"}})", id, rfc3339(sentAt))));

  // The press carries no session and no key, as a phone would send it; the token in the path is
  // the only proof it brings.
  Response pressed = anonymous(router).post(press);
  ASSERT_EQ(pressed.status, 200) << pressed.body;
  EXPECT_EQ(jsonOf(pressed).at("id"), id);
  // The press has stamped the real time, which bears no relation to the invented sending time.
  // Setting it to sentAt + 7 makes the difference exactly 1798800007 - 1798800000 = 7 seconds.
  db->exec("UPDATE test_pages SET acknowledged_at = $2 WHERE id = $1", id, sentAt + 7);
  Response after = as(alice, "GET", status);
  EXPECT_EQ(jsonOf(after), json::parse(fmt::format(R"({{"id":{},"sent_at":"{}","acknowledged_at":"{}",)"
                                                   R"("acknowledged_after_seconds":7}})",
                                                   id, rfc3339(sentAt), rfc3339(sentAt + 7))));

  // The requests are wrapped in functions so that they run inside the loop, after the first press
  // and under their own trace. For bob, alice's page gets the same 404 and text as an id that does
  // not exist, so he cannot tell whether it is there.
  struct Case {
    std::string name;
    std::function<Response()> send;
    int status;
    std::string error;
  } refusals[] = {
      {"the same button again", [&] { return anonymous(router).post(press); }, 404, "invalid or expired token"},
      {"a made-up token", [&] { return anonymous(router).post("/api/notify/test-ack/" + std::string(64, 'a')); }, 404,
       "invalid or expired token"},
      {"another person's test page", [&] { return as(bob, "GET", status); }, 404, "test page not found"},
      {"no such test page", [&] { return as(alice, "GET", "/api/me/notify/test/999999"); }, 404, "test page not found"},
      {"not an id", [&] { return as(alice, "GET", "/api/me/notify/test/abc"); }, 400, "invalid test page id"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    Response r = c.send();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(errorOf(r), c.error);
  }
  EXPECT_EQ(jsonOf(as(alice, "GET", status)).at("acknowledged_after_seconds"), 7) << "a refused press changes nothing";
}

// Both changes are made after the page has gone out, so the button was good when sent and must be
// judged again at the press. The answer is the same for either reason and does not tell which one
// applied.
TEST_F(TestPage, AButtonPressedTooLateOrByADisabledAccountDoesNothing) {
  Principal alice = user("alice", false, std::string("alice-phone"));
  struct Case {
    std::string name, change;
  } cases[] = {
      {"expired", "UPDATE test_pages SET expires_at = 1"},
      {"account disabled", "UPDATE users SET disabled_at = 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes a disabling left by an earlier row, so that the request starts from an enabled
    // account whatever the order of the rows.
    db->exec("UPDATE users SET disabled_at = NULL");
    Response w = as(alice, "POST", "/api/me/notify/test");
    ASSERT_EQ(w.status, 204) << w.body;
    const std::string press = buttonPath(ntfy.publications().back());
    // An expires_at of 1 is one second after the Unix epoch and therefore long past.
    db->exec(c.change);
    Response r = anonymous(router).post(press);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(errorOf(r), "invalid or expired token");
    // Counts over the whole table, earlier rows' pages included: no refused press has left an
    // acknowledgement time.
    EXPECT_EQ(seed::count(*db, "SELECT count(acknowledged_at) FROM test_pages"), 0);
  }
}

// The page is still sent and answered with 204. Only the button, the Location header and the
// stored row are missing, because a phone would have no address to press.
TEST_F(TestPage, WithoutAPublicURLThereIsNoButtonAndNothingToWaitFor) {
  cfg.PublicURL = "";
  buildRouter();
  Principal alice = user("alice", false, std::string("alice-phone"));
  Response w = as(alice, "POST", "/api/me/notify/test");
  ASSERT_EQ(w.status, 204) << w.body;
  EXPECT_EQ(w.headers.get("Location"), "");
  EXPECT_FALSE(ntfy.publications().at(0).json.as_object().contains("actions"));
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM test_pages"), 0);
}

// A topic that is NULL and one that is an empty string are refused alike. The count of
// publications is read before the router is rebuilt, so it covers the three refusals above it.
TEST_F(TestPage, RefusalsBeforeAnythingIsSent) {
  Principal noTopic = user("nobody", false, std::nullopt);
  Principal blank = user("blank", false, std::string(""));
  Principal bot = serviceAccount("bot");
  EXPECT_EQ(errorOf(as(noTopic, "POST", "/api/me/notify/test")), "set a notification topic first");
  EXPECT_EQ(errorOf(as(blank, "POST", "/api/me/notify/test")), "set a notification topic first");
  Response robot = as(bot, "POST", "/api/me/notify/test");
  EXPECT_EQ(robot.status, 403);
  EXPECT_EQ(errorOf(robot), "this endpoint is for human accounts only");
  EXPECT_EQ(ntfy.count(), 0u);

  // Without an ntfy server there is nothing to test, whoever asks.
  cfg.NtfyURL = "";
  buildRouter();
  // With ntfy configured these two callers got two different refusals. That both now get the same
  // 503 shows that the check of the server's setup comes before those of the caller and the topic.
  for (const Principal* who : {&noTopic, &bot}) {
    Response w = as(*who, "POST", "/api/me/notify/test");
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(errorOf(w), "this server has no ntfy configured, so it can send nothing");
  }
}

TEST_F(TestPage, AFailingNtfyServerAnswers502WithItsReason) {
  Principal alice = user("alice", false, std::string("alice-phone"));
  ntfy.answerNext(500);
  LogCapture log;
  Response w = as(alice, "POST", "/api/me/notify/test");
  EXPECT_EQ(w.status, 502) << w.body;
  EXPECT_EQ(errorOf(w), "ntfy rejected the test: ntfy returned 500 Internal Server Error");
  EXPECT_EQ(joined(log).find("tk_secret_token"), std::string::npos);
  EXPECT_EQ(joined(log).find("your notifications work"), std::string::npos);
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM test_pages"), 0) << "a test page that went nowhere is not awaited";
}

// The handler is built directly here, because the router offers no way to hand in a transport.
// That also leaves out the router's sign-in, so personCaller supplies the identity that a key
// would otherwise give.
TEST_F(TestPage, AHangingNtfyServerAnswers502OnceThePublishTimesOut) {
  Principal alice = user("alice", false, std::string("alice-phone"));
  ntfy.hangNext();
  // The server's handler with a short publish time-out instead of the real one.
  Handler h = withErrorBoundary(admin::handleTestNotification(db.pool(), notifyConfigFrom(cfg),
                                                              paging::httpTransport(std::chrono::milliseconds(300))));
  Response w = test::as(h, personCaller(alice.id, "alice")).post("/api/me/notify/test");
  EXPECT_EQ(w.status, 502) << w.body;
  // Only the prefix is compared; what follows is the transport's own wording of the time-out.
  EXPECT_EQ(errorOf(w).rfind("ntfy rejected the test: ", 0), 0u) << w.body;
  // One publication shows two things: the request did reach the server before timing out, and it
  // was not tried again.
  EXPECT_EQ(ntfy.count(), 1u);
}

// Fills every place with pages that hang, checks both refusals while they wait, then checks that
// the places come free. It needs n + 1 people: 0 to n - 1 take the places, and person n stays
// without a page to meet the overall limit.
TEST_F(TestPage, OneOnItsWayPerPersonAndAFewInAll) {
  const int n = admin::kTestPagesAtOnce;
  std::vector<Principal> people;
  for (int i = 0; i <= n; ++i) people.push_back(user("p" + std::to_string(i), false, "topic-" + std::to_string(i)));
  // Exactly n publications hang. The two sent at the end come after them and are answered
  // normally.
  ntfy.hangNext(n);
  Handler h = withErrorBoundary(
      admin::handleTestNotification(db.pool(), notifyConfigFrom(cfg), paging::httpTransport(std::chrono::seconds(2))));
  // Every request goes through the one handler h, so the waiting pages and the refused ones are
  // held against the same limits.
  auto send = [&](int i) {
    return test::as(h, personCaller(people[static_cast<size_t>(i)].id, "p")).post("/api/me/notify/test");
  };
  // Sized beforehand so that each thread writes an element of its own: nothing is reallocated and
  // no lock is needed. The values may be read only after the threads are joined.
  std::vector<int> status(static_cast<size_t>(n));
  std::vector<std::thread> waiting;
  // i is captured by value because the loop changes it while the threads run; the rest is captured
  // by reference and outlives them.
  for (int i = 0; i < n; ++i) waiting.emplace_back([&, i] { status[static_cast<size_t>(i)] = send(i).status; });
  ASSERT_TRUE(ntfy.waitFor(static_cast<size_t>(n), std::chrono::seconds(5)));

  // Person 0 is over both limits at this moment and gets the message about their own page, so the
  // personal limit is reported ahead of the overall one. Person n has nothing on its way and can
  // only meet the overall limit.
  struct Case {
    int who;
    std::string error;
  } refused[] = {
      {0, "your previous test page is still on its way"},
      {n, "too many test pages on their way, try again shortly"},
  };
  for (const auto& c : refused) {
    Response w = send(c.who);
    EXPECT_EQ(w.status, 429) << w.body;
    EXPECT_EQ(errorOf(w), c.error);
    EXPECT_EQ(w.headers.get("Retry-After"), std::to_string(admin::kTestPageTimeout.count()));
  }
  for (auto& t : waiting) t.join();
  EXPECT_EQ(status, std::vector<int>(static_cast<size_t>(n), 502));
  EXPECT_EQ(ntfy.count(), static_cast<size_t>(n));

  // Once answered, their places are free again.
  EXPECT_EQ(send(0).status, 204);
  EXPECT_EQ(send(n).status, 204);
}

// alice has two sessions, one that makes the change and one that stands for another device.
// Refused changes must leave both, her own change must end just the other one, and an
// administrator's reset must end both.
TEST_F(Account, PasswordRulesCurrentPasswordAndSessions) {
  const std::string oldPw = "old-password-1";
  const int64_t alice = seed::user(*db, "alice", {.passwordHash = identity::hashPassword(oldPw)});
  Principal root = user("root", true);
  const std::string mine = seed::session(*db, alice, nowUnix() + 3600);
  const std::string other = seed::session(*db, alice, nowUnix() + 3600);
  auto sessions = [&] { return seed::count(*db, "SELECT count(*) FROM sessions WHERE user_id = $1", alice); };
  Client me = test::as(router, cookie(mine));
  // Goes through the JSON serializer because one password holds a NUL byte, which has to be
  // escaped to travel in the body.
  auto body = [](const std::string& pw, const std::string& current) {
    return json::serialize(json::object{{"password", pw}, {"current_password", current}});
  };

  // The lengths sit just outside the limits: 9 against a minimum of 10, 73 against a maximum of
  // 72. The password with the NUL is given its length, 10 + 1 + 3 = 14, since a plain literal
  // would end at the NUL. The first three rows send the right current password, so only the new
  // one can be at fault.
  struct Case {
    std::string name, password, current;
    int status;
    std::string error;
  } refusals[] = {
      {"nine bytes", "123456789", oldPw, 400, "password must be at least 10 characters"},
      {"73 bytes", std::string(73, 'p'), oldPw, 400, "password must be at most 72 bytes"},
      {"a NUL inside", std::string("abcdefghij\0klm", 14), oldPw, 400, "password must not contain NUL bytes"},
      {"wrong current password", "new-password-1", "nope-nope-nope", 403, "current password is incorrect"},
      {"current password missing", "new-password-1", "", 403, "current password is incorrect"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    Response w = me.put(path(alice, "/password"), body(c.password, c.current));
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(errorOf(w), c.error);
    EXPECT_EQ(sessions(), 2) << "a refused change ends no session";
  }

  // 72 bytes is the longest password bcrypt takes whole.
  const std::string longest(72, 'q');
  Response ok = me.put(path(alice, "/password"), body(longest, oldPw));
  ASSERT_EQ(ok.status, 204) << ok.body;
  // One of the two sessions is gone. The count does not say which, so the next two requests try
  // both cookies.
  EXPECT_EQ(sessions(), 1);
  EXPECT_EQ(me.get("/api/me").status, 200) << "the session that changed it stays";
  EXPECT_EQ(test::as(router, cookie(other)).get("/api/me").status, 401);
  auto hash = db->queryRow("SELECT password_hash FROM users WHERE id = $1", alice)->text(0);
  EXPECT_TRUE(identity::checkPassword(longest, hash));
  // The first 71 bytes alone do not match, so the 72nd byte really takes part in the hash.
  EXPECT_FALSE(identity::checkPassword(longest.substr(0, 71), hash));

  // An administrator resets it without the current one and ends every session.
  Response reset = as(root, "PUT", path(alice, "/password"), body("reset-password", ""));
  ASSERT_EQ(reset.status, 204) << reset.body;
  EXPECT_EQ(sessions(), 0);
  // An administrator passes the permission check, so an unknown id shows up as 404.
  EXPECT_EQ(as(root, "PUT", path(999999, "/password"), body("reset-password", "")).status, 404);
}

// Guessing the current password from a signed-in account: wrong guesses
// count against the session (the person, for an API key) and the client
// address; past a limit even the right one is refused as sign-in refuses
// guessing, and the password stays.
TEST_F(Account, CurrentPasswordGuessesAreThrottledPerSessionAndPerAddress) {
  const std::string pw = "old-password-1";
  const int64_t alice = seed::user(*db, "alice", {.passwordHash = identity::hashPassword(pw)});
  const std::string apiKey = seed::apiKey(*db, alice);
  // Four sessions of the same person, so that guesses can be spread over sessions while the
  // account stays the same.
  std::vector<Client> sessions;
  for (int i = 0; i < 4; ++i) sessions.push_back(test::as(router, cookie(seed::session(*db, alice, nowUnix() + 3600))));
  const std::string home = "198.51.100.40:5000", away = "198.51.100.41:5000";
  // The new password is the valid old one, so a refusal can only come from the current password or
  // from the throttle, and a success leaves the password usable.
  auto change = [&](const Client& who, const std::string& from, const std::string& current) {
    return who.from(from).put(path(alice, "/password"),
                              json::serialize(json::object{{"password", pw}, {"current_password", current}}));
  };
  auto expectThrottled = [](const Response& w) {
    EXPECT_EQ(w.status, 429) << w.body;
    EXPECT_EQ(errorOf(w), "too many failed attempts, try again later");
    EXPECT_EQ(w.headers.get("Retry-After"), "900");
  };
  const std::string before = db->queryRow("SELECT password_hash FROM users WHERE id = $1", alice)->text(0);

  // Ten wrong guesses use up the first session. The eleventh attempt has the right password and
  // comes from an address without failures, so only the session's own count can refuse it.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(change(sessions[0], home, "guess-" + std::to_string(i)).status, 403) << i;
  expectThrottled(change(sessions[0], away, pw));
  // Two more sessions with ten guesses each bring the home address to 30 failures. The fourth
  // session has none of its own, so its refusal with the right password comes from the address.
  for (int s : {1, 2})
    for (int i = 0; i < 10; ++i) ASSERT_EQ(change(sessions[s], home, "guess-" + std::to_string(i)).status, 403);
  expectThrottled(change(sessions[3], home, pw));
  // Comparing the hash text catches even a rewrite with the same password, since bcrypt puts a new
  // salt into each hash.
  EXPECT_EQ(db->queryRow("SELECT password_hash FROM users WHERE id = $1", alice)->text(0), before);
  // An API key has no session: its person's guesses count together.
  Client key = test::as(router, bearer(apiKey));
  // The key is used from the other address because the first is already blocked and would hide the
  // count kept for the person.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(change(key, away, "guess-" + std::to_string(i)).status, 403) << i;
  expectThrottled(change(key, away, pw));
  // A fresh session from elsewhere still changes it.
  EXPECT_EQ(change(sessions[3], away, pw).status, 204);
}

// The account has no password yet, so the body can leave out current_password. The stored hash is
// then checked against the new password.
TEST_F(Account, FirstPasswordNeedsNoCurrentOne) {
  Principal sso = user("sso-only");
  Response w = as(sso, "PUT", path(sso.id, "/password"), R"({"password":"first-password"})");
  ASSERT_EQ(w.status, 204) << w.body;
  auto hash = db->queryRow("SELECT password_hash FROM users WHERE id = $1", sso.id)->text(0);
  EXPECT_TRUE(identity::checkPassword("first-password", hash));
}

TEST_F(Account, AnAccountLinkedToSingleSignOnGetsNoPassword) {
  Principal root = user("root", true);
  Principal lin = user("lin");
  // The link names the same issuer that the configuration gets below.
  db->exec("INSERT INTO user_identities (user_id, issuer, subject) VALUES ($1, 'https://idp.example.test', 's')",
           lin.id);
  cfg.Oidc.Issuer = "https://idp.example.test";
  cfg.Oidc.ClientID = "mirvak";
  buildRouter();
  // An administrator may reset other passwords without the current one, but gets the same refusal
  // as the person here: the rule is about the account, not the caller.
  for (const Principal* who : {&lin, &root}) {
    SCOPED_TRACE(who == &lin ? "the person" : "an administrator");
    Response w = as(*who, "PUT", path(lin.id, "/password"), R"({"password":"first-password"})");
    EXPECT_EQ(w.status, 403) << w.body;
    EXPECT_EQ(errorOf(w), "this account signs in through single sign-on");
  }
  EXPECT_TRUE(db->queryRow("SELECT password_hash FROM users WHERE id = $1", lin.id)->isNull(0));
  // Without single sign-on the account is an ordinary one again.
  cfg.Oidc = {};
  // The row in user_identities is still there; with no issuer configured it no longer stands in
  // the way of a password.
  buildRouter();
  EXPECT_EQ(as(lin, "PUT", path(lin.id, "/password"), R"({"password":"first-password"})").status, 204);
}

TEST_F(Account, ApiKeyLifeCycle) {
  Principal alice = user("alice");
  Principal bob = user("bob");
  // The bounds are tried from both sides: -1 and 3651 are refused, 0 and 3650 accepted. A value of
  // the wrong type gets the general message about the body instead of the one about the range.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"name":""})", 400, "name is required"},
      {R"({"name":"k","expires_in_days":-1})", 400, "expires_in_days must be 0 (never expires) or up to 3650"},
      {R"({"name":"k","expires_in_days":3651})", 400, "expires_in_days must be 0 (never expires) or up to 3650"},
      {R"({"name":"k","expires_in_days":"soon"})", 400, "invalid request body"},
      {R"({"name":"ten years","expires_in_days":3650})", 201, ""},
      {R"({"name":" forever ","expires_in_days":0})", 201, ""},
  };
  // Collects the two accepted keys in the order of the rows: made[0] is the ten-year key, made[1]
  // the one that never expires.
  std::vector<json::value> made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Taken before the request so that the stored expiry can be held between two readings of the
    // clock: 3650 * 86400 = 315360000 seconds after this one at the earliest, and as long after a
    // later one at the latest.
    const int64_t before = nowUnix();
    Response w = as(alice, "POST", path(alice.id, "/api-keys"), c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(errorOf(w), c.error);
    if (w.status == 201) {
      made.push_back(jsonOf(w));
      const auto& o = made.back().as_object();
      EXPECT_EQ(o.at("key").as_string().size(), 64u);
      EXPECT_EQ(o.at("user_id").as_int64(), alice.id);
      if (o.at("name") == "ten years") {
        auto stored = db->queryRow("SELECT expires_at FROM api_keys WHERE id = $1", o.at("id").as_int64());
        EXPECT_GE(stored->i64(0), before + 3650 * 86400);
        EXPECT_LE(stored->i64(0), nowUnix() + 3650 * 86400);
        EXPECT_TRUE(o.contains("expires_at"));
      } else {
        EXPECT_EQ(o.at("name").as_string(), " forever ") << "names are not trimmed";
        EXPECT_FALSE(o.contains("expires_at"));
      }
    }
  }
  ASSERT_EQ(made.size(), 2u);
  const std::string key(made[1].at("key").as_string());
  EXPECT_EQ(test::as(router, bearer(key)).get("/api/me").status, 200);

  // Listing never shows the key text; newest first.
  Response list = as(alice, "GET", path(alice.id, "/api-keys"));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find(key), std::string::npos);
  // Searches for the field name too, so a listing that showed the key under "key" in a shortened
  // or changed form would also fail.
  EXPECT_EQ(list.body.find("\"key\""), std::string::npos);
  ASSERT_EQ(jsonOf(list).as_array().size(), 3u);  // with the fixture's own key
  // The row is found by the digest of the key text given out at creation.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM api_keys WHERE key_hash = $1", hashToken(key)), 1);

  // A key that reached its expiry is refused, and still listed.
  const int64_t tenYears = made[0].at("id").as_int64();
  const std::string tenYearsKey(made[0].at("key").as_string());
  // Sets the expiry to the present second, the edge of the rule: a key is refused from that second
  // on, not only after it.
  db->exec("UPDATE api_keys SET expires_at = $2 WHERE id = $1", tenYears, nowUnix());
  EXPECT_EQ(test::as(router, bearer(tenYearsKey)).get("/api/me").status, 401);

  // Another user's key id through one's own path is not found.
  const std::string bobKeyPath = path(alice.id, "/api-keys/") +
                                 std::to_string(seed::count(*db, "SELECT id FROM api_keys WHERE user_id = $1", bob.id));
  // The key exists, but under bob. The lookup goes by owner and id together, so alice gets the
  // same answer as for an id that is not there.
  Response foreign = as(alice, "DELETE", bobKeyPath);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(errorOf(foreign), "api key not found");
  EXPECT_EQ(errorOf(as(alice, "DELETE", path(alice.id, "/api-keys/x"))), "invalid key id");
  EXPECT_EQ(errorOf(as(bob, "GET", path(alice.id, "/api-keys"))), "administrator access required");

  const int64_t foreverID = made[1].at("id").as_int64();
  EXPECT_EQ(as(alice, "DELETE", path(alice.id, "/api-keys/" + std::to_string(foreverID))).status, 204);
  // Revoking removes the right at once; the same key answered 200 earlier in this test.
  EXPECT_EQ(test::as(router, bearer(key)).get("/api/me").status, 401) << "revoked on the next request";
}

// Four accounts are made, but the directory lists three: the service account is missing, the
// disabled person is not. Hidden fields differ in form: an e-mail address becomes an empty string,
// while a topic is left out altogether.
TEST_F(Account, DirectoryHidesOtherPeoplesAddressesAndTopicsFromNonAdministrators) {
  Principal alice = user("alice", false, std::string("alice-topic"));
  Principal root = user("root", true, std::string("root-topic"));
  seed::user(*db, "gone", {.disabled = true});
  Principal bot = serviceAccount("bot");
  auto listAs = [&](const Principal& who) {
    Response w = as(who, "GET", "/api/users");
    EXPECT_EQ(w.status, 200);
    return jsonOf(w).as_array();
  };
  auto alices = listAs(alice);
  ASSERT_EQ(alices.size(), 3u);
  EXPECT_EQ(alices[0].at("email").as_string(), "alice@example.test");
  EXPECT_EQ(alices[0].at("ntfy_topic").as_string(), "alice-topic");
  EXPECT_EQ(alices[1].at("email").as_string(), "");
  EXPECT_FALSE(alices[1].as_object().contains("ntfy_topic"));
  // The disabled account is the third entry, which makes the second one root, whose address and
  // topic alice must not see.
  EXPECT_TRUE(alices[2].as_object().contains("disabled_at"));

  // A service account has no entry of its own in the list, so for this caller every address and
  // topic is hidden.
  for (const auto& u : listAs(bot)) {
    EXPECT_EQ(u.at("email").as_string(), "");
    EXPECT_FALSE(u.as_object().contains("ntfy_topic"));
  }
  auto roots = listAs(root);
  EXPECT_EQ(roots[0].at("email").as_string(), "alice@example.test");
  EXPECT_EQ(roots[0].at("ntfy_topic").as_string(), "alice-topic");
}

}  // namespace
}  // namespace mirvak::test
