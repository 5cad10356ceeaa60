/*
 * Small text helpers that work on bytes and UTF-8 without consulting the locale. decodeRune is the
 * base of quote, which walks its input one code point at a time and picks an escape or the
 * original bytes for each. utf8Prefix does the cutting for clipForLog and clip. The functions
 * returning a string_view of their input allocate nothing, so their result lives only as long as
 * that input.
 */
#include "core/strings.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace mirvak {

namespace {

bool isPrintable(int32_t cp) {
  // Conservative: control characters and the separators that break lines are escaped.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  // Line and paragraph separators, the byte order mark and the soft hyphen: valid characters that
  // would be invisible or break a line.
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xAD) return false;
  return true;
}

}  // namespace

// Needs i < s.size(). Malformed input gives {-1, 1}, so a caller steps over one byte and tries
// again at the next. For E2 82 AC the lead leaves 2, the next byte makes 0x82, the last 0x20AC,
// and the result is {0x20AC, 3}.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  int32_t cp = 0;
  // The smallest code point that needs this length; anything lower is an overlong form, such as C0
  // 80 for 0, and is refused below.
  int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else return {-1, 1};
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// An empty view means there is no short form. The others refer to literals, so they stay valid.
std::string_view shortEscape(int32_t cp) {
  switch (cp) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeRune(s, i);
    // An invalid byte is kept visible as \x and its two hex digits. A valid code point from 0x80
    // up never takes this form, so the two remain distinguishable.
    if (cp < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
      i += 1;
      continue;
    }
    std::string_view escape = shortEscape(cp);
    // Four more short forms that shortEscape does not return to its callers.
    switch (cp) {
      case '\a':
        escape = "\\a";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\v':
        escape = "\\v";
        break;
    }
    if (!escape.empty()) {
      out += escape;
    } else if (isPrintable(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x80) {
      out += "\\x";
      out.push_back(hex[cp >> 4]);
      out.push_back(hex[cp & 15]);
    } else if (cp < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hex[(cp >> sh) & 15]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(hex[(cp >> sh) & 15]);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

// One pass over the input: replacements are not scanned again, so mapping '&' to "&amp;" does not
// escape its own output. With duplicate keys the first entry wins.
std::string replaceChars(std::string_view s, CharReplacements table) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto it = std::find_if(table.begin(), table.end(), [c](const auto& r) { return r.first == c; });
    if (it == table.end()) {
      out += c;
    } else {
      out += it->second;
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only; bytes of multi-byte characters pass through untouched.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// substr clamps to the length of s, so a shorter s simply compares unequal; an empty p matches
// everything.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Refuses a lone sign and a second one, as in "+-5".
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses values beyond 64 bits and trailing characters, as in "12x".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative side reaches one further, so -9223372036854775808 is accepted.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Negated while unsigned, where wrapping is defined; negating the smallest int64_t as a signed
    // value would overflow.
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Limits bytes, not characters. With "aé" (61 C3 A9) and max 2, s[2] is a continuation byte, so n
// drops to 1 and "a" remains.
std::string_view utf8Prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  // Back up over continuation bytes so a multi-byte character stays whole.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string_view clipForLog(std::string_view s, size_t max) { return utf8Prefix(s, max); }

// The marker comes on top of max, so a cut result can be up to 8 bytes longer than max.
std::string clip(std::string_view s, size_t max) {
  std::string_view head = clipForLog(s, max);
  if (head.size() == s.size()) return std::string(s);
  std::string out(head);
  out += "…(cut)";
  return out;
}

}  // namespace mirvak
