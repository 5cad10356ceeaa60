#pragma once
// Runtime settings stored in the database: three durations and the sign-up
// mode, readable at every use (no cache) and editable by administrators.
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/duration.h"
#include "db/db.h"
#include "http/request.h"

namespace mirvak::admin {

class Settings {
 public:
  explicit Settings(db::querier& q) : q_(q) {}
  // The stored whole seconds of key, or fallback when absent or unreadable.
  mirvak::Duration Duration(std::stop_token st, std::string_view key, mirvak::Duration fallback);

 private:
  db::querier& q_;
};

// "open" or "invite_only" (the default for anything else).
std::string signupMode(db::querier& q);

// Seeds the three duration settings from the configuration, keeping stored ones.
void SeedSettings(std::stop_token st, db::querier& q, const Config& cfg);

Handler handleGetSettings(std::shared_ptr<db::Pool> pool, Config cfg);
Handler handleSetSettings(std::shared_ptr<db::Pool> pool);

}  // namespace mirvak::admin
