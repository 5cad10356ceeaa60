// The events endpoint: bodies as real tools send them, the format's answers
// and refusals, one incident per deduplication key through trigger,
// acknowledge and resolve, the team boundary, the size limit and the counts.
#include "alerts/events.h"

#include <cmath>

#include "alerts/intake.h"
#include "core/metrics.h"
#include "metrics/exposition.h"
#include "support/api_fixture.h"

namespace mirvak::test {
namespace {

// Gives the tests two ways into the endpoint: enqueue() relies on the routing_key in the body,
// events() on a key in the URL. Both post without a user's credentials, so the integration key
// alone decides which team is written to. The database helpers then read back what a request
// stored.
class Events : public TeamWebhookTest {
 protected:
  Response enqueue(const std::string& body) { return anonymous(router).post("/v2/enqueue", body); }
  // The key is a parameter rather than the fixture's own, so a test can post with a random key or
  // another team's.
  Response events(const std::string& k, const std::string& body) {
    return anonymous(router).post("/api/integrations/" + k + "/events", body);
  }
  // A body with routing_key set to this team's key.
  std::string withKey(std::string body) {
    // The body is parsed, so it must be a valid JSON object. Malformed bodies have to go through
    // events(), which sends the text untouched. An existing routing_key is overwritten.
    json::value v = json::parse(body);
    v.as_object()["routing_key"] = key;
    return json::serialize(v);
  }
  // Builds the smallest valid event for an action. It always carries this team's routing_key, so
  // the same text works at both URLs, and a different key in the path can be set against it. The
  // summary is ignored unless the action is trigger, since the other two need just the dedup_key.
  std::string event(const std::string& action, const std::string& dedup, const std::string& summary = "Disk full") {
    json::object o{{"routing_key", key}, {"event_action", action}, {"dedup_key", dedup}};
    if (action == "trigger")
      o["payload"] = json::object{{"summary", summary}, {"source", "db1"}, {"severity", "error"}};
    return json::serialize(o);
  }
  // Counts resolved incidents too, so a key that is triggered, resolved and triggered again gives
  // 2.
  int64_t incidents() { return count("SELECT count(*) FROM incidents WHERE team_id = $1", teamID); }
  // Rows come oldest first, so [0] is the first incident raised. Callers read columns by position:
  // 0 id, 1 title, 2 status, 3 severity, 4 resolution_source, 5 group_key. Changing the select
  // list means changing those indexes.
  db::Result incidentRows(int64_t team) {
    return db->query(
        "SELECT id, title, status, severity, resolution_source, group_key FROM incidents WHERE team_id = $1 "
        "ORDER BY id",
        team);
  }
};

// Bodies as the tools send them (their own field sets and extras), each to
// the endpoint it would use.
TEST_F(Events, RealToolBodiesEachRaiseTheirIncident) {
  // What one tool sends and what must be stored for it. Labels and annotations list a subset to
  // look for, while links is an exact count. Links and images both add to it, so Grafana's one of
  // each gives 2; client_url does not, so Uptime Kuma's is 0.
  struct Case {
    const char* tool;
    bool enqueue;  // to /v2/enqueue with routing_key, else the integration's events URL
    std::string body;
    std::string dedup;  // "" when the server makes one
    std::string title;
    std::optional<std::string> severity;
    std::map<std::string, std::string> labels;       // some of the alert's labels
    std::map<std::string, std::string> annotations;  // some of its annotations
    size_t links;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"Grafana contact point", true,
       R"j({"event_action":"trigger","dedup_key":"3c2f0b1e9f","payload":{"summary":"[FIRING:1] DiskFull (db1)",
           "source":"grafana.example","severity":"critical","timestamp":"2026-03-01T10:00:00.123Z",
           "class":"default","component":"Grafana","group":"default",
           "custom_details":{"firing":"Labels:\n - alertname = DiskFull","num_firing":"1","num_resolved":"0"}},
           "images":[{"src":"https://grafana.example/render/1.png","href":"https://grafana.example/d/abc","alt":"panel"}],
           "links":[{"href":"https://grafana.example/alerting/list","text":"External URL"}],
           "client":"Grafana","client_url":"https://grafana.example/"})j",
       "3c2f0b1e9f", "[FIRING:1] DiskFull (db1)", "critical",
       {{"component", "Grafana"}, {"group", "default"}, {"class", "default"}, {"source", "grafana.example"}},
       {{"num_firing", "1"}, {"timestamp", "2026-03-01T10:00:00.123Z"}}, 2},
      {"Uptime Kuma", true,
       R"j({"payload":{"summary":"[example.com] [🔴 Down] timeout","severity":"critical",
           "source":"https://example.com"},"dedup_key":"Uptime Kuma/12","event_action":"trigger",
           "client":"Uptime Kuma","client_url":"https://status.example/dashboard/12"})j",
       "Uptime Kuma/12", "[example.com] [🔴 Down] timeout", "critical", {{"source", "https://example.com"}}, {}, 0},
      {"Zabbix media type", false,
       R"j({"event_action":"trigger","dedup_key":"41527","payload":{"summary":"High CPU on web1",
           "source":"web1","severity":"warning","component":"CPU","group":"Linux servers","class":"Zabbix",
           "custom_details":{"Trigger ID":"18734","Event tags":["scope:performance"],"Value":97.5}},
           "client":"Zabbix","client_url":"https://zabbix.example/tr_events.php?triggerid=18734&eventid=41527",
           "links":[{"href":"https://zabbix.example/tr_events.php?triggerid=18734"}]})j",
       "41527", "High CPU on web1", "warning", {{"component", "CPU"}, {"group", "Linux servers"}},
       {{"Trigger ID", "18734"}, {"Event tags", R"(["scope:performance"])"}, {"Value", "97.5"}}, 1},
      {"a CI job with curl, no dedup key", true,
       R"j({"event_action":"trigger","payload":{"summary":"nightly backup failed","source":"ci","severity":"error",
           "custom_details":"exit status 2"}})j",
       "", "nightly backup failed", "error", {{"source", "ci"}}, {{"details", "exit status 2"}}, 0},
      {"a checker without severity", false,
       R"j({"event_action":"trigger","dedup_key":"probe-7","payload":{"summary":"TLS expires in 3 days","source":"probe"}})j",
       "probe-7", "TLS expires in 3 days", std::nullopt, {}, {}, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // Bodies for /v2/enqueue get the routing_key put in first. The others are posted exactly as
    // written, which shows that the integration's URL needs no key in the body.
    Response w = c.enqueue ? enqueue(withKey(c.body)) : events(key, c.body);
    ASSERT_EQ(w.status, 202) << w.body;
    json::object answer = jsonOf(w).as_object();
    EXPECT_EQ(answer.at("status"), "success");
    EXPECT_EQ(answer.at("message"), "Event processed");
    // The answer's key is used for the lookups below instead of c.dedup, because the CI job's key
    // is made by the server and known from the answer alone.
    const std::string dedup(answer.at("dedup_key").as_string());
    if (c.dedup.empty()) EXPECT_EQ(dedup.size(), 32u);
    else EXPECT_EQ(dedup, c.dedup);

    // Finds the incident by its group key, which is "event:" before the dedup key, for example
    // "event:41527" for Zabbix. The inner joins give no row unless an alert was stored and also
    // linked to the incident, so the ASSERT on the row covers all three.
    auto row = db->queryRow(
        "SELECT i.title, i.severity, i.status, a.labels::text, a.annotations::text, a.links::text, a.name "
        "FROM incidents i JOIN incident_alerts l ON l.incident_id = i.id JOIN alerts a ON a.id = l.alert_id "
        "WHERE i.team_id = $1 AND i.group_key = $2",
        teamID, "event:" + dedup);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(0), c.title);
    // A payload without a severity must leave the column null, not filled with a default; opt_text
    // turns null into nullopt for the comparison.
    EXPECT_EQ(row->opt_text(1), c.severity);
    EXPECT_EQ(row->text(2), "triggered");
    auto labels = *incidents::labelsFromText(row->text(3));
    for (const auto& [k, v] : c.labels) EXPECT_EQ(labels[k], v) << k;
    // The key is stored as a label as well, including one the server made up.
    EXPECT_EQ(labels["dedup_key"], dedup);
    auto annotations = *incidents::labelsFromText(row->text(4));
    // Custom details become annotations as text. A string is kept as it is, other JSON is written
    // out, so 97.5 becomes "97.5" and the tags array becomes its JSON text. When custom_details is
    // itself a string, as in the CI job, it is stored under "details".
    for (const auto& [k, v] : c.annotations) EXPECT_EQ(annotations[k], v) << k;
    EXPECT_EQ(incidents::linksFromText(row->text(5)).size(), c.links);
    EXPECT_EQ(row->text(6), c.title);
  }
  // The cases share one team and their rows are kept between rounds, so the total shows that no
  // event was merged into another's incident or raised two.
  EXPECT_EQ(incidents(), static_cast<int64_t>(cases.size()));
}

