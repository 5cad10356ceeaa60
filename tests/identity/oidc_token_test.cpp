// ID-token verification against tokens the test signs itself, the key set's
// parsing, and the pure rules of sign-on: grants from groups, claims read
// into an identity, the redirect target after sign-in and PKCE.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/time.h"
#include "core/token.h"
#include "identity/oidc.h"
#include "identity/oidc_accounts.h"
#include "oidc_keys.h"
#include "support/test_server.h"

namespace mirvak::test {
namespace {

using identity::oidc::Expectations;
using identity::oidc::NonceError;
using identity::oidc::parseKeySet;
using identity::oidc::TokenError;
using identity::oidc::UnknownKeyError;
using identity::oidc::verifyIDToken;
using oidc::TestKey;

// The issuer is compared as exact text: one case below adds only a trailing slash to it and must
// be refused.
const std::string kIssuer = "https://idp.example.test";
const std::string kClient = "mirvak";
const std::string kNonce = "n-0123";

// Gives a claims set that passes every check when verified at the same moment: it expires 300
// seconds after now and was issued at now. The table below alters one or two of these fields per
// case, so a refusal can be put down to the altered field.
json::object claimsAt(int64_t now) {
  return json::object{{"iss", kIssuer},   {"sub", "u-1"}, {"aud", kClient},
                      {"exp", now + 300}, {"iat", now},   {"nonce", kNonce}};
}

// What a case expects of verifyIDToken. An unknown key id and a wrong nonce have outcomes of their
// own because each is thrown as its own type, and a case that expects a plain refusal must not
// pass on account of either.
enum class Outcome { Accepted, Refused, UnknownKey, Nonce };

// Each case signs a token with keys made here and verifies it against one parsed key set. The
// strangers share their key ids with the published keys, so only the signature check can tell
// their tokens apart.
TEST(IDTokenVerification, AcceptsOnlyWhatTheProviderSignedForThisClientAndAttempt) {
  static const TestKey rsa = TestKey::rsa("rsa-1");
  static const TestKey ec = TestKey::ec("ec-1");
  static const TestKey stranger = TestKey::rsa("rsa-1");  // same kid, other key
  static const TestKey strangerEC = TestKey::ec("ec-1");
  const auto keys = parseKeySet(oidc::jwks({&rsa, &ec}));
  ASSERT_EQ(keys.size(), 2u);
  // Read once and used both for the claims and as the verifier's clock, so the cases close to the
  // skew limit do not depend on how long the test runs.
  const int64_t now = nowUnix();
  // The valid claims with some replaced; a null removes the claim.
  auto with = [&](const json::object& changes) {
    // Starts from a fresh copy on each call, so no case sees another's changes. With {"nonce",
    // null} the claim is gone from the payload, which is different from sending a null value.
    json::object c = claimsAt(now);
    for (const auto& kv : changes) {
      if (kv.value().is_null()) c.erase(kv.key());
      else c[kv.key()] = kv.value();
    }
    return c;
  };
  // The trailing dot leaves an empty third segment. The token therefore still has three parts and
  // has to be refused for its algorithm, not for its shape.
  auto unsignedToken = [&](const json::object& header) { return oidc::signingInput(header, claimsAt(now)) + "."; };
  // The modulus is public. A verifier that let the header choose HS256 and used the public key as
  // the shared secret would accept a token keyed with it.
  const std::string rsaModulus = oidc::TestKey(rsa).bn(OSSL_PKEY_PARAM_RSA_N);

  // The name is used only for the trace, so a failing row can be found in the output.
  struct Case {
    const char* name;
    std::string token;
    Outcome want;
  };
  // clang-format off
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
         // The header keeps its dot (up to and including a) and the signature keeps its own (from
         // b on). Only the middle segment is new, so the old signature no longer covers what the
         // token says.
         std::string t = oidc::signedToken(rsa, claimsAt(now));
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
      {"expiry at the end of time", oidc::signedToken(rsa, with({{"exp", INT64_MAX}})), Outcome::Accepted},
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
  // clang-format on
  const Expectations want{kIssuer, kClient, now, 60, kNonce};
  // The verifier is given 60 seconds of skew. An expiry at now - 61 is therefore refused and one
  // at now - 30 accepted, and in the same way an issue time of now + 120 is refused and now + 30
  // accepted. The expiry of INT64_MAX must also pass, which needs a comparison that does not
  // overflow when skew is added.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.want) {
      case Outcome::Accepted:
        // A successful call returns the claims, so reading the subject back shows that the
        // verified payload is the one handed out.
        EXPECT_EQ(verifyIDToken(c.token, keys, want).at("sub"), "u-1");
        break;
      case Outcome::Refused:
        // Handlers are tried from top to bottom, so the two specific types come before TokenError.
        // With TokenError first, a type derived from it would end there and the case would pass
        // for the wrong reason.
        try {
          verifyIDToken(c.token, keys, want);
          // Reached only when nothing was thrown. ADD_FAILURE does not end the test, so the
          // remaining cases still run.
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

// Unusable entries are skipped one by one and do not spoil the rest of the set: of the nine
// entries below two survive, in the order the document lists them.
TEST(IDTokenVerification, KeySetKeepsOnlyUsableSigningKeys) {
  const TestKey rsa = TestKey::rsa("good");
  // Well formed apart from its 1024-bit size, so its absence from the result shows that a minimum
  // length is enforced.
  const TestKey weak = TestKey::rsa("weak", 1024);
  const TestKey ec = TestKey::ec("ec");
  // The same key material as the good key. Only the key id and the use differ, so the use is what
  // excludes it.
  json::object enc = rsa.jwk();
  enc["kid"] = "enc";
  enc["use"] = "enc";
  json::object offCurve = ec.jwk();
  offCurve["kid"] = "off-curve";
  // The number 1 written as 32 bytes, 31 zeros and a one. The length is right for the curve, so
  // the entry can be dropped only by checking that the point lies on the curve.
  offCurve["y"] = base64url(std::string(31, '\0') + "\x01");
  json::object shortX = ec.jwk();
  shortX["kid"] = "short";
  // 31 bytes, one fewer than a coordinate of this curve has.
  shortX["x"] = base64url(std::string(31, '\x07'));
  // The last three entries are a symmetric key, an RSA key whose modulus is not base64url, and a
  // plain string where an object belongs. None of them may make parseKeySet throw.
  const json::array keys{rsa.jwk(),
                         weak.jwk(),
                         ec.jwk(),
                         enc,
                         offCurve,
                         shortX,
                         json::object{{"kty", "oct"}, {"k", "c2VjcmV0"}, {"kid", "hmac"}},
                         json::object{{"kty", "RSA"}, {"kid", "broken"}, {"n", "***"}, {"e", "AQAB"}},
                         "not a key"};
  std::vector<std::string> kept;
  for (const auto& k : parseKeySet(json::serialize(json::object{{"keys", keys}}))) kept.push_back(k.kid);
  EXPECT_EQ(kept, (std::vector<std::string>{"good", "ec"}));

  // Here the document itself is unusable: it is not JSON, not an object, or has no array under
  // keys. That throws, unlike a bad entry inside a proper array.
  for (const char* doc : {"", "[]", "{}", R"({"keys":{}})", "not json"}) {
    SCOPED_TRACE(doc);
    EXPECT_THROW(parseKeySet(doc), TokenError);
  }
}

// The key is sound and did sign the token. The only obstacle is that its alg member says RS512
// while the token is signed with RS256.
TEST(IDTokenVerification, KeyRestrictedToAnotherAlgorithmIsNotUsed) {
  const TestKey rsa = TestKey::rsa("rsa");
  json::object jwk = rsa.jwk();
  jwk["alg"] = "RS512";
  const auto keys = parseKeySet(json::serialize(json::object{{"keys", json::array{jwk}}}));
  const int64_t now = nowUnix();
  EXPECT_THROW(verifyIDToken(oidc::signedToken(rsa, claimsAt(now)), keys, {kIssuer, kClient, now, 60, kNonce}),
               TokenError);
}

// A provider's discovery document and key set on a loopback port, the set
// replaceable at will and its fetches counted: enough to watch what the
// server fetches for tokens a real provider would never issue.
class KeySetServer {
 public:
  // The handler reads issuer() only when a request arrives, by which time server_ exists and knows
  // its port. It runs apart from the test's own thread, hence the atomics and the lock around the
  // key set.
  KeySetServer()
      : server_([this](Request& r, Response& w) {
          w.headers.set("Content-Type", "application/json");
          if (r.path == "/.well-known/openid-configuration") {
            // Counted before the delay and before the 503, so failed attempts show up in the count
            // too.
            ++discoveries;
            std::this_thread::sleep_for(std::chrono::milliseconds(discoveryDelayMs.load()));
            if (discoveryDown) return w.write(503, "{}");
            w.write(200, json::serialize(json::object{{"issuer", issuer()},
                                                      {"authorization_endpoint", issuer() + "/auth"},
                                                      {"token_endpoint", issuer() + "/token"},
                                                      {"jwks_uri", issuer() + "/jwks"}}));
          } else if (r.path == "/jwks") {
            ++fetches;
            std::lock_guard lock(mu_);
            w.write(200, jwks_);
          } else {
            w.write(404, "{}");
          }
        }) {}
  // Goes both into the configuration and into the discovery document, which have to agree for
  // discovery to succeed.
  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void publish(std::string jwks) {
    std::lock_guard lock(mu_);
    jwks_ = std::move(jwks);
  }
  // Written on one side and read on the other while requests may be running, so these must stay
  // atomic.
  std::atomic<int> fetches{0}, discoveries{0};
  std::atomic<int> discoveryDelayMs{0};
  std::atomic<bool> discoveryDown{false};

 private:
  std::mutex mu_;
  std::string jwks_ = R"({"keys":[]})";
  // Must stay the last member. Members are destroyed in reverse order, so the server goes away
  // before the mutex and the key set its handler uses.
  TestServer server_;
};

// The fetch counter is the real subject here: it must rise by one for the first token and by one
// for a rotated key, but not once for each made-up key id.
TEST(IDTokenVerification, KeySetIsFetchedAgainForNewKeysButNotForEveryUnknownKeyID) {
  KeySetServer idp;
  OIDC cfg;
  cfg.Issuer = idp.issuer();
  cfg.ClientID = kClient;
  auto claims = [&] {
    json::object c = claimsAt(nowUnix());
    // Replaces the fixed issuer, since this provider's address depends on the port it was given.
    c["iss"] = idp.issuer();
    return c;
  };
  // Turns a refused token into false. An exception of another kind, such as a failed discovery,
  // still escapes and fails the test, so it cannot pass for a refusal.
  auto accepted = [&](identity::Provider& p, const std::string& token) {
    try {
      return p.verify(token, kNonce).at("sub") == "u-1";
    } catch (const TokenError&) {
      return false;
    }
  };

  const TestKey first = TestKey::rsa("k-1"), second = TestKey::ec("k-2");
  idp.publish(oidc::jwks({&first}));
  identity::Provider p(cfg, "http://127.0.0.1/api/oidc/callback");
  EXPECT_TRUE(accepted(p, oidc::signedToken(first, claims())));
  // The key set is read once for the provider's construction and first token together.
  EXPECT_EQ(idp.fetches, 1);
  idp.publish(oidc::jwks({&first, &second}));  // the provider rotates
  // k-2 is not in the set fetched earlier, so the token can be accepted only after a second fetch
  // within this same call.
  EXPECT_TRUE(accepted(p, oidc::signedToken(second, claims())));
  EXPECT_EQ(idp.fetches, 2);
  // Twenty keys, each with a new id that is never published. The first of these tokens causes
  // fetch number 3, and the other 19 are refused from the set already held.
  for (int i = 0; i < 20; ++i)
    EXPECT_FALSE(accepted(p, oidc::signedToken(TestKey::ec("random-" + std::to_string(i)), claims())));
  EXPECT_EQ(idp.fetches, 3) << "one fetch finds the key missing; the rest wait";
  EXPECT_TRUE(accepted(p, oidc::signedToken(first, claims()))) << "known keys still verify";

  // A provider that names no key ids rotates too.
  auto bare = [](const TestKey& k) {
    json::object o = k.jwk();
    o.erase("kid");
    return o;
  };
  idp.publish(json::serialize(json::object{{"keys", json::array{bare(first)}}}));
  // A new provider with no keys of its own yet. The first one has just spent a fetch on unknown
  // ids and is holding further ones back, which would disturb the count.
  identity::Provider q(cfg, "http://127.0.0.1/api/oidc/callback");
  // The counter runs on from the earlier part, so only the difference is compared.
  const int before = idp.fetches;
  EXPECT_TRUE(accepted(q, oidc::signedToken(first, claims(), {{"alg", "RS256"}, {"kid", ""}})));
  idp.publish(json::serialize(json::object{{"keys", json::array{bare(second)}}}));
  // The set held so far has one RSA key and nothing that could check ES256. The token names no key
  // id, yet it must lead to a new fetch.
  EXPECT_TRUE(accepted(q, oidc::signedToken(second, claims(), {{"alg", "ES256"}, {"kid", ""}})));
  EXPECT_EQ(idp.fetches - before, 2);
}

// Covers both halves of the rule: callers already waiting take the failure of the attempt in
// progress, while a failure is not remembered for callers that come later.
TEST(SignOnRules, RequestsWaitingForAFailingDiscoveryShareItsFailure) {
  KeySetServer idp;
  idp.discoveryDown = true;
  idp.discoveryDelayMs = 500;  // slow enough that every caller queues behind the first
  OIDC cfg;
  cfg.Issuer = idp.issuer();
  identity::Provider p(cfg, "http://127.0.0.1/api/oidc/callback");
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      // An exception that leaves a thread's function ends the whole process, so the expected one
      // is caught and counted here.
      try {
        p.discover();
      } catch (const identity::OIDCFailure&) {
        ++failed;
      }
    });
  // Joining first makes the count final and keeps the locals the threads refer to alive until they
  // are done.
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed, 6);
  // The limit is 2 rather than 1, which leaves room for a thread that starts so late that the
  // first attempt is already over. Six would mean one request per caller.
  EXPECT_LE(idp.discoveries, 2) << "each waiting request asked the provider again";

