// Pages through a person's rules: later steps skipped once the incident is
// answered, failing over to the next method when a page dies, webhook events
// whose signature a receiver verifies with its own code.
#include <fmt/format.h>

#include <cstdio>
#include <set>

#include "core/signing.h"
#include "incidents/lifecycle.h"
#include "outbox/outbox.h"
#include "outbox/pages.h"
#include "paging/paging_fixture.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;

class Rules : public PagingTest {
 protected:
  NtfyStandin ntfy;  // the push server
  NtfyStandin hook;  // a webhook receiver
  std::shared_ptr<paging::ntfyTransport> transport = paging::httpTransport(2s);
  int64_t teamID = team("ops");
  int64_t alice = person("alice", "alice-topic");
  std::string secret = newWebhookSecret();
  // Runs before the constructor adds the webhook, so alice has only the method that came with her
  // topic and the query finds a single row.
  int64_t ntfyMethod = scalar("SELECT id FROM contact_methods WHERE user_id = $1", alice);
  int64_t webhookMethod = 0;

  Rules() {
    nc.BaseURL = ntfy.url();
    // verified_at is set so that the method counts as verified without going through a
    // confirmation.
    webhookMethod = db->queryRow(
                          "INSERT INTO contact_methods (user_id, kind, address, secret, verified_at, created_at) "
                          "VALUES ($1, 'webhook', $2, $3, 1, 1) RETURNING id",
                          alice, hook.url() + "/hook", secret)
                        ->i64(0);
    rules({{ntfyMethod, 0}, {webhookMethod, 300}});
  }
  void rules(const std::vector<std::pair<int64_t, int64_t>>& steps) {
    // The old steps go first, so a test can call this again to replace the fixture's rules. The
    // position is the index in the list, and the second number of a pair is the delay in seconds.
    db->exec("DELETE FROM notification_rules WHERE user_id = $1", alice);
    for (size_t i = 0; i < steps.size(); ++i)
      db->exec(
          "INSERT INTO notification_rules (user_id, position, contact_method_id, delay_seconds) "
          "VALUES ($1, $2, $3, $4)",
          alice, static_cast<int64_t>(i), steps[i].first, steps[i].second);
  }
  int64_t opened() {
    const int64_t id = incident(teamID, "HighLoad", alice);
    outbox::enqueueOpened(*db, id, alice, nc);
    return id;
  }
  // The opening page of the incident to alice by mail, as the outbox holds it.
  paging::outboxRow mailPage(int64_t id) {
    // The row exists only in memory, which lets prepareDelivery be tried without queueing or
    // sending anything.
    paging::outboxRow row;
    row.id = 1;
    row.incidentID = id;
    row.userID = alice;
    row.topic = "alice@example.com";
    row.kind = "triggered";
    row.channel = "email";
    return row;
  }
  // Moves the incident's queued rows' clock: everything queued is due now.
  void allDue(int64_t id) { db->exec("UPDATE notifications SET send_after = 0 WHERE incident_id = $1", id); }
  paging::DeliveryResult deliverAll() { return paging::deliverPending({}, *db, nc, *transport); }
  std::string text(const std::string& sql, int64_t arg) { return db->queryRow(sql, arg)->text(0); }
  static std::string header(const NtfyStandin::Publication& p, const char* name) {
    return std::string(p.headers.get(name));
  }
};

TEST_F(Rules, TheTopicBecameAMethodAndStaysInStepWithTheOldEndpointsColumn) {
  EXPECT_EQ(text("SELECT address FROM contact_methods WHERE id = $1", ntfyMethod), "alice-topic");
  // Plain SQL on the old column with no application call in between, so the database itself has to
  // carry the change over to the contact method.
  db->exec("UPDATE users SET ntfy_topic = 'renamed' WHERE id = $1", alice);
  EXPECT_EQ(text("SELECT address FROM contact_methods WHERE id = $1", ntfyMethod), "renamed");
  db->exec("DELETE FROM contact_methods WHERE id = $1", ntfyMethod);
  // The link works in the other direction too: deleting the method empties the old column.
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE id = $1 AND ntfy_topic IS NULL", alice), 1);
}

