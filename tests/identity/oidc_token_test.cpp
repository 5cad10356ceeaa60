// ID-token verification against tokens the test signs itself, the key set's
// parsing, and the pure rules of sign-on: grants from groups, claims read
// into an identity, the redirect target after sign-in and PKCE.
#include <gtest/gtest.h>

#include "core/time.h"
#include "core/token.h"
#include "identity/oidc.h"
#include "oidc_keys.h"

namespace mirvak::test {
namespace {

using identity::oidc::Expectations;
using identity::oidc::TokenError;
using identity::oidc::UnknownKeyError;
using identity::oidc::NonceError;
using identity::oidc::parseKeySet;
using identity::oidc::verifyIDToken;
using oidc::TestKey;

// Signs tokens with freshly made keys, publishes those keys as a JWKS text, and checks what
// parseKeySet keeps and what verifyIDToken then accepts. Most token cases start from one valid
// claim set and change a little of it, so a wrong result points at that change. The remaining
// tests call the pure functions that turn groups into grants, claims into an identity and a
// requested path into a redirect target, and those that make PKCE values. The tests share just
// these constants and the claim builder, so they can run in any order.
const std::string kIssuer = "https://idp.example.test";
const std::string kClient = "mirvak";
const std::string kNonce = "n-0123";

// Claims that pass verification at now: issued at that second and valid for 300 more. The tests'
// Expectations use the same issuer, client and nonce, so a case needs to state just its
// difference.
json::object claimsAt(int64_t now) {
  return json::object{{"iss", kIssuer}, {"sub", "u-1"},   {"aud", kClient},
                      {"exp", now + 300}, {"iat", now},    {"nonce", kNonce}};
}

// UnknownKey and Nonce stand apart from Refused because verifyIDToken reports them with exception
// types of their own, and a caller can tell them from a plain refusal.
enum class Outcome { Accepted, Refused, UnknownKey, Nonce };

TEST(IDTokenVerification, AcceptsOnlyWhatTheProviderSignedForThisClientAndAttempt) {
  // Static, so the keys are made once per process even when the test is repeated.
  static const TestKey rsa = TestKey::rsa("rsa-1");
  static const TestKey ec = TestKey::ec("ec-1");
  // With the same key id, the lookup finds the provider's key, and the signature check has to
  // refuse the token. Another id would end in UnknownKeyError instead.
  static const TestKey stranger = TestKey::rsa("rsa-1");  // same kid, other key
  static const TestKey strangerEC = TestKey::ec("ec-1");
  const auto keys = parseKeySet(oidc::jwks({&rsa, &ec}));
  ASSERT_EQ(keys.size(), 2u);
  // One reading of the clock serves both the claims and the Expectations, so the cases near the
  // skew limit do not depend on how long the signing takes.
  const int64_t now = nowUnix();
  // The valid claims with some replaced; a null removes the claim.
  auto with = [&](const json::object& changes) {
    json::object c = claimsAt(now);
    for (const auto& kv : changes) {
      // Because null means removal, a row cannot express a claim that is present with the value
      // null.
      if (kv.value().is_null()) c.erase(kv.key());
      else c[kv.key()] = kv.value();
    }
    return c;
  };
  // The trailing dot leaves an empty third segment, so the token keeps its three-part form and is
  // not refused merely for its segment count, which has a row of its own.
  auto unsignedToken = [&](const json::object& header) {
    return oidc::signingInput(header, claimsAt(now)) + ".";
  };
  // The modulus is public, since the key set carries it. A verifier that let the token's header
  // choose HS256 and used the public key as the HMAC secret would accept a token anyone could
  // make; the JWKS text row tests the same idea.
  const std::string rsaModulus = oidc::TestKey(rsa).bn(OSSL_PKEY_PARAM_RSA_N);

  struct Case {
    const char* name;
    std::string token;
    Outcome want;
  };
  // All tokens are built here, before the first one is verified. The optional third argument of
  // signedToken sets header fields, which is how a row pairs a signature with the wrong key id or
  // algorithm.
  const Case cases[] = {
      {"RS256 from the provider's key", oidc::signedToken(rsa, claimsAt(now)), Outcome::Accepted},
      {"ES256 from the provider's key", oidc::signedToken(ec, claimsAt(now)), Outcome::Accepted},
      {"alg none, no signature", unsignedToken({{"alg", "none"}, {"kid", "rsa-1"}}), Outcome::Refused},
      {"alg none without a key id", unsignedToken({{"alg", "none"}}), Outcome::Refused},
      {"HS256 keyed with the public modulus", oidc::hmacToken(rsaModulus, claimsAt(now), "rsa-1"),
       Outcome::Refused},
      {"HS256 keyed with the JWKS text", oidc::hmacToken(oidc::jwks({&rsa}), claimsAt(now), "rsa-1"),
       Outcome::Refused},
      {"RS256 naming the EC key (wrong key type)",
       oidc::signedToken(rsa, claimsAt(now), {{"alg", "RS256"}, {"kid", "ec-1"}}), Outcome::Refused},
      {"ES256 naming the RSA key (wrong key type)",
       oidc::signedToken(ec, claimsAt(now), {{"alg", "ES256"}, {"kid", "rsa-1"}}), Outcome::Refused},
      {"RS256 signed by another key under the provider's kid", oidc::signedToken(stranger, claimsAt(now)),
       Outcome::Refused},
      {"ES256 signed by another key under the provider's kid", oidc::signedToken(strangerEC, claimsAt(now)),
       Outcome::Refused},
      {"no key id: any key of the right type may verify", oidc::signedToken(ec, claimsAt(now), {{"alg", "ES256"}, {"kid", ""}}),
       Outcome::Accepted},
      {"key id the set does not hold", oidc::signedToken(TestKey::rsa("rsa-2"), claimsAt(now)),
       Outcome::UnknownKey},
      {"payload changed after signing",
       [&] {
         std::string t = oidc::signedToken(rsa, claimsAt(now));
         // a is the first dot and b the last. The result keeps the header up to a, takes a new
         // payload, and keeps the signature from b on, so a genuine signature stands over claims
         // it was not made for.
         const size_t a = t.find('.'), b = t.rfind('.');
         return t.substr(0, a + 1) + base64url(json::serialize(with({{"sub", "admin"}}))) + t.substr(b);
       }(),
       Outcome::Refused},
      {"other audience", oidc::signedToken(rsa, with({{"aud", "another-client"}})), Outcome::Refused},
      {"audience list without the client", oidc::signedToken(rsa, with({{"aud", json::array{"a", "b"}}})),
       Outcome::Refused},
      {"several audiences, no azp", oidc::signedToken(rsa, with({{"aud", json::array{kClient, "other"}}})),
       Outcome::Refused},
      {"several audiences, azp is another client",
       oidc::signedToken(rsa, with({{"aud", json::array{kClient, "other"}}, {"azp", "other"}})), Outcome::Refused},
      {"several audiences, azp is the client",
       oidc::signedToken(rsa, with({{"aud", json::array{kClient, "other"}}, {"azp", kClient}})), Outcome::Accepted},
      {"one audience, azp another client", oidc::signedToken(rsa, with({{"azp", "other"}})), Outcome::Refused},
      {"other issuer", oidc::signedToken(rsa, with({{"iss", "https://evil.example.test"}})), Outcome::Refused},
      {"issuer with a trailing slash", oidc::signedToken(rsa, with({{"iss", kIssuer + "/"}})), Outcome::Refused},
      {"expired beyond the skew", oidc::signedToken(rsa, with({{"exp", now - 61}, {"iat", now - 400}})),
       Outcome::Refused},
      {"expired within the skew", oidc::signedToken(rsa, with({{"exp", now - 30}, {"iat", now - 400}})),
       Outcome::Accepted},
      {"no expiry", oidc::signedToken(rsa, with({{"exp", nullptr}})), Outcome::Refused},
      {"expiry as text", oidc::signedToken(rsa, with({{"exp", std::to_string(now + 300)}})), Outcome::Refused},
      {"issued in the future beyond the skew", oidc::signedToken(rsa, with({{"iat", now + 120}})),
       Outcome::Refused},
      {"issued in the future within the skew", oidc::signedToken(rsa, with({{"iat", now + 30}})),
       Outcome::Accepted},
      {"no issue time", oidc::signedToken(rsa, with({{"iat", nullptr}})), Outcome::Refused},
      {"not valid before a later time", oidc::signedToken(rsa, with({{"nbf", now + 600}})), Outcome::Refused},
      {"no subject", oidc::signedToken(rsa, with({{"sub", nullptr}})), Outcome::Refused},
      {"nonce of another attempt", oidc::signedToken(rsa, with({{"nonce", "n-9999"}})), Outcome::Nonce},
      {"no nonce", oidc::signedToken(rsa, with({{"nonce", nullptr}})), Outcome::Nonce},
      {"critical header extension", oidc::signedToken(rsa, claimsAt(now), {{"crit", json::array{"exp"}}}),
       Outcome::Refused},
      {"two segments only", "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0", Outcome::Refused},
      {"header is not JSON", base64url("not json") + "." + base64url("{}") + ".c2ln", Outcome::Refused},
      {"header is not base64url", "*.*.*", Outcome::Refused},
  };
  // The 60 is the allowed clock skew in seconds. An expiry at now - 61 is therefore refused and
  // one at now - 30 accepted; likewise an issue time at now + 120 is refused and one at now + 30
  // accepted.
  const Expectations want{kIssuer, kClient, now, 60, kNonce};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.want) {
      case Outcome::Accepted:
        // Reading the subject from the result shows that the verified claims are returned. If
        // verification throws here, the exception ends the whole test and later rows do not run.
        EXPECT_EQ(verifyIDToken(c.token, keys, want).at("sub"), "u-1");
        break;
      case Outcome::Refused:
        // EXPECT_THROW with TokenError would also pass for types derived from it. The handlers
        // name the two special errors first, so a row that is refused for the wrong reason fails.
        try {
          verifyIDToken(c.token, keys, want);
          ADD_FAILURE() << "accepted";
        } catch (const UnknownKeyError&) {
          ADD_FAILURE() << "refused only for its key id";
        } catch (const NonceError&) {
          ADD_FAILURE() << "refused only for its nonce";
        } catch (const TokenError&) {
        }
        break;
      case Outcome::UnknownKey:
        EXPECT_THROW(verifyIDToken(c.token, keys, want), UnknownKeyError);
        break;
      case Outcome::Nonce:
        EXPECT_THROW(verifyIDToken(c.token, keys, want), NonceError);
        break;
    }
  }
}