  // Taken after all the threads have ended, so the single request that follows can be counted
  // exactly.
  const int before = idp.discoveries;
  idp.discoveryDown = false;
  idp.discoveryDelayMs = 0;
  EXPECT_EQ(p.discover().jwksURI, idp.issuer() + "/jwks") << "a later request tries again";
  EXPECT_EQ(idp.discoveries, before + 1);
}

// parseDiscovery works on the text alone, so no address below is ever contacted. The issuer must
// match the expected one, and an https issuer may not name plain http endpoints.
TEST(SignOnRules, DiscoveryDocumentSpeaksForTheIssuerOverItsScheme) {
  const std::string secure = "https://idp.example.test", plain = "http://127.0.0.1:9";
  // A document for iss whose endpoints live under base, with changes.
  auto doc = [](const std::string& iss, const std::string& base, const json::object& changes = {}) {
    json::object d{{"issuer", iss},
                   {"authorization_endpoint", base + "/auth"},
                   {"token_endpoint", base + "/token"},
                   {"jwks_uri", base + "/jwks"}};
    // A change to null stays in the document as a JSON null, unlike in the token test above, where
    // null removes the claim. The "no key set" case relies on this.
    for (const auto& kv : changes) d[kv.key()] = kv.value();
    return json::serialize(d);
  };
  struct Case {
    const char* name;
    std::string issuer, body;
    bool accepted;
  };
  // Each refused document but the last differs from the accepted https one in a single member, so
  // that member is the reason. The device endpoint is optional, as the accepted documents lack it,
  // but is held to the same scheme when present.
  const Case cases[] = {
      {"https issuer, https endpoints", secure, doc(secure, secure), true},
      {"plain loopback issuer, plain endpoints", plain, doc(plain, plain), true},
      {"https issuer, plain key set", secure, doc(secure, secure, {{"jwks_uri", "http://idp.example.test/jwks"}}),
       false},
      {"https issuer, plain token endpoint", secure,
       doc(secure, secure, {{"token_endpoint", "http://idp.example.test/token"}}), false},
      {"https issuer, plain device endpoint", secure,
       doc(secure, secure, {{"device_authorization_endpoint", "http://idp.example.test/device"}}), false},
      {"another issuer", secure, doc("https://evil.example.test", secure), false},
      {"script endpoint", secure, doc(secure, secure, {{"authorization_endpoint", "javascript:alert(1)"}}), false},
      {"no key set", secure, doc(secure, secure, {{"jwks_uri", nullptr}}), false},
      {"not JSON", secure, "<html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_EQ(identity::parseDiscovery(c.body, c.issuer).jwksURI, c.issuer + "/jwks");
    } else {
      EXPECT_THROW(identity::parseDiscovery(c.body, c.issuer), identity::OIDCFailure);
    }
  }
}

// Access and administration are worked out from the names in the token alone. Being in one allowed
// group is enough, and the admin group counts only on top of that: "ops-admins" by itself gives
// neither.
TEST(SignOnRules, GroupsDecideAccessAdministratorAndTeamRoles) {
  OIDC cfg;
  cfg.AllowedGroups = {"staff", "contractors"};
  cfg.AdminGroup = "ops-admins";
  struct Case {
    const char* name;
    std::vector<std::string> groups;
    bool allowed, admin;
  };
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
  OIDC open;
  // With no allowed groups configured, everyone is let in, even a person without groups.
  EXPECT_TRUE(identity::ComputeGrants({}, open).allowed);
  EXPECT_FALSE(identity::ComputeGrants({""}, open).admin);  // an empty admin group makes nobody admin

  // The fields are the team's id, the group for members and the group for owners. An empty name
  // means that no group grants that role.
  const std::vector<identity::TeamGroup> teams{{1, "db", "db-leads"}, {2, "web", ""}, {3, "", "sre"}, {4, "", ""}};
  using Roles = std::map<int64_t, std::string>;
  // Team 1 matches through both groups and the higher role wins. Team 2 has only a member group.
  EXPECT_EQ(identity::ComputeTeamGrants(teams, {"db", "db-leads", "web"}), (Roles{{1, "owner"}, {2, "member"}}));
  EXPECT_EQ(identity::ComputeTeamGrants(teams, {"sre"}), (Roles{{3, "owner"}}));
  // An empty group name in the token must not match the empty settings of teams 2, 3 and 4, or it
  // would hand out roles in all of them.
  EXPECT_EQ(identity::ComputeTeamGrants(teams, {""}), Roles{});
}

// Claims of an unexpected type are treated as absent and do not fail the sign-on. A number or an
// object under groups gives no groups, and only a real boolean true marks the email as verified.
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
  // clang-format off
  const Case cases[] = {
      {"groups as a list, empty and non-text entries dropped",
       {{"groups", json::array{"a", "", 7, "b"}}, {"email_verified", true}}, {"a", "b"}, true},
      {"one group as a single text", {{"groups", "contractors"}}, {"contractors"}, false},
      {"groups as a number", {{"groups", 42}}, {}, false},
      {"groups as an object", {{"groups", json::object{{"a", "b"}}}}, {}, false},
      {"email_verified as text is not a boolean", {{"email_verified", "true"}}, {}, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object claims{{"iss", kIssuer}, {"sub", "s"}, {"preferred_username", "ann"}, {"email", "ann@x.test"}};
    // Laid over the common claims. Rows without email_verified thus also show that a missing claim
    // counts as not verified.
    for (const auto& kv : c.extra) claims[kv.key()] = kv.value();
    auto id = identity::identityFromClaims(claims, cfg);
    EXPECT_EQ(id.Groups, c.groups);
    EXPECT_EQ(id.EmailVerified, c.verified);
    EXPECT_EQ(id.Username, "ann");
    EXPECT_EQ(id.Issuer, kIssuer);
  }
  // Neither a number nor an array is turned into text. This set has no iss either, and reading it
  // must still not throw.
  auto id = identity::identityFromClaims({{"sub", "s"}, {"preferred_username", 5}, {"email", json::array{}}}, cfg);
  EXPECT_EQ(id.Username, "");
  EXPECT_EQ(id.Email, "");
}

// Anything that is not plainly a path on this site is replaced by "/" as a whole. Nothing is
// repaired or cut short.
TEST(SignOnRules, NextStaysOnTheSite) {
  // 600 characters with the slash, over the length limit. The 512 of the next string are still
  // accepted unchanged.
  const std::string long600 = "/" + std::string(599, 'a');
  const std::string long512 = "/" + std::string(511, 'a');
  struct Case {
    std::string in, out;
  };
  // Browsers read a backslash as a slash and drop tabs and line breaks from an address, so
  // "/\t/evil.example" would become "//evil.example", which is another host. The string with a NUL
  // gives its length of 7 because it would otherwise end after the first slash. "/apiary" shows
  // that only the whole segment "/api/" is barred.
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
  // 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 bits each,
  // rounded up.
  EXPECT_EQ(v.size(), 43u);
  // The alphabet is base64url without "=", so the verifier can go into a request without escaping.
  EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(v, identity::NewVerifier());
}

}  // namespace
}  // namespace mirvak::test
