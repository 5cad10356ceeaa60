/*
 * Runs a sign-in at an OpenID Connect provider in two halves. AuthURL builds the redirect from a
 * state, a nonce and a verifier; Exchange later trades the returned code for tokens, has verify
 * check the ID token and reads an Identity from its claims. Both halves start from discover, which
 * caches the metadata under mu_. The key set is cached apart, under keysMu_, with a generation
 * number that tells a request whether another one has already replaced the set it used. Exchange
 * needs the same verifier and nonce that went into AuthURL.
 */
#include "identity/oidc_client.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>

#include "core/http_client.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "core/url.h"

namespace mirvak::identity {

namespace {

// Given to each request separately: an Exchange with nothing cached runs discovery, the token post
// and the key fetch one after another, so its waits can add up.
constexpr auto kProviderTimeout = std::chrono::seconds(10);

// Names and values are both escaped, so an '&' or '=' inside a value cannot start a new field. The
// fields are views and must outlive the call.
std::string formEncode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += formEscape(k);
    out.push_back('=');
    out += formEscape(v);
  }
  return out;
}

std::string base64Std(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // which the extra byte makes room for. Five bytes need 4 * (7 / 3) + 1 = 9; the returned count,
  // 8, leaves the NUL out and the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A member that is missing and one that is not a string both read as "", so callers test for
// emptiness alone.
std::string textMember(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// Text that does not parse and JSON of another type end in the same throw: the empty handler falls
// through to it.
json::object parseObject(const std::string& body, std::string_view what) {
  try {
    json::value v = json::parse(body);
    if (v.is_object()) return std::move(v.as_object());
  } catch (const std::exception&) {
  }
  throw OIDCFailure(fmt::format("{} is not a JSON object", what));
}

// Only http and https endpoints, and only https when the issuer is: a
// plain-text token endpoint would carry the client secret and the codes,
// a plain-text key set could be swapped for an attacker's keys.
std::string endpoint(const json::object& doc, std::string_view key, bool required, bool secure) {
  std::string url = textMember(doc, key);
  if (url.empty() && !required) return url;
  // An optional endpoint may be absent, but one that is present has to pass the same scheme test
  // as a required one.
  if (!hasPrefix(url, "https://") && (secure || !hasPrefix(url, "http://")))
    throw OIDCFailure(fmt::format("discovery document has no usable {}", key));
  return url;
}

}  // namespace

std::string formEscape(std::string_view s) { return queryEscape(s); }

Provider::Provider(OIDC cfg, std::string redirectURL) : cfg_(std::move(cfg)), redirectURL_(std::move(redirectURL)) {}

ProviderMetadata Provider::discover() {
  // Taken before the lock, so it tells callers who waited through a failed attempt from those who
  // came after it. If an attempt fails at second 10, a caller who asked at second 1 gets that
  // failure, while one who asks at second 11 tries again.
  const auto asked = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (provider_) return *provider_;
  if (failed_ && failed_->at >= asked) throw OIDCFailure(failed_->what);
  try {
    std::string base = cfg_.Issuer;
    while (!base.empty() && base.back() == '/') base.pop_back();
    HttpResponse res = HttpClient::local().get(base + "/.well-known/openid-configuration",
                                               {{"Accept", "application/json"}}, kProviderTimeout);
    if (res.status != 200) throw OIDCFailure(fmt::format("discovery answered {}", res.status));
    ProviderMetadata md = parseDiscovery(res.body, cfg_.Issuer);
    provider_ = md;
    return md;
  } catch (const Failure& e) {
    // Stamped after the attempt ended, not when it began; otherwise callers who queued up during
    // it would look newer than the failure and each start their own.
    failed_ = FailedDiscovery{std::chrono::steady_clock::now(), fmt::format("oidc discovery: {}", e.what())};
    throw OIDCFailure(failed_->what);
  }
}

ProviderMetadata parseDiscovery(const std::string& body, const std::string& issuer) {
  json::object doc = parseObject(body, "discovery document");
  ProviderMetadata md;
  md.issuer = textMember(doc, "issuer");
  // The document must speak for the issuer we were configured with, or
  // tokens of another issuer could be taken for ours.
  if (md.issuer != issuer)
    throw OIDCFailure(fmt::format("discovery names the issuer {}, not {}", quote(clip(md.issuer)), quote(issuer)));
  const bool secure = hasPrefix(issuer, "https://");
  md.authorizationEndpoint = endpoint(doc, "authorization_endpoint", true, secure);
  md.tokenEndpoint = endpoint(doc, "token_endpoint", true, secure);
  md.jwksURI = endpoint(doc, "jwks_uri", true, secure);
  md.deviceEndpoint = endpoint(doc, "device_authorization_endpoint", false, secure);
  if (auto it = doc.find("token_endpoint_auth_methods_supported"); it != doc.end() && it->value().is_array()) {
    // The secret goes into the body only when the provider lists post and not basic. With both
    // listed, or no list at all, Exchange uses the Basic header.
    bool basic = false, post = false;
    for (const auto& m : it->value().get_array()) {
      if (!m.is_string()) continue;
      basic = basic || m.get_string() == "client_secret_basic";
      post = post || m.get_string() == "client_secret_post";
    }
    md.secretInBody = post && !basic;
  }
  return md;
}

std::string Provider::AuthURL(const std::string& state, const std::string& nonce, const std::string& verifier) {
  ProviderMetadata md = discover();
  std::string scopes;
  for (const auto& s : cfg_.Scopes) {
    if (!scopes.empty()) scopes.push_back(' ');
    scopes += s;
  }
  // Only the challenge travels through the browser; the verifier is first sent in Exchange, where
  // the provider can match the two.
  const std::string challenge = pkceChallenge(verifier);
  std::string url = md.authorizationEndpoint;
  // The endpoint may carry a query of its own, which has to be kept: "/auth?x=1" goes on with '&',
  // "/auth" with '?'.
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  url += formEncode({{"client_id", cfg_.ClientID},
                     {"redirect_uri", redirectURL_},
                     {"response_type", "code"},
                     {"scope", scopes},
                     {"state", state},
                     {"code_challenge", challenge},
                     {"code_challenge_method", "S256"},
                     {"nonce", nonce}});
  return url;
}

// Both callers hold keysMu_ during the request, so concurrent sign-ins wait for one fetch instead
// of each making one.
std::vector<oidc::Jwk> Provider::fetchKeys(const ProviderMetadata& md) {
  HttpResponse res = HttpClient::local().get(md.jwksURI, {{"Accept", "application/json"}}, kProviderTimeout);
  if (res.status != 200) throw OIDCFailure(fmt::format("key set answered {}", res.status));
  return oidc::parseKeySet(res.body);
}

// Returns a copy, so signatures are checked without the lock. If the first fetch throws, keys_
// stays empty and the next call fetches again.
Provider::KeySnapshot Provider::currentKeys(const ProviderMetadata& md) {
  std::lock_guard lock(keysMu_);
  bool fetched = false;
  if (!keys_) {
    keys_ = fetchKeys(md);
    ++keysGeneration_;
    fetched = true;
  }
  return {*keys_, keysGeneration_, fetched};
}

// Replaces snap with a newer set: one another request fetched meanwhile, or
// one fetched now. False while refetches are paused.
bool Provider::refetchKeys(const ProviderMetadata& md, KeySnapshot& snap) {
  std::lock_guard lock(keysMu_);
  // An equal generation means nobody has replaced the set the caller failed with, so it must be
  // fetched here. Otherwise the newer set is handed over without a request, even during a pause.
  if (keysGeneration_ == snap.generation) {
    if (nowUnix() < refetchAfter_) return false;
    keys_ = fetchKeys(md);
    ++keysGeneration_;
  }
  snap = {*keys_, keysGeneration_, true};
  return true;
}

void Provider::pauseRefetches() {
  std::lock_guard lock(keysMu_);
  // A pause set at 1000 ends at 1060: refetchKeys refuses at 1059 and fetches at 1060.
  refetchAfter_ = nowUnix() + kKeyRefetchPause;
}

json::object Provider::verify(const std::string& idToken, const std::string& nonce) {
  ProviderMetadata md = discover();
  // The 60 is the clock skew in seconds allowed on the token's dates. The time is read once, so
  // both attempts below judge by the same clock.
  oidc::Expectations want{md.issuer, cfg_.ClientID, nowUnix(), 60, nonce};
  KeySnapshot snap = currentKeys(md);
  try {
    return oidc::verifyIDToken(idToken, snap.keys, want);
  } catch (const oidc::UnknownKeyError&) {
    // The provider may have rotated its keys since we fetched them.
    if (snap.fetchedNow) {
      pauseRefetches();
      throw;
    }
    // While refetches are paused, the first attempt's UnknownKeyError goes on to the caller.
    if (!refetchKeys(md, snap)) throw;
  }
  try {
    return oidc::verifyIDToken(idToken, snap.keys, want);
  } catch (const oidc::UnknownKeyError&) {
    pauseRefetches();  // even the provider's current set lacks the key
    throw;
  }
}

Identity Provider::Exchange(const std::string& code, const std::string& verifier, const std::string& nonce) {
  ProviderMetadata md = discover();
  HttpResponse res;
  try {
    HttpHeaderList headers{{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    std::string body;
    if (md.secretInBody) {
      body = formEncode({{"grant_type", "authorization_code"},
                         {"code", code},
                         {"redirect_uri", redirectURL_},
                         {"code_verifier", verifier},
                         {"client_id", cfg_.ClientID},
                         {"client_secret", cfg_.ClientSecret}});
    } else {
      // Id and secret are escaped before they are joined, so a colon in the id is not taken for
      // the separator: "a:b" becomes "a%3Ab".
      headers.emplace_back("Authorization",
                           "Basic " + base64Std(formEscape(cfg_.ClientID) + ":" + formEscape(cfg_.ClientSecret)));
      body = formEncode({{"grant_type", "authorization_code"},
                         {"code", code},
                         {"redirect_uri", redirectURL_},
                         {"code_verifier", verifier},
                         {"client_id", cfg_.ClientID}});
    }
    res = HttpClient::local().post(md.tokenEndpoint, headers, body, kProviderTimeout);
  } catch (const Failure& e) {
    throw OIDCFailure(fmt::format("oidc token exchange: {}", e.what()));
  }
  if (res.status != 200) {
    // The provider's error code is safe to log; its description may echo input.
    std::string err;
    // An error answer need not be JSON. If it is not, err stays empty and the status alone
    // describes the failure.
    try {
      err = textMember(parseObject(res.body, "token error"), "error");
    } catch (const Failure&) {
    }
    throw OIDCFailure(
        fmt::format("oidc token exchange: the provider answered {} {}", res.status, quote(clip(err, 64))));
  }
  json::object tokens;
  try {
    tokens = parseObject(res.body, "token response");
  } catch (const Failure& e) {
    throw OIDCFailure(fmt::format("oidc token exchange: {}", e.what()));
  }
  const std::string idToken = textMember(tokens, "id_token");
  if (idToken.empty()) throw OIDCFailure("oidc: token response has no id_token");
  json::object claims;
  // The failures caught here become OIDCFailure, the type the other steps throw, with a nonce
  // mismatch keeping a message of its own.
  try {
    claims = verify(idToken, nonce);
  } catch (const oidc::NonceError&) {
    throw OIDCFailure("oidc: id_token nonce mismatch");
  } catch (const oidc::TokenError& e) {
    throw OIDCFailure(fmt::format("oidc: verify id_token: {}", e.what()));
  } catch (const OIDCFailure& e) {
    throw OIDCFailure(fmt::format("oidc: verify id_token: {}", e.what()));
  } catch (const HttpFailure& e) {
    throw OIDCFailure(fmt::format("oidc: verify id_token: {}", e.what()));
  }
  return identityFromClaims(claims, cfg_);
}

// 32 bytes make 43 characters, the shortest verifier PKCE allows, so the count must not be
// lowered.
std::string NewVerifier() { return base64url(randomBytes(32)); }

// Hashes the verifier's encoded text, not the 32 bytes behind it, because that text is what the
// provider receives as code_verifier and hashes in turn.
std::string pkceChallenge(const std::string& verifier) { return base64url(sha256(verifier)); }

Identity identityFromClaims(const json::object& claims, const OIDC& cfg) {
  Identity id;
  id.Issuer = textMember(claims, "iss");
  id.Subject = textMember(claims, "sub");
  // What is stored obeys the text rule of every stored name. A subject or an
  // address cut short would name somebody else: a subject too long refuses
  // the sign-in, an address too long counts as none. A name is only shown.
  if (id.Subject.size() > kMaxNameBytes)
    throw OIDCFailure(fmt::format("oidc: the subject claim is longer than {} bytes", kMaxNameBytes));
  id.Username = std::string(utf8Prefix(textMember(claims, cfg.UsernameClaim), kMaxNameBytes));
  id.Email = textMember(claims, cfg.EmailClaim);
  if (id.Email.size() > kMaxNameBytes) id.Email.clear();
  // email_verified vouches for the "email" claim only: read from any other
  // claim, the address is unverified whatever that flag says.
  if (auto it = claims.find("email_verified"); cfg.EmailClaim == "email" && it != claims.end() && it->value().is_bool())
    id.EmailVerified = it->value().get_bool();
  // Accepts a list or a single string, which counts as one group and is not split. Empty strings
  // and members that are not strings are dropped; without the claim the identity has no groups.
  if (auto it = claims.find(cfg.GroupsClaim); it != claims.end()) {
    const json::value& g = it->value();
    if (g.is_array()) {
      for (const auto& e : g.get_array())
        if (e.is_string() && !e.get_string().empty()) id.Groups.emplace_back(e.get_string());
    } else if (g.is_string() && !g.get_string().empty()) {
      id.Groups.emplace_back(g.get_string());
    }
  }
  return id;
}

}  // namespace mirvak::identity