TEST(IDTokenVerification, KeySetKeepsOnlyUsableSigningKeys) {
  const TestKey rsa = TestKey::rsa("good");
  const TestKey weak = TestKey::rsa("weak", 1024);
  const TestKey ec = TestKey::ec("ec");
  // Each altered copy gets its own key id, so a copy that was wrongly kept would show up by name
  // in the final comparison.
  json::object enc = rsa.jwk();
  enc["kid"] = "enc";
  enc["use"] = "enc";
  json::object offCurve = ec.jwk();
  offCurve["kid"] = "off-curve";
  // This is the number 1 padded to 32 bytes, the right length for a P-256 coordinate. The length
  // check cannot catch it; the point has to be tested against the curve.
  offCurve["y"] = base64url(std::string(31, '\0') + "\x01");
  json::object shortX = ec.jwk();
  shortX["kid"] = "short";
  // One byte short of the 32 that a P-256 coordinate takes.
  shortX["x"] = base64url(std::string(31, '\x07'));
  const json::array keys{rsa.jwk(), weak.jwk(), ec.jwk(), enc, offCurve, shortX,
                         json::object{{"kty", "oct"}, {"k", "c2VjcmV0"}, {"kid", "hmac"}},
                         json::object{{"kty", "RSA"}, {"kid", "broken"}, {"n", "***"}, {"e", "AQAB"}}, "not a key"};
  std::vector<std::string> kept;
  for (const auto& k : parseKeySet(json::serialize(json::object{{"keys", keys}}))) kept.push_back(k.kid);
  // Two of nine entries remain, in their original order. An unusable entry, even one that is not
  // an object, is dropped without failing the set, so one odd key at the provider does not stop
  // sign-on.
  EXPECT_EQ(kept, (std::vector<std::string>{"good", "ec"}));

  // Here the document itself has the wrong shape, with no array under "keys", and that is an error
  // rather than an empty set.
  for (const char* doc : {"", "[]", "{}", R"({"keys":{}})", "not json"}) {
    SCOPED_TRACE(doc);
    EXPECT_THROW(parseKeySet(doc), TokenError);
  }
}

