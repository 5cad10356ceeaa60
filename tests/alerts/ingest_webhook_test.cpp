// The webhook's answers: key lookup, body decoding and its size limit, what
// a refused body leaves behind, and faults of the server told from outages.
#include <cmath>
#include <functional>
#include <mutex>
#include <tuple>

#include "alerts/intake.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/strings.h"
#include "ingest_fixture.h"
#include "metrics/exposition.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace mirvak::test {
namespace {

class IngestWebhook : public TeamWebhookTest {
 protected:
  // Queries the column on each call, so a loop sees the effect of its latest request. The result
  // is empty while the column is NULL, which is how the tests tell "not stamped" from "stamped".
  // The team's integration row must exist, because the query result is dereferenced directly.
  std::optional<int64_t> lastUsed() {
    return db->queryRow("SELECT last_used_at FROM integrations WHERE team_id = $1", teamID)->opt_i64(0);
  }
  int64_t alerts() { return count("SELECT count(*) FROM alerts WHERE team_id = $1", teamID); }
};

TEST_F(IngestWebhook, UnknownKeyIsRefusedEvenWhenOnlyTheLetterCaseDiffers) {
  std::string upper = key;
  // toupper is defined only for values an unsigned char can hold, hence the inner cast. Digits
  // stay as they are, so this key differs from the real one through its letters alone.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& k : {upper, std::string("nope"), randomToken()}) {
    // The body holds a valid alert, so the 401 can only come from the key, and the zero alert
    // count below shows that the body was not stored under some other match.
    Response w = webhook(k, amBody("G", {AM{"a1"}}));
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, "{\"error\":\"unknown integration key\"}\n");
  }
  EXPECT_EQ(alerts(), 0);
  // The real integration must stay unstamped. A lookup that ignored letter case would find it
  // through the upper-case key and set this column.
  EXPECT_FALSE(lastUsed());
}

TEST_F(IngestWebhook, BodyWithoutAlertsIsAcceptedAndStampsTheIntegration) {
  for (const std::string body : {R"({"groupKey":"G","alerts":[]})", R"({"groupKey":"G"})", "null"}) {
    // The previous round stamped the row. Without this reset the second and third bodies would
    // pass on the first one's stamp.
    db->exec("UPDATE integrations SET last_used_at = NULL WHERE team_id = $1", teamID);
    Response w = webhook(key, body);
    EXPECT_EQ(w.statusOr200(), 200) << body;
    EXPECT_EQ(w.body, "");
    EXPECT_FALSE(w.headers.find("Content-Type")) << body;
    // ASSERT rather than EXPECT, because the next line dereferences the value. That line allows
    // five seconds between the server's clock reading and this one.
    ASSERT_TRUE(lastUsed()) << body;
    EXPECT_LE(nowUnix() - *lastUsed(), 5);
  }
  EXPECT_EQ(alerts(), 0);
}

TEST_F(IngestWebhook, UndecodableBodiesAnswerInvalidPayloadAfterTheStamp) {
  // Each body breaks decoding in a different place: the text itself, the top-level type, a label
  // value, a time, the list, one element and the group key. An empty array is refused at the top
  // level although "null" is accepted by the test above. The bad time has a space where RFC 3339
  // needs a T and carries no offset.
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
    // The key was good, so the stamp stays even though the body was refused. The column was
    // cleared just before this request, so a value here was written by it.
    EXPECT_TRUE(lastUsed());
  }
  EXPECT_EQ(alerts(), 0);
}

TEST_F(IngestWebhook, EndTimeIsStoredOnlyAfterYearOne) {
  AM zero{"zero"};
  AM absent{"absent"};
  AM real{"real", "resolved"};
  // 12:30:00.75 at +02:00 is 10:30:00.75Z. Stored as whole seconds that is kT0, which is 10:00Z,
  // plus 1800.
  real.endsAt = "2026-03-01T12:30:00.75+02:00";
  AM yearOneOffset{"offset"};
  // Five o'clock at +05:00 is midnight UTC on the first day of year one, the zero time written in
  // another way. The rule must compare instants, since a comparison of texts would store this one
  // as a real end.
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
  // at() throws when a fingerprint has no entry, so an alert that was not stored fails the test.
  // With operator[] a missing row would appear as an empty end time and pass.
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
  // Both sides are parsed before they are compared, so the spacing and key order of the database's
  // text make no difference.
  EXPECT_EQ(json::parse(r->text(2)), json::parse(R"({"alertname":"DiskFull","severity":"warning"})"));
  EXPECT_EQ(json::parse(r->text(3)), json::parse(R"({"summary":"load is high"})"));
  EXPECT_EQ(r->i64(4), kT0);
  EXPECT_EQ(r->text(5), "http://prometheus.example/graph");
  EXPECT_LE(nowUnix() - r->i64(6), 5);
  EXPECT_FALSE(r->opt_text(7));
  // The team has a single integration, so this subquery gives the id that the alert must point
  // back to.
  EXPECT_EQ(r->i64(8), db->queryRow("SELECT id FROM integrations WHERE team_id = $1", teamID)->i64(0));
  EXPECT_TRUE(r->isNull(9));

  // A later body renames nothing: the name stays as first stored.
  a.labels["alertname"] = "Renamed";
  a.startsAt = kT1;
  ASSERT_EQ(webhook(key, amBody("G", {a})).statusOr200(), 200);
  EXPECT_EQ(db->queryRow("SELECT name, labels ->> 'alertname' FROM alerts WHERE team_id = $1", teamID)->text(0),
            "DiskFull");
}

