/*
 * Shows and changes the settings of the installation. Reading puts together the editable
 * durations, the values that come from the configuration, and the signup mode with its choices.
 * Writing turns each key of the body into its stored text through settingValue, collects the
 * pairs, and hands them to storeSettings in one call. A refusal at any key leaves before that
 * call, so a body with one bad value changes nothing.
 */
#include "admin/settings.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "http/error.h"
#include "http/helpers.h"
#include "settings/settings.h"

namespace mirvak::admin {

namespace {

using settings::EditableSetting;

constexpr const char* kSignupModeDescription =
    "who may create an account: invite_only means a link from a team owner, open means "
    "anybody who can reach this server";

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
    // A negative hi has to be caught before the cast, which would turn it into a huge unsigned
    // number and let every value pass.
    uint64_t n = v.get_uint64();
    if (hi < 0 || n > static_cast<uint64_t>(hi)) return std::nullopt;
    int64_t s = static_cast<int64_t>(n);
    if (s < lo) return std::nullopt;
    return s;
  }
  // Truncation comes before the range check: with a lower bound of 60, 60.9 is taken as 60 and
  // 59.9 is refused as 59.
  double t = std::trunc(v.get_double());
  // Written as a negated test so that NaN, which fails every comparison, is refused as well.
  // Casting a double outside the range of int64_t would be undefined.
  if (!(t >= static_cast<double>(lo) && t <= static_cast<double>(hi))) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::string boundsMessage(const EditableSetting& s) {
  return std::string(s.key) + " must be between " + formatDuration(settings::secondsToDuration(s.minSeconds)) +
         " and " + formatDuration(settings::secondsToDuration(s.maxSeconds));
}

// The stored text of one key of the body, refused with 400 when it is no
// valid value for that key.
std::string settingValue(const std::string& key, const json::value& v) {
  // Handled before the lookup because this setting is a word, not a number of seconds.
  if (key == settings::kSignupModeKey) {
    if (!v.is_string() || (v.get_string() != "open" && v.get_string() != "invite_only"))
      refuse(400, "signup_mode must be invite_only or open");
    return std::string(v.get_string());
  }
  const EditableSetting* s = settings::findEditable(key);
  if (!s) refuse(400, "unknown setting: " + clip(key));  // echoed: bounded
  if (!v.is_number()) refuse(400, key + " must be a number of seconds");
  auto secs = truncatedInRange(v, s->minSeconds, s->maxSeconds);
  if (!secs) refuse(400, boundsMessage(*s));
  // Stored as decimal text in whole seconds: an accepted 90.7 becomes "90".
  return std::to_string(*secs);
}

}  // namespace

Handler handleGetSettings(std::shared_ptr<db::Pool> pool, Config cfg) {
  return [pool, cfg](Request& r, Response& w) {
    settings::Settings stored(*pool);

    json::object editable;
    for (const auto& s : settings::editableSettings()) {
      json::object v;
      // The seed is a pointer to a Config member, so each setting names the configuration field
      // that is passed along with its key.
      v["seconds"] = settings::wholeSeconds(stored.Duration(r.cancel, s.key, cfg.*(s.seed)));
      v["description"] = s.label;
      v["min_seconds"] = s.minSeconds;
      v["max_seconds"] = s.maxSeconds;
      editable[s.key] = std::move(v);
    }

    // The token itself is never shown, only whether one is set.
    json::object fromEnv;
    fromEnv["ntfy_url"] = cfg.NtfyURL;
    // These flags are the texts "true" and "false", not JSON booleans, so a client must compare
    // them as strings.
    fromEnv["ntfy_configured"] = cfg.NtfyURL.empty() ? "false" : "true";
    fromEnv["ntfy_token_set"] = cfg.NtfyToken.empty() ? "false" : "true";
    fromEnv["public_url"] = cfg.PublicURL;
    fromEnv["listen_address"] = cfg.Addr;

    json::object signup;
    signup["value"] = settings::signupMode(*pool);
    signup["options"] = json::array{"invite_only", "open"};
    signup["description"] = kSignupModeDescription;
    json::object choices;
    choices[settings::kSignupModeKey] = std::move(signup);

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
    if (decodeJSONValueLimit(r, body, kDefaultBodyLimit)) refuse(400, "invalid request body");
    // Null and {} get a message of their own; any other body that is not an object, such as [],
    // falls to the next check.
    if (body.is_null() || (body.is_object() && body.get_object().empty())) refuse(400, "no settings given");
    if (!body.is_object()) refuse(400, "invalid request body");

    // Everything is validated before anything is written.
    std::vector<std::pair<std::string, std::string>> updates;
    for (const auto& kv : body.get_object()) {
      std::string key(kv.key());
      updates.emplace_back(key, settingValue(key, kv.value()));
    }
    settings::storeSettings(*pool, r.cancel, updates);
    noContent(w);
  };
}

}  // namespace mirvak::admin
