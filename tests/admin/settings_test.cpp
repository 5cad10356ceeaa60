/*
 * Sends requests to the admin settings endpoints and compares the answers with the rows of the
 * settings table, and calls the underlying readers directly as well. Rows can be planted straight
 * in the database, past the endpoint's checks, so the reading tests can work with values that a
 * PUT would refuse. Bounds are enforced when a setting is written through the API, not when it is
 * seeded or read. A test that changes cfg calls buildRouter() before its next request.
 */
#include "admin/settings.h"

#include <chrono>
#include <map>

#include "admin_fixture.h"
#include "http/error.h"
#include "settings/settings.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;

class SettingsAPI : public AdminAPI {
 protected:
  Principal root;

  void SetUp() override {
    AdminAPI::SetUp();
    root = user("root", true);
  }

  // The whole table comes back as a map, so an equality check also catches rows that should not be
  // there. The map sorts by key, which makes the unordered query harmless. Values stay text, as
  // stored.
  std::map<std::string, std::string> stored() {
    std::map<std::string, std::string> out;
    for (const auto& row : db->query("SELECT key, value FROM settings")) out[row.text(0)] = row.text(1);
    return out;
  }

  // Bypasses the endpoint's validation, so out-of-range or malformed text can be planted. On
  // conflict it replaces the value alone and leaves updated_at as it was.
  void store(const std::string& key, const std::string& value) {
    db->exec(
        "INSERT INTO settings (key, value) VALUES ($1, $2) "
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
        key, value);
  }

  // EXPECT rather than ASSERT, because ASSERT macros need a function that returns void. After a
  // failed request the body is therefore still parsed.
  json::value get() {
    Response w = as(root, "GET", "/api/admin/settings");
    EXPECT_EQ(w.status, 200) << w.body;
    return json::parse(w.body);
  }
};

