#include "core/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirvak {
namespace {

using namespace std::chrono_literals;

const char* const kConfigVars[] = {
    "MIRVAK_ADDR",
    "MIRVAK_DB_DSN",
    "MIRVAK_ARCHIVE_AFTER",
    "MIRVAK_STALE_AFTER",
    "MIRVAK_NTFY_URL",
    "MIRVAK_NTFY_TOKEN",
    "MIRVAK_NTFY_FALLBACK_TOPIC",
    "MIRVAK_PUBLIC_URL",
    "MIRVAK_NOTIFY_REPEAT",
    "MIRVAK_PASSWORD_LOGIN",
    "MIRVAK_OPERATOR_KEY",
    "MIRVAK_TRUSTED_PROXIES",
    "MIRVAK_OPERATOR_MODE",
    "MIRVAK_OIDC_ISSUER",
    "MIRVAK_OIDC_CLIENT_ID",
    "MIRVAK_OIDC_CLIENT_SECRET",
    "MIRVAK_OIDC_NAME",
    "MIRVAK_OIDC_SCOPES",
    "MIRVAK_OIDC_USERNAME_CLAIM",
    "MIRVAK_OIDC_EMAIL_CLAIM",
    "MIRVAK_OIDC_GROUPS_CLAIM",
    "MIRVAK_OIDC_TRUST_EMAIL",
    "MIRVAK_OIDC_ALLOWED_GROUPS",
    "MIRVAK_OIDC_ADMIN_GROUP",
    "MIRVAK_OIDC_SESSION_MAX_AGE",
    "MIRVAK_MAX_CONNECTIONS",
    "MIRVAK_MAX_CONNECTIONS_PER_CLIENT",
    "MIRVAK_IO_THREADS",
};

// Clears every configuration variable for the guard's lifetime and puts the
// process environment back afterwards: the tests of one program share it.
class EnvGuard {
 public:
  // The value is copied into saved_ before unsetenv, because getenv returns a pointer into the
  // environment itself. A variable that is set but empty gives a non-null pointer, so it is saved
  // as an empty string and not taken for an unset one.
  EnvGuard() {
    for (const char* name : kConfigVars) {
      const char* v = std::getenv(name);
      if (v) saved_[name] = v;
      unsetenv(name);
    }
  }
  // A name without a saved value was unset at the start, so whatever a test put there is removed.
  // The others get their old value back; the last argument 1 makes setenv replace a value the test
  // left behind.
  ~EnvGuard() {
    for (const char* name : kConfigVars) {
      auto it = saved_.find(name);
      if (it == saved_.end()) unsetenv(name);
      else setenv(name, it->second.c_str(), 1);
    }
  }
  // A copy would restore the environment a second time, possibly in the middle of another guard's
  // lifetime.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Replaces an earlier value of the same name, which the validation cases rely on to override
  // their base setup. setenv copies the text, so a temporary string is fine.
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
  // Starts the next row from an empty configuration. It leaves saved_ alone, so the destructor can
  // still bring back the original values.
  void reset() {
    for (const char* name : kConfigVars) unsetenv(name);
  }

