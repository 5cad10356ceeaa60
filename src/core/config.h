#pragma once
// The static configuration, read once from the environment at start.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"

namespace mirvak {

struct OIDC {
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;
  std::string Name;
  std::vector<std::string> Scopes;
  std::string UsernameClaim;
  std::string EmailClaim;
  std::string GroupsClaim;
  bool TrustEmail = false;
  std::vector<std::string> AllowedGroups;
  std::string AdminGroup;
  Duration SessionMaxAge{};

  bool Enabled() const { return !Issuer.empty(); }
};

// Outgoing e-mail (MIRVAK_SMTP_*): smtp:// with STARTTLS when offered (and
// required once a user logs in), or smtps://; the password is sent to the
// mail server only, never logged.
struct SmtpConfig {
  std::string URL;
  std::string From;
  std::string User;
  std::string Password;
  // PEM file of the authorities trusted for the mail server's certificate
  // (a relay with a private one); empty trusts the system's.
  std::string CAFile;

  bool enabled() const { return !URL.empty() && !From.empty(); }
};

struct Config {
  std::string Addr;
  std::string DSN;
  Duration ArchiveAfter{};
  Duration StaleAfter{};
  std::string NtfyURL;
  std::string NtfyToken;
  std::string NtfyFallbackTopic;
  std::string PublicURL;
  Duration NotifyRepeat{};
  bool DisablePasswordLogin = false;
  std::string OperatorKey;
  int64_t TrustedProxies = 1;
  OIDC Oidc;
  bool OperatorMode = false;
  // Open client connections at most; 0 derives the cap from the open-file
  // limit (core/descriptors.h).
  int64_t MaxConnections = 0;
  // Open connections from one client address at most; 0 sets no such cap.
  int64_t MaxConnectionsPerClient = 256;
  SmtpConfig Smtp;
  // Threads serving connections at most; 0 gives one per core the process
  // may run on.
  int64_t IOThreads = 0;

  // PublicURL without its trailing slashes: what every link, redirect and
  // page built from the public address starts with.
  std::string publicBase() const;
};

// What the paging side needs, built from Config at start.
struct NotifyConfig {
  std::string BaseURL;
  std::string Token;
  std::string FallbackTopic;
  std::string PublicURL;
  Duration RepeatEvery{};
  SmtpConfig Smtp;

  // As Config::publicBase.
  std::string publicBase() const;
};

// Reads every MIRVAK_ variable; never fails (malformed values give defaults).
Config Load();
// The first failing rule's message, or nullopt when the configuration is usable.
std::optional<std::string> Validate(const Config& c);
NotifyConfig notifyConfigFrom(const Config& c);

// The readers, given the variable name and a default.
std::string envRaw(const char* name);
std::string envStr(const char* name, std::string_view def);
int64_t envInteger(const char* name, int64_t def);
std::vector<std::string> envList(const char* name, std::string_view def);
bool envBoolean(const char* name, bool def);
Duration envDuration(const char* name, Duration def);

}  // namespace mirvak