TEST_F(Rules, ALaterStepWaitsItsDelayAndIsSkippedOnceTheIncidentIsAnswered) {
  struct Case {
    const char* name;
    const char* change;  // what happens to the incident before the step is due
    bool sent;
  };
  const int64_t bob = person("bob");
  // The same step is tried after each kind of answer. Reassigning counts as one as well, because
  // alice is then no longer the person to page.
  const Case cases[] = {
      {"unanswered", "", true},
      {"acknowledged", "UPDATE incidents SET status = 'acknowledged' WHERE id = $1", false},
      {"resolved", "UPDATE incidents SET status = 'resolved', resolved_at = 1 WHERE id = $1", false},
      {"reassigned", "UPDATE incidents SET assigned_to = $2 WHERE id = $1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = opened();
    const int64_t now = nowUnix();
    auto later = db->queryRow(
        "SELECT send_after, follow_up FROM notifications WHERE incident_id = $1 "
        "AND channel = 'webhook'",
        id);
    ASSERT_TRUE(later);
    // now is read after the incident was opened, so the clock may have moved on a second and the
    // 300-second step may lie only 299 ahead.
    EXPECT_GE(later->i64(0), now + 299);
    EXPECT_TRUE(later->boolean(1));
    deliverAll();  // the first step only
    EXPECT_EQ(scalar("SELECT count(*) FROM notifications WHERE incident_id = $1 AND sent_at IS NOT NULL", id), 1);
    if (*c.change) {
      // The number of values bound has to match the placeholders, so bob's id is passed only to
      // the statement that uses $2.
      if (std::string_view(c.change).find("$2") != std::string_view::npos) db->exec(c.change, id, bob);
      else db->exec(c.change, id);
    }
    allDue(id);
    // The receiver is shared by all cases and keeps its publications, so only the growth since
    // this point counts.
    const size_t before = hook.count();
    deliverAll();
    EXPECT_EQ(hook.count(), before + (c.sent ? 1 : 0));
    // A skipped step keeps its row and is marked with skipped_at, so the table still shows that
    // the page was planned.
    EXPECT_EQ(scalar("SELECT count(*) FROM notifications WHERE incident_id = $1 AND channel = 'webhook' "
                     "AND skipped_at IS NOT NULL",
                     id),
              c.sent ? 0 : 1);
  }
}

TEST_F(Rules, TheWebhookEventIsSignedSoThatAReceiverCanVerifyIt) {
  const int64_t id = opened();
  allDue(id);
  deliverAll();
  ASSERT_EQ(hook.count(), 1u);
  const auto p = hook.publications().front();
  EXPECT_EQ(p.json.at("type"), "incident.triggered");
  EXPECT_EQ(p.json.at("data").at("incident").at("id").as_int64(), id);
  // Verified by python's own hmac, not by our code.
  const std::string script =
      "import base64,hashlib,hmac,sys\n"
      "secret,mid,ts,sig,body=sys.argv[1:6]\n"
      "key=base64.b64decode(secret[len('whsec_'):])\n"
      "mac=base64.b64encode(hmac.new(key,(mid+'.'+ts+'.'+body).encode(),hashlib.sha256).digest()).decode()\n"
      "sys.exit(0 if any(s=='v1,'+mac for s in sig.split(' ')) else 1)\n";
  const std::string dir = ::testing::TempDir();
  const std::string file = dir + "/verify_webhook.py";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  // The values pass through a shell, and the JSON body is full of double quotes. Single quotes
  // protect everything except a single quote itself, which closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  auto quoteArg = [](const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
  };
  const std::string cmd = "python3 " + file + " " + quoteArg(secret) + " " + quoteArg(header(p, "webhook-id")) + " " +
                          quoteArg(header(p, "webhook-timestamp")) + " " + quoteArg(header(p, "webhook-signature")) +
                          " " + quoteArg(p.body);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << header(p, "webhook-signature");
  // A tampered body fails the same check.
  const std::string tampered = "python3 " + file + " " + quoteArg(secret) + " " + quoteArg(header(p, "webhook-id")) +
                               " " + quoteArg(header(p, "webhook-timestamp")) + " " +
                               quoteArg(header(p, "webhook-signature")) + " " + quoteArg(p.body + " ");
  // A missing interpreter would give a nonzero status too, but the check above has already passed
  // with the same script, so this failure comes from the one added space.
  EXPECT_NE(std::system(tampered.c_str()), 0);
}

