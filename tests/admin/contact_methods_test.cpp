/*
 * Drives the endpoints for contact methods, notification rules, chat hooks and undelivered pages
 * through the real router, and checks both the answers and the rows behind them. A test starts on
 * a fresh database, seeds its people and teams, and sends requests under their keys. Where there
 * is a table of refusals, it runs against state that earlier steps built, and a count or listing
 * afterwards shows that the refusals changed nothing. State that requests cannot bring about here,
 * such as an address waiting for its mailed code or a page that failed hours ago, is inserted with
 * SQL.
 */
#include "admin/contact_methods.h"

#include <string>

#include "admin_fixture.h"

namespace mirvak::test {
namespace {

using ContactMethods = AdminAPI;

// The list's address; a single method is reached by appending "/" and its id.
std::string methods(int64_t userID) { return "/api/users/" + std::to_string(userID) + "/contact-methods"; }
std::string rules(int64_t userID) { return "/api/users/" + std::to_string(userID) + "/notification-rules"; }

// An e-mail method waiting for its code, as the create handler leaves it
// once the mail went out.
int64_t unverifiedEmail(TestDB& db, int64_t userID, const std::string& code, int64_t expiresAt) {
  // Stores the digest of the code, so a test has to keep the plain one to send it. expiresAt is in
  // Unix seconds and may lie in the past to make a code that has run out. verified_at is not set
  // and stays NULL.
  return db
      ->queryRow(
          "INSERT INTO contact_methods (user_id, kind, address, code_hash, code_expires_at, created_at) "
          "VALUES ($1, 'email', 'alice@example.test', $2, $3, $4) RETURNING id",
          userID, hashToken(code), expiresAt, nowUnix())
      ->i64(0);
}

// Starts with alice's topic as her only method, adds a webhook, then deletes the topic, so that
// one method is left when the refusals run. The final count relies on that.
TEST_F(ContactMethods, TheTopicIsTheFirstMethodAndTheOthersAreTheOwnersOrAnAdministrators) {
  Principal alice = user("alice", false, std::string("alice-phone"));
  Principal bob = user("bob");
  Principal root = user("root", true);

  Response list = as(alice, "GET", methods(alice.id));
  ASSERT_EQ(list.status, 200) << list.body;
  const json::array first = jsonOf(list).as_array();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("kind").as_string(), "ntfy");
  EXPECT_EQ(first[0].at("address").as_string(), "alice-phone");
  // A topic counts as verified without any code or test delivery, unlike the webhook added below.
  EXPECT_TRUE(first[0].at("verified").as_bool());
  const int64_t topicID = first[0].at("id").as_int64();

  // The notify endpoint and the method stay in step, both ways.
  ASSERT_EQ(
      as(alice, "PUT", "/api/users/" + std::to_string(alice.id) + "/notify", R"({"ntfy_topic":"new-phone"})").status,
      200);
  EXPECT_EQ(jsonOf(as(alice, "GET", methods(alice.id))).as_array()[0].at("address").as_string(), "new-phone");

