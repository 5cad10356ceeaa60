// Header texts of outgoing mail: plain ASCII as it is, anything else as
// UTF-8 encoded words a mail reader decodes back to the same text.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <string>

#include "core/smtp_client.h"

namespace mirvak {
namespace {

// Decodes "=?UTF-8?B?...?=" words joined by folding, with OpenSSL's base64
// (not ours); each word must be valid on its own.
std::string decodeWords(const std::string& header) {
  static const std::regex word("=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]+)\\?=");
  std::string out;
  for (std::sregex_iterator it(header.begin(), header.end(), word), end; it != end; ++it) {
    const std::string b64 = (*it)[1];
    std::string raw(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    EXPECT_GE(n, 0) << b64;
    n -= static_cast<int>(std::count(b64.end() - 2, b64.end(), '='));
    raw.resize(static_cast<size_t>(n));
    EXPECT_LE(it->length(), 75) << "an encoded word is at most 75 octets";
    // Whole characters only: a word never ends inside a UTF-8 sequence.
    if (!raw.empty()) EXPECT_NE(static_cast<unsigned char>(raw.back()) & 0xC0, 0xC0) << raw;
    out += raw;
  }
  return out;
}

TEST(MailHeader, PlainTextStaysAndTheRestIsEncodedWordsThatDecodeBack) {
  struct Case {
    std::string name, text;
    bool encoded;
  } cases[] = {
      {"ASCII", "[mirvak #42] TRIGGERED critical: DiskFull on db1", false},
      {"accents", "[mirvak #7] TRIGGERED warning: Füllstand über 90 % in Köln", true},
      {"long and wide",
       "[mirvak #9] TRIGGERED critical: " + std::string(40, 'x') +
           " 数据库主节点不可用，请立即检查复制延迟和磁盘空间 🔥🔥🔥",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string h = mailHeaderText(c.text);
    if (!c.encoded) {
      EXPECT_EQ(h, c.text);
      continue;
    }
    EXPECT_EQ(h.rfind("=?UTF-8?B?", 0), 0u) << h;
    EXPECT_EQ(decodeWords(h), c.text);
    for (char ch : h) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << "only ASCII on the wire";
  }
}

TEST(MailHeader, ALineBreakCannotAddAHeader) {
  for (const std::string text :
       {std::string("Disk\r\nBcc: eve@example.com"), std::string("Dïsk\r\nBcc: eve@example.com")}) {
    const std::string h = mailHeaderText(text);
    // Folding is CRLF followed by a space; a bare line start never appears.
    for (size_t at = h.find("\r\n"); at != std::string::npos; at = h.find("\r\n", at + 2))
      EXPECT_EQ(h.substr(at + 2, 1), " ") << h;
    EXPECT_EQ(h.find("\r\nBcc"), std::string::npos) << h;
  }
}

TEST(MailHeader, DateIsTheMailForm) { EXPECT_EQ(mailDate(1798761600), "Fri, 01 Jan 2027 00:00:00 +0000"); }

}  // namespace
}  // namespace mirvak
