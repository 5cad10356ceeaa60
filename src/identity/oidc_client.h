#pragma once
// The client of an OpenID Connect provider: discovery, the authorization
// URL of the code flow with PKCE (S256), state and nonce, the code exchange,
// the provider's key set and ID-token verification (oidc_jwt.h), and the
// identity a verified token describes. It talks HTTP only; nothing here
// touches the database.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/json.h"
#include "identity/oidc_jwt.h"

namespace mirvak::identity {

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

}  // namespace mirvak::identity