// Fractions are cut towards zero before the bounds are checked: -0.5 becomes 0 and 86400.9 becomes
// 86400, both allowed, while 299.99 becomes 299 and misses the minimum of 300.
TEST_F(SettingsAPI, PutValidatesEveryKeyAgainstItsBounds) {
  struct Case {
    const char* body;
    int status;
    const char* error;        // for a refusal; nothing may change then
    const char* key = "";     // for an acceptance: the row to check
    const char* stored = "";  // and its stored text
  };
  // The table is not cleared between cases, so a refusal is compared with what earlier acceptances
  // left. That gives the mixed requests their force: signup_mode is invite_only by the time the
  // request with "open" and the unknown key arrives, so a partial write would show up as "open".
  // Likewise 600 would replace the stored 86400.
  const Case cases[] = {
      {R"({"notify_repeat_seconds":0})", 204, "", "notify_repeat_seconds", "0"},
      {R"({"notify_repeat_seconds":-1})", 400, "notify_repeat_seconds must be between 0s and 24h0m0s"},
      {R"({"notify_repeat_seconds":-0.5})", 204, "", "notify_repeat_seconds", "0"},
      {R"({"notify_repeat_seconds":86400})", 204, "", "notify_repeat_seconds", "86400"},
      {R"({"notify_repeat_seconds":86400.9})", 204, "", "notify_repeat_seconds", "86400"},
      {R"({"notify_repeat_seconds":86401})", 400, "notify_repeat_seconds must be between 0s and 24h0m0s"},
      {R"({"notify_repeat_seconds":"600"})", 400, "notify_repeat_seconds must be a number of seconds"},
      {R"({"notify_repeat_seconds":true})", 400, "notify_repeat_seconds must be a number of seconds"},
      {R"({"notify_repeat_seconds":null})", 400, "notify_repeat_seconds must be a number of seconds"},
      {R"({"notify_repeat_seconds":[600]})", 400, "notify_repeat_seconds must be a number of seconds"},
      {R"({"notify_repeat_seconds":{}})", 400, "notify_repeat_seconds must be a number of seconds"},
      {R"({"stale_after_seconds":299.99})", 400, "stale_after_seconds must be between 5m0s and 720h0m0s"},
      {R"({"stale_after_seconds":300.7})", 204, "", "stale_after_seconds", "300"},
      {R"({"stale_after_seconds":2592000})", 204, "", "stale_after_seconds", "2592000"},
      {R"({"stale_after_seconds":2592001})", 400, "stale_after_seconds must be between 5m0s and 720h0m0s"},
      {R"({"archive_after_seconds":59.9})", 400, "archive_after_seconds must be between 1m0s and 8760h0m0s"},
      {R"({"archive_after_seconds":60})", 204, "", "archive_after_seconds", "60"},
      {R"({"archive_after_seconds":31536000})", 204, "", "archive_after_seconds", "31536000"},
      {R"({"archive_after_seconds":31536001})", 400, "archive_after_seconds must be between 1m0s and 8760h0m0s"},
      // Huge numbers must not wrap around into the allowed range.
      {R"({"archive_after_seconds":1e300})", 400, "archive_after_seconds must be between 1m0s and 8760h0m0s"},
      {R"({"archive_after_seconds":18446744073709551615})", 400,
       "archive_after_seconds must be between 1m0s and 8760h0m0s"},
      {R"({"archive_after_seconds":18446744073709551616000})", 400,
       "archive_after_seconds must be between 1m0s and 8760h0m0s"},
      {R"({"notify_repeat_seconds":-9223372036854775808})", 400,
       "notify_repeat_seconds must be between 0s and 24h0m0s"},
      {R"({"signup_mode":"open"})", 204, "", "signup_mode", "open"},
      {R"({"signup_mode":"invite_only"})", 204, "", "signup_mode", "invite_only"},
      {R"({"signup_mode":"OPEN"})", 400, "signup_mode must be invite_only or open"},
      {R"({"signup_mode":1})", 400, "signup_mode must be invite_only or open"},
      {R"({"signup_mode":null})", 400, "signup_mode must be invite_only or open"},
      {R"({"signup_mode":"open","bogus":1})", 400, "unknown setting: bogus"},
      {R"({"notify_repeat_seconds":600,"stale_after_seconds":10})", 400,
       "stale_after_seconds must be between 5m0s and 720h0m0s"},
      {R"({})", 400, "no settings given"},
      {R"(null)", 400, "no settings given"},
      {R"([])", 400, "invalid request body"},
      {R"([{"signup_mode":"open"}])", 400, "invalid request body"},
      {R"("open")", 400, "invalid request body"},
      {R"({"signup_mode":)", 400, "invalid request body"},
      {"", 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Taken anew for each case, so that a refusal can be shown to have changed no key, not just
    // the one it names.
    auto before = stored();
    Response w = as(root, "PUT", "/api/admin/settings", c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.status == 204) {
      EXPECT_EQ(w.body, "");
      // operator[] yields "" for a missing row. No accepted case expects "", so a row that was not
      // written fails here.
      EXPECT_EQ(stored()[c.key], c.stored);
    } else {
      EXPECT_EQ(errorOf(w), c.error);
      EXPECT_EQ(stored(), before);
    }
  }
}

TEST_F(SettingsAPI, PutWritesAllKeysTogetherAndStampsThem) {
  // Read before the request, so it is a lower bound for the stamps whatever the request's
  // duration.
  int64_t before = nowUnix();
  Response w = as(root, "PUT", "/api/admin/settings",
                  R"({"notify_repeat_seconds":120,"stale_after_seconds":900,)"
                  R"("archive_after_seconds":3600,"signup_mode":"open"})");
  ASSERT_EQ(w.status, 204) << w.body;
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"archive_after_seconds", "3600"},
                                                          {"notify_repeat_seconds", "120"},
                                                          {"signup_mode", "open"},
                                                          {"stale_after_seconds", "900"}}));
  // If the oldest stamp is not earlier than the start, none of the stamps is.
  auto row = db->queryRow("SELECT min(updated_at) FROM settings");
  EXPECT_GE(row->i64(0), before);
}