// The Grafana entry above: its link and its image (kept as a link to where
// the image points) come back with the alert.
TEST_F(Events, LinksAndImagesAreShownWithTheAlert) {
  // Sending an event needs just the integration key, but reading the alert back goes through the
  // user API, so the test needs a member of the team with a key of their own.
  const int64_t owner = user("olga");
  member(teamID, owner, "owner");
  ASSERT_EQ(enqueue(withKey(R"j({"event_action":"trigger","dedup_key":"k","payload":{"summary":"S","source":"s"},
      "links":[{"href":"https://runbooks.example/disk","text":"Runbook"}],
      "images":[{"src":"https://g.example/p.png","alt":"graph"},{"src":"https://g.example/q.png","href":"https://g.example/d"}]})j"))
                .status,
            202);
  const int64_t alertID = db->queryRow("SELECT id FROM alerts WHERE team_id = $1", teamID)->i64(0);
  Response w = as(keyFor(owner), "GET", "/api/alerts/" + std::to_string(alertID));
  ASSERT_EQ(w.statusOr200(), 200) << w.body;
  // Links come first, then images, each in body order. An image without href falls back to its
  // src, as p.png does, and alt becomes the text. q.png has an href, which replaces the src, and
  // no alt, so its entry has no text at all.
  EXPECT_EQ(jsonOf(w).at("links"), json::parse(R"([{"href":"https://runbooks.example/disk","text":"Runbook"},
      {"href":"https://g.example/p.png","text":"graph"},{"href":"https://g.example/d"}])"));
}

