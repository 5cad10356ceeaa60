#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak {

// Double-quoted with special characters escaped, as a log line or message
// shows an untrusted text ("%q").
std::string quote(std::string_view s);

std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);

// Base-10 signed 64-bit integer: optional sign, then digits, nothing else.
std::optional<int64_t> parseInt64(std::string_view s);

}  // namespace mirvak