// The body is a valid change, so a PUT that slipped past the access check would leave a row behind
// and fail the final check for an empty table.
TEST_F(SettingsAPI, OnlyAdministratorsReachTheEndpoints) {
  Principal plain = user("plain");
  int64_t t = team("ops");
  Principal sa = serviceAccount("robot", t);
  for (const Principal* p : {&plain, &sa}) {
    for (const char* method : {"GET", "PUT"}) {
      Response w = as(*p, method, "/api/admin/settings", R"({"signup_mode":"open"})");
      EXPECT_EQ(w.status, 403) << method;
      EXPECT_EQ(errorOf(w), "administrator access required");
    }
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(SettingsAPI, FreshDatabaseSeedsAndShowsTheDefaults) {
  // signup_mode gets no row from seeding; the answer below still shows it as invite_only, which is
  // the reader's fallback.
  settings::SeedSettings({}, *db, cfg);
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"archive_after_seconds", "604800"},
                                                          {"notify_repeat_seconds", "900"},
                                                          {"stale_after_seconds", "21600"}}));
  cfg.NtfyURL = "https://ntfy.example.com";
  cfg.NtfyToken = "tk_secret_token_value";
  // The handlers take their configuration when they are built, so the ntfy fields set above need a
  // new router to appear in the answer.
  buildRouter();
  Response w = as(root, "GET", "/api/admin/settings");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  // Searches the entire body: the answer may say that a token is set, but must not carry its value
  // under any key.
  EXPECT_EQ(w.body.find("tk_secret_token_value"), std::string::npos);
  // Compared as text, which also pins the order of the keys, the trailing newline and the from_env
  // flags being the string "true" rather than a boolean.
  const std::string want =
      R"({"editable":{)"
      R"("notify_repeat_seconds":{"seconds":900,"description":"how long an incident may sit unacknowledged before it is paged again; 0 disables reminders","min_seconds":0,"max_seconds":86400},)"
      R"("stale_after_seconds":{"seconds":21600,"description":"how long a firing alert may go without a refreshing webhook before the sweeper resolves it","min_seconds":300,"max_seconds":2592000},)"
      R"("archive_after_seconds":{"seconds":604800,"description":"how long a resolved alert or incident stays in the default list","min_seconds":60,"max_seconds":31536000}},)"
      R"("from_env":{"ntfy_url":"https://ntfy.example.com","ntfy_configured":"true","ntfy_token_set":"true","public_url":"https://pager.example.com","listen_address":":8080"},)"
      R"("choices":{"signup_mode":{"value":"invite_only","options":["invite_only","open"],"description":"who may create an account: invite_only means a link from a team owner, open means anybody who can reach this server"}}})"
      "\n";
  EXPECT_EQ(w.body, want);
}

// A key that already has a row keeps it, so the second round of seeding changes nothing. The first
// round stores 90.7 seconds as 90.
TEST_F(SettingsAPI, SeedingNeverOverwritesAndAppliesNoBounds) {
  Config first = cfg;
  first.StaleAfter = 1min;           // below the 5-minute minimum: stored as given
  first.NotifyRepeat = 90s + 700ms;  // fractions are dropped
  settings::SeedSettings({}, *db, first);
  Config second = cfg;
  second.StaleAfter = 2h;
  second.NotifyRepeat = 5min;
  second.ArchiveAfter = 1h;
  // Replaces the value from the first seeding. The second configuration asks for 1h, so 3600 in
  // the table would mean that seeding had overwritten the change.
  store("archive_after_seconds", "7200");  // changed by an administrator in between
  settings::SeedSettings({}, *db, second);
  EXPECT_EQ(stored(),
            (std::map<std::string, std::string>{
                {"archive_after_seconds", "7200"}, {"notify_repeat_seconds", "90"}, {"stale_after_seconds", "60"}}));
  settings::Settings s(*db);
  // The stored 60 wins over the 6h fallback although a PUT would demand at least 300.
  EXPECT_EQ(s.Duration({}, "stale_after_seconds", 6h), 60s);
  auto editable = get().at("editable");
  EXPECT_EQ(editable.at("stale_after_seconds").at("seconds").as_int64(), 60);
  EXPECT_EQ(editable.at("notify_repeat_seconds").at("seconds").as_int64(), 90);
}

