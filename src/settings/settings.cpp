/*
 * Keeps runtime settings as text rows in one table and converts the durations among them to and
 * from whole seconds. A fixed list ties each editable duration to its bounds and to the Config
 * member that seeds it. Seeding fills in missing rows, reads query the table afresh, and updates
 * overwrite rows together in one transaction.
 */
#include "settings/settings.h"

#include <chrono>
#include <limits>

#include "core/log.h"
#include "core/strings.h"
#include "core/time.h"

namespace mirvak::settings {

namespace {

using std::chrono::seconds;

constexpr std::string_view kSelectSetting = "SELECT value FROM settings WHERE key = $1";
// DO NOTHING lets a value changed by an administrator survive the next start, and lets two
// processes seed at once.
constexpr std::string_view kSeedSetting =
    "INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING";
constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings (key, value, updated_at) VALUES ($1, $2, $3) "
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at";

}  // namespace

// The bounds are only data here: neither storeSettings nor Settings::Duration applies them, so the
// caller must check before storing.
const std::vector<EditableSetting>& editableSettings() {
  static const std::vector<EditableSetting> table = {
      {"notify_repeat_seconds", 0, 86400,
       "how long an incident may sit unacknowledged before it is paged again; 0 disables reminders",
       &Config::NotifyRepeat},
      {"stale_after_seconds", 300, 2592000,
       "how long a firing alert may go without a refreshing webhook before the sweeper resolves it",
       &Config::StaleAfter},
      {"archive_after_seconds", 60, 31536000, "how long a resolved alert or incident stays in the default list",
       &Config::ArchiveAfter},
  };
  return table;
}

// The pointer stays valid because the table is static. Sign-up mode is not a duration, so its key
// gives nullptr.
const EditableSetting* findEditable(std::string_view key) {
  for (const auto& s : editableSettings()) {
    if (key == s.key) return &s;
  }
  return nullptr;
}

// The limit is 9223372036 s. Ten billion seconds would need 10^19 ns, beyond int64_t, and so
// becomes max().
mirvak::Duration secondsToDuration(int64_t s) {
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (s > limit) return mirvak::Duration::max();
  if (s < -limit) return mirvak::Duration::min();
  return std::chrono::duration_cast<mirvak::Duration>(seconds(s));
}

int64_t wholeSeconds(mirvak::Duration d) {
  return std::chrono::duration_cast<seconds>(d).count();  // truncates toward zero
}

// A stored 0 is a real value and is returned as zero, not replaced by the fallback.
mirvak::Duration Settings::Duration(std::stop_token, std::string_view key, mirvak::Duration fallback) {
  std::optional<db::Row> row;
  try {
    row = q_.queryRow(kSelectSetting, key);
  } catch (const Failure& e) {
    // The configured value keeps the caller working through an outage.
    logDebugf("settings: read {}: {}", key, e.what());
    return fallback;
  }
  if (!row) return fallback;
  auto n = parseInt64(db::single<std::string>(*row));
  if (!n) return fallback;
  return secondsToDuration(*n);
}

std::string storedSignupMode(db::querier& q) {
  auto row = q.queryRow(kSelectSetting, std::string_view(kSignupModeKey));
  if (row) {
    std::string v = db::single<std::string>(*row);
    // The match is exact: "Open" counts as invite_only.
    if (v == "open" || v == "invite_only") return v;
  }
  return "invite_only";
}

std::string signupMode(db::querier& q) {
  try {
    return storedSignupMode(q);
  } catch (const Failure& e) {
    logDebugf("settings: read {}: {}", kSignupModeKey, e.what());
    return "invite_only";
  }
}

void SeedSettings(std::stop_token, db::querier& q, const Config& cfg) {
  for (const auto& s : editableSettings()) {
    // The member pointer picks the field: an ArchiveAfter of 90 s is stored as "90".
    q.exec(kSeedSetting, std::string_view(s.key), std::to_string(wholeSeconds(cfg.*(s.seed))));
  }
}

void storeSettings(db::Pool& pool, std::stop_token st,
                   const std::vector<std::pair<std::string, std::string>>& updates) {
  db::Tx tx(pool, st);
  const int64_t now = nowUnix();
  // If one write throws, commit() is not reached. With a repeated key the later pair wins.
  for (const auto& [key, value] : updates) tx.exec(kUpsertSetting, key, value, now);
  tx.commit();
}

}  // namespace mirvak::settings
