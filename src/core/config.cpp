/*
 * Reads settings from environment variables. Load() builds a Config and reports no errors:
 * numbers, switches and durations it cannot read fall back to their defaults. Validate() looks for
 * settings that are unusable or contradict each other and returns a message for the first problem,
 * or nothing when it finds none. Load() does not call it, so that is up to the caller.
 * notifyConfigFrom() takes out the part that notifications use.
 */
#include "core/config.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "core/strings.h"
#include "core/url.h"

namespace mirvak {

namespace {

constexpr size_t kMinOperatorKeyLength = 32;

// Commas and spaces both separate, and empty pieces are dropped: "openid, profile" gives openid
// and profile. The loop runs one past the end so that the last piece is stored like the others.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == ' ') {
      if (i > start) out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Parsing alone is not enough: a mailto URI parses but has no authority. A bare host name fails
// for want of a scheme.
bool isURLWithHost(const std::string& s) {
  auto u = boost::urls::parse_uri(s);
  return u.has_value() && !u->scheme().empty() && u->has_authority() && !u->encoded_host().empty();
}

}  // namespace

std::string envRaw(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string envStr(const char* name, std::string_view def) {
  std::string raw = envRaw(name);
  // A view into raw, so raw has to stay alive until the copy is returned.
  std::string_view v = trimSpace(raw);
  if (v.empty()) return std::string(def);
  return std::string(v);
}

int64_t envInteger(const char* name, int64_t def) {
  std::string raw = envRaw(name);
  if (raw.empty()) return def;
  auto v = parseInt64(trimSpace(raw));
  // A negative number gets the default just like an unreadable one; 0 is a value and is kept.
  if (!v || *v < 0) return def;
  return *v;
}

std::vector<std::string> envList(const char* name, std::string_view def) {
  std::string raw = envRaw(name);
  // Blanks alone count as unset. A lone comma does not, and gives an empty list instead of the
  // default.
  if (trimSpace(raw).empty()) return splitList(def);
  return splitList(raw);
}

bool envBoolean(const char* name, bool def) {
  std::string v = toLower(trimSpace(envRaw(name)));
  if (v == "1" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "false") return false;
  // Unset variables end here, and so do words outside the two lists, such as on or off.
  return def;
}

Duration envDuration(const char* name, Duration def) {
  std::string raw = envRaw(name);
  if (raw.empty()) return def;
  return parseDuration(raw).value_or(def);
}

Config Load() {
  using namespace std::chrono_literals;
  Config c;
  c.Addr = envRaw("MIRVAK_ADDR");
  if (c.Addr.empty()) c.Addr = ":8080";
  c.DSN = envRaw("MIRVAK_DB_DSN");
  c.ArchiveAfter = envDuration("MIRVAK_ARCHIVE_AFTER", 168h);
  c.StaleAfter = envDuration("MIRVAK_STALE_AFTER", 6h);
  c.NtfyURL = envRaw("MIRVAK_NTFY_URL");
  c.NtfyToken = envRaw("MIRVAK_NTFY_TOKEN");
  c.NtfyFallbackTopic = envRaw("MIRVAK_NTFY_FALLBACK_TOPIC");
  c.PublicURL = envRaw("MIRVAK_PUBLIC_URL");
  c.NotifyRepeat = envDuration("MIRVAK_NOTIFY_REPEAT", 15min);
  // The variable says what is allowed and the field what is disabled, hence the negation: unset
  // reads as true and leaves password login on.
  c.DisablePasswordLogin = !envBoolean("MIRVAK_PASSWORD_LOGIN", true);
  // Trimmed before Validate() measures it, so surrounding blanks do not count towards the minimum
  // length.
  c.OperatorKey = std::string(trimSpace(envRaw("MIRVAK_OPERATOR_KEY")));
  c.TrustedProxies = envInteger("MIRVAK_TRUSTED_PROXIES", 1);
  c.OperatorMode = envBoolean("MIRVAK_OPERATOR_MODE", false);
  c.MaxConnections = envInteger("MIRVAK_MAX_CONNECTIONS", 0);
  c.MaxConnectionsPerClient = envInteger("MIRVAK_MAX_CONNECTIONS_PER_CLIENT", 256);
  c.Smtp.URL = std::string(trimSpace(envRaw("MIRVAK_SMTP_URL")));
  c.Smtp.From = std::string(trimSpace(envRaw("MIRVAK_SMTP_FROM")));
  c.Smtp.User = envRaw("MIRVAK_SMTP_USER");
  c.Smtp.Password = envRaw("MIRVAK_SMTP_PASSWORD");
  c.Smtp.CAFile = std::string(trimSpace(envRaw("MIRVAK_SMTP_CA_FILE")));
  c.IOThreads = envInteger("MIRVAK_IO_THREADS", 0);

  // A reference into c, so the assignments below fill the Config that is returned.
  OIDC& o = c.Oidc;
  o.Issuer = std::string(trimSpace(envRaw("MIRVAK_OIDC_ISSUER")));
  o.ClientID = envRaw("MIRVAK_OIDC_CLIENT_ID");
  o.ClientSecret = envRaw("MIRVAK_OIDC_CLIENT_SECRET");
  o.Name = envStr("MIRVAK_OIDC_NAME", "SSO");
  o.Scopes = envList("MIRVAK_OIDC_SCOPES", "openid profile email");
  o.UsernameClaim = envStr("MIRVAK_OIDC_USERNAME_CLAIM", "preferred_username");
  o.EmailClaim = envStr("MIRVAK_OIDC_EMAIL_CLAIM", "email");
  o.GroupsClaim = envStr("MIRVAK_OIDC_GROUPS_CLAIM", "groups");
  o.TrustEmail = envBoolean("MIRVAK_OIDC_TRUST_EMAIL", false);
  o.AllowedGroups = envList("MIRVAK_OIDC_ALLOWED_GROUPS", "");
  o.AdminGroup = envRaw("MIRVAK_OIDC_ADMIN_GROUP");
  o.SessionMaxAge = envDuration("MIRVAK_OIDC_SESSION_MAX_AGE", 12h);
  return c;
}

std::optional<std::string> Validate(const Config& c) {
  // Secrets (operator key, client secret, ntfy token) never appear in a
  // message: only the issuer is echoed.
  if (!c.OperatorKey.empty() && c.OperatorKey.size() < kMinOperatorKeyLength)
    return fmt::format("MIRVAK_OPERATOR_KEY must be at least {} characters", kMinOperatorKeyLength);
  // Without a URL the other mail settings are not checked. The comparison of the scheme is
  // case-sensitive.
  if (!c.Smtp.URL.empty()) {
    if (!c.Smtp.URL.starts_with("smtp://") && !c.Smtp.URL.starts_with("smtps://"))
      return "MIRVAK_SMTP_URL must start with smtp:// or smtps://";
    if (c.Smtp.From.empty()) return "MIRVAK_SMTP_FROM is required with MIRVAK_SMTP_URL";
  }

  const OIDC& o = c.Oidc;
  if (o.Enabled()) {
    if (!isURLWithHost(o.Issuer)) return fmt::format("MIRVAK_OIDC_ISSUER {} is not a URL", quote(o.Issuer));
    if (o.ClientID.empty() || o.ClientSecret.empty())
      return "MIRVAK_OIDC_CLIENT_ID and MIRVAK_OIDC_CLIENT_SECRET are required with MIRVAK_OIDC_ISSUER";
    if (c.PublicURL.empty())
      return "MIRVAK_PUBLIC_URL is required with MIRVAK_OIDC_ISSUER: it is the base of the redirect URI";
    // Load() replaces an unreadable duration with 12h, but a zero that was read as such gets as
    // far as this check.
    if (o.SessionMaxAge <= Duration::zero()) return "MIRVAK_OIDC_SESSION_MAX_AGE must be positive";
    if (c.DisablePasswordLogin && o.AdminGroup.empty())
      return "MIRVAK_PASSWORD_LOGIN=false with no MIRVAK_OIDC_ADMIN_GROUP leaves nobody able to "
             "administer the install";
    // Leaves here because the remaining checks are for OIDC being off, where disabling passwords
    // would lock everybody out.
    return std::nullopt;
  }
  if (c.DisablePasswordLogin) return "MIRVAK_PASSWORD_LOGIN=false without MIRVAK_OIDC_ISSUER leaves no way to sign in";
  if (!o.AdminGroup.empty() || !o.AllowedGroups.empty())
    return "MIRVAK_OIDC_* group settings are set but MIRVAK_OIDC_ISSUER is not";
  return std::nullopt;
}

std::string Config::publicBase() const { return std::string(withoutTrailingSlashes(PublicURL)); }

std::string NotifyConfig::publicBase() const { return std::string(withoutTrailingSlashes(PublicURL)); }

// PublicURL is passed on as written; publicBase() of the result strips the trailing slashes when
// it is asked.
NotifyConfig notifyConfigFrom(const Config& c) {
  NotifyConfig n;
  n.BaseURL = c.NtfyURL;
  n.Token = c.NtfyToken;
  n.Smtp = c.Smtp;
  n.FallbackTopic = c.NtfyFallbackTopic;
  n.PublicURL = c.PublicURL;
  n.RepeatEvery = c.NotifyRepeat;
  return n;
}

}  // namespace mirvak
