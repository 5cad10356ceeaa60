#pragma once
// A QR code of a link, drawn in the terminal with half blocks (two module
// rows per line) in black on white, so it scans on dark and light themes.
#include <string>
#include <vector>

namespace mirvak::cli {

// Lines to print, or none when the text cannot be encoded.
std::vector<std::string> qrLines(const std::string& text);

}  // namespace mirvak::cli