// A body holding an alert the server cannot store as it is answers 400
// naming the alert and the problem, and nothing of it is stored: the sender
// must not believe it delivered.
TEST_F(IngestWebhook, UnstorableBodiesAnswer400NamingTheAlertAndStoreNothing) {
  // The explicit length keeps the NUL inside the string. Built from the literal alone it would
  // stop at the NUL and hold just "a", and the NUL cases would send valid bodies.
  const std::string nul("a\0b", 3);
  // Each case turns a body of two valid alerts into a bad one.
  // clang-format off
  const std::vector<std::tuple<const char*, std::function<void(json::object&)>, std::string>> cases = {
      {"status missing", [](json::object& b) { b["alerts"].as_array()[1].as_object().erase("status"); },
       R"(alert 2: status must be "firing" or "resolved")"},
      {"status pending", [](json::object& b) { b["alerts"].as_array()[1].as_object()["status"] = "pending"; },
       R"(alert 2: status must be "firing" or "resolved")"},
      {"status in capitals", [](json::object& b) { b["alerts"].as_array()[0].as_object()["status"] = "FIRING"; },
       R"(alert 1: status must be "firing" or "resolved")"},
      {"an alert that is null", [](json::object& b) { b["alerts"].as_array()[1] = nullptr; },
       "alert 2: must be an object, not null"},
      {"NUL in a label name",
       [&](json::object& b) { b["alerts"].as_array()[1].as_object()["labels"].as_object()[nul] = "x"; },
       "alert 2: labels must not contain NUL characters"},
      {"NUL in a label value",
       [&](json::object& b) { b["alerts"].as_array()[1].as_object()["labels"].as_object()["job"] = nul; },
       "alert 2: labels must not contain NUL characters"},
      {"NUL in an annotation",
       [&](json::object& b) { b["alerts"].as_array()[0].as_object()["annotations"].as_object()["summary"] = nul; },
       "alert 1: annotations must not contain NUL characters"},
      {"NUL in a fingerprint", [&](json::object& b) { b["alerts"].as_array()[1].as_object()["fingerprint"] = nul; },
       "alert 2: fingerprint must not contain NUL characters"},
      {"NUL in a generator URL",
       [&](json::object& b) { b["alerts"].as_array()[1].as_object()["generatorURL"] = nul; },
       "alert 2: generatorURL must not contain NUL characters"},
      {"NUL in the group key", [&](json::object& b) { b["groupKey"] = nul; },
       "groupKey must not contain NUL characters"},
      {"NUL in a group label", [&](json::object& b) { b["groupLabels"].as_object()["job"] = nul; },
       "groupLabels must not contain NUL characters"},
  };
  // clang-format on
  for (const auto& [name, spoil, want] : cases) {
    SCOPED_TRACE(name);
    // The body is built afresh for each case because spoil edits it in place. Messages count
    // alerts from one: a case that spoils index 1 expects "alert 2", and one that spoils index 0
    // expects "alert 1".
    json::value body = json::parse(amBody("G", {AM{"good"}, AM{"other"}}));
    spoil(body.as_object());
    // Serializing turns the NUL into a JSON escape, so the body is still well-formed JSON and gets
    // past the decoder to the checks on its content.
    Response w = webhook(key, json::serialize(body));
    EXPECT_EQ(w.status, 400);
    // Some messages hold double quotes, as in "firing", so the expected text is encoded as JSON
    // instead of being pasted between quotes.
    EXPECT_EQ(w.body, jsonEncode(json::object{{"error", "invalid payload: " + want}}) + "\n");
    // At least one alert in the body is still valid, so a zero here shows that the body is refused
    // as a whole and not alert by alert.
    EXPECT_EQ(alerts(), 0);
    EXPECT_EQ(count("SELECT count(*) FROM incidents WHERE team_id = $1", teamID), 0);
  }
}

