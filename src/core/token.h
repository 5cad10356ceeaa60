#pragma once
// Secrets handed to callers and the digests that are stored instead.
#include <string>
#include <string_view>

namespace mirvak {

// 32 bytes from the operating system's secure random source, as 64 lowercase
// hexadecimal characters.
std::string randomToken();
// SHA-256 of the text, as 64 lowercase hexadecimal characters.
std::string hashToken(std::string_view token);

std::string randomBytes(size_t n);
std::string sha256(std::string_view data);  // 32 raw bytes
std::string hexEncode(std::string_view bytes);
std::string base64url(std::string_view bytes);  // unpadded

}  // namespace mirvak