 private:
  // Holds only variables that were set when the guard was built; a missing key means "was unset".
  std::map<std::string, std::string> saved_;
};

using Strings = std::vector<std::string>;

TEST(Config, DefaultsWhenNothingIsSet) {
  EnvGuard env;
  Config c = Load();
  EXPECT_EQ(c.Addr, ":8080");
  EXPECT_EQ(c.DSN, "");
  EXPECT_EQ(c.ArchiveAfter, 168h);
  EXPECT_EQ(c.StaleAfter, 6h);
  EXPECT_EQ(c.NtfyURL, "");
  EXPECT_EQ(c.NtfyToken, "");
  EXPECT_EQ(c.NtfyFallbackTopic, "");
  EXPECT_EQ(c.PublicURL, "");
  EXPECT_EQ(c.NotifyRepeat, 15min);
  EXPECT_FALSE(c.DisablePasswordLogin);
  EXPECT_EQ(c.OperatorKey, "");
  EXPECT_EQ(c.TrustedProxies, 1);
  EXPECT_FALSE(c.OperatorMode);
  EXPECT_FALSE(c.Oidc.Enabled());
  EXPECT_EQ(c.Oidc.Issuer, "");
  EXPECT_EQ(c.Oidc.ClientID, "");
  EXPECT_EQ(c.Oidc.ClientSecret, "");
  EXPECT_EQ(c.Oidc.Name, "SSO");
  EXPECT_EQ(c.Oidc.Scopes, (Strings{"openid", "profile", "email"}));
  EXPECT_EQ(c.Oidc.UsernameClaim, "preferred_username");
  EXPECT_EQ(c.Oidc.EmailClaim, "email");
  EXPECT_EQ(c.Oidc.GroupsClaim, "groups");
  EXPECT_FALSE(c.Oidc.TrustEmail);
  EXPECT_TRUE(c.Oidc.AllowedGroups.empty());
  EXPECT_EQ(c.Oidc.AdminGroup, "");
  EXPECT_EQ(c.Oidc.SessionMaxAge, 12h);
  EXPECT_EQ(c.MaxConnections, 0);
  EXPECT_EQ(c.MaxConnectionsPerClient, 256);
  EXPECT_EQ(Validate(c), std::nullopt);
}

// One variable at a time: the value as set and what Load makes of it.
template <class T>
struct ReaderCase {
  const char* var;
  std::string value;
  T want;
};

// T has to be named by the caller, since it cannot be deduced from a braced list. field picks the
// member under test out of a freshly loaded Config. The reset before each row keeps the previous
// row's variable from hiding a wrong fallback, and a failing row prints its variable and value
// while the rest still run.
template <class T, class Field>
void checkReader(const std::vector<ReaderCase<T>>& cases, Field field) {
  EnvGuard env;
  for (const auto& c : cases) {
    env.reset();
    env.set(c.var, c.value);
    EXPECT_EQ(field(Load()), c.want) << c.var << "=\"" << c.value << '"';
  }
}

TEST(Config, IntegerReader) {
  checkReader<int64_t>(
      {
          {"MIRVAK_TRUSTED_PROXIES", " 2 ", 2},
          {"MIRVAK_TRUSTED_PROXIES", "\t3\n", 3},
          {"MIRVAK_TRUSTED_PROXIES", "+4", 4},
          {"MIRVAK_TRUSTED_PROXIES", "0", 0},
          {"MIRVAK_TRUSTED_PROXIES", "-0", 0},
          {"MIRVAK_TRUSTED_PROXIES", "-1", 1},
          {"MIRVAK_TRUSTED_PROXIES", "word", 1},
          {"MIRVAK_TRUSTED_PROXIES", "", 1},
          {"MIRVAK_TRUSTED_PROXIES", "   ", 1},
          {"MIRVAK_TRUSTED_PROXIES", "2x", 1},
          {"MIRVAK_TRUSTED_PROXIES", "1 2", 1},
          {"MIRVAK_TRUSTED_PROXIES", "1.5", 1},
          {"MIRVAK_TRUSTED_PROXIES", "++2", 1},
          {"MIRVAK_TRUSTED_PROXIES", "9223372036854775807", INT64_MAX},
          {"MIRVAK_TRUSTED_PROXIES", "9223372036854775808", 1},
      },
      [](const Config& c) { return c.TrustedProxies; });
  checkReader<int64_t>({{"MIRVAK_MAX_CONNECTIONS", "500", 500}, {"MIRVAK_MAX_CONNECTIONS", "-5", 0}},
                       [](const Config& c) { return c.MaxConnections; });
  checkReader<int64_t>({{"MIRVAK_MAX_CONNECTIONS_PER_CLIENT", "0", 0},
                        {"MIRVAK_MAX_CONNECTIONS_PER_CLIENT", "32", 32},
                        {"MIRVAK_MAX_CONNECTIONS_PER_CLIENT", "many", 256}},
                       [](const Config& c) { return c.MaxConnectionsPerClient; });
  checkReader<int64_t>({{"MIRVAK_IO_THREADS", "4", 4}, {"MIRVAK_IO_THREADS", "-1", 0}, {"MIRVAK_IO_THREADS", "all", 0}},
                       [](const Config& c) { return c.IOThreads; });
}

// Login is on by default, so only a recognised false word turns it off, whatever its case or
// surrounding blanks. "off" and "disabled" are not among those words and leave login enabled,
// hence false in the inverted field.
TEST(Config, BooleanReader) {
  checkReader<bool>(
      {
          // Password login is inverted into DisablePasswordLogin.
          {"MIRVAK_PASSWORD_LOGIN", "off", false},
          {"MIRVAK_PASSWORD_LOGIN", "disabled", false},
          {"MIRVAK_PASSWORD_LOGIN", "FALSE", true},
          {"MIRVAK_PASSWORD_LOGIN", " no ", true},
          {"MIRVAK_PASSWORD_LOGIN", "0", true},
          {"MIRVAK_PASSWORD_LOGIN", "false", true},
          {"MIRVAK_PASSWORD_LOGIN", "yes", false},
          {"MIRVAK_PASSWORD_LOGIN", "", false},
      },
      [](const Config& c) { return c.DisablePasswordLogin; });
  // Here the default is false, so a recognised true word is needed. "on", "2" and "t" are not
  // recognised and leave the mode off.
  checkReader<bool>(
      {
          {"MIRVAK_OPERATOR_MODE", "1", true},
          {"MIRVAK_OPERATOR_MODE", "Yes", true},
          {"MIRVAK_OPERATOR_MODE", "\tTRUE\n", true},
          {"MIRVAK_OPERATOR_MODE", "on", false},
          {"MIRVAK_OPERATOR_MODE", "2", false},
          {"MIRVAK_OPERATOR_MODE", "t", false},
      },
      [](const Config& c) { return c.OperatorMode; });
  // "maybe" is neither a true nor a false word, so the default false stands.
  checkReader<bool>(
      {
          {"MIRVAK_OIDC_TRUST_EMAIL", "true", true},
          {"MIRVAK_OIDC_TRUST_EMAIL", "maybe", false},
      },
      [](const Config& c) { return c.Oidc.TrustEmail; });
}

// Text that does not parse gives the variable's own default, here 6h. Zero is the one number that
// needs no unit. Unlike the integer and boolean readers this one does not trim, so " 1h" is
// refused, and it checks no range, so a negative duration comes through.
TEST(Config, DurationReader) {
  checkReader<Duration>(
      {
          {"MIRVAK_STALE_AFTER", "3600", 6h},  // no unit
          {"MIRVAK_STALE_AFTER", "1h", 1h},
          {"MIRVAK_STALE_AFTER", "0s", 0s},
          {"MIRVAK_STALE_AFTER", "0", 0s},
          {"MIRVAK_STALE_AFTER", "-5m", -5min},  // accepted as written
          {"MIRVAK_STALE_AFTER", "1.5h", 90min},
          {"MIRVAK_STALE_AFTER", "1h30m", 90min},
          {"MIRVAK_STALE_AFTER", " 1h", 6h},  // not trimmed
          {"MIRVAK_STALE_AFTER", "", 6h},
          {"MIRVAK_STALE_AFTER", "1d", 6h},
      },
      [](const Config& c) { return c.StaleAfter; });
  // The fallback belongs to the variable: a refused text gives 168h here, not the 6h of the block
  // above.
  checkReader<Duration>(
      {
          {"MIRVAK_ARCHIVE_AFTER", "72h", 72h},
          {"MIRVAK_ARCHIVE_AFTER", "week", 168h},
      },
      [](const Config& c) { return c.ArchiveAfter; });
  // "900" is refused for want of a unit. The result equals 900 seconds only because the default is
  // 15 minutes.
  checkReader<Duration>(
      {
          {"MIRVAK_NOTIFY_REPEAT", "90s", 90s},
          {"MIRVAK_NOTIFY_REPEAT", "900", 15min},
      },
      [](const Config& c) { return c.NotifyRepeat; });
  // "12" is not read as hours; it is refused, and 12h is the default.
  checkReader<Duration>(
      {
          {"MIRVAK_OIDC_SESSION_MAX_AGE", "30m", 30min},
          {"MIRVAK_OIDC_SESSION_MAX_AGE", "12", 12h},
      },
      [](const Config& c) { return c.Oidc.SessionMaxAge; });
}

// Runs of commas and spaces count as one separator and empty items are dropped, so " ,openid,,
// ,groups, " gives two scopes. Text of spaces alone counts as not set and gives the default
// scopes, whereas ",," is not blank but has no items, and so gives an empty list.
TEST(Config, ListReader) {
  checkReader<Strings>(
      {
          {"MIRVAK_OIDC_SCOPES", "openid,groups  email", {"openid", "groups", "email"}},
          {"MIRVAK_OIDC_SCOPES", "   ", {"openid", "profile", "email"}},
          {"MIRVAK_OIDC_SCOPES", "", {"openid", "profile", "email"}},
          {"MIRVAK_OIDC_SCOPES", "openid", {"openid"}},
          {"MIRVAK_OIDC_SCOPES", " ,openid,, ,groups, ", {"openid", "groups"}},
          {"MIRVAK_OIDC_SCOPES", "a\tb,c", {"a\tb", "c"}},  // only commas and spaces split
          {"MIRVAK_OIDC_SCOPES", "a\nb", {"a\nb"}},
          {"MIRVAK_OIDC_SCOPES", ",,", {}},
      },
      [](const Config& c) { return c.Oidc.Scopes; });
  // The default list is empty here, so unset, blank and empty text all come out the same.
  checkReader<Strings>(
      {
          {"MIRVAK_OIDC_ALLOWED_GROUPS", "", {}},
          {"MIRVAK_OIDC_ALLOWED_GROUPS", "  ", {}},
          {"MIRVAK_OIDC_ALLOWED_GROUPS", "ops, dev", {"ops", "dev"}},
      },
      [](const Config& c) { return c.Oidc.AllowedGroups; });
}

// The text fields by variable name.
std::string textField(const Config& c, std::string_view var) {
  // Holds pointers into c, which outlives the call, so only the matching field is copied.
  const std::pair<const char*, const std::string*> fields[] = {
      {"MIRVAK_ADDR", &c.Addr},
      {"MIRVAK_DB_DSN", &c.DSN},
      {"MIRVAK_NTFY_URL", &c.NtfyURL},
      {"MIRVAK_NTFY_TOKEN", &c.NtfyToken},
      {"MIRVAK_NTFY_FALLBACK_TOPIC", &c.NtfyFallbackTopic},
      {"MIRVAK_PUBLIC_URL", &c.PublicURL},
      {"MIRVAK_OPERATOR_KEY", &c.OperatorKey},
      {"MIRVAK_OIDC_ISSUER", &c.Oidc.Issuer},
      {"MIRVAK_OIDC_CLIENT_ID", &c.Oidc.ClientID},
      {"MIRVAK_OIDC_CLIENT_SECRET", &c.Oidc.ClientSecret},
      {"MIRVAK_OIDC_NAME", &c.Oidc.Name},
      {"MIRVAK_OIDC_USERNAME_CLAIM", &c.Oidc.UsernameClaim},
      {"MIRVAK_OIDC_EMAIL_CLAIM", &c.Oidc.EmailClaim},
      {"MIRVAK_OIDC_GROUPS_CLAIM", &c.Oidc.GroupsClaim},
      {"MIRVAK_OIDC_ADMIN_GROUP", &c.Oidc.AdminGroup},
  };
  // var is a string_view, so this compares characters and not addresses.
  for (const auto& [name, field] : fields)
    if (var == name) return *field;
  // Without this failure an unmapped variable would return "" and could pass a row that expects an
  // empty text. ADD_FAILURE is used because the fatal FAIL cannot appear in a function that
  // returns a value.
  ADD_FAILURE() << "no text field for " << var;
  return {};
}

// Pins which fields are trimmed and which are kept byte for byte. An address of one space shows
// the difference: it is not empty, so it stays " " instead of becoming ":8080".
TEST(Config, TextReaders) {
  const ReaderCase<std::string> cases[] = {
      // str: trimmed; blank gives the default.
      {"MIRVAK_OIDC_NAME", "  Corp SSO\t", "Corp SSO"},
      {"MIRVAK_OIDC_NAME", "   ", "SSO"},
      {"MIRVAK_OIDC_USERNAME_CLAIM", " sub ", "sub"},
      {"MIRVAK_OIDC_USERNAME_CLAIM", "", "preferred_username"},
      {"MIRVAK_OIDC_EMAIL_CLAIM", "mail", "mail"},
      {"MIRVAK_OIDC_GROUPS_CLAIM", "\n", "groups"},
      // Raw text is kept exactly; only the address has a default, only when empty.
      {"MIRVAK_ADDR", "", ":8080"},
      {"MIRVAK_ADDR", " ", " "},
      {"MIRVAK_ADDR", "127.0.0.1:9000", "127.0.0.1:9000"},
      {"MIRVAK_DB_DSN", " host=db ", " host=db "},
      {"MIRVAK_NTFY_URL", "https://ntfy.example.com/ ", "https://ntfy.example.com/ "},
      {"MIRVAK_NTFY_TOKEN", " tk_abc ", " tk_abc "},
      {"MIRVAK_NTFY_FALLBACK_TOPIC", "oncall ", "oncall "},
      {"MIRVAK_PUBLIC_URL", " https://mirvak.example.com", " https://mirvak.example.com"},
      {"MIRVAK_OIDC_CLIENT_ID", " id ", " id "},
      {"MIRVAK_OIDC_CLIENT_SECRET", " s3cret ", " s3cret "},
      {"MIRVAK_OIDC_ADMIN_GROUP", " admins", " admins"},
      // Trimmed raw text, no default.
      {"MIRVAK_OPERATOR_KEY", "  key  ", "key"},
      {"MIRVAK_OIDC_ISSUER", "\thttps://id.example.com \n", "https://id.example.com"},
      {"MIRVAK_OIDC_ISSUER", "   ", ""},
  };
  // Same cycle as checkReader, written out because the field to read changes with each row.
  EnvGuard env;
  for (const auto& c : cases) {
    env.reset();
    env.set(c.var, c.value);
    EXPECT_EQ(textField(Load(), c.var), c.want) << c.var << "=\"" << c.value << '"';
  }
}

const std::string kKey31(31, 'k');
const std::string kKey32(32, 'k');
constexpr const char* kRule1 = "MIRVAK_OPERATOR_KEY must be at least 32 characters";
constexpr const char* kRule22 =
    "MIRVAK_OIDC_CLIENT_ID and MIRVAK_OIDC_CLIENT_SECRET are required with MIRVAK_OIDC_ISSUER";
constexpr const char* kRule23 =
    "MIRVAK_PUBLIC_URL is required with MIRVAK_OIDC_ISSUER: it is the base of the redirect URI";
constexpr const char* kRule24 = "MIRVAK_OIDC_SESSION_MAX_AGE must be positive";
constexpr const char* kRule25 =
    "MIRVAK_PASSWORD_LOGIN=false with no MIRVAK_OIDC_ADMIN_GROUP leaves nobody able to "
    "administer the install";
constexpr const char* kRule31 = "MIRVAK_PASSWORD_LOGIN=false without MIRVAK_OIDC_ISSUER leaves no way to sign in";
constexpr const char* kRule32 = "MIRVAK_OIDC_* group settings are set but MIRVAK_OIDC_ISSUER is not";

using Env = std::vector<std::pair<const char*, std::string>>;

// A complete single sign-on setup plus the given variables.
Env withSSO(Env extra) {
  // The base values come first so that extra can override them. Each pair is applied in order, and
  // the later one wins.
  Env env = {{"MIRVAK_OIDC_ISSUER", "https://id.example.com/realms/main"},
             {"MIRVAK_OIDC_CLIENT_ID", "mirvak"},
             {"MIRVAK_OIDC_CLIENT_SECRET", "client-secret-value"},
             {"MIRVAK_PUBLIC_URL", "https://mirvak.example.com"}};
  // A name already in the base is appended, not merged: an extra MIRVAK_OIDC_ISSUER of
  // "id.example.com" is set after the full URL and replaces it. An empty extra value blanks the
  // base one, which is how the "no client id" row is made.
  for (auto& e : extra) env.push_back(e);
  return env;
}

TEST(Config, ValidateRulesInOrder) {
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> want;
  };
  // clang-format off
  const Case cases[] = {
      {"defaults", {}, std::nullopt},
      {"operator key 31", {{"MIRVAK_OPERATOR_KEY", kKey31}}, kRule1},
      {"operator key 32", {{"MIRVAK_OPERATOR_KEY", kKey32}}, std::nullopt},
      {"operator key padded to 35", {{"MIRVAK_OPERATOR_KEY", "  " + kKey31 + "  "}}, kRule1},
      {"operator key 32 padded", {{"MIRVAK_OPERATOR_KEY", " " + kKey32 + "\t"}}, std::nullopt},
      {"operator key blank", {{"MIRVAK_OPERATOR_KEY", "   "}}, std::nullopt},
      {"short key wins over a bad issuer",
       {{"MIRVAK_OPERATOR_KEY", kKey31}, {"MIRVAK_OIDC_ISSUER", "id.example.com"}},
       kRule1},
      {"bare host issuer",
       withSSO({{"MIRVAK_OIDC_ISSUER", "id.example.com"}}),
       "MIRVAK_OIDC_ISSUER \"id.example.com\" is not a URL"},
      {"host and port without scheme",
       withSSO({{"MIRVAK_OIDC_ISSUER", "localhost:8443"}}),
       "MIRVAK_OIDC_ISSUER \"localhost:8443\" is not a URL"},
      {"scheme without host",
       withSSO({{"MIRVAK_OIDC_ISSUER", "https://"}}),
       "MIRVAK_OIDC_ISSUER \"https://\" is not a URL"},
      {"issuer with a quote and a control character",
       withSSO({{"MIRVAK_OIDC_ISSUER", "https://id\".example.com/\x01"}}),
       "MIRVAK_OIDC_ISSUER \"https://id\\\".example.com/\\x01\" is not a URL"},
      {"bad issuer wins over missing client",
       {{"MIRVAK_OIDC_ISSUER", "id.example.com"}},
       "MIRVAK_OIDC_ISSUER \"id.example.com\" is not a URL"},
      {"issuer with port and path",
       withSSO({{"MIRVAK_OIDC_ISSUER", "http://127.0.0.1:5556/dex"}}),
       std::nullopt},
      {"no client id", withSSO({{"MIRVAK_OIDC_CLIENT_ID", ""}}), kRule22},
      {"no client secret", withSSO({{"MIRVAK_OIDC_CLIENT_SECRET", ""}}), kRule22},
      {"no public url", withSSO({{"MIRVAK_PUBLIC_URL", ""}}), kRule23},
      {"zero session cap", withSSO({{"MIRVAK_OIDC_SESSION_MAX_AGE", "0s"}}), kRule24},
      {"negative session cap", withSSO({{"MIRVAK_OIDC_SESSION_MAX_AGE", "-1h"}}), kRule24},
      {"unparsable session cap keeps the default",
       withSSO({{"MIRVAK_OIDC_SESSION_MAX_AGE", "forever"}}),
       std::nullopt},
      {"password login off, no admin group",
       withSSO({{"MIRVAK_PASSWORD_LOGIN", "false"}}),
       kRule25},
      {"password login off with admin group",
       withSSO({{"MIRVAK_PASSWORD_LOGIN", "false"}, {"MIRVAK_OIDC_ADMIN_GROUP", "admins"}}),
       std::nullopt},
      {"group settings with issuer",
       withSSO({{"MIRVAK_OIDC_ALLOWED_GROUPS", "ops,dev"}, {"MIRVAK_OIDC_ADMIN_GROUP", "admins"}}),
       std::nullopt},
      {"password login off without issuer", {{"MIRVAK_PASSWORD_LOGIN", "no"}}, kRule31},
      {"password login off wins over group settings",
       {{"MIRVAK_PASSWORD_LOGIN", "0"}, {"MIRVAK_OIDC_ALLOWED_GROUPS", "ops"}},
       kRule31},
      {"allowed groups without issuer", {{"MIRVAK_OIDC_ALLOWED_GROUPS", "ops"}}, kRule32},
      {"admin group without issuer", {{"MIRVAK_OIDC_ADMIN_GROUP", "admins"}}, kRule32},
      {"blank allowed groups without issuer", {{"MIRVAK_OIDC_ALLOWED_GROUPS", "  "}}, std::nullopt},
      {"client settings without issuer are ignored",
       {{"MIRVAK_OIDC_CLIENT_ID", "x"}, {"MIRVAK_OIDC_SESSION_MAX_AGE", "0s"}},
       std::nullopt},
  };
  // clang-format on
  EnvGuard guard;
  for (const auto& c : cases) {
    guard.reset();
    for (const auto& [name, value] : c.env) guard.set(name, value);
    auto got = Validate(Load());
    EXPECT_EQ(got, c.want) << c.name;
    if (!got) continue;
    // Secrets never reach the message.
    for (const auto& [name, value] : c.env) {
      std::string n = name;
      if (value.empty()) continue;
      if (n == "MIRVAK_OPERATOR_KEY" || n == "MIRVAK_OIDC_CLIENT_SECRET" || n == "MIRVAK_NTFY_TOKEN") {
        EXPECT_EQ(got->find(value), std::string::npos) << c.name;
      }
    }
  }
}

