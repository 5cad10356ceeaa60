#pragma once
// Content codings: what a client's Accept-Encoding takes, and gzip.
#include <string>
#include <string_view>

namespace mirvak {

// The q-value the Accept-Encoding header gives a coding: an entry of its own
// name, else "*", else 0 (not acceptable); a missing q counts as 1.
double acceptance(std::string_view header, std::string_view coding);

// data in the gzip format (RFC 1952).
std::string gzip(std::string_view data);

}  // namespace mirvak
