#pragma once
// Single sign-on through an OpenID Connect provider: discovery, the
// authorization-code flow with PKCE (S256), state and nonce, the code
// exchange and ID-token verification (oidc_jwt.h); the mapping of a verified
// identity to a local account, and the grants its groups carry (instance
// access, administrator, team roles).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "db/db.h"
#include "http/request.h"
#include "identity/auth.h"
#include "identity/oidc_jwt.h"

namespace mirvak::identity {

inline constexpr std::string_view kOIDCStateCookie = "mirvak_oidc_state";
inline constexpr int64_t kOIDCLoginLifetime = 600;
// Sign-in starts from one address within the throttle window before 429.
inline constexpr int kOIDCStartLimit = 30;

// A sign-in refused for a reason the person is shown (the console reads the
// code from "?sso_error=").
struct ssoError : std::runtime_error {
  explicit ssoError(std::string c) : std::runtime_error("sso: " + c), code(std::move(c)) {}
  std::string code;
};

// A failure talking to the provider or accepting what it sent. Its text
// never holds a code, a token or the client secret.
struct OIDCFailure : Failure {
  using Failure::Failure;
};

struct Identity {
  std::string Issuer;
  std::string Subject;
  std::string Username;
  std::string Email;
  bool EmailVerified = false;
  std::vector<std::string> Groups;
};

struct ProviderMetadata {
  std::string issuer;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string jwksURI;
  std::string deviceEndpoint;  // "" when the provider offers none
  bool secretInBody = false;   // the provider takes only client_secret_post
};

// The provider metadata of a discovery document, which must name issuer as
// its own. Throws OIDCFailure.
ProviderMetadata parseDiscovery(const std::string& body, const std::string& issuer);

class Provider {
 public:
  Provider(OIDC cfg, std::string redirectURL);

  const OIDC& config() const { return cfg_; }
  const std::string& redirectURL() const { return redirectURL_; }

  // Discovered once; a failure is not remembered, so the next call tries
  // again. Concurrent first calls wait for one discovery, and share its
  // failure: a slow or silent provider must not hold each waiting request
  // for a time-out of its own, one after another.
  ProviderMetadata discover();
  std::string AuthURL(const std::string& state, const std::string& nonce, const std::string& verifier);
  Identity Exchange(const std::string& code, const std::string& verifier, const std::string& nonce);
  // Verifies an ID token against the provider's key set. A token that no
  // cached key can verify (its key id is unknown, or it names none) fetches
  // the set again, once; when that fetch does not help either, further
  // refetches wait kKeyRefetchPause, so tokens naming keys nobody has cannot
  // make us fetch on every request.
  json::object verify(const std::string& idToken, const std::string& nonce);

  static constexpr int64_t kKeyRefetchPause = 60;

 private:
  struct KeySnapshot {
    std::vector<oidc::Jwk> keys;
    uint64_t generation = 0;
    bool fetchedNow = false;
  };
  std::vector<oidc::Jwk> fetchKeys(const ProviderMetadata& md);
  KeySnapshot currentKeys(const ProviderMetadata& md);
  bool refetchKeys(const ProviderMetadata& md, KeySnapshot& snap);
  void pauseRefetches();

  OIDC cfg_;
  std::string redirectURL_;
  std::mutex mu_;
  std::optional<ProviderMetadata> provider_;
  struct FailedDiscovery {
    std::chrono::steady_clock::time_point at;
    std::string what;
  };
  std::optional<FailedDiscovery> failed_;  // the last discovery, when it failed
  std::mutex keysMu_;
  std::optional<std::vector<oidc::Jwk>> keys_;
  uint64_t keysGeneration_ = 0;
  int64_t refetchAfter_ = 0;
};

// Percent-encodes everything but the unreserved characters: right for a
// query value and for a form body alike.
std::string formEscape(std::string_view s);

// A fresh PKCE code verifier (32 random bytes, unpadded base64url) and its
// S256 challenge.
std::string NewVerifier();
std::string pkceChallenge(const std::string& verifier);

// The identity a verified token's claims describe. The address is verified
// only when it is read from "email" and "email_verified" is true. Claims
// obey the text rule: a longer name is cut, a longer address counts as
// none, a longer subject throws OIDCFailure.
Identity identityFromClaims(const json::object& claims, const OIDC& cfg);

struct Grants {
  bool allowed = false;
  bool admin = false;
};
Grants ComputeGrants(const std::vector<std::string>& groups, const OIDC& cfg);

struct TeamGroup {
  int64_t TeamID = 0;
  std::string MemberGroup;
  std::string OwnerGroup;
};
std::map<int64_t, std::string> ComputeTeamGrants(const std::vector<TeamGroup>& teams,
                                                 const std::vector<std::string>& groups);
std::vector<TeamGroup> loadTeamGroups(db::querier& q);

// A same-site path to send the person to after sign-in; "/" for anything
// that could leave the site or that a browser could read differently.
std::string safeNext(std::string_view text);

// Resolves (creating or linking) the account, refuses a disabled one and
// applies the grants, in one transaction. Throws ssoError for refusals.
int64_t signInSSO(db::Pool& pool, const Identity& id, const OIDC& cfg, bool admin,
                  const std::map<int64_t, std::string>& teamGrants);
// Links the identity to the account of a signed-in person who asked for it
// from the account page: the password and every session of the account end,
// and the grants apply. Throws ssoError ("identity_in_use": the identity
// signs in to another account; "already_linked": the account has another
// identity of this provider).
int64_t linkSSO(db::Pool& pool, int64_t userID, const Identity& id, bool admin,
                const std::map<int64_t, std::string>& teamGrants);
// The steps, each inside the caller's transaction.
int64_t resolveSSOUser(db::querier& q, const Identity& id, const OIDC& cfg);
// ownsAddress: the provider vouched for the address (or addresses are
// trusted); otherwise the account shows it but is never found by it.
int64_t createSSOUser(db::querier& q, const Identity& id, bool ownsAddress);
void refreshProfile(db::querier& q, int64_t userID, const Identity& id, const OIDC& cfg);
void syncGrants(db::querier& q, int64_t userID, bool admin,
                const std::map<int64_t, std::string>& teamGrants);

Handler handleOIDCLogin(std::shared_ptr<db::Pool> pool, std::shared_ptr<Provider> provider,
                        std::shared_ptr<loginLimiter> limiter, std::string publicURL,
                        int64_t trustedProxies);
// POST: starts linking the signed-in account (a browser session) to an
// identity of the provider; answers {"url"} of the provider to go to.
Handler handleOIDCLinkStart(std::shared_ptr<db::Pool> pool, std::shared_ptr<Provider> provider,
                            std::shared_ptr<loginLimiter> limiter, std::string publicURL,
                            int64_t trustedProxies);
// Finishes a sign-in, or a link when the attempt was started as one and the
// request carries the session that started it.
Handler handleOIDCCallback(std::shared_ptr<db::Pool> pool, std::shared_ptr<Provider> provider,
                           std::string publicURL);
Handler handleGetTeamOIDCGroups(std::shared_ptr<db::Pool> pool);
Handler handleSetTeamOIDCGroups(std::shared_ptr<db::Pool> pool);

}  // namespace mirvak::identity