// What the database still refuses after those checks is logged with the team
// and the clipped group key, and answered 400: never as delivered.
TEST_F(IngestWebhook, BodyTheDatabaseRefusesAnswers400StoresNothingAndLogsTheClippedGroup) {
  db->exec(R"sql(
    CREATE FUNCTION refuse_marked() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.fingerprint = 'refused' THEN
        RAISE EXCEPTION 'refused for the test' USING ERRCODE = 'check_violation';
      END IF;
      RETURN NEW;
    END $$
  )sql");
  // The trigger raises an error for one fingerprint only, and the body below pairs it with an
  // alert the database would accept. Finding no alerts and no incident afterwards therefore shows
  // that the accepted part was undone as well.
  db->exec("CREATE TRIGGER refuse_marked BEFORE INSERT ON alerts FOR EACH ROW EXECUTE FUNCTION refuse_marked()");
  const std::string group(1 << 20, 'g');  // a 1 MiB group key must not make a 1 MiB log line
  std::vector<std::string> logLines;
  // The response and the log lines are declared outside the block so that they outlive the
  // capture. The messages are taken while it is still in scope.
  Response w;
  {
    LogCapture logs;
    w = webhook(key, amBody(group, {AM{"good"}, AM{"refused"}}));
    logLines = logs.messages();
  }
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"invalid payload: the server cannot store this body\"}\n");
  EXPECT_EQ(alerts(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM incidents WHERE team_id = $1", teamID), 0);

  // The expected text is built with the same clip and quote helpers, so it follows the limit that
  // clip applies. The 2048-byte bound below is separate from them and covers all captured lines,
  // not just the matching one.
  const std::string prefix = fmt::format("webhook ingest (team {}, group {}): ", teamID, quote(clip(group)));
  bool found = false;
  for (const auto& l : logLines) {
    if (l.find(prefix) != std::string::npos) found = true;
    EXPECT_LT(l.size(), 2048u);
  }
  EXPECT_TRUE(found) << "no line with " << prefix.substr(0, 80);
}

// A statement that must return a row and returns none is a fault of the
// server, not an outage: 500, one log line naming the step, nothing of the
// body stored, and no "retry" that would bring the same body back forever.
// The faults are injected with triggers in the test's own database; a lock
// time-out injected the same way still answers 503.
TEST_F(IngestWebhook, BrokenInvariantAnswers500LogsTheStepAndStoresNothingOutagesStay503) {
  db->exec(R"sql(
    CREATE FUNCTION hide_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$
  )sql");
  db->exec(R"sql(
    CREATE FUNCTION lock_times_out() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN RAISE EXCEPTION 'canceling statement due to lock timeout' USING ERRCODE = 'lock_not_available'; END $$
  )sql");
  db->exec(R"sql(
    CREATE FUNCTION undefined_column() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN RAISE EXCEPTION 'column does not exist' USING ERRCODE = 'undefined_column'; END $$
  )sql");
  const std::string route = "/api/integrations/{key}/alertmanager";
  const std::string secretFingerprint = "fp-" + randomToken();
  struct Case {
    std::string name, table, function;  // of the trigger: BEFORE INSERT ON table
    int status;
    std::string body;
    std::string logLine;  // the one line naming the failure
  } cases[] = {
      // The upsert writes nothing, and the read-back finds no row either.
      {"upsert", "alerts", "hide_row", 500, "{\"error\":\"internal error\"}\n",
       "\"POST\" \"" + route + "\": broken invariant: read back alert: no row"},
      // The opening inserts nothing, and no open incident took its place.
      {"opening", "incidents", "hide_row", 500, "{\"error\":\"internal error\"}\n",
       "\"POST\" \"" + route + "\": broken invariant: open incident: neither inserted nor found"},
      // A statement the server finds wrong would be found wrong again.
      {"undefined column", "incidents", "undefined_column", 500, "{\"error\":\"internal error\"}\n",
       "\"POST\" \"" + route + "\": column does not exist"},
      {"lock time-out", "incidents", "lock_times_out", 503, "{\"error\":\"ingestion failed, retry\"}\n",
       fmt::format("webhook ingest (team {}, group \"G\"): canceling statement due to lock timeout", teamID)},
  };
  const std::map<std::string, std::string> failed = {{"route", route}, {"method", "POST"}, {"status", "500"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->exec("CREATE TRIGGER injected BEFORE INSERT ON " + c.table + " FOR EACH ROW EXECUTE FUNCTION " + c.function +
             "()");
    const auto before = parseExposition(metrics::exposition());
    Response w;
    std::vector<std::string> lines;
    {
      LogCapture logs;
      w = webhook(key, amBody("G", {AM{secretFingerprint}, AM{"b", "resolved"}}));
      lines = logs.messages();
    }
    const auto after = parseExposition(metrics::exposition());
    db->exec("DROP TRIGGER injected ON " + c.table);

    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    auto value = [](const std::vector<Sample>& s, const std::string& name,
                    const std::map<std::string, std::string>& l) {
      const double v = sampleValue(s, name, l);
      return std::isnan(v) ? 0.0 : v;
    };
    EXPECT_EQ(value(after, "mirvak_http_requests_total", failed) - value(before, "mirvak_http_requests_total", failed),
              c.status == 500 ? 1 : 0);
    EXPECT_EQ(
        value(after, "mirvak_webhooks_unavailable_total", {}) - value(before, "mirvak_webhooks_unavailable_total", {}),
        c.status == 503 ? 1 : 0);
    // The failure's own line, and otherwise only the request line: no
    // stack trace, no key, no alert of the body.
    int named = 0;
    for (const auto& l : lines) {
      if (l == c.logLine) ++named;
      else EXPECT_TRUE(l.starts_with("\"POST\" \"" + route + "\" " + std::to_string(c.status) + " ")) << l;
      EXPECT_EQ(l.find(key), std::string::npos) << l;
      EXPECT_EQ(l.find(secretFingerprint), std::string::npos) << l;
    }
    EXPECT_EQ(named, 1) << ::testing::PrintToString(lines);
    // One transaction: nothing of the body is left.
    EXPECT_EQ(alerts(), 0);
    for (const char* table : {"incidents", "incident_events", "notifications"})
      EXPECT_EQ(seed::count(*db, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
}

// Long group keys, fingerprints and names come from senders' routes and
// labels; they are stored whole and group, update and filter as short ones do.
TEST_F(IngestWebhook, LongKeysFingerprintsAndNamesAreStoredWholeAndStillMatch) {
  // Random hexadecimal text does not compress: far past what an index entry holds.
  std::string huge;
  for (int i = 0; i < 160; ++i) huge += randomToken();  // 10240 bytes
  const std::string groupKey = "{}/{alertname=\"" + huge + "\"}";
  AM first{"fp-" + huge};
  first.labels = {{"alertname", "Name" + huge}, {"job", huge}};
  const std::map<std::string, std::string> groupLabels = {{"alertname", "Name" + huge}, {"job", huge}};
  ASSERT_EQ(webhook(key, amBody(groupKey, {first}, groupLabels)).statusOr200(), 200);

  // The same group joins its open incident; the same fingerprint updates its alert.
  AM again = first;
  again.startsAt = kT1;
  AM second{"fp2-" + huge};
  second.labels = first.labels;
  ASSERT_EQ(webhook(key, amBody(groupKey, {again, second}, groupLabels)).statusOr200(), 200);

  EXPECT_EQ(alerts(), 2);
  auto inc = db->queryRow("SELECT group_key, signature, id FROM incidents WHERE team_id = $1", teamID);
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->text(0), groupKey);
  EXPECT_NE(inc->text(1).find(huge), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM incidents WHERE team_id = $1", teamID), 1);
  auto a = db->queryRow("SELECT name, starts_at FROM alerts WHERE team_id = $1 AND fingerprint = $2", teamID,
                        first.fingerprint);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text(0), "Name" + huge);
  EXPECT_EQ(a->i64(1), kT1);
  EXPECT_EQ(count("SELECT count(*) FROM incident_alerts l JOIN incidents i ON i.id = l.incident_id "
                  "WHERE i.team_id = $1",
                  teamID),
            2);

  // The alert list filters by the long name.
  const int64_t me = user("me");
  member(teamID, me);
  Response list = test::as(router, keyFor(me)).get("/api/alerts?name=Name" + huge);
  ASSERT_EQ(list.statusOr200(), 200);
  EXPECT_EQ(json::parse(list.body).as_array().size(), 2u);

  // Resolving both settles the incident found by its long key.
  AM r1{first.fingerprint, "resolved", kT1};
  AM r2{second.fingerprint, "resolved", kT0};
  r1.labels = r2.labels = first.labels;
  ASSERT_EQ(webhook(key, amBody(groupKey, {r1, r2}, groupLabels)).statusOr200(), 200);
  EXPECT_EQ(db->queryRow("SELECT status FROM incidents WHERE id = $1", inc->i64(2))->text(0), "resolved");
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

  HttpResult over =
      httpRequest(srv.port(), "POST", target, bodyOf((8 << 20) + 1), {{"Content-Type", "application/json"}});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"invalid payload\"}\n");

  HttpResult far =
      httpRequest(srv.port(), "POST", target, bodyOf((8 << 20) + 4096), {{"Content-Type", "application/json"}});
  EXPECT_EQ(far.status, 400);
}

}  // namespace
}  // namespace mirvak::test
