/*
 * Makes throwaway RSA and P-256 key pairs, publishes their public halves as a key set and builds
 * compact tokens. A token starts as signingInput, the encoded header and claims joined by a dot;
 * signedToken has the key sign that text, while hmacToken computes a MAC over it with the caller's
 * secret. The kid links the two sides, since it appears in both the JWK and the token header.
 */
#pragma once
// Signing keys made by the test itself with OpenSSL, their JWKS form, and
// compact tokens signed (or forged) with them.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "core/token.h"

namespace mirvak::test::oidc {

struct TestKey {
  std::string kid;
  std::string kty;  // "RSA" or "EC"
  // Copies of a TestKey share one OpenSSL key, which is freed with the last of them.
  std::shared_ptr<EVP_PKEY> key;

  static TestKey rsa(std::string kid, unsigned bits = 2048) {
    // The generator is variadic and reads the RSA size as a size_t, so the width must be converted
    // here.
    return {std::move(kid), "RSA",
            std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits}), EVP_PKEY_free)};
  }
  static TestKey ec(std::string kid) {
    return {std::move(kid), "EC",
            std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free)};
  }

  std::string bn(const char* name, size_t pad = 0) const {
    BIGNUM* b = nullptr;
    if (!EVP_PKEY_get_bn_param(key.get(), name, &b)) throw std::runtime_error("key parameter");
    // pad is a minimum: a 31-byte coordinate asked for with 32 gains a leading zero byte, while a
    // longer number keeps its full length.
    std::string out(std::max<size_t>(pad, static_cast<size_t>(BN_num_bytes(b))), '\0');
    BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    BN_free(b);
    return out;
  }

  // The public half as a JWK.
  json::object jwk() const {
    json::object o{{"kid", kid}, {"kty", kty}, {"use", "sig"}};
    if (kty == "RSA") {
      o["n"] = base64url(bn(OSSL_PKEY_PARAM_RSA_N));
      o["e"] = base64url(bn(OSSL_PKEY_PARAM_RSA_E));
    } else {
      o["crv"] = "P-256";
      o["x"] = base64url(bn(OSSL_PKEY_PARAM_EC_PUB_X, 32));
      o["y"] = base64url(bn(OSSL_PKEY_PARAM_EC_PUB_Y, 32));
    }
    return o;
  }

  std::string sign(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
    auto* in = reinterpret_cast<const unsigned char*>(input.data());
    // Without a buffer this only reports the largest size; the second call signs and sets len to
    // the bytes written, which for DER can be fewer, hence the resize.
    EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size());
    sig.resize(len);
    if (kty == "RSA") return sig;
    // DER to the r||s form tokens carry.
    auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
    // s fills bytes 32 to 63; padding keeps that boundary fixed even when r or s is a shorter
    // number.
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(es);
    return raw;
  }
};

inline std::string jwks(std::initializer_list<const TestKey*> keys) {
  json::array a;
  for (const TestKey* k : keys) a.push_back(k->jwk());
  return json::serialize(json::object{{"keys", std::move(a)}});
}

inline std::string signingInput(const json::object& header, const json::object& claims) {
  return base64url(json::serialize(header)) + "." + base64url(json::serialize(claims));
}

// A token signed with key under the algorithm its type implies.
inline std::string signedToken(const TestKey& key, const json::object& claims, json::object header = {}) {
  // Fields the caller already set win, so a test can present a mismatched alg or kid while the
  // signature still follows the key's real type.
  if (!header.contains("alg")) header["alg"] = key.kty == "RSA" ? "RS256" : "ES256";
  if (!header.contains("kid")) header["kid"] = key.kid;
  const std::string input = signingInput(header, claims);
  return input + "." + base64url(key.sign(input));
}

// HS256 with the given secret (an attacker's favourite: the public key's bytes).
inline std::string hmacToken(std::string_view secret, const json::object& claims, const std::string& kid) {
  const std::string input = signingInput(json::object{{"alg", "HS256"}, {"kid", kid}}, claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof mac, &len);
  // SHA-256 yields 32 bytes, so only len bytes of the larger buffer are encoded.
  return input + "." + base64url(std::string(reinterpret_cast<char*>(mac), len));
}

}  // namespace mirvak::test::oidc