  // An administrator adds this one for alice. The blanks around the address are there to be
  // trimmed, as the answer shows.
  Response hook =
      as(root, "POST", methods(alice.id), R"({"kind":"webhook","address":" https://hooks.example.test/a "})");
  ASSERT_EQ(hook.status, 201) << hook.body;
  const json::object created = jsonOf(hook).as_object();
  EXPECT_EQ(created.at("address").as_string(), "https://hooks.example.test/a");
  EXPECT_FALSE(created.at("verified").as_bool());  // usable after a test delivery
  EXPECT_TRUE(std::string(created.at("secret").as_string()).starts_with("whsec_"));
  const json::value listed = jsonOf(as(alice, "GET", methods(alice.id)));
  // Runs over the whole listing, so it covers the webhook, whose secret has just been given out
  // once.
  for (const auto& m : listed.as_array()) EXPECT_FALSE(m.as_object().contains("secret"));  // shown once, at creation

  ASSERT_EQ(as(alice, "DELETE", methods(alice.id) + "/" + std::to_string(topicID)).status, 204);
  // The other direction: deleting the method also sets the topic in the user's row to NULL.
  EXPECT_FALSE(db->queryRow("SELECT ntfy_topic FROM users WHERE id = $1", alice.id)->opt_text(0));

  // bob's DELETE names the webhook that really exists, so the 403 comes from who he is and not
  // from a missing id. The e-mail address with a line break is refused for its form, before the
  // missing mail server is mentioned; the valid one gets that far.
  struct Case {
    const Principal* who;
    std::string method, target, body;
    int status;
    std::string error;
  } refusals[] = {
      {&bob, "GET", methods(alice.id), "", 403, "administrator access required"},
      {&bob, "POST", methods(alice.id), R"({"kind":"ntfy","address":"x"})", 403, "administrator access required"},
      {&bob, "DELETE", methods(alice.id) + "/" + std::to_string(created.at("id").as_int64()), "", 403,
       "administrator access required"},
      {&alice, "POST", methods(alice.id), R"({"kind":"sms","address":"x"})", 400,
       "kind must be ntfy, email or webhook"},
      {&alice, "POST", methods(alice.id), R"({"kind":"ntfy","address":"  "})", 400, "address is required"},
      {&alice, "POST", methods(alice.id), R"({"kind":"webhook","address":"ftp://x.example.test/"})", 400,
       "address must be an http or https URL"},
      {&alice, "POST", methods(alice.id), R"({"kind":"email","address":"a@b\r\nBcc: c@d"})", 400,
       "address is not an e-mail address"},
      {&alice, "POST", methods(alice.id), R"({"kind":"email","address":"alice@example.test"})", 400,
       "this server has no mail server configured"},
      {&root, "POST", methods(999999), R"({"kind":"ntfy","address":"x"})", 404, "user not found"},
      {&alice, "DELETE", methods(alice.id) + "/999999", "", 404, "contact method not found"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Response w = as(*c.who, c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(errorOf(w), c.error);
  }
  // The webhook is the one that remains: the topic was deleted above, no refused POST added a
  // method, and bob's DELETE removed none.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM contact_methods WHERE user_id = $1", alice.id), 1);
}

// Uses three addresses waiting for codes: one used up by wrong tries, one verified on its last
// try, and one whose code has run out. Tries are counted for the single address, so the first does
// not spoil the second.
TEST_F(ContactMethods, FiveWrongCodesVoidTheAddressAndARightOneVerifiesIt) {
  Principal alice = user("alice");
  const int64_t later = nowUnix() + 600;
  const int64_t voided = unverifiedEmail(db, alice.id, "123456", later);
  const std::string verify = methods(alice.id) + "/" + std::to_string(voided) + "/verify";
  // The last permitted try is still answered "code is wrong"; the address shows itself void only
  // at the next request.
  for (int i = 0; i < admin::kCodeTries; ++i) {
    SCOPED_TRACE(i);
    Response w = as(alice, "POST", verify, R"({"code":"654321"})");
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(errorOf(w), "code is wrong");
  }
  // Even the right code is too late now: six digits must not be guessed.
  Response late = as(alice, "POST", verify, R"({"code":"123456"})");
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(errorOf(late), "code is void: remove the address and add it again for a new one");
  // The answer alone would not show whether the late code was accepted in the database, so the row
  // is read as well.
  EXPECT_TRUE(db->queryRow("SELECT verified_at FROM contact_methods WHERE id = $1", voided)->isNull(0));

  const int64_t good = unverifiedEmail(db, alice.id, "123456", later);
  const std::string verifyGood = methods(alice.id) + "/" + std::to_string(good) + "/verify";
  // One wrong try fewer than the limit, so the right code below comes on the last one permitted.
  // An off-by-one in the count would void the address here.
  for (int i = 0; i + 1 < admin::kCodeTries; ++i)
    ASSERT_EQ(as(alice, "POST", verifyGood, R"({"code":"1"})").status, 400);
  // The blanks around the code are trimmed, as they may come along when it is copied from a mail.
  Response ok = as(alice, "POST", verifyGood, R"({"code":" 123456 "})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(jsonOf(ok).at("verified").as_bool());
  EXPECT_EQ(errorOf(as(alice, "POST", verifyGood, R"({"code":"123456"})")), "this address is verified already");

  // A code that ran out one second ago gets the same answer as one used up by wrong tries.
  const int64_t expired = unverifiedEmail(db, alice.id, "123456", nowUnix() - 1);
  EXPECT_EQ(
      errorOf(as(alice, "POST", methods(alice.id) + "/" + std::to_string(expired) + "/verify", R"({"code":"123456"})")),
      "code is void: remove the address and add it again for a new one");
  // This address is verified already, yet the missing code is what gets reported: the body is
  // checked first.
  EXPECT_EQ(errorOf(as(alice, "POST", verifyGood, "{}")), "code is required");
}

TEST_F(ContactMethods, RulesAreReplacedWholeAndEveryRefusalNamesTheField) {
  Principal alice = user("alice", false, std::string("alice-phone"));
  Principal bob = user("bob", false, std::string("bob-phone"));
  // seed::count returns the number a query yields, which serves here to fetch an id. It works
  // because each person has a single method, the topic.
  const int64_t topic = seed::count(*db, "SELECT id FROM contact_methods WHERE user_id = $1", alice.id);
  const int64_t bobs = seed::count(*db, "SELECT id FROM contact_methods WHERE user_id = $1", bob.id);
  const std::string m = std::to_string(topic);

  // The same method may appear twice with different delays. The first rule leaves the delay out
  // and is answered with "0s"; the second comes back in normal form, "5m" as "5m0s".
  const std::string set = R"([{"contact_method_id":)" + m + R"(},{"contact_method_id":)" + m + R"(,"delay":"5m"}])";
  Response ok = as(alice, "PUT", rules(alice.id), set);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json::array answered = jsonOf(ok).as_array();
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0].at("delay").as_string(), "0s");
  EXPECT_EQ(answered[1].at("delay").as_string(), "5m0s");
  EXPECT_EQ(answered[1].at("kind").as_string(), "ntfy");

  // The loop runs up to and including kMaxRules, so the list has one rule too many: 21 against the
  // 20 of the error text. The rules are valid in themselves, which leaves the number as the only
  // fault.
  std::string tooMany = "[";
  for (size_t i = 0; i <= admin::kMaxRules; ++i)
    tooMany += std::string(i ? "," : "") + R"({"contact_method_id":)" + m + "}";
  tooMany += "]";
  // The index in an error counts from 0. Where a faulty rule follows a good one the text says
  // rules[1], so the check points at the rule at fault and not just at the list.
  struct Case {
    std::string body, error;
  } refusals[] = {
      {"[", "invalid request body"},
      {R"({"contact_method_id":1})", "rules must be a JSON array"},
      {tooMany, "rules: at most 20"},
      {"[5]", "rules[0] must be an object"},
      {R"([{"contact_method_id":)" + m + R"(},{"delay":"5m"}])", "rules[1].contact_method_id is required"},
      {R"([{"contact_method_id":"7"}])", "rules[0].contact_method_id must be an integer"},
      {R"([{"contact_method_id":1.5}])", "rules[0].contact_method_id must be an integer"},
      {R"([{"contact_method_id":)" + m + R"(,"delay":"soon"}])",
       "rules[0].delay must be a duration from 0s to 24h, such as 0s or 5m"},
      {R"([{"contact_method_id":)" + m + R"(,"delay":5}])",
       "rules[0].delay must be a duration from 0s to 24h, such as 0s or 5m"},
      {R"([{"contact_method_id":)" + m + R"(,"delay":"-1m"}])",
       "rules[0].delay must be a duration from 0s to 24h, such as 0s or 5m"},
      {R"([{"contact_method_id":)" + m + R"(,"delay":"25h"}])",
       "rules[0].delay must be a duration from 0s to 24h, such as 0s or 5m"},
      // A rule cannot page through somebody else's method.
      {R"([{"contact_method_id":)" + m + R"(},{"contact_method_id":)" + std::to_string(bobs) + "}]",
       "rules[1].contact_method_id is not one of this person's contact methods"},
      {R"([{"contact_method_id":99999999999}])",
       "rules[0].contact_method_id is not one of this person's contact methods"},
  };
  // The list is read back after every refusal. In rows with a good first rule this also catches a
  // handler that stores rules one by one before it meets the bad one.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    Response w = as(alice, "PUT", rules(alice.id), c.body);
    EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_EQ(errorOf(w), c.error);
    // A refused list leaves the one before in place.
    EXPECT_EQ(jsonOf(as(alice, "GET", rules(alice.id))).as_array(), answered);
  }
  EXPECT_EQ(as(bob, "PUT", rules(alice.id), "[]").status, 403);
  EXPECT_EQ(as(bob, "GET", rules(alice.id)).status, 403);
  // An empty array is a valid list and the way to remove all rules.
  ASSERT_EQ(as(alice, "PUT", rules(alice.id), "[]").status, 200);
  EXPECT_TRUE(jsonOf(as(alice, "GET", rules(alice.id))).as_array().empty());
}

// Three kinds of caller are compared: the team's owner, a plain member, and the owner of another
// team. The last has the right role but in the wrong place.
TEST_F(ContactMethods, ChatHooksAreTheOwnersAlone) {
  Principal owner = user("owner");
  Principal member = user("member");
  Principal other = user("other");
  const int64_t ops = team("ops");
  const int64_t dev = team("dev");
  // this-> is needed because the local variable member hides the fixture's function of that name.
  this->member(ops, owner.id, "owner");
  this->member(ops, member.id, "member");
  this->member(dev, other.id, "owner");
  const std::string hooks = "/api/teams/" + std::to_string(ops) + "/chat-hooks";

  Response slack = as(owner, "POST", hooks, R"({"kind":"slack","url":"https://chat.example.test/hooks/abc"})");
  ASSERT_EQ(slack.status, 201) << slack.body;
  EXPECT_FALSE(jsonOf(slack).as_object().contains("secret"));
  // Only this kind comes back with a secret; the slack hook above has none.
  Response signed_ = as(owner, "POST", hooks, R"({"kind":"webhook","url":"https://receiver.example.test/in"})");
  ASSERT_EQ(signed_.status, 201) << signed_.body;
  EXPECT_TRUE(std::string(jsonOf(signed_).at("secret").as_string()).starts_with("whsec_"));
  const std::string slackID = std::to_string(jsonOf(slack).at("id").as_int64());

  Response list = as(owner, "GET", hooks);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(jsonOf(list).as_array().size(), 2u);

  // A member knows the team and gets 403, an outsider gets 404. In the fifth row the outsider asks
  // through a team of their own but with this team's hook id; the 404 shows that a hook is looked
  // up within the team in the path.
  struct Case {
    const Principal* who;
    std::string method, target, body;
    int status;
  } refusals[] = {
      // A hook's URL is the right to post into the channel: members see none.
      {&member, "GET", hooks, "", 403},
      {&member, "POST", hooks, R"({"kind":"slack","url":"https://chat.example.test/x"})", 403},
      {&member, "DELETE", hooks + "/" + slackID, "", 403},
      {&other, "GET", hooks, "", 404},  // to outsiders the team does not exist
      {&other, "DELETE", "/api/teams/" + std::to_string(dev) + "/chat-hooks/" + slackID, "", 404},
      {&owner, "POST", hooks, R"({"kind":"irc","url":"https://chat.example.test/x"})", 400},
      {&owner, "POST", hooks, R"({"kind":"slack","url":"chat.example.test/x"})", 400},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(as(*c.who, c.method, c.target, c.body).status, c.status);
  }
  // Both hooks have outlived the refused DELETEs, and no refused POST has added a third.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM chat_hooks WHERE team_id = $1", ops), 2);
  EXPECT_EQ(as(owner, "DELETE", hooks + "/" + slackID).status, 204);
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM chat_hooks WHERE team_id = $1", ops), 1);
}

TEST_F(ContactMethods, UndeliveredPagesOfTheLastDayAreForAdministrators) {
  Principal alice = user("alice");
  Principal root = user("root", true);
  const int64_t ops = team("ops");
  const int64_t incident = seed::incident(*db, ops);
  const int64_t now = nowUnix();
  // Every page gets the same last_error, even those delivered or not yet tried, so a query that
  // went by the error text alone would return too many. created_at and send_after share one value.
  auto page = [&](int64_t createdAt, int64_t attempts, std::optional<int64_t> sentAt, const std::string& channel) {
    return db
        ->queryRow(
            "INSERT INTO notifications (incident_id, user_id, topic, kind, created_at, send_after, "
            "attempts, sent_at, channel, last_error) VALUES ($1, $2, 't', 'triggered', $3, $3, $4, $5, "
            "$6, 'ntfy returned 500') RETURNING id",
            incident, alice.id, createdAt, attempts, sentAt, channel)
        ->i64(0);
  };
  // Eight attempts without delivery count as given up, two do not; both belong in the list, and
  // given_up tells them apart.
  const int64_t dead = page(now - 3600, 8, std::nullopt, "ntfy");
  const int64_t retrying = page(now - 60, 2, std::nullopt, "email");
  page(now - 60, 1, now - 30, "ntfy");             // delivered after a failure
  page(now - 60, 0, std::nullopt, "ntfy");         // not tried yet
  page(now - 25 * 3600, 8, std::nullopt, "ntfy");  // older than a day
  page(now - 60, 8, std::nullopt, "chat");         // an announcement reaches nobody

  // alice is refused although the pages are her own: the list is for administrators, not for the
  // person paged.
  EXPECT_EQ(as(alice, "GET", "/api/admin/undelivered-pages").status, 403);
  Response w = as(root, "GET", "/api/admin/undelivered-pages");
  ASSERT_EQ(w.status, 200) << w.body;
  const json::array got = jsonOf(w).as_array();
  // Two of the six pages remain. The other four each miss a single condition: delivered, never
  // tried, 25 hours old, or sent to a chat channel.
  ASSERT_EQ(got.size(), 2u);
  // The newer page comes first: the one made 60 seconds ago stands before the one made 3600
  // seconds ago, although it was inserted later.
  EXPECT_EQ(got[0].at("id").as_int64(), retrying);
  EXPECT_FALSE(got[0].at("given_up").as_bool());
  EXPECT_EQ(got[1].at("id").as_int64(), dead);
  EXPECT_TRUE(got[1].at("given_up").as_bool());
  EXPECT_EQ(got[1].at("username").as_string(), "alice");
  EXPECT_EQ(got[1].at("last_error").as_string(), "ntfy returned 500");
}

}  // namespace
}  // namespace mirvak::test