// Grafana's own webhook contact point: an Alertmanager body with extras.
TEST_F(Events, GrafanaWebhookBodyKeepsItsDashboardAndPanelLinks) {
  // The endsAt in year 1 is Alertmanager's zero time, meaning the alert has not ended. Of the URLs
  // in this body, the dashboard and panel ones are expected as links; generatorURL, silenceURL and
  // externalURL are not.
  const std::string body = R"j({"receiver":"mirvak","status":"firing","orgId":1,
    "alerts":[{"status":"firing","labels":{"alertname":"DiskFull","grafana_folder":"db"},
      "annotations":{"summary":"disk 97%"},"startsAt":"2026-03-01T10:00:00Z","endsAt":"0001-01-01T00:00:00Z",
      "generatorURL":"https://grafana.example/alerting/grafana/x/view","fingerprint":"c6eadffa33fcdf37",
      "silenceURL":"https://grafana.example/alerting/silence/new","dashboardURL":"https://grafana.example/d/abc",
      "panelURL":"https://grafana.example/d/abc?viewPanel=2","values":{"B":97.1},"valueString":"[ var='B' value=97.1 ]"}],
    "groupLabels":{"alertname":"DiskFull"},"commonLabels":{"alertname":"DiskFull"},"commonAnnotations":{},
    "externalURL":"https://grafana.example/","version":"1","groupKey":"{}:{alertname=\"DiskFull\"}",
    "truncatedAlerts":0,"title":"[FIRING:1] DiskFull","state":"alerting","message":"**Firing**"})j";
  ASSERT_EQ(webhook(key, body).statusOr200(), 200);
  // Both sides are parsed so that spacing and member order in the stored text do not matter. The
  // order of the links still does.
  EXPECT_EQ(json::parse(db->queryRow("SELECT links::text FROM alerts WHERE team_id = $1", teamID)->text(0)),
            json::parse(R"([{"href":"https://grafana.example/d/abc","text":"Dashboard"},
                            {"href":"https://grafana.example/d/abc?viewPanel=2","text":"Panel"}])"));
  // A later body without them is the last word, as for every other field.
  ASSERT_EQ(webhook(key, amBody("G", {AM{"c6eadffa33fcdf37"}})).statusOr200(), 200);
  // The second body repeats the fingerprint under another group key, and still updates the same
  // alert row, emptying its links.
  EXPECT_EQ(db->queryRow("SELECT links::text FROM alerts WHERE team_id = $1", teamID)->text(0), "[]");
}

