// ID-token verification on arbitrary input, with a key set of one EC key
// whose private half the fuzzer never sees as bytes:
// - any text is refused with a TokenError (a success would be a forgery);
// - a token signed with the key, with arbitrary header and claims, is
//   either refused with a TokenError or accepted with claims that meet
//   every expectation (issuer, audience, authorized party, expiry, issue
//   time, not-before, subject, nonce);
// - any key set text gives keys or a TokenError;
// - base64url decoding undoes the encoder.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/token.h"
#include "identity/oidc_jwt.h"

namespace oidc = mirvak::identity::oidc;
namespace json = boost::json;

namespace {

constexpr int64_t kNow = 1'800'000'000;

struct Signer {
  EVP_PKEY* key = nullptr;
  std::vector<oidc::Jwk> keys;

  Signer() {
    key = EVP_EC_gen("P-256");
    BIGNUM *x = nullptr, *y = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    unsigned char bx[32], by[32];
    BN_bn2binpad(x, bx, 32);
    BN_bn2binpad(y, by, 32);
    BN_free(x);
    BN_free(y);
    const std::string jwks = R"({"keys":[{"kty":"EC","crv":"P-256","kid":"k1","use":"sig","x":")" +
                             mirvak::base64url(std::string_view(reinterpret_cast<char*>(bx), 32)) + R"(","y":")" +
                             mirvak::base64url(std::string_view(reinterpret_cast<char*>(by), 32)) + "\"}]}";
    keys = oidc::parseKeySet(jwks);
    if (keys.size() != 1) __builtin_trap();
  }

  // header.payload.signature with a valid ES256 signature (raw r || s).
  std::string sign(const std::string& header, const std::string& payload) const {
    const std::string input = mirvak::base64url(header) + "." + mirvak::base64url(payload);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::vector<unsigned char> der(len);
    EVP_DigestSign(ctx, der.data(), &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    unsigned char raw[64];
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
    ECDSA_SIG_free(sig);
    return input + "." + mirvak::base64url(std::string_view(reinterpret_cast<char*>(raw), 64));
  }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

oidc::Expectations expectations() {
  return {.issuer = "https://idp.example", .audience = "client", .now = kNow, .skew = 60, .nonce = "n0"};
}

int64_t number(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
  return static_cast<int64_t>(v.get_double());
}

// An accepted token's claims meet every expectation.
void checkAccepted(const json::object& c) {
  const auto want = expectations();
  auto text = [&](const char* k) -> std::string {
    auto it = c.find(k);
    return it != c.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
  };
  if (text("iss") != want.issuer || text("nonce") != want.nonce || text("sub").empty()) __builtin_trap();
  bool audOK = false;
  size_t audiences = 0;
  if (auto it = c.find("aud"); it != c.end()) {
    if (it->value().is_string()) {
      audiences = 1;
      audOK = it->value().get_string() == want.audience;
    } else if (it->value().is_array()) {
      for (const auto& a : it->value().get_array()) {
        ++audiences;
        audOK |= a.is_string() && a.get_string() == want.audience;
      }
    }
  }
  if (!audOK) __builtin_trap();
  if ((audiences > 1 || c.contains("azp")) && text("azp") != want.audience) __builtin_trap();
  if (!c.contains("exp") || !c.contains("iat")) __builtin_trap();
  if (number(c.at("exp")) <= want.now - want.skew) __builtin_trap();
  if (number(c.at("iat")) > want.now + want.skew) __builtin_trap();
  if (c.contains("nbf") && number(c.at("nbf")) > want.now + want.skew) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Signer& s = signer();
  const int mode = in.ConsumeIntegralInRange<int>(0, 3);
  try {
    if (mode == 0) {
      // Raw text: never accepted.
      oidc::verifyIDToken(in.ConsumeRemainingBytesAsString(), s.keys, expectations());
      __builtin_trap();
    } else if (mode == 1 || mode == 2) {
      // Signed: header fuzzed or fixed, claims fuzzed.
      std::string header = mode == 1 ? in.ConsumeRandomLengthString(128) : R"({"alg":"ES256","kid":"k1"})";
      json::object claims =
          oidc::verifyIDToken(s.sign(header, in.ConsumeRemainingBytesAsString()), s.keys, expectations());
      checkAccepted(claims);
    } else {
      const std::string text = in.ConsumeRemainingBytesAsString();
      if (mirvak::identity::oidc::base64urlDecode(mirvak::base64url(text)) != text) __builtin_trap();
      (void)oidc::parseKeySet(text);
      (void)oidc::base64urlDecode(text);
    }
  } catch (const oidc::TokenError&) {
    // The documented refusal.
  }
  return 0;
}
