/*
 * Escapes, trims and checks URL text, leaving the parsing to Boost.URL.
 */
#include "core/url.h"

#include <boost/url/parse.hpp>

namespace mirvak {

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes; a space becomes
  // %20, not "+".
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The result points into the caller's text, which must outlive it; a text of slashes alone becomes
// empty.
std::string_view withoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

bool isWebURL(std::string_view s) {
  auto u = boost::urls::parse_uri(s);
  if (!u) return false;
  return (u->scheme() == "http" || u->scheme() == "https") && !u->host().empty();
}

}  // namespace mirvak