TEST_F(Events, RefusalsNameEachFieldInTheFormatsWords) {
  // The errors are the complete expected list in order, not a sample: the bad payload must report
  // all four of its problems at once, in the order summary, source, severity, timestamp.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> errors;
  };
  const std::string long1025(1025, 'x');
  // clang-format off
  const std::vector<Case> cases = {
      {"not JSON", "{\"event_action\":", {"the body is not valid JSON"}},
      {"an array", "[]", {"the body must be a JSON object"}},
      {"no action", R"j({"payload":{"summary":"s","source":"s"}})j", {"event_action is required"}},
      {"an unknown action", R"j({"event_action":"page"})j", {"event_action must be trigger, acknowledge or resolve"}},
      {"a trigger without payload", R"j({"event_action":"trigger"})j", {"payload is required"}},
      {"a payload missing both required fields, a wrong severity and a bad time",
       R"j({"event_action":"trigger","payload":{"summary":"  ","severity":"high","timestamp":"yesterday"}})j",
       {"payload.summary must not be blank", "payload.source is required",
        "payload.severity must be critical, error, warning or info", "payload.timestamp must be an ISO 8601 date-time"}},
      {"a summary of 1025 characters",
       std::string(R"({"event_action":"trigger","payload":{"summary":")") + long1025 + R"(","source":"s"}})",
       {"payload.summary must be at most 1024 characters"}},
      {"a number as source", R"j({"event_action":"trigger","payload":{"summary":"s","source":7}})j",
       {"payload.source must be a string"}},
      {"resolve without a key", R"j({"event_action":"resolve"})j", {"dedup_key is required to resolve"}},
      {"acknowledge without a key", R"j({"event_action":"acknowledge"})j", {"dedup_key is required to acknowledge"}},
      {"a key of 256 characters", std::string(R"({"event_action":"resolve","dedup_key":")") + std::string(256, 'k') + R"("})",
       {"dedup_key must be at most 255 characters"}},
      {"links of the wrong shape",
       R"j({"event_action":"trigger","payload":{"summary":"s","source":"s"},"links":[{"text":"t"},3],"images":{}})j",
       {"links[0].href is required", "links[1] must be an object", "images must be an array"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid key in the path keeps routing_key out of the errors, so each list is about the event
    // itself.
    Response w = events(key, c.body);
    EXPECT_EQ(w.status, 400);
    json::object body = jsonOf(w).as_object();
    EXPECT_EQ(body.at("status"), "invalid event");
    EXPECT_EQ(body.at("message"), "Event object is invalid");
    json::array want;
    for (const auto& e : c.errors) want.emplace_back(e);
    EXPECT_EQ(body.at("errors"), want);
  }
  // 1024 characters, counted as characters, not bytes.
  std::string summary;
  // Each é takes two bytes in UTF-8, so this summary is 2048 bytes long but 1024 characters. A
  // limit counted in bytes would refuse it.
  for (int i = 0; i < 1024; ++i) summary += "é";
  EXPECT_EQ(events(key, event("trigger", "long", summary)).status, 202);
  // The one incident is from the accepted summary just above, so none of the refused bodies stored
  // anything.
  EXPECT_EQ(incidents(), 1);
}

TEST_F(Events, KeysAreCheckedLikeTheWebhooks) {
  // The body made by event() holds this team's valid routing_key, yet the unknown key in the path
  // decides and the answer is 401.
  EXPECT_EQ(events(randomToken(), event("trigger", "a")).status, 401);
  Response w = enqueue(R"j({"routing_key":"nope","event_action":"trigger","payload":{"summary":"s","source":"s"}})j");
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(errorOf(w), "unknown integration key");
  w = enqueue(R"j({"event_action":"trigger","payload":{"summary":"s","source":"s"}})j");
  // A missing key is a fault in the body, answered with 400 and the format's error list. A key
  // that is present but unknown is 401.
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(jsonOf(w).at("errors"), json::parse(R"(["routing_key is required"])"));
  // The path's key wins over a routing_key in the body; the webhook takes
  // the same key.
  EXPECT_EQ(events(key, event("trigger", "a")).status, 202);
  EXPECT_EQ(webhook(key, amBody("G", {AM{"f1"}})).statusOr200(), 200);
  // One incident from the event and one from the webhook's group. The three refused requests
  // before them left nothing behind.
  EXPECT_EQ(incidents(), 2);
}

TEST_F(Events, BodiesUpToEightMebibytesAreRead) {
  const std::string body = event("trigger", "big");
  // Trailing spaces are legal JSON, so the body reaches exactly the limit and stays valid. With n
  // bytes of event, limit - n spaces are added.
  std::string padded = body + std::string(static_cast<size_t>(alerts::kWebhookBodyLimit) - body.size(), ' ');
  EXPECT_EQ(events(key, padded).status, 202);
  // One space more makes limit + 1 bytes. The padding now comes first, so the event's closing
  // brace is the byte beyond the limit.
  padded = std::string(static_cast<size_t>(alerts::kWebhookBodyLimit) - body.size() + 1, ' ') + body;
  Response w = events(key, padded);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(jsonOf(w).at("errors"), json::parse(R"(["the body is larger than 8 MiB"])"));
}

// One key through its life: re-sent triggers refresh one alert and one
// incident, acknowledge is the integration's, resolve settles it, and a
// trigger after that is a new occurrence with a new incident.
TEST_F(Events, OneKeyTriggeredRefreshedAcknowledgedResolvedAndTriggeredAgain) {
  ASSERT_EQ(enqueue(event("trigger", "db1-disk")).status, 202);
  const int64_t first = incidentRows(teamID)[0].i64(0);
  // The team has a single alert throughout this test, so the query needs no key. Columns are 0
  // status, 1 starts_at, 2 received_at.
  auto alertState = [&] {
    return db->queryRow("SELECT status, starts_at, received_at FROM alerts WHERE team_id = $1", teamID);
  };
  const int64_t start = alertState()->i64(1);
  // Both triggers can arrive within the same second and get equal times. Moving the stored time
  // back by 100 lets the strict comparison below show that the second trigger refreshed it.
  db->exec("UPDATE alerts SET received_at = received_at - 100 WHERE team_id = $1", teamID);
  const int64_t before = alertState()->i64(2);
  ASSERT_EQ(enqueue(event("trigger", "db1-disk", "Disk full again")).status, 202);
  EXPECT_EQ(incidents(), 1);
  EXPECT_EQ(alertState()->i64(1), start);
  EXPECT_GT(alertState()->i64(2), before);
  EXPECT_EQ(incidentRows(teamID)[0].text(1), "Disk full");  // the title stays the first summary

  ASSERT_EQ(enqueue(event("acknowledge", "db1-disk")).status, 202);
  auto inc = db->queryRow("SELECT status, acknowledged_by, acknowledged_at FROM incidents WHERE id = $1", first);
  EXPECT_EQ(inc->text(0), "acknowledged");
  // No person acknowledged, so acknowledged_by stays null while the time is set. Code that reads
  // the incident must not take a null here to mean it is unacknowledged.
  EXPECT_TRUE(inc->isNull(1));
  EXPECT_FALSE(inc->isNull(2));
  // The timeline event has neither a user nor a service account; its detail text is what says that
  // an integration did it.
  auto ack = db->queryRow(
      "SELECT user_id, service_account_id, detail FROM incident_events WHERE incident_id = $1 AND type = "
      "'acknowledged'",
      first);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->isNull(0));
  EXPECT_TRUE(ack->isNull(1));
  EXPECT_EQ(ack->text(2), "by integration prometheus");

  ASSERT_EQ(enqueue(event("resolve", "db1-disk")).status, 202);
  EXPECT_EQ(alertState()->text(0), "resolved");
  auto rows = incidentRows(teamID);
  EXPECT_EQ(rows[0].text(2), "resolved");
  // The incident is settled through its alert: the resolve event ends the alert, and the incident
  // records "alerts" as its resolution source. Having been acknowledged does not hold it open.
  EXPECT_EQ(rows[0].opt_text(4), "alerts");
  // Resolving again, or a key never seen, changes nothing and still succeeds.
  EXPECT_EQ(enqueue(event("resolve", "db1-disk")).status, 202);
  EXPECT_EQ(enqueue(event("resolve", "never")).status, 202);
  EXPECT_EQ(enqueue(event("acknowledge", "never")).status, 202);

  ASSERT_EQ(enqueue(event("trigger", "db1-disk")).status, 202);
  rows = incidentRows(teamID);
  // Exactly two incidents also shows that the events for the key "never" above were accepted
  // without creating one.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].text(2), "triggered");
  // The new occurrence must start strictly later, even when the whole test runs within one second.
  // The mapping sees to that by starting at least one second after the stored start.
  EXPECT_GT(alertState()->i64(1), start);
  // A new occurrence reuses the key's alert row with a new start, while each occurrence has its
  // own incident.
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE team_id = $1", teamID), 1);
}

TEST_F(Events, AnotherTeamsKeyTouchesNothingOfThisTeam) {
  ASSERT_EQ(enqueue(event("trigger", "shared")).status, 202);
  const int64_t other = team("web");
  const std::string otherKey = integration(other, "uptime");
  // These bodies still carry this team's routing_key from event(), with the other team's key in
  // the path. A 202 alone proves little, since unknown keys also get one, so the rows are checked
  // below.
  for (const std::string action : {"acknowledge", "resolve"})
    EXPECT_EQ(events(otherKey, event(action, "shared")).status, 202) << action;
  auto mine = incidentRows(teamID);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].text(2), "triggered");
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE team_id = $1 AND status = 'firing'", teamID), 1);
  // Its own trigger of the same key is its own incident.
  EXPECT_EQ(events(otherKey, event("trigger", "shared")).status, 202);
  EXPECT_EQ(incidentRows(other).size(), 1u);
  EXPECT_EQ(incidents(), 1);
}

