#include "admin/settings.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "core/time.h"
#include "http/helpers.h"

namespace mirvak::admin {

namespace {

using std::chrono::seconds;

struct editableSetting {
  const char* key;
  int64_t minSeconds;
  int64_t maxSeconds;
  const char* label;
  mirvak::Duration Config::*seed;  // the configured value: seed and fallback
};

// Fixed at build time; the order is the order GET lists them in.
const std::vector<editableSetting>& editableSettings() {
  static const std::vector<editableSetting> table = {
      {"notify_repeat_seconds", 0, 86400,
       "how long an incident may sit unacknowledged before it is paged again; 0 disables reminders",
       &Config::NotifyRepeat},
      {"stale_after_seconds", 300, 2592000,
       "how long a firing alert may go without a refreshing webhook before the sweeper resolves it",
       &Config::StaleAfter},
      {"archive_after_seconds", 60, 31536000,
       "how long a resolved alert or incident stays in the default list", &Config::ArchiveAfter},
  };
  return table;
}

const editableSetting* findEditable(std::string_view key) {
  for (const auto& s : editableSettings()) {
    if (key == s.key) return &s;
  }
  return nullptr;
}

constexpr const char* kSignupModeKey = "signup_mode";
constexpr const char* kSignupModeDescription =
    "who may create an account: invite_only means a link from a team owner, open means "
    "anybody who can reach this server";

constexpr std::string_view kSelectSetting = "SELECT value FROM settings WHERE key = $1";
constexpr std::string_view kSeedSetting =
    "INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING";
constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings (key, value, updated_at) VALUES ($1, $2, $3) "
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at";

// Whole seconds as a duration; values beyond what a duration can hold
// saturate instead of wrapping into nonsense (or a negative interval).
mirvak::Duration secondsToDuration(int64_t s) {
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (s > limit) return mirvak::Duration::max();
  if (s < -limit) return mirvak::Duration::min();
  return std::chrono::duration_cast<mirvak::Duration>(seconds(s));
}

int64_t wholeSeconds(mirvak::Duration d) {
  return std::chrono::duration_cast<seconds>(d).count();  // truncates toward zero
}

// The number in v truncated toward zero, checked against [lo, hi]; nullopt
// when outside (comparisons happen before any narrowing, so huge values
// cannot wrap into range).
std::optional<int64_t> truncatedInRange(const json::value& v, int64_t lo, int64_t hi) {
  if (v.is_int64()) {
    int64_t n = v.get_int64();
    if (n < lo || n > hi) return std::nullopt;
    return n;
  }
  if (v.is_uint64()) {
    uint64_t n = v.get_uint64();
    if (hi < 0 || n > static_cast<uint64_t>(hi)) return std::nullopt;
    int64_t s = static_cast<int64_t>(n);
    if (s < lo) return std::nullopt;
    return s;
  }
  double t = std::trunc(v.get_double());
  if (!(t >= static_cast<double>(lo) && t <= static_cast<double>(hi))) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::string boundsMessage(const editableSetting& s) {
  return std::string(s.key) + " must be between " +
         formatDuration(secondsToDuration(s.minSeconds)) + " and " +
         formatDuration(secondsToDuration(s.maxSeconds));
}

}  // namespace

mirvak::Duration Settings::Duration(std::stop_token, std::string_view key,
                                    mirvak::Duration fallback) {
  std::optional<std::string> text;
  try {
    auto row = q_.queryRow(kSelectSetting, key);
    if (!row) return fallback;
    text = row->text(0);
  } catch (const std::exception&) {
    return fallback;
  }
  auto n = parseInt64(*text);
  if (!n) return fallback;
  return secondsToDuration(*n);
}

std::string signupMode(db::querier& q) {
  try {
    auto row = q.queryRow(kSelectSetting, std::string_view(kSignupModeKey));
    if (row) {
      std::string v = row->text(0);
      if (v == "open" || v == "invite_only") return v;
    }
  } catch (const std::exception&) {
  }
  return "invite_only";
}

void SeedSettings(std::stop_token, db::querier& q, const Config& cfg) {
  for (const auto& s : editableSettings()) {
    q.exec(kSeedSetting, std::string_view(s.key), std::to_string(wholeSeconds(cfg.*(s.seed))));
  }
}

Handler handleGetSettings(std::shared_ptr<db::Pool> pool, Config cfg) {
  return [pool, cfg](Request& r, Response& w) {
    Settings settings(*pool);

    json::object editable;
    for (const auto& s : editableSettings()) {
      json::object v;
      v["seconds"] = wholeSeconds(settings.Duration(r.cancel, s.key, cfg.*(s.seed)));
      v["description"] = s.label;
      v["min_seconds"] = s.minSeconds;
      v["max_seconds"] = s.maxSeconds;
      editable[s.key] = std::move(v);
    }

    // The token itself is never shown, only whether one is set.
    json::object fromEnv;
    fromEnv["ntfy_url"] = cfg.NtfyURL;
    fromEnv["ntfy_configured"] = cfg.NtfyURL.empty() ? "false" : "true";
    fromEnv["ntfy_token_set"] = cfg.NtfyToken.empty() ? "false" : "true";
    fromEnv["public_url"] = cfg.PublicURL;
    fromEnv["listen_address"] = cfg.Addr;

    json::object signup;
    signup["value"] = signupMode(*pool);
    signup["options"] = json::array{"invite_only", "open"};
    signup["description"] = kSignupModeDescription;
    json::object choices;
    choices[kSignupModeKey] = std::move(signup);

    json::object out;
    out["editable"] = std::move(editable);
    out["from_env"] = std::move(fromEnv);
    out["choices"] = std::move(choices);
    respond(w, 200, out);
  };
}

Handler handleSetSettings(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    json::value body;
    if (decodeJSONValueLimit(r, body, kDefaultBodyLimit)) {
      respond(w, 400, errResp("invalid request body"));
      return;
    }
    if (body.is_null()) {
      respond(w, 400, errResp("no settings given"));
      return;
    }
    if (!body.is_object()) {
      respond(w, 400, errResp("invalid request body"));
      return;
    }
    const json::object& obj = body.get_object();
    if (obj.empty()) {
      respond(w, 400, errResp("no settings given"));
      return;
    }

    // Everything is validated before anything is written.
    std::vector<std::pair<std::string, std::string>> updates;
    for (const auto& kv : obj) {
      std::string key(kv.key());
      const json::value& v = kv.value();
      if (key == kSignupModeKey) {
        if (!v.is_string() || (v.get_string() != "open" && v.get_string() != "invite_only")) {
          respond(w, 400, errResp("signup_mode must be invite_only or open"));
          return;
        }
        updates.emplace_back(key, std::string(v.get_string()));
        continue;
      }
      const editableSetting* s = findEditable(key);
      if (!s) {
        respond(w, 400, errResp("unknown setting: " + key));
        return;
      }
      if (!v.is_number()) {
        respond(w, 400, errResp(key + " must be a number of seconds"));
        return;
      }
      auto secs = truncatedInRange(v, s->minSeconds, s->maxSeconds);
      if (!secs) {
        respond(w, 400, errResp(boundsMessage(*s)));
        return;
      }
      updates.emplace_back(key, std::to_string(*secs));
    }

    try {
      db::Tx tx(*pool, r.cancel);
      int64_t now = nowUnix();
      for (const auto& [key, value] : updates) tx.exec(kUpsertSetting, key, value, now);
      tx.commit();
    } catch (const std::exception& e) {
      serverError(w, r, e);
      return;
    }
    w.status = 204;
  };
}

}  // namespace mirvak::admin
