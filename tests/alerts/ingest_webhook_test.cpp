// The webhook's answers: key lookup, body decoding and its size limit, and
// what a refused body leaves behind.
#include <mutex>

#include "alerts/intake.h"
#include "core/log.h"
#include "core/strings.h"
#include "ingest_fixture.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace mirvak::test {
namespace {


class IngestWebhook : public IngestTest {
 protected:
  int64_t teamID = team("ops");
  std::string key = integration(teamID);

  std::optional<int64_t> lastUsed() {
    return db->queryRow("SELECT last_used_at FROM integrations WHERE team_id = $1", teamID)->opt_i64(0);
  }
  int64_t alerts() { return count("SELECT count(*) FROM alerts WHERE team_id = $1", teamID); }
};

TEST_F(IngestWebhook, UnknownKeyIsRefusedEvenWhenOnlyTheLetterCaseDiffers) {
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& k : {upper, std::string("nope"), randomToken()}) {
    Response w = webhook(k, amBody("G", {AM{"a1"}}));
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, "{\"error\":\"unknown integration key\"}\n");
  }
  EXPECT_EQ(alerts(), 0);
  EXPECT_FALSE(lastUsed());
}

TEST_F(IngestWebhook, BodyWithoutAlertsIsAcceptedAndStampsTheIntegration) {
  for (const std::string body : {R"({"groupKey":"G","alerts":[]})", R"({"groupKey":"G"})", "null"}) {
    db->exec("UPDATE integrations SET last_used_at = NULL WHERE team_id = $1", teamID);
    Response w = webhook(key, body);
    EXPECT_EQ(w.statusOr200(), 200) << body;
    EXPECT_EQ(w.body, "");
    EXPECT_FALSE(w.headers.find("Content-Type")) << body;
    ASSERT_TRUE(lastUsed()) << body;
    EXPECT_LE(nowUnix() - *lastUsed(), 5);
  }
  EXPECT_EQ(alerts(), 0);
}

TEST_F(IngestWebhook, UndecodableBodiesAnswerInvalidPayloadAfterTheStamp) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{\"alerts\": ["},
      {"empty body", ""},
      {"an array", "[]"},
      {"a number as a label value",
       R"({"alerts":[{"status":"firing","labels":{"alertname":"X","n":1},"startsAt":"2026-03-01T10:00:00Z","fingerprint":"f"}]})"},
      {"a start that is not RFC 3339",
       R"({"alerts":[{"status":"firing","labels":{},"startsAt":"2026-03-01 10:00:00","fingerprint":"f"}]})"},
      {"alerts that is not a list", R"({"alerts":{"status":"firing"}})"},
      {"an alert that is not an object", R"({"alerts":[7]})"},
      {"a number as groupKey", R"({"groupKey":7,"alerts":[]})"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    db->exec("UPDATE integrations SET last_used_at = NULL WHERE team_id = $1", teamID);
    Response w = webhook(key, body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "{\"error\":\"invalid payload\"}\n");
    EXPECT_TRUE(lastUsed());
  }
  EXPECT_EQ(alerts(), 0);
}

TEST_F(IngestWebhook, EndTimeIsStoredOnlyAfterYearOne) {
  AM zero{"zero"};
  AM absent{"absent"};
  AM real{"real", "resolved"};
  real.endsAt = "2026-03-01T12:30:00.75+02:00";
  AM yearOneOffset{"offset"};
  yearOneOffset.endsAt = "0001-01-01T05:00:00+05:00";
  std::string body = amBody("G", {zero, real, yearOneOffset});
  // A body without "endsAt" at all decodes to the zero time as well.
  json::value v = json::parse(amBody("G", {absent}));
  v.at("alerts").as_array()[0].as_object().erase("endsAt");
  ASSERT_EQ(webhook(key, body).statusOr200(), 200);
  ASSERT_EQ(webhook(key, json::serialize(v)).statusOr200(), 200);

  std::map<std::string, std::optional<int64_t>> ends;
  for (const auto& r : db->query("SELECT fingerprint, ends_at FROM alerts WHERE team_id = $1", teamID))
    ends[r.text(0)] = r.opt_i64(1);
  EXPECT_EQ(ends.at("zero"), std::nullopt);
  EXPECT_EQ(ends.at("absent"), std::nullopt);
  EXPECT_EQ(ends.at("offset"), std::nullopt);
  EXPECT_EQ(ends.at("real"), std::optional<int64_t>(kT0 + 1800));  // 10:30Z, fraction dropped
}