TEST_F(Rules, APageThatDiesGoesAtOnceToTheNextMethodAndTheTimelineSaysSo) {
  // The webhook step is an hour away, so it can go out in this test only if the failure brings it
  // forward.
  rules({{ntfyMethod, 0}, {webhookMethod, 3600}});
  const int64_t id = opened();
  // Seven attempts are already used, so the one refusal below is enough to kill the page.
  db->exec("UPDATE notifications SET attempts = 7 WHERE incident_id = $1 AND channel = 'ntfy'", id);
  ntfy.answerNext(503, 1);
  deliverAll();  // the ntfy page dies: the webhook step comes forward
  EXPECT_EQ(details(id, "notify_failed"),
            std::vector<std::string>{"triggered: ntfy returned 503 Service Unavailable; paging by webhook instead"});
  // A second pass is needed, because the webhook step became due only while the first pass was
  // handling the failure.
  deliverAll();
  EXPECT_EQ(hook.count(), 1u);
  // Still one webhook row: the waiting step was moved forward and not copied, so the person is not
  // paged a second time an hour later.
  EXPECT_EQ(scalar("SELECT count(*) FROM notifications WHERE incident_id = $1 AND channel = 'webhook'", id), 1);
}

TEST_F(Rules, TheTeamsChatHearsOfOpeningEscalationAcknowledgementAndResolutionAndNobodyCountsAsReached) {
  // A second team with its own hook on the same server. Only the path tells the two apart, so a
  // message sent to the wrong team would be noticed.
  const int64_t dev = team("dev");
  db->exec("INSERT INTO chat_hooks (team_id, kind, url, created_at) VALUES ($1, 'slack', $2, 1)", teamID,
           hook.url() + "/ops-chat");
  db->exec("INSERT INTO chat_hooks (team_id, kind, url, created_at) VALUES ($1, 'slack', $2, 1)", dev,
           hook.url() + "/dev-chat");
  ladder(teamID, {{60, {{"user", alice}}}, {60, {{"user", alice}}}});
  const int64_t id = incidents::openIncident(*db,
                                             {.teamID = teamID,
                                              .groupKey = "k",
                                              .title = "HighLoad",
                                              .severity = "critical",
                                              .assignee = alice,
                                              .escalates = true},
                                             nc);
  // The time is passed in, not waited for: 61 seconds after the level began is one second past the
  // first rung's 60.
  paging::escalate({}, *db, nc, scalar("SELECT escalation_level_at FROM incidents WHERE id = $1", id) + 61);
  ASSERT_TRUE(incidents::acknowledgeIncident(*db, id, alice));
  ASSERT_FALSE(incidents::acknowledgeIncident(*db, id, alice));  // no change, nothing to announce
  ASSERT_TRUE(incidents::resolveIncident(*db, id, {.by = {alice, std::nullopt}}));
  // This makes alice's delayed webhook steps due as well, but the incident is answered by now. If
  // one were sent it would arrive under /hook and fail the path check below.
  allDue(id);
  deliverAll();

  std::multiset<std::string> verbs;
  for (const auto& p : hook.publications()) {
    ASSERT_EQ(p.path, "/ops-chat");  // the incident's team's hooks alone
    const std::string text(p.json.at("text").as_string());
    const std::string head = fmt::format("Incident #{} ", id);
    ASSERT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(text.ends_with(fmt::format("https://pager.example.com/incidents/{}", id))) << text;
    // Cuts out the word after the incident number. With "Incident #7 opened ..." the head is 12
    // characters long, the next space is at 18, and the 6 characters between them are "opened".
    verbs.insert(text.substr(head.size(), text.find(' ', head.size()) - head.size()));
  }
  // A multiset ignores the order of arrival but not duplicates, so an announcement for the second
  // acknowledgement, which changed nothing, would fail here.
  EXPECT_EQ(verbs, (std::multiset<std::string>{"acknowledged", "escalated", "opened", "resolved"}));
  // Announcements reach nobody: the timeline's deliveries are the pages to alice.
  EXPECT_EQ(details(id, "notified"), (std::vector<std::string>{"triggered", "escalated"}));
}