TEST_F(Events, EventsAreCountedByActionAndResult) {
  // A series that has not been counted yet has no sample and reads as NaN, which is taken as 0 so
  // that the differences below work.
  auto value = [](const std::string& action, const std::string& result) {
    double v = sampleValue(parseExposition(metrics::exposition()), "mirvak_events_total",
                           {{"action", action}, {"result", result}});
    return std::isnan(v) ? 0.0 : v;
  };
  // Counts are taken before the requests and compared as differences, because other tests in the
  // same process may already have raised them.
  const double accepted = value("trigger", "accepted"), invalid = value("trigger", "invalid"),
               unknown = value("resolve", "unknown_key");
  EXPECT_EQ(enqueue(event("trigger", "m")).status, 202);
  EXPECT_EQ(events(key, R"j({"event_action":"trigger"})j").status, 400);
  EXPECT_EQ(events(randomToken(), event("resolve", "m")).status, 401);
  EXPECT_EQ(value("trigger", "accepted"), accepted + 1);
  EXPECT_EQ(value("trigger", "invalid"), invalid + 1);
  // The key is refused before the body is read: the action is not known.
  EXPECT_EQ(value("resolve", "unknown_key"), unknown);
}

// The mapping alone, at an instant of the test's own.
TEST(EventPayload, TriggerRefreshesOrStartsAnOccurrenceAndResolveEndsTheStoredOne) {
  constexpr int64_t now = kT1;
  alerts::Event trigger;
  trigger.action = "trigger";
  trigger.dedupKey = "k";
  trigger.summary = "S";
  trigger.source = "src";
  // The stored alertname "Old" differs from the "S" a new trigger would produce, so the checks
  // below can tell which labels were kept.
  alerts::StoredEventAlert firing{.firing = true, .startsAt = kT0, .labels = {{"alertname", "Old"}}};
  // Starts at the very instant of the test, the tightest case: a new trigger at now would
  // otherwise have the same start as the occurrence that ended.
  alerts::StoredEventAlert resolvedNow{.firing = false, .startsAt = now};

  struct Case {
    const char* name;
    std::string action;
    std::optional<alerts::StoredEventAlert> stored;
    std::optional<std::string> status;  // nullopt: nothing to write
    int64_t startsAt = 0;
  };
  // A trigger of a firing key keeps the stored start, kT0, and so stays the same occurrence. After
  // a resolve it begins a new one, pushed to now + 1 when the stored start is already now.
  // Acknowledge yields no payload even for a firing key, since the alert itself does not change.
  const std::vector<Case> cases = {
      {"first trigger", "trigger", std::nullopt, "firing", now},
      {"trigger of a firing key", "trigger", firing, "firing", kT0},
      {"trigger after a resolve in the same second", "trigger", resolvedNow, "firing", now + 1},
      {"resolve of a firing key", "resolve", firing, "resolved", kT0},
      {"resolve of a resolved key", "resolve", resolvedNow, std::nullopt},
      {"resolve of an unknown key", "resolve", std::nullopt, std::nullopt},
      {"acknowledge", "acknowledge", firing, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alerts::Event e = trigger;
    e.action = c.action;
    auto p = alerts::eventPayload(e, c.stored, now);
    // This must be an ASSERT: a payload where none is expected would go on to read c.status, which
    // is empty in that case.
    ASSERT_EQ(p.has_value(), c.status.has_value());
    if (!p) continue;
    EXPECT_EQ(p->groupKey, "event:k");
    EXPECT_TRUE(p->groupLabels.empty());
    ASSERT_EQ(p->alerts.size(), 1u);
    const alerts::amAlert& a = p->alerts[0];
    // The fingerprint equals the group key, so each dedup key maps to one alert in a group of its
    // own.
    EXPECT_EQ(a.fingerprint, "event:k");
    EXPECT_EQ(a.status, *c.status);
    EXPECT_EQ(a.startsAt, c.startsAt);
    // A resolve keeps what the trigger stored and ends now.
    if (c.action == "resolve") {
      // Reading c.stored is fine here because the one resolve that yields a payload is that of the
      // firing key. The labels stay "Old" although the event carries the summary "S".
      EXPECT_EQ(a.labels, c.stored->labels);
      EXPECT_EQ(a.endsAt, now);
    } else {
      // For a trigger the alertname comes from the event's summary, replacing the stored "Old"
      // even when the key is already firing.
      EXPECT_EQ(incidents::labelValue(a.labels, "alertname"), "S");
      EXPECT_FALSE(a.endsAt);
    }
  }
}

}  // namespace
}  // namespace mirvak::test