TEST_F(IngestWebhook, StoredAlertCarriesTheBodysFields) {
  AM a{"fp-1"};
  a.labels = {{"alertname", "DiskFull"}, {"severity", "warning"}};
  ASSERT_EQ(webhook(key, amBody("G", {a})).statusOr200(), 200);
  auto r = db->queryRow(
      "SELECT name, status, labels::text, annotations::text, starts_at, generator_url, received_at, "
      "resolution_source, integration_id, archived_at FROM alerts WHERE team_id = $1",
      teamID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(0), "DiskFull");
  EXPECT_EQ(r->text(1), "firing");
  EXPECT_EQ(json::parse(r->text(2)), json::parse(R"({"alertname":"DiskFull","severity":"warning"})"));
  EXPECT_EQ(json::parse(r->text(3)), json::parse(R"({"summary":"load is high"})"));
  EXPECT_EQ(r->i64(4), kT0);
  EXPECT_EQ(r->text(5), "http://prometheus.example/graph");
  EXPECT_LE(nowUnix() - r->i64(6), 5);
  EXPECT_FALSE(r->opt_text(7));
  EXPECT_EQ(r->i64(8), db->queryRow("SELECT id FROM integrations WHERE team_id = $1", teamID)->i64(0));
  EXPECT_TRUE(r->isNull(9));

  // A later body renames nothing: the name stays as first stored.
  a.labels["alertname"] = "Renamed";
  a.startsAt = kT1;
  ASSERT_EQ(webhook(key, amBody("G", {a})).statusOr200(), 200);
  EXPECT_EQ(db->queryRow("SELECT name, labels ->> 'alertname' FROM alerts WHERE team_id = $1", teamID)->text(0),
            "DiskFull");
}

// Bodies the database refuses for what they hold would be refused again on
// every retry: they are answered as delivered, and the log names team and group.
TEST_F(IngestWebhook, BodyRefusedForItsContentAnswers200StoresNothingAndLogs) {
  // Random hexadecimal text does not compress, so its index row stays too large.
  std::string huge;
  for (int i = 0; i < 160; ++i) huge += randomToken();  // 10240 bytes
  AM good{"good"};
  AM badStatus{"bad", "pending"};
  AM nulInLabel{"nul"};
  nulInLabel.labels["note"] = std::string("a\0b", 3);
  AM hugeFingerprint{huge};
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"a status other than firing or resolved", "grp \"x\"", amBody("grp \"x\"", {good, badStatus})},
      {"a NUL character in a label", "G", amBody("G", {good, nulInLabel})},
      {"a fingerprint too large for its index", "G", amBody("G", {good, hugeFingerprint})},
      {"a group label too large for the signature index", "G",
       amBody("G", {good}, {{"alertname", "HighLoad"}, {"job", huge}})},
  };
  for (const auto& [name, group, body] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> logLines;
    Response w;
    {
      LogCapture logs;
      w = webhook(key, body);
      logLines = logs.messages();
    }
    EXPECT_EQ(w.statusOr200(), 200);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(alerts(), 0);
    EXPECT_EQ(count("SELECT count(*) FROM incidents WHERE team_id = $1", teamID), 0);

    const std::string prefix = fmt::format("webhook ingest (team {}, group {}): ", teamID, quote(group));
    bool found = false;
    for (const auto& l : logLines)
      if (l.find(prefix) != std::string::npos) found = true;
    EXPECT_TRUE(found) << "no line with " << prefix;
  }
}

// The limit is measured on the wire, so this goes through the real server.
TEST_F(IngestWebhook, BodyOfExactly8MiBIsAcceptedAndOneByteMoreIsNot) {
  TestServer srv(router);
  const std::string head = R"({"groupKey":"G","alerts":[],"padding":")";
  const std::string tail = "\"}";
  auto bodyOf = [&](size_t size) { return head + std::string(size - head.size() - tail.size(), 'x') + tail; };
  const std::string target = "/api/integrations/" + key + "/alertmanager";

  HttpResult ok = httpRequest(srv.port(), "POST", target, bodyOf(8 << 20), {{"Content-Type", "application/json"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");

  HttpResult over = httpRequest(srv.port(), "POST", target, bodyOf((8 << 20) + 1), {{"Content-Type", "application/json"}});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"invalid payload\"}\n");

  HttpResult far = httpRequest(srv.port(), "POST", target, bodyOf((8 << 20) + 4096), {{"Content-Type", "application/json"}});
  EXPECT_EQ(far.status, 400);
}

}  // namespace
}  // namespace mirvak::test