TEST_F(Rules, AHeldIncidentIsAnnouncedWithItsPageAndAnIntegrationsAcknowledgementToo) {
  db->exec("INSERT INTO chat_hooks (team_id, kind, url, created_at) VALUES ($1, 'slack', $2, 1)", teamID,
           hook.url() + "/ops-chat");
  // The window ended long ago. It is needed only for its id, since the hold is given to
  // openIncident explicitly.
  const int64_t window = db->queryRow(
                               "INSERT INTO maintenance_windows (team_id, starts_at, ends_at, reason, "
                               "created_at) VALUES ($1, 0, 1, 'upgrade', 0) RETURNING id",
                               teamID)
                             ->i64(0);
  const int64_t id = incidents::openIncident(*db,
                                             {.teamID = teamID,
                                              .groupKey = "k",
                                              .title = "HighLoad",
                                              .hold = incidents::NewIncident::Hold{window, "in maintenance"}},
                                             nc);
  const auto announced = [&] {
    return scalar("SELECT count(*) FROM notifications WHERE incident_id = $1 AND channel = 'chat'", id);
  };
  EXPECT_EQ(announced(), 0);  // the window keeps the chat quiet too
  ASSERT_TRUE(incidents::releaseHeldIncident(*db, id, nc));
  // Releasing the hold is what queues the opening announcement, and it is queued once.
  EXPECT_EQ(announced(), 1);
  // An acknowledgement from an integration has a source name and no person, and must reach the
  // chat all the same.
  ASSERT_TRUE(incidents::acknowledgeIncidentBySource(*db, id, "prometheus"));
  EXPECT_EQ(announced(), 2);
  // Ordering by id puts the kinds in the order they were queued.
  EXPECT_EQ(text("SELECT string_agg(kind, ',' ORDER BY id) FROM notifications WHERE incident_id = $1 "
                 "AND channel = 'chat'",
                 id),
            "triggered,acknowledged");
}

