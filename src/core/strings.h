#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak {

// Double-quoted with special characters escaped, as a log line or message
// shows an untrusted text ("%q").
std::string quote(std::string_view s);

// The longest prefix of s of at most max bytes that does not split a UTF-8
// sequence.
std::string_view utf8Prefix(std::string_view s, size_t max);

// A request value as a log line may show it: at most kLogValueBytes bytes
// (never splitting a UTF-8 sequence), then "…(cut)" when something was left
// out. Pair with quote() for untrusted text.
inline constexpr size_t kLogValueBytes = 256;
std::string_view clipForLog(std::string_view s, size_t max = kLogValueBytes);
std::string clip(std::string_view s, size_t max = kLogValueBytes);

// The backslash escape of ", \, newline, carriage return and tab, written
// alike by quote() and the JSON encoder; empty for any other code point.
std::string_view shortEscape(int32_t cp);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 with length 1 for a byte that does not start a valid sequence.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i);

// s with each character the table names replaced by its text (an empty text
// drops the character): the shape of the escapes of HTML, calendar lines and
// header values.
using CharReplacements = std::initializer_list<std::pair<char, std::string_view>>;
std::string replaceChars(std::string_view s, CharReplacements table);

std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool hasPrefix(std::string_view s, std::string_view prefix);

// Base-10 signed 64-bit integer: optional sign, then digits, nothing else.
std::optional<int64_t> parseInt64(std::string_view s);

}  // namespace mirvak
