/*
 * Checks random tokens, SHA-256 digests and the hex and base64url encoders. Random output can only
 * be tested for length, alphabet and repeats; the rest is compared with fixed results. Inputs with
 * zero bytes are built with an explicit length, since a plain literal would end at the first one.
 */
#include "core/token.h"

#include <gtest/gtest.h>

#include <set>

namespace mirvak {
namespace {

// Also true for an empty text, so the length is checked first.
bool isLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(Token, RandomTokensAreFreshLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = randomToken();
    // 64 digits stand for 32 bytes.
    ASSERT_EQ(t.size(), 64u);
    ASSERT_TRUE(isLowerHex(t)) << t;
    seen.insert(t);
  }
  // A set drops duplicates, so 50 entries mean that no token came twice.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(randomBytes(0).size(), 0u);
  EXPECT_EQ(randomBytes(17).size(), 17u);
}

TEST(Token, DigestsAreSHA256Hex) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // The whole text counts, embedded zero bytes included.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hashToken(c.in), c.want);
    // sha256 returns raw bytes; hashToken must equal their hex form.
    EXPECT_EQ(sha256(c.in).size(), 32u);
    EXPECT_EQ(hexEncode(sha256(c.in)), c.want);
  }
}

TEST(Token, HexEncodes) {
  EXPECT_EQ(hexEncode(""), "");
  EXPECT_EQ(hexEncode(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
}

TEST(Token, Base64URLIsUnpadded) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},  // "+/8=" in the standard alphabet
      {"\xff\xff\xfe", "___-"},
      {std::string("\x00\x00", 2), "AAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url(c.in), c.want) << c.want;
  // The PKCE S256 challenge of the example verifier in RFC 7636.
  EXPECT_EQ(base64url(sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace mirvak