TEST(IDTokenVerification, KeyRestrictedToAnotherAlgorithmIsNotUsed) {
  const TestKey rsa = TestKey::rsa("rsa");
  json::object jwk = rsa.jwk();
  // The token below is signed with RS256 by this very key, so the key's own "alg" member is the
  // one reason to refuse it. The test leaves open whether parsing drops the key or verification
  // passes over it.
  jwk["alg"] = "RS512";
  const auto keys = parseKeySet(json::serialize(json::object{{"keys", json::array{jwk}}}));
  const int64_t now = nowUnix();
  EXPECT_THROW(verifyIDToken(oidc::signedToken(rsa, claimsAt(now)), keys, {kIssuer, kClient, now, 60, kNonce}),
               TokenError);
}

TEST(SignOnRules, GroupsDecideAccessAdministratorAndTeamRoles) {
  OIDC cfg;
  cfg.AllowedGroups = {"staff", "contractors"};
  cfg.AdminGroup = "ops-admins";
  struct Case {
    const char* name;
    std::vector<std::string> groups;
    bool allowed, admin;
  };
  // The third row shows that administrator rights depend on access: membership of the admin group
  // yields neither when no allowed group matches.
  const Case cases[] = {
      {"in the second allowed group", {"contractors"}, true, false},
      {"allowed and in the admin group", {"staff", "ops-admins"}, true, true},
      {"admin group alone is not access", {"ops-admins"}, false, false},
      {"no groups", {}, false, false},
      {"names compare exactly", {"Staff"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = identity::ComputeGrants(c.groups, cfg);
    EXPECT_EQ(g.allowed, c.allowed);
    EXPECT_EQ(g.admin, c.admin);
  }
  // With no allowed groups configured, everyone is let in, even a person without groups.
  OIDC open;
  EXPECT_TRUE(identity::ComputeGrants({}, open).allowed);
  EXPECT_FALSE(identity::ComputeGrants({""}, open).admin);  // an empty admin group makes nobody admin

  // Each entry holds the team's id, its member group and its owner group. With db, db-leads and
  // web, team 1 matches both groups and the higher role wins, team 2 matches its member group, and
  // teams 3 and 4 get no entry.
  const std::vector<identity::TeamGroup> teams{
      {1, "db", "db-leads"}, {2, "web", ""}, {3, "", "sre"}, {4, "", ""}};
  using Roles = std::map<int64_t, std::string>;
  EXPECT_EQ(identity::ComputeTeamGrants(teams, {"db", "db-leads", "web"}), (Roles{{1, "owner"}, {2, "member"}}));
  EXPECT_EQ(identity::ComputeTeamGrants(teams, {"sre"}), (Roles{{3, "owner"}}));
  // A person's empty group name must not match the empty, meaning unset, groups of teams 2, 3 and
  // 4.
  EXPECT_EQ(identity::ComputeTeamGrants(teams, {""}), Roles{});
}

TEST(SignOnRules, ClaimsBecomeAnIdentity) {
  OIDC cfg;
  cfg.UsernameClaim = "preferred_username";
  cfg.EmailClaim = "email";
  cfg.GroupsClaim = "groups";
  struct Case {
    const char* name;
    json::object extra;
    std::vector<std::string> groups;
    bool verified;
  };
  const Case cases[] = {
      {"groups as a list, empty and non-text entries dropped",
       {{"groups", json::array{"a", "", 7, "b"}}, {"email_verified", true}}, {"a", "b"}, true},
      {"one group as a single text", {{"groups", "contractors"}}, {"contractors"}, false},
      {"groups as a number", {{"groups", 42}}, {}, false},
      {"groups as an object", {{"groups", json::object{{"a", "b"}}}}, {}, false},
      {"email_verified as text is not a boolean", {{"email_verified", "true"}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object claims{{"iss", kIssuer}, {"sub", "s"}, {"preferred_username", "ann"}, {"email", "ann@x.test"}};
    for (const auto& kv : c.extra) claims[kv.key()] = kv.value();
    auto id = identity::identityFromClaims(claims, cfg);
    EXPECT_EQ(id.Groups, c.groups);
    EXPECT_EQ(id.EmailVerified, c.verified);
    EXPECT_EQ(id.Username, "ann");
    EXPECT_EQ(id.Issuer, kIssuer);
  }
  // Claims of the wrong type read as empty text instead of throwing, and the missing issuer is
  // tolerated too.
  auto id = identity::identityFromClaims({{"sub", "s"}, {"preferred_username", 5}, {"email", json::array{}}}, cfg);
  EXPECT_EQ(id.Username, "");
  EXPECT_EQ(id.Email, "");
}

TEST(SignOnRules, NextStaysOnTheSite) {
  const std::string long600 = "/" + std::string(599, 'a');
  const std::string long512 = "/" + std::string(511, 'a');
  struct Case {
    std::string in, out;
  };
  // A target must be a path on this site. Browsers read a backslash as a slash and strip tabs and
  // line breaks, so "/\t/evil.example" would become "//evil.example", another host. The NUL row
  // passes its length, 7, because the string would otherwise end at the NUL and be a plain "/".
  // "/apiary" shows that the API prefix is compared with its closing slash.
  const Case cases[] = {
      {"/incidents/42", "/incidents/42"},
      {"/device?code=ABCD-EFGH", "/device?code=ABCD-EFGH"},
      {long512, long512},
      {long600, "/"},
      {"", "/"},
      {"incidents", "/"},
      {"https://evil.example", "/"},
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"/\t/evil.example", "/"},
      {"/\r\nSet-Cookie: x=1", "/"},
      {"/x\n", "/"},
      {std::string("/\0/evil", 7), "/"},
      {"/api/oidc/login", "/"},
      {"/api/", "/"},
      {"/apiary", "/apiary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(identity::safeNext(c.in), c.out);
  }
}

TEST(SignOnRules, VerifierAndChallengeFollowS256) {
  // The worked example of the PKCE standard.
  EXPECT_EQ(identity::pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string v = identity::NewVerifier();
  // 43 characters is what 32 bytes give in unpadded base64url, and also the shortest verifier PKCE
  // allows.
  EXPECT_EQ(v.size(), 43u);
  EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(v, identity::NewVerifier());
}

}  // namespace
}  // namespace mirvak::test
