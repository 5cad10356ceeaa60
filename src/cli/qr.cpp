/*
 * Encodes a text as a QR code and packs two module rows into each line of half blocks, with colour
 * codes fixing black on white.
 */
#include "cli/qr.h"

#include <qrencode.h>

#include <memory>

namespace mirvak::cli {

std::vector<std::string> qrLines(const std::string& text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1),
                                                       &QRcode_free);
  if (!code) return {};
  const int n = code->width;
  constexpr int kQuiet = 2;  // light border the scanners need
  auto dark = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= n || y >= n) return false;
    return (code->data[y * n + x] & 1) != 0;
  };
  std::vector<std::string> out;
  // An odd size leaves the last line half used: 21 modules and the borders make 25 rows, so 13
  // lines, and dark() reports the row beyond as light.
  for (int y = -kQuiet; y < n + kQuiet; y += 2) {
    std::string line = "\x1b[30;107m";
    for (int x = -kQuiet; x < n + kQuiet; ++x) {
      const bool top = dark(x, y), bottom = dark(x, y + 1);
      line += top && bottom ? "\xE2\x96\x88"  // █
              : top         ? "\xE2\x96\x80"  // ▀
              : bottom      ? "\xE2\x96\x84"  // ▄
                            : " ";
    }
    out.push_back(line + "\x1b[0m");
  }
  return out;
}

}  // namespace mirvak::cli
