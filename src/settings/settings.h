#pragma once
// Runtime settings stored in the database: three durations and the sign-up
// mode, read at every use (no cache) so that a change applies at once to
// every instance and worker.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/duration.h"
#include "db/db.h"

namespace mirvak::settings {

// One duration an administrator may edit, with its bounds in whole seconds.
struct EditableSetting {
  const char* key;
  int64_t minSeconds;
  int64_t maxSeconds;
  const char* label;
  mirvak::Duration Config::*seed;  // the configured value: seed and fallback
};

// Fixed at build time, in the order they are listed.
const std::vector<EditableSetting>& editableSettings();
const EditableSetting* findEditable(std::string_view key);

inline constexpr const char* kSignupModeKey = "signup_mode";

class Settings {
 public:
  explicit Settings(db::querier& q) : q_(q) {}
  // The stored whole seconds of key, or fallback when absent or unreadable.
  mirvak::Duration Duration(std::stop_token st, std::string_view key, mirvak::Duration fallback);

 private:
  db::querier& q_;
};

// "open" or "invite_only" (the default for anything else, and when the
// database cannot be read: the closed choice).
std::string signupMode(db::querier& q);
// The same, but a database failure propagates: for a sign-up, which must
// not be refused as invite-only because of an outage.
std::string storedSignupMode(db::querier& q);

// Seeds the three duration settings from the configuration, keeping stored ones.
void SeedSettings(std::stop_token st, db::querier& q, const Config& cfg);

// Writes the given key/value pairs in one transaction.
void storeSettings(db::Pool& pool, std::stop_token st, const std::vector<std::pair<std::string, std::string>>& updates);

// Whole seconds as a duration, saturating instead of wrapping.
mirvak::Duration secondsToDuration(int64_t s);
int64_t wholeSeconds(mirvak::Duration d);

}  // namespace mirvak::settings