// Pins what Validate lets through: a range check added for one of these fields would fail here.
// The issuer stays empty, so the single sign-on rules do not apply.
TEST(Config, ValidateLeavesOtherFieldsUnchecked) {
  // No DSN, no ntfy address, odd durations: refused later or not at all.
  Config c;
  c.Addr = ":8080";
  c.ArchiveAfter = -1h;
  c.StaleAfter = 0s;
  c.NotifyRepeat = 0s;
  c.Oidc.SessionMaxAge = 0s;  // only checked with single sign-on on
  EXPECT_EQ(Validate(c), std::nullopt);
}

// Each field gets its own value, so mixed-up fields show, above all the two URLs: NtfyURL must
// land in BaseURL and PublicURL in PublicURL. The 20 minutes differ from the 15 that Load uses by
// default.
TEST(Config, NotifyConfigCopiesPagingFields) {
  Config c;
  c.NtfyURL = "https://ntfy.example.com";
  c.NtfyToken = "tk_secret";
  c.NtfyFallbackTopic = "oncall-fallback";
  c.PublicURL = "https://mirvak.example.com";
  c.NotifyRepeat = 20min;
  NotifyConfig n = notifyConfigFrom(c);
  EXPECT_EQ(n.BaseURL, "https://ntfy.example.com");
  EXPECT_EQ(n.Token, "tk_secret");
  EXPECT_EQ(n.FallbackTopic, "oncall-fallback");
  EXPECT_EQ(n.PublicURL, "https://mirvak.example.com");
  EXPECT_EQ(n.RepeatEvery, 20min);
}

// Every link and redirect is built on the one base, whatever number of
// slashes the address was configured with; the address itself stays as
// configured (the settings view shows it).
TEST(Config, PublicBaseDropsEveryTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://pager.example.com", "https://pager.example.com"},
      {"https://pager.example.com/", "https://pager.example.com"},
      {"https://pager.example.com///", "https://pager.example.com"},
      {"https://example.com/pager/", "https://example.com/pager"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [url, base] : cases) {
    SCOPED_TRACE(url);
    Config c;
    c.PublicURL = url;
    EXPECT_EQ(c.publicBase(), base);
    EXPECT_EQ(c.PublicURL, url);
    EXPECT_EQ(notifyConfigFrom(c).publicBase(), base);
  }
}

}  // namespace
}  // namespace mirvak