TEST_F(SettingsAPI, ReadersFallBackOnUnusableValues) {
  struct Case {
    std::optional<std::string> stored;  // nullopt: no row
    Duration want;
  };
  // Differs from the readable values in the table, so the result tells whether the row was used or
  // the fallback.
  const Duration fallback = 6h;
  // The whole text has to be an integer. A sign is accepted, but a fraction or a leading space
  // makes the value unusable instead of being trimmed or cut.
  const Case cases[] = {
      {std::nullopt, fallback},
      {"1800", 1800s},
      {"+30", 30s},
      {"-5", -5s},  // no bounds when reading
      {"abc", fallback},
      {"12.5", fallback},
      {" 900", fallback},
      {"", fallback},
      {"99999999999999999999", fallback},  // not a 64-bit integer
      // Representable seconds but too many nanoseconds: stays "very long".
      {"9223372036854775807", Duration::max()},
  };
  // One object serves the whole loop, so Duration must see the current row on each call and not
  // repeat an earlier answer.
  settings::Settings s(*db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(no row)"));
    // Without this the rows of earlier cases would remain, and the case without a row would not
    // test a missing one.
    db->exec("DELETE FROM settings");
    if (c.stored) store("stale_after_seconds", *c.stored);
    EXPECT_EQ(s.Duration({}, "stale_after_seconds", fallback), c.want);
  }

  // The GET endpoint has to cope with the same bad text: it shows its own default, 21600 seconds
  // or 6 hours, instead of failing.
  store("stale_after_seconds", "not a number");
  EXPECT_EQ(get().at("editable").at("stale_after_seconds").at("seconds").as_int64(), 21600);
}

// There is no trimming or case folding. Whatever is not exactly "open" reads as invite_only, the
// stricter mode, and the direct reader and the GET endpoint must agree on it.
TEST_F(SettingsAPI, SignupModeReadsOnlyTheTwoExactWords) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "invite_only"}, {"open", "open"},         {"invite_only", "invite_only"},
      {"OPEN", "invite_only"},       {" open", "invite_only"}, {"", "invite_only"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("(no row)"));
    db->exec("DELETE FROM settings");
    if (value) store("signup_mode", *value);
    EXPECT_EQ(settings::signupMode(*db), want);
    EXPECT_EQ(get().at("choices").at("signup_mode").at("value").as_string(), want);
  }
}

TEST_F(SettingsAPI, AnUnreachableDatabaseShowsTheFallbacks) {
  // A second pool on the same database, closed at once, so the fixture's own pool keeps working.
  auto dead = db::Pool::create(db.dsn());
  dead->close();
  settings::Settings s(*dead);
  // 42s is not a configured default, so getting it back shows that the caller's fallback is used.
  EXPECT_EQ(s.Duration({}, "archive_after_seconds", 42s), 42s);
  EXPECT_EQ(settings::signupMode(*dead), "invite_only");

  // Reading degrades to the defaults with a normal 200. The handler is built on the dead pool
  // directly instead of being reached through as().
  Response w = anonymous(admin::handleGetSettings(dead, cfg)).get("/api/admin/settings");
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = json::parse(w.body);
  EXPECT_EQ(v.at("editable").at("archive_after_seconds").at("seconds").as_int64(), 604800);
  EXPECT_EQ(v.at("choices").at("signup_mode").at("value").as_string(), "invite_only");

  // A write has nothing to fall back on, so it must report the failure and not answer 204 for a
  // change that was lost. The error boundary turns the handler's failure into the 503 answer.
  Response put = anonymous(withErrorBoundary(admin::handleSetSettings(dead)))
                     .put("/api/admin/settings", R"({"signup_mode":"open"})");
  EXPECT_EQ(put.status, 503);
  EXPECT_EQ(errorOf(put), "service unavailable");
}

}  // namespace
}  // namespace mirvak::test
