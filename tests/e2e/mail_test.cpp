// E-mail through a real mail server (exim, started and stopped by the test):
// the verification code that makes an address usable, the pages of one
// incident threaded under its opening page, their content, and a login over
// STARTTLS whose password never reaches a log line. The server here has no
// push server at all: the address is the person's only way to be reached.
#include <chrono>
#include <regex>

#include "core/smtp_client.h"
#include "core/time.h"
#include "e2e/mail_server.h"
#include "paging/escalation.h"
#include "paging/worker.h"
#include "support/api_fixture.h"
#include "support/log_capture.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "pager";
constexpr const char* kPassword = "correct-horse-battery-staple";

bool eximInstalled() { return ::access(kEximBin, X_OK) == 0; }

class MailE2E : public ApiTest {
 protected:
  static bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
  }
};

TEST_F(MailE2E, TheCodeVerifiesTheAddressAndOneIncidentsMailsThreadUnderItsPage) {
  if (!eximInstalled()) GTEST_SKIP() << kEximBin << " is not installed (scripts/deps.sh installs exim4-daemon-light)";
  MailServer mta({.tls = true, .user = kUser, .password = kPassword});
  ASSERT_TRUE(mta.waitReady()) << mta.log();

  LogCapture logs;
  Config c = cfg;
  c.PublicURL = "https://pager.example.com";
  c.NtfyURL = "";  // no push server
  c.Smtp = {
      .URL = mta.url(), .From = "pager@example.com", .User = kUser, .Password = kPassword, .CAFile = mta.certificate()};
  const NotifyConfig pagingNC = notifyConfigFrom(c);
  const Handler server = NewRouter(db.pool(), "test", pagingNC, c).handler;

  const int64_t teamID = team("ops");
  const int64_t alice = user("alice");
  member(teamID, alice, "owner");
  onCall(teamID, alice);
  onCall(teamID, alice, utcDate(nowUnix() + 86400));  // a loaded run may cross midnight
  const Client asAlice = test::as(server, keyFor(alice));

  // The address, and the code that the mail server delivered.
  Response w = asAlice.post(fmt::format("/api/users/{}/contact-methods", alice),
                            R"({"kind":"email","address":"alice@example.com"})");
  ASSERT_EQ(w.status, 201) << w.body;
  const int64_t method = jsonOf(w).at("id").as_int64();
  auto mails = mta.waitFor(1);
  ASSERT_EQ(mails.size(), 1u) << mta.log();
  EXPECT_EQ(mails[0].header("subject"), "[mirvak] Your verification code");
  // Our own Date and Message-ID, not ones the mail server had to add.
  EXPECT_TRUE(std::regex_match(mails[0].header("message-id"), std::regex("<code-[0-9a-f]{24}@[^>]+>")))
      << mails[0].header("message-id");
  EXPECT_TRUE(std::regex_match(mails[0].header("date"), std::regex("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                                                   "\\d{2}:\\d{2}:\\d{2} \\+0000")))
      << mails[0].header("date");
  std::smatch code;
  const std::string codeText = mails[0].parts[""];
  ASSERT_TRUE(std::regex_search(codeText, code, std::regex("\\b([0-9]{6})\\b"))) << codeText;
  w = asAlice.post(fmt::format("/api/users/{}/contact-methods/{}/verify", alice, method),
                   fmt::format(R"({{"code":"{}"}})", code[1].str()));
  ASSERT_EQ(w.status, 200) << w.body;

  // A ladder of two levels, both alice: the second level's page is the
  // escalation mail.
  db->exec("INSERT INTO escalation_policies (team_id) VALUES ($1)", teamID);
  for (int64_t pos : {1, 2}) {
    const int64_t level = db->queryRow(
                                "INSERT INTO escalation_levels (team_id, \"position\", timeout_seconds) "
                                "VALUES ($1, $2, 60) RETURNING id",
                                teamID, pos)
                              ->i64(0);
    db->exec("INSERT INTO escalation_targets (level_id, kind, user_id) VALUES ($1, 'user', $2)", level, alice);
  }
  paging::NotifierOptions opts;
  opts.transport = paging::httpTransport(5s);
  auto notifier = paging::StartNotifier(db.pool(), db.dsn(), pagingNC, opts);

  // Two alerts with their summaries open one incident.
  const std::string key = integration(teamID);
  const auto post = [&](const std::string& status) {
    json::array alerts;
    for (auto [instance, summary] : std::vector<std::pair<const char*, const char*>>{
             {"db1", "Disk 97% full on db1"}, {"db2", "Disk <b>99%</b> full on db2"}}) {
      alerts.push_back(json::object{
          {"status", status},
          {"labels", json::object{{"alertname", "DiskFull"}, {"severity", "critical"}, {"instance", instance}}},
          {"annotations", json::object{{"summary", summary}}},
          {"startsAt", rfc3339(nowUnix() - 60)},
          {"endsAt", status == "firing" ? "0001-01-01T00:00:00Z" : rfc3339(nowUnix())},
          {"fingerprint", std::string("fp-") + instance}});
    }
    const std::string body = json::serialize(json::object{{"version", "4"},
                                                          {"status", status},
                                                          {"groupKey", "{}:{alertname=\"DiskFull\"}"},
                                                          {"groupLabels", json::object{{"alertname", "DiskFull"}}},
                                                          {"alerts", alerts}});
    return anonymous(server).post("/api/integrations/" + key + "/alertmanager", body);
  };
  w = post("firing");
  ASSERT_EQ(w.status, 200) << w.body;
  const auto incident = db->queryRow("SELECT id, title FROM incidents WHERE team_id = $1", teamID);
  ASSERT_TRUE(incident);
  const int64_t id = incident->i64(0);
  const std::string title = incident->text(1);
  const std::string link = fmt::format("https://pager.example.com/incidents/{}", id);

  mails = mta.waitFor(2);
  ASSERT_EQ(mails.size(), 2u) << mta.log();
  const Mail page = mails[1];
  EXPECT_EQ(page.header("to"), "alice@example.com");
  EXPECT_EQ(page.header("subject"), fmt::format("[mirvak #{}] TRIGGERED critical: {}", id, title));
  const std::string root = fmt::format("<incident-{}@pager.example.com>", id);
  EXPECT_EQ(page.header("message-id"), root);
  EXPECT_EQ(page.header("in-reply-to"), "");
  const std::string plain = page.parts.at("text/plain");
  const std::string html = page.parts.at("text/html");
  for (const std::string& want :
       {title, std::string("Severity: critical"), std::string("Disk 97% full on db1"),
        std::string("Disk <b>99%</b> full on db2"), "Incident: " + link, "Acknowledge: " + link + "/acknowledge"})
    EXPECT_TRUE(contains(plain, want)) << want << "\n" << plain;
  for (const std::string& want :
       {"<strong>" + title + "</strong>", std::string("Severity: critical"), std::string("Disk 97% full on db1"),
        std::string("Disk &lt;b&gt;99%&lt;/b&gt; full on db2"), "<a href=\"" + link + "\">",
        "<a href=\"" + link + "/acknowledge\">Acknowledge</a>"})
    EXPECT_TRUE(contains(html, want)) << want << "\n" << html;
  // No link in the mail acts by being opened: no token was issued for it.
  EXPECT_FALSE(contains(page.raw, "/api/notify/ack/"));
  EXPECT_EQ(db->queryRow("SELECT count(*) FROM incident_ack_tokens WHERE incident_id = $1", id)->i64(0), 0);

  // The ladder's next level: a mail in the same thread.
  notifier->waitIdle();
  paging::escalate({}, *db, pagingNC,
                   db->queryRow("SELECT escalation_level_at FROM incidents WHERE id = $1", id)->i64(0) + 61);
  notifier->wake();
  mails = mta.waitFor(3);
  ASSERT_EQ(mails.size(), 3u) << mta.log();
  const Mail escalated = mails[2];
  EXPECT_EQ(escalated.header("subject"), fmt::format("[mirvak #{}] ESCALATED critical: {}", id, title));
  EXPECT_NE(escalated.header("message-id"), root);
  EXPECT_EQ(escalated.header("in-reply-to"), root);
  EXPECT_EQ(escalated.header("references"), root);

  // The alerts stop: the resolved notice ends the thread, with nothing left
  // to acknowledge.
  w = post("resolved");
  ASSERT_EQ(w.status, 200) << w.body;
  notifier->wake();
  mails = mta.waitFor(4);
  ASSERT_EQ(mails.size(), 4u) << mta.log();
  const Mail resolved = mails[3];
  EXPECT_EQ(resolved.header("subject").rfind(fmt::format("[mirvak #{}] RESOLVED ", id), 0), 0u)
      << resolved.header("subject");
  EXPECT_EQ(resolved.header("in-reply-to"), root);
  EXPECT_EQ(resolved.header("references"), root);
  EXPECT_NE(resolved.header("message-id"), escalated.header("message-id"));
  EXPECT_FALSE(contains(resolved.parts.at("text/plain"), "/acknowledge"));
  notifier->stop();

  // Every mail went over TLS with the login, and the password is in no log line.
  const std::string mtaLog = mta.log();
  const std::regex accepted("<= pager@example.com .* X=TLS[^ ]* .*A=(plain|login):pager");
  EXPECT_EQ(std::distance(std::sregex_iterator(mtaLog.begin(), mtaLog.end(), accepted), std::sregex_iterator()), 4)
      << mtaLog;
  for (const auto& line : logs.lines()) EXPECT_FALSE(contains(line, kPassword)) << line;
  EXPECT_FALSE(contains(mtaLog, kPassword));
}

// How the mail client meets servers that cannot, or must not, take a login.
TEST_F(MailE2E, ALoginGoesOverTlsOnlyAndItsFailureNamesNoSecret) {
  if (!eximInstalled()) GTEST_SKIP() << kEximBin << " is not installed (scripts/deps.sh installs exim4-daemon-light)";
  struct Case {
    const char* name;
    MailServer::Options server;
    std::string user, password;
    bool trusted;         // the client trusts the server's certificate
    const char* failure;  // a part of the failure's text; empty: delivered
  };
  const Case cases[] = {
      {"no login, no TLS offered: plain SMTP", {.tls = false}, "", "", false, ""},
      {"login over STARTTLS", {.tls = true, .user = kUser, .password = kPassword}, kUser, kPassword, true, ""},
      // The password would cross the network in clear: never sent.
      {"login offered without TLS",
       {.tls = false, .user = kUser, .password = kPassword, .loginInClear = true},
       kUser,
       kPassword,
       false,
       "Requested SSL level failed"},
      {"wrong password",
       {.tls = true, .user = kUser, .password = kPassword},
       kUser,
       "not-the-password",
       true,
       "mail server answered 535"},
      {"certificate of no trusted authority",
       {.tls = true, .user = kUser, .password = kPassword},
       kUser,
       kPassword,
       false,
       "SSL peer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailServer mta(c.server);
    ASSERT_TRUE(mta.waitReady()) << mta.log();
    SmtpConfig smtp{.URL = mta.url(),
                    .From = "pager@example.com",
                    .User = c.user,
                    .Password = c.password,
                    .CAFile = c.trusted ? mta.certificate() : ""};
    std::string failure;
    try {
      sendMail(smtp, "bob@example.com", "Subject: hello\r\n\r\nhello\r\n", 10s);
    } catch (const MailFailure& e) {
      failure = e.what();
    }
    if (*c.failure == '\0') {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(mta.waitFor(1).size(), 1u) << mta.log();
    } else {
      EXPECT_TRUE(contains(failure, c.failure)) << failure;
      EXPECT_FALSE(contains(failure, c.password)) << failure;
      EXPECT_TRUE(mta.mails().empty());
    }
  }
}

}  // namespace
}  // namespace mirvak::test
