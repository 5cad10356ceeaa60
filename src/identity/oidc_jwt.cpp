/*
 * Checks an ID token with OpenSSL and returns its claims only when the signature and the claims
 * hold. parseKeySet turns the provider's key set into public keys; verifyIDToken tries them on the
 * token, within the algorithms kAlgs lists. The payload is decoded only after the signature has
 * verified, so no claim is read before that. UnknownKeyError means a newer key set might help,
 * NonceError a missing or different nonce, TokenError the other refusals. No state is kept between
 * calls, and fetching keys is left to the caller.
 */
#include "identity/oidc_jwt.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>

#include "core/strings.h"

namespace mirvak::identity::oidc {

namespace {

// RSA keys shorter than this are refused as too weak to trust a login on.
constexpr int kMinRSABits = 2048;

// One accepted signature algorithm and what a key must be to serve it. The digest is held as a
// function because OpenSSL hands out its EVP_MD pointers at run time, which a constexpr table
// could not store.
struct AlgInfo {
  std::string_view name;
  std::string_view kty;
  std::string_view crv;  // EC only
  const EVP_MD* (*md)();
  size_t ecHalf;  // EC only: bytes of r and of s
};

// This table is the whole list of accepted algorithms: "none" and the HMAC family are refused
// because they have no row. A new EC row also needs its curve in parseKeySet and ecKey.
constexpr std::array kAlgs{
    AlgInfo{"RS256", "RSA", "", EVP_sha256, 0},      AlgInfo{"RS384", "RSA", "", EVP_sha384, 0},
    AlgInfo{"RS512", "RSA", "", EVP_sha512, 0},      AlgInfo{"ES256", "EC", "P-256", EVP_sha256, 32},
    AlgInfo{"ES384", "EC", "P-384", EVP_sha384, 48},
};

// The match is exact, case included. The pointer leads into the static table and stays valid; null
// means not accepted.
const AlgInfo* algInfo(std::string_view alg) {
  for (const auto& a : kAlgs)
    if (a.name == alg) return &a;
  return nullptr;
}

// The free function is part of the type, so these pointers store no deleter and each early return
// below releases what it holds.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

std::string textMember(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// Reads the bytes as a big-endian number. An empty string gives zero, not null, so a missing
// member has to be caught by value.
BnPtr bignum(const std::string& bytes) {
  return BnPtr(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Imports only the public half. The result is null on failure; otherwise the shared pointer frees
// the key with its last owner.
std::shared_ptr<EVP_PKEY> fromData(const char* type, OSSL_PARAM* params) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
    return nullptr;
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Null means the key cannot be used; a member that is not base64url throws TokenError instead,
// which parseKeySet catches.
std::shared_ptr<EVP_PKEY> rsaKey(const json::object& jwk) {
  BnPtr n = bignum(base64urlDecode(textMember(jwk, "n")));
  BnPtr e = bignum(base64urlDecode(textMember(jwk, "e")));
  if (!n || !e || BN_is_zero(e.get())) return nullptr;
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return nullptr;
  // The builder only refers to the numbers pushed into it, so n and e have to live until this call
  // has copied them.
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  auto key = fromData("RSA", params.get());
  // Measured on the finished key: 2048 bits pass, 2047 do not.
  if (key && EVP_PKEY_get_bits(key.get()) < kMinRSABits) return nullptr;
  return key;
}

// Takes any curve but P-256 for P-384, so the caller must have narrowed crv to these two, as
// parseKeySet does.
std::shared_ptr<EVP_PKEY> ecKey(const json::object& jwk, std::string_view crv) {
  const size_t half = crv == "P-256" ? 32 : 48;
  const char* group = crv == "P-256" ? "prime256v1" : "secp384r1";
  std::string x = base64urlDecode(textMember(jwk, "x"));
  std::string y = base64urlDecode(textMember(jwk, "y"));
  // Both coordinates must have the full width, leading zeros included, because the joined point is
  // divided by position: 1 + 32 + 32 = 65 bytes for P-256.
  if (x.size() != half || y.size() != half) return nullptr;
  std::string point = "\x04" + x + y;  // uncompressed form
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return nullptr;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  auto key = fromData("EC", params.get());
  if (!key) return nullptr;
  // The point must lie on the curve: a forged point is an invalid-curve attack.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// Used for header and payload alike; what names the segment in the error. Bad base64url throws
// TokenError from the decoder itself.
json::object decodeSegment(std::string_view seg, std::string_view what) {
  std::string raw = base64urlDecode(seg);
  json::value v;
  try {
    v = json::parse(raw);
  } catch (const std::exception&) {
    throw TokenError(fmt::format("{} is not JSON", what));
  }
  if (!v.is_object()) throw TokenError(fmt::format("{} is not a JSON object", what));
  return std::move(v.as_object());
}

// ES signatures travel as r||s; OpenSSL verifies the DER form.
std::string derSignature(const std::string& raw, size_t half) {
  // Both halves have a fixed width, so an ES256 signature is exactly 64 bytes and r ends at byte
  // 32.
  if (raw.size() != 2 * half) throw TokenError("bad signature length");
  auto* uc = reinterpret_cast<const unsigned char*>(raw.data());
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(uc, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(uc + half, static_cast<int>(half), nullptr);
  // On success sig owns r and s, and freeing them here would free them twice. On failure they are
  // still ours, and BN_free accepts a null.
  if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
    BN_free(r);
    BN_free(s);
    throw TokenError("bad signature");
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which then has to go back
  // through OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) throw TokenError("bad signature");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// False covers a mismatch and an OpenSSL error alike. An EC signature of the wrong length throws
// TokenError instead, which ends the caller's search through the keys.
bool verifySignature(const AlgInfo& alg, EVP_PKEY* key, std::string_view signingInput, const std::string& signature) {
  std::string sig = alg.kty == "EC" ? derSignature(signature, alg.ecHalf) : signature;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, alg.md(), nullptr, key) != 1) return false;
  // The RS algorithms mean PKCS #1 v1.5 padding. pctx belongs to ctx and must not be freed here.
  if (alg.kty == "RSA" && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
}

// A numeric date claim; absent gives nullopt, any other type is refused.
std::optional<int64_t> dateClaim(const json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  const json::value& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get_uint64());
  // The bounds lie just inside the int64 range, about 9.22e18, since casting a larger double is
  // undefined; NaN fails both comparisons. Fractions are cut: 1000.9 becomes 1000.
  if (v.is_double() && v.get_double() > -9.2e18 && v.get_double() < 9.2e18) return static_cast<int64_t>(v.get_double());
  throw TokenError(fmt::format("{} is not a number", name));
}

}  // namespace

std::string base64urlDecode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // Four characters carry three bytes, two or three left over carry one or two, but a single one
  // holds only 6 bits and cannot make a byte.
  if (in.size() % 4 == 1) throw TokenError("bad base64url length");
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else throw TokenError("bad base64url character");
    // Bits collect at the low end and leave eight at a time. "TWE" is 19, 22, 4: after two
    // characters 12 bits yield 77 ('M') and keep 4, the third makes 10 and yields 97 ('a'). Older
    // bits shifted out of acc have already been written.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Throws only when the set as a whole is unreadable. Keys that cannot be used are left out, so the
// result may be empty, and verifyIDToken then reports an unknown key.
std::vector<Jwk> parseKeySet(std::string_view jwksJSON) {
  json::value doc;
  try {
    doc = json::parse(jwksJSON);
  } catch (const std::exception&) {
    throw TokenError("key set is not JSON");
  }
  if (!doc.is_object() || !doc.as_object().contains("keys") || !doc.at("keys").is_array())
    throw TokenError("key set has no keys array");
  std::vector<Jwk> out;
  for (const auto& entry : doc.at("keys").as_array()) {
    if (!entry.is_object()) continue;
    const json::object& o = entry.as_object();
    Jwk k;
    k.kid = textMember(o, "kid");
    k.kty = textMember(o, "kty");
    k.alg = textMember(o, "alg");
    const std::string use = textMember(o, "use");
    // A key without "use" is kept; one marked for anything but signatures, such as "enc", is
    // skipped.
    if (!use.empty() && use != "sig") continue;
    try {
      if (k.kty == "RSA") {
        k.key = rsaKey(o);
      } else if (k.kty == "EC") {
        k.crv = textMember(o, "crv");
        if (k.crv == "P-256" || k.crv == "P-384") k.key = ecKey(o, k.crv);
      }
    } catch (const TokenError&) {
      continue;  // a malformed member: that key is unusable, the others stand
    }
    // A key type or curve not handled above leaves key null, and so does a refused key; none of
    // them reaches the result, so verifyIDToken can use each key without a null test.
    if (k.key) out.push_back(std::move(k));
  }
  return out;
}

json::object verifyIDToken(std::string_view token, const std::vector<Jwk>& keys, const Expectations& want) {
  const size_t dot1 = token.find('.');
  // A missing first dot carries over as npos, so the next test covers it too. Exactly two dots
  // pass: "a.b.c", but not "a.b" or "a.b.c.d".
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    throw TokenError("not a compact JWS");
  const json::object header = decodeSegment(token.substr(0, dot1), "header");
  const std::string algName = textMember(header, "alg");
  const AlgInfo* alg = algInfo(algName);
  if (!alg) throw TokenError(fmt::format("algorithm {} is not accepted", quote(clip(algName))));
  if (header.contains("crit")) throw TokenError("critical header extensions are not supported");

  const std::string kid = textMember(header, "kid");
  const std::string signature = base64urlDecode(token.substr(dot2 + 1));
  // The signature covers the encoded text as it arrived, "header.payload". Decoding and encoding
  // it again could change the bytes and break the check.
  const std::string_view signingInput = token.substr(0, dot2);
  // These record how far the search came, so that the errors after the loop can tell a missing key
  // from an unsuitable one and from a bad signature.
  bool kidKnown = false, typeMatched = false, verified = false;
  for (const Jwk& k : keys) {
    // A token without a key id is tried on each key. Several keys may share an id, so a failed one
    // does not end the loop.
    if (!kid.empty() && k.kid != kid) continue;
    kidKnown = true;
    // The key's own type and curve must fit the algorithm the token names, so the header alone
    // cannot decide how a key is used.
    if (k.kty != alg->kty || (!alg->crv.empty() && k.crv != alg->crv)) continue;
    if (!k.alg.empty() && k.alg != alg->name) continue;
    typeMatched = true;
    if (verifySignature(*alg, k.key.get(), signingInput, signature)) {
      verified = true;
      break;
    }
  }
  if (!kid.empty() && !kidKnown) throw UnknownKeyError("no key with the token's key id");
  // Without a key id, a token none of our keys verifies may be signed with
  // a key the provider published after we fetched the set.
  if (kid.empty() && !verified) throw UnknownKeyError("no key verifies the token, which names none");
  // Reached only by a token whose key id is in the set. Provider::verify does not fetch the keys
  // again for this error or the next one.
  if (!typeMatched) throw TokenError(fmt::format("no {} key for algorithm {}", alg->kty, alg->name));
  if (!verified) throw TokenError("signature does not verify");

  json::object claims = decodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), "payload");
  if (textMember(claims, "iss") != want.issuer) throw TokenError("issuer does not match");
  // "aud" may be one string or a list. If it is absent the list stays empty, and the search below
  // refuses the token.
  std::vector<std::string> audiences;
  if (auto it = claims.find("aud"); it != claims.end()) {
    if (it->value().is_string()) {
      audiences.emplace_back(it->value().get_string());
    } else if (it->value().is_array()) {
      for (const auto& a : it->value().get_array())
        if (a.is_string()) audiences.emplace_back(a.get_string());
    }
  }
  if (std::find(audiences.begin(), audiences.end(), want.audience) == audiences.end())
    throw TokenError("audience does not include the client");
  // With several audiences the token must say it was issued to us.
  if (audiences.size() > 1 || claims.contains("azp")) {
    if (textMember(claims, "azp") != want.audience) throw TokenError("authorized party is not the client");
  }
  auto exp = dateClaim(claims, "exp");
  if (!exp) throw TokenError("token has no expiry");
  // With now 1000 and skew 60, an expiry of 940 is refused and 941 still passes; in the other
  // direction an issue time of 1060 passes and 1061 does not.
  if (*exp <= want.now - want.skew) throw TokenError("token has expired");  // exp + skew could overflow
  auto iat = dateClaim(claims, "iat");
  if (!iat) throw TokenError("token has no issue time");
  if (*iat > want.now + want.skew) throw TokenError("token is issued in the future");
  // Unlike the expiry and the issue time, "nbf" may be absent; it is held to the same skew when
  // present.
  if (auto nbf = dateClaim(claims, "nbf"); nbf && *nbf > want.now + want.skew)
    throw TokenError("token is not valid yet");
  if (textMember(claims, "sub").empty()) throw TokenError("token has no subject");
  // Checked last, so a NonceError means that the token passed every other test but belongs to a
  // different sign-in or carries no nonce.
  auto nonce = claims.find("nonce");
  if (nonce == claims.end() || !nonce->value().is_string() || nonce->value().get_string() != want.nonce)
    throw NonceError("id_token nonce mismatch");
  return claims;
}

}  // namespace mirvak::identity::oidc
