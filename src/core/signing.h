#pragma once
// Signatures of outgoing webhooks in the Standard Webhooks form: a secret
// "whsec_" + base64 of its key bytes; the signature "v1," + base64 of
// HMAC-SHA256(key, "<webhook-id>.<webhook-timestamp>.<body>").
#include <cstdint>
#include <string>
#include <string_view>

namespace mirvak {

std::string base64(std::string_view bytes);  // standard alphabet, padded
std::string hmacSha256(std::string_view key, std::string_view message);

// A fresh secret of 24 random bytes.
std::string newWebhookSecret();
// The webhook-signature header's value; throws Failure for a secret that is not of the form above.
std::string webhookSignature(std::string_view secret, std::string_view id, int64_t timestamp, std::string_view body);

}  // namespace mirvak
