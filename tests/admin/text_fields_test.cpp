// Every text a route of the server takes, sent with a NUL character and
// sent far too long: each answers 400 with a message that names the field,
// never 500 and never a silent success.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "support/api.h"
#include "support/seed.h"
#include "support/testdb.h"

namespace mirvak::test {
namespace {

// Seeds one small instance, then walks a table of routes and replaces one text field per row with
// a bad value. A row says where the field travels, which bad values apply and what else the
// request needs to be valid. fill puts the seeded ids into paths and bodies, and the loop builds a
// query string or a JSON body from the row. Rows share one database, so they rely on the earlier
// requests having been refused.
enum class Where { Body, BodyArray, Query };
enum Probe { Nul = 1, Oversized = 2, Both = 3 };

// An aggregate with defaults at the end, so a row may stop after the field name: it then means a
// JSON body that is otherwise empty, tried with both bad values.
struct Row {
  const char* method;
  std::string path;  // "{team}", "{integration}", "{incident}", "{key}" are filled in
  std::string field;
  Where where = Where::Body;
  // A bit mask: Both (3) is Nul (1) plus Oversized (2), so the loop can test a single probe with
  // &.
  Probe probes = Both;
  std::string base = "{}";  // the rest of a valid body
};

// Replaces placeholders until none is left, searching from the start after each replacement. A
// value that contained its own key would therefore loop for ever. With root's id 1,
// {"user_id":{user}} becomes {"user_id":1}.
std::string fill(std::string s, const std::map<std::string, std::string>& ids) {
  for (const auto& [k, v] : ids)
    for (size_t p; (p = s.find(k)) != std::string::npos;) s.replace(p, k.size(), v);
  return s;
}

TEST(TextFields, EveryRouteRefusesNulAndOversizedTextNamingTheField) {
  TestDB db;
  const int64_t team = seed::team(*db, "ops");
  const seed::Keyed root = seed::person(*db, "root", {.admin = true});
  seed::member(*db, team, root.id, "owner");
  // The seed helper returns the key that stands in the webhook path, not the row id. The id is
  // read back by a query without a WHERE, which relies on this being the only integration.
  const std::string hookKey = seed::integration(*db, team);
  const int64_t integration = seed::count(*db, "SELECT id FROM integrations");
  const int64_t incident = seed::incident(*db, team);
  const int64_t account = seed::serviceAccount(*db, "bot", team).id;
  const std::map<std::string, std::string> ids = {
      {"{team}", std::to_string(team)},         {"{integration}", std::to_string(integration)},
      {"{incident}", std::to_string(incident)}, {"{key}", hookKey},
      {"{user}", std::to_string(root.id)},      {"{account}", std::to_string(account)}};
  Handler h = testRouter(db, testConfig("http://mirvak.test"));

  // Shared by four signup rows. Three overwrite a field that is already here; the invite row adds
  // one.
  const std::string signupBody = R"({"username":"nina","email":"nina@example.test",)"
                                 R"("password":"correct horse battery","team_name":"new"})";
  const std::vector<Row> rows = {
      {"POST", "/api/bootstrap", "username", Where::Body, Both, R"({"email":"r@x"})"},
      {"POST", "/api/bootstrap", "email", Where::Body, Both, R"({"username":"r"})"},
      {"POST", "/api/signup", "username", Where::Body, Both, signupBody},
      {"POST", "/api/signup", "email", Where::Body, Both, signupBody},
      {"POST", "/api/signup", "team_name", Where::Body, Both, signupBody},
      {"POST", "/api/signup", "invite", Where::Body, Both, signupBody},
      {"POST", "/api/login", "username", Where::Body, Both, R"({"password":"correct horse battery"})"},
      {"POST", "/api/login", "password", Where::Body, Oversized, R"({"username":"root"})"},
      {"PUT", "/api/admin/settings", "signup_mode"},
      {"POST", "/api/teams", "name"},
      {"POST", "/api/teams", "external_id", Where::Body, Both, R"({"name":"x"})"},
      {"PUT", "/api/teams/{team}", "name"},
      {"POST", "/api/teams/{team}/members", "role", Where::Body, Both, R"({"user_id":{user}})"},
      {"POST", "/api/teams/{team}/invites", "role"},
      {"POST", "/api/teams/{team}/integrations", "name"},
      {"POST", "/api/teams/{team}/integrations", "kind", Where::Body, Both, R"({"name":"x"})"},
      {"PATCH", "/api/teams/{team}/integrations/{integration}", "name"},
      {"POST", "/api/incidents/{incident}/resolve", "resolution"},
      {"POST", "/api/incidents/{incident}/snooze", "duration"},
      {"POST", "/api/incidents/{incident}/snooze", "until"},
      {"POST", "/api/incidents/{incident}/notes", "content"},
      {"POST", "/api/teams/{team}/schedule", "dates", Where::BodyArray, Both, R"({"user_id":{user}})"},
      // A long group key is no bad input (it is stored whatever its length).
      {"POST", "/api/integrations/{key}/alertmanager", "groupKey", Where::Body, Nul,
       R"({"version":"4","status":"firing","alerts":[]})"},
      {"GET", "/api/incidents", "status", Where::Query, Nul, ""},
      {"GET", "/api/incidents", "severity", Where::Query, Nul, ""},
      {"GET", "/api/incidents", "cluster", Where::Query, Nul, ""},
      {"GET", "/api/alerts", "status", Where::Query, Nul, ""},
      {"GET", "/api/alerts", "name", Where::Query, Nul, ""},
      {"GET", "/api/teams/{team}/schedule", "from", Where::Query, Nul, ""},
      {"GET", "/api/stats/alerts", "from", Where::Query, Nul, ""},
      {"GET", "/api/signup", "invite", Where::Query, Nul, ""},
      {"GET", "/api/service-accounts", "name", Where::Query, Nul, ""},
      {"POST", "/api/service-accounts", "name", Where::Body, Both, R"({"scope":"instance"})"},
      {"POST", "/api/service-accounts", "scope", Where::Body, Both, R"({"name":"x"})"},
      {"POST", "/api/service-accounts/{account}/keys", "name"},
      {"PUT", "/api/users/{user}/notify", "ntfy_topic"},
      {"PUT", "/api/users/{user}/password", "password", Where::Body, Oversized},
      {"PUT", "/api/users/{user}/password", "current_password", Where::Body, Oversized,
       R"({"password":"long enough password"})"},
      {"POST", "/api/users/{user}/api-keys", "name"},
      {"POST", "/api/users", "username", Where::Body, Both, R"({"email":"n@example.test"})"},
      {"POST", "/api/users", "email", Where::Body, Both, R"({"username":"n"})"},
  };

  // The length is given because a plain C string would end at the NUL and leave just "a".
  const std::string nul = std::string("a\0b", 3);
  const std::string oversized(1'000'000, 'x');
  for (const Row& row : rows) {
    for (Probe probe : {Nul, Oversized}) {
      // A row limited to Nul skips the second round, since 1 & 2 is 0; a Both row runs twice,
      // since 3 & 1 and 3 & 2 are both non-zero.
      if (!(row.probes & probe)) continue;
      const std::string value = probe == Nul ? nul : oversized;
      const std::string label =
          std::string(row.method) + " " + row.path + " " + row.field + (probe == Nul ? " (NUL)" : " (oversized)");
      std::string target = fill(row.path, ids);
      std::string body;
      if (row.where == Where::Query) {
        // The NUL goes into the URL percent-encoded, and the server has to decode it before it can
        // refuse it.
        target += "?" + row.field + "=" + (probe == Nul ? std::string("a%00b") : oversized);
      } else {
        // Placeholders are filled before parsing, because a bare {user} is not valid JSON.
        json::value v = json::parse(fill(row.base, ids));
        json::value text = json::string(value);
        // Assigning by key overwrites the field or adds it, so the rest of the body stays valid
        // and the refusal can be pinned on this field. Serializing escapes the NUL, which keeps
        // the body well-formed JSON.
        v.as_object()[row.field] = row.where == Where::BodyArray ? json::value(json::array{text}) : text;
        body = json::serialize(v);
      }
      // Root is both admin and owner of the team, so a missing right should not answer before the
      // text check does.
      Response w = as(h, bearer(root.key)).send(row.method, target, body);
      const std::string error = errorOf(w);
      SCOPED_TRACE(label);
      EXPECT_EQ(w.status, 400) << clip(w.body, 200);
      EXPECT_NE(error.find(row.field), std::string::npos) << "the message names the field: " << clip(error, 200);
    }
  }
}

}  // namespace
}  // namespace mirvak::test
