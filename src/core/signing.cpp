/*
 * Turns a text secret back into key bytes, computes a MAC over the message id, timestamp and body,
 * and encodes it as header text. New secrets go through the same prefix and codec, so what
 * newWebhookSecret makes, webhookSignature accepts. OpenSSL does the codec and MAC work; a failed
 * decode or MAC throws Failure.
 */
#include "core/signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "core/error.h"
#include "core/token.h"

namespace mirvak {

namespace {

constexpr std::string_view kSecretPrefix = "whsec_";

std::string unbase64(std::string_view text) {
  // Room for full groups plus one spare: 32 characters give 27 bytes, of which a 24-byte key uses
  // 24.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (!ctx) throw Failure("decode secret: out of memory");
  EVP_DecodeInit(ctx);
  int n = 0, tail = 0;
  const int ok = EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
  const int fin = ok >= 0 ? EVP_DecodeFinal(ctx, out.data() + n, &tail) : -1;
  EVP_ENCODE_CTX_free(ctx);
  // Checked only after the context is freed, so the throw leaks nothing.
  if (ok < 0 || fin < 0) throw Failure("webhook secret is not base64");
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n + tail));
}

}  // namespace

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 24 input bytes need 33,
  // and the resize keeps 32.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = sizeof mac;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, sizeof mac, &len))
    throw Failure("HMAC-SHA256 failed");
  // Raw MAC bytes, 32 of them, neither hex nor text.
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string newWebhookSecret() { return std::string(kSecretPrefix) + base64(randomBytes(24)); }

std::string webhookSignature(std::string_view secret, std::string_view id, int64_t timestamp, std::string_view body) {
  if (!secret.starts_with(kSecretPrefix)) throw Failure("webhook secret lacks its whsec_ prefix");
  const std::string key = unbase64(secret.substr(kSecretPrefix.size()));
  std::string signed_;
  // 24 covers the two dots and the longest int64_t, 20 characters with its sign.
  signed_.reserve(id.size() + body.size() + 24);
  signed_.append(id).append(".").append(std::to_string(timestamp)).append(".").append(body);
  return "v1," + base64(hmacSha256(key, signed_));
}

}  // namespace mirvak
