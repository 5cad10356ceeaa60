#pragma once
// ID-token verification on OpenSSL: the provider's key set (JWKS) and the
// compact JWS form of a token, with the claim checks a relying party owes.
// Only asymmetric signatures are accepted (RS256/384/512, ES256/384): "none"
// and the HMAC family are refused whatever key set is in hand.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace mirvak::identity::oidc {

// A token that must not be accepted. The text names the rule that failed,
// never the token.
struct TokenError : Failure {
  using Failure::Failure;
};
// The token names a key id that the key set does not hold, or names none
// and no key of the set verifies it: the provider may have rotated its keys,
// so the caller fetches the set again (once).
struct UnknownKeyError : TokenError {
  using TokenError::TokenError;
};

// The token was not issued for this sign-in attempt.
struct NonceError : TokenError {
  using TokenError::TokenError;
};

struct Jwk {
  std::string kid;  // "" when the provider gave none
  std::string kty;  // "RSA" or "EC"
  std::string alg;  // "" when unrestricted
  std::string crv;  // EC only: "P-256" or "P-384"
  std::shared_ptr<EVP_PKEY> key;
};

// The usable signing keys of a JWKS document. Keys of other types, curves
// or uses ("enc"), and malformed entries, are skipped; a document that is
// not a JWKS object throws TokenError.
std::vector<Jwk> parseKeySet(std::string_view jwksJSON);

struct Expectations {
  std::string issuer;
  std::string audience;  // the client id
  int64_t now = 0;
  int64_t skew = 60;  // seconds of clock difference tolerated both ways
  std::string nonce;  // the value the sign-in attempt sent; checked exactly
};

// Checks the signature against keys, then iss, aud (and azp when there are
// several audiences or azp is present), exp, iat, nbf, sub and the nonce;
// returns the claims. Throws UnknownKeyError, NonceError or TokenError.
json::object verifyIDToken(std::string_view token, const std::vector<Jwk>& keys, const Expectations& want);

// Unpadded base64url (padding tolerated); throws TokenError on any other
// character or an impossible length.
std::string base64urlDecode(std::string_view in);

}  // namespace mirvak::identity::oidc