// A step on a channel this server cannot send on never swallows the page:
// the next usable method takes its place (and its time), and the timeline
// says so.
TEST_F(Rules, AStepOnAChannelWithoutTransportGoesToTheNextMethodAndTheTimelineSaysSo) {
  struct Case {
    const char* name;
    bool ntfy, smtp;
    std::vector<std::string> methods;               // created in this order, all verified
    std::vector<std::pair<size_t, int64_t>> steps;  // (method index, delay)
    const char* queued;                             // "channel+delay" per row
    const char* note;                               // the timeline's notify_failed detail
  };
  // A left-out step hands its time to the next usable one. With webhook at 0, ntfy at 60 and email
  // at 600 and no push server, email moves up to 60. If no later step exists, a method outside the
  // rules can stand in, as ntfy does for a lone email step. If an earlier step already pages by
  // the remaining method, the unusable one is simply dropped.
  const Case cases[] = {
      {"no push server: the mail at once",
       false,
       true,
       {"ntfy", "email"},
       {{0, 0}, {1, 300}},
       "email+0",
       "triggered: ntfy is not configured on this server; paging by email instead"},
      {"no push server and no rules: the verified address stands in",
       false,
       true,
       {"ntfy", "email"},
       {},
       "email+0",
       "triggered: ntfy is not configured on this server; paging by email instead"},
      {"no mail server: the topic",
       true,
       false,
       {"ntfy", "email"},
       {{1, 0}},
       "ntfy+0",
       "triggered: email is not configured on this server; paging by ntfy instead"},
      {"the next step takes the left-out one's time",
       false,
       true,
       {"ntfy", "webhook", "email"},
       {{1, 0}, {0, 60}, {2, 600}},
       "webhook+0,email+60",
       "triggered: ntfy is not configured on this server; paging by email instead"},
      {"a last step left out",
       true,
       false,
       {"ntfy", "email"},
       {{0, 0}, {1, 60}},
       "ntfy+0",
       "triggered: email is not configured on this server; that step is left out"},
      {"nothing usable",
       false,
       false,
       {"ntfy", "email"},
       {{0, 0}, {1, 60}},
       "",
       "triggered: ntfy, email are not configured on this server; no other method to page by"},
      {"everything configured: no word", true, true, {"ntfy", "email"}, {{0, 0}, {1, 300}}, "ntfy+0,email+300", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty base URL is how this server is told that it has no push server. Both settings are
    // written anew for each case, so nothing carries over from the one before.
    nc.BaseURL = c.ntfy ? ntfy.url() : "";
    nc.Smtp = {};
    if (c.smtp) {
      nc.Smtp.URL = "smtp://127.0.0.1:1";  // never reached: only what is queued counts here
      nc.Smtp.From = "pager@example.com";
    }
    // Each case has its own person, addresses and group key, so methods and incidents of earlier
    // cases do not mix with it.
    const std::string name = fmt::format("p{}", ++n);
    // Created without a topic, because a topic would add an ntfy method that the case did not
    // list.
    const int64_t who = person(name);
    std::vector<int64_t> ids;
    for (const auto& kind : c.methods) {
      const std::string address = kind == "ntfy"    ? name + "-topic"
                                  : kind == "email" ? name + "@example.com"
                                                    : hook.url() + "/" + name;
      // The ids are kept in the order of c.methods, which is what the index in each step refers
      // to.
      ids.push_back(db->queryRow("INSERT INTO contact_methods (user_id, kind, address, secret, verified_at, "
                                 "created_at) VALUES ($1, $2, $3, 'whsec_c2VjcmV0', 1, 1) RETURNING id",
                                 who, kind, address)
                        ->i64(0));
    }
    for (size_t i = 0; i < c.steps.size(); ++i)
      db->exec(
          "INSERT INTO notification_rules (user_id, position, contact_method_id, delay_seconds) "
          "VALUES ($1, $2, $3, $4)",
          who, static_cast<int64_t>(i), ids[c.steps[i].first], c.steps[i].second);
    const int64_t id =
        incidents::openIncident(*db, {.teamID = teamID, .groupKey = name, .title = "HighLoad", .assignee = who}, nc);
    // Subtracting created_at turns the send time back into the delay, so the text does not depend
    // on the clock. string_agg over no rows gives NULL, which coalesce turns into the empty text
    // expected when nothing is usable.
    EXPECT_EQ(text("SELECT coalesce(string_agg(channel || '+' || (send_after - created_at), ',' ORDER BY id), '') "
                   "FROM notifications WHERE incident_id = $1 AND channel <> 'chat'",
                   id),
              c.queued);
    const auto notes = details(id, "notify_failed");
    // An empty note means that the timeline must hold no such entry at all, not an entry with
    // empty text.
    EXPECT_EQ(notes, *c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{});
  }
}

// Every ntfy page of one incident to one person carries one sequence id, so
// that a later page replaces the earlier on the devices; acknowledging takes
// each person's page away through the outbox, and the resolved notice
// replaces the last page.
TEST_F(Rules, NtfyPagesOfAnIncidentShareOneIdPerPersonAndAcknowledgingClearsThem) {
  // Only the ntfy step is kept, so that no webhook pages mix into the counts.
  rules({{ntfyMethod, 0}});
  const int64_t bob = person("bob", "bob-topic");
  ladder(teamID, {{60, {{"user", alice}}}, {60, {{"user", alice}, {"user", bob}}}});
  const int64_t id = incidents::openIncident(
      *db, {.teamID = teamID, .groupKey = "k", .title = "HighLoad", .assignee = alice, .escalates = true}, nc);
  // The second rung names both people, so this adds a page for alice and one for bob to the one
  // alice already has.
  paging::escalate({}, *db, nc, scalar("SELECT escalation_level_at FROM incidents WHERE id = $1", id) + 61);
  deliverAll();
  const std::string aliceID = paging::pageSequenceID(id, alice), bobID = paging::pageSequenceID(id, bob);
  std::multiset<std::string> pages;
  for (const auto& p : ntfy.publications()) pages.insert(p.topic() + " " + p.sequenceID());
  // alice's id appears twice because her escalation page reuses the id of her first, which is what
  // lets it replace that page.
  EXPECT_EQ(pages,
            (std::multiset<std::string>{"alice-topic " + aliceID, "alice-topic " + aliceID, "bob-topic " + bobID}));
  // Incident 7 and person 3 would give mirvak-7-3. Changing the format would leave pages already
  // on devices with an id that later pages and clears no longer match.
  EXPECT_EQ(aliceID, fmt::format("mirvak-{}-{}", id, alice));

  // The acknowledgement queues the clears with itself; one refused is tried again.
  ASSERT_TRUE(incidents::acknowledgeIncident(*db, id, {alice, std::nullopt}));
  // One clear per person, not per page: alice had two pages, but they share one id.
  EXPECT_EQ(scalar("SELECT count(*) FROM notifications WHERE incident_id = $1 AND kind = 'cleared'", id), 2);
  ntfy.answerTopic("bob-topic", 503);
  deliverAll();
  // bob's refused clear is waiting for its retry, so its time is moved up before the second pass.
  allDue(id);
  deliverAll();
  std::multiset<std::string> cleared;
  for (const auto& c : ntfy.clears()) cleared.insert(c.topic + " " + c.sequenceID);
  EXPECT_EQ(cleared,
            (std::multiset<std::string>{"alice-topic " + aliceID, "bob-topic " + bobID, "bob-topic " + bobID}));
  EXPECT_EQ(scalar("SELECT count(*) FROM notifications WHERE incident_id = $1 AND kind = 'cleared' "
                   "AND sent_at IS NOT NULL",
                   id),
            2);
  // A clear is no page: the timeline lists the three pages alone.
  EXPECT_EQ(details(id, "notified"), (std::vector<std::string>{"triggered", "escalated", "escalated"}));

  // The resolved notice goes to the newest page's person, in its place.
  const size_t before = ntfy.count();
  outbox::enqueueResolved(*db, id);
  deliverAll();
  ASSERT_EQ(ntfy.count(), before + 1);
  const auto resolved = ntfy.publications().back();
  EXPECT_EQ(resolved.json.at("title").as_string().starts_with("Resolved: "), true);
  // The newest pages are the two from the second rung and either may have been queued last, so
  // both people are accepted as long as the id belongs to the topic.
  EXPECT_EQ(resolved.sequenceID(), resolved.topic() == "bob-topic" ? bobID : aliceID);
}

// A mail scanner opens every link of a mail: the page's mail links to the
// incident, where the person acknowledges signed in, and carries no link that
// acts by being opened.
TEST_F(Rules, AMailPageLinksToTheIncidentAndNoLinkActsWhenOpened) {
  // The base address ends in a slash here, and the link expected below has a single one before
  // "incidents", so the two parts must be joined without doubling it.
  nc.PublicURL = "https://pager.example.com/";
  const int64_t id = opened();
  // Prepares the message without sending it, so no mail server is needed.
  const paging::Outgoing out = paging::prepareDelivery(*db, nc, mailPage(id));
  EXPECT_EQ(out.mailTo, "alice@example.com");
  EXPECT_NE(out.mail.find("https://pager.example.com/incidents/" + std::to_string(id)), std::string::npos) << out.mail;
  EXPECT_EQ(out.mail.find("/ack/"), std::string::npos) << out.mail;
  // An unused token would still be a working link for 24 hours, so leaving it out of the text is
  // not enough: none may be stored.
  EXPECT_EQ(scalar("SELECT count(*) FROM incident_ack_tokens WHERE incident_id = $1", id), 0)
      << "no token is issued for a mail";
}

// A title is the sender's text: in the mail's HTML part it stays text, not
// markup, and a line break in it cannot start a header of its own.
TEST_F(Rules, AMailTitleIsTextInTheHTMLAndCannotAddAHeader) {
  // The title holds all the characters to be escaped and a line break followed by what looks like
  // a mail header.
  const int64_t id = incident(teamID, "Disk <90%> & \"db\"\r\nBcc: eve@example.com", alice);
  const std::string mail = paging::prepareDelivery(*db, nc, mailPage(id)).mail;
  // The carriage return and the line feed each become a space, which is why two spaces stand
  // before "Bcc:".
  EXPECT_NE(mail.find("<strong>Disk &lt;90%&gt; &amp; &quot;db&quot;  Bcc: eve@example.com</strong>"),
            std::string::npos)
      << mail;
  // Mail headers start at the beginning of a line, so the words may appear within the text but not
  // directly after a line break.
  EXPECT_EQ(mail.find("\nBcc:"), std::string::npos) << mail;
}

}  // namespace
}  // namespace mirvak::test
