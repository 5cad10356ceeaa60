#pragma once
// Pieces of URLs built by hand.
#include <string>
#include <string_view>

namespace mirvak {

// Percent-encodes every byte but the unreserved characters (letters,
// digits, "-", "_", ".", "~"): safe as a query value or a path segment.
std::string queryEscape(std::string_view s);

// The address without any trailing "/": the base that paths starting with
// "/" are appended to.
std::string_view withoutTrailingSlashes(std::string_view url);

// An absolute http or https address with a host: where a webhook can go.
bool isWebURL(std::string_view s);

}  // namespace mirvak
