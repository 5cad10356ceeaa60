#include "core/duration.h"

#include <cstdint>
#include <limits>

namespace mirvak {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Nanoseconds per unit; nullopt for an unknown unit.
std::optional<uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // "us" and both spellings of micro: U+00B5 (micro sign), U+03BC (Greek mu).
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Duration> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;

    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > kMaxMagnitude / 10) return std::nullopt;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: keep up to 18 digits (exact in 64 bits); later digits are
    // below a nanosecond even for hours and only ever truncate.
    uint64_t frac = 0;
    uint64_t scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (scale < 1'000'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
          scale *= 10;
        }
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::nullopt;  // ".s", "-.s"

    // Unit: everything up to the next number.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) ++k;
    if (k == 0) return std::nullopt;  // missing unit
    auto unit = unitNanos(s.substr(0, k));
    if (!unit) return std::nullopt;
    s.remove_prefix(k);

    if (whole > kMaxMagnitude / *unit) return std::nullopt;
    uint64_t v = whole * *unit;
    if (frac > 0) {
      // Exact: frac < 10^18 and unit <= 3.6e12 fit in 128 bits.
      auto part = static_cast<unsigned __int128>(frac) * *unit / scale;
      v += static_cast<uint64_t>(part);
      if (v > kMaxMagnitude) return std::nullopt;
    }
    total += v;
    if (total > kMaxMagnitude) return std::nullopt;
  }
  if (neg) return Duration{static_cast<int64_t>(0 - total)};
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return Duration{static_cast<int64_t>(total)};
}

namespace {

// Prepends the fraction v / 10^prec without trailing zeros (and without the
// point when it is zero) to out; returns v / 10^prec.
uint64_t prependFrac(std::string& out, uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = 0 - u;

  std::string out;
  if (u < 1'000'000'000) {
    // Under a second: the largest sub-second unit that keeps a whole part.
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\xC2\xB5s";  // U+00B5
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFrac(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFrac(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Duration roundDuration(Duration d, Duration m) {
  int64_t dn = d.count();
  int64_t mn = m.count();
  if (mn <= 0) return d;
  auto lessThanHalf = [](int64_t x, int64_t y) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  int64_t r = dn % mn;
  if (dn < 0) {
    r = -r;
    if (lessThanHalf(r, mn)) return Duration{dn + r};
    // dn - mn + r, saturating at the minimum.
    if (dn >= std::numeric_limits<int64_t>::min() + (mn - r)) return Duration{dn - (mn - r)};
    return Duration{std::numeric_limits<int64_t>::min()};
  }
  if (lessThanHalf(r, mn)) return Duration{dn - r};
  if (dn <= std::numeric_limits<int64_t>::max() - (mn - r)) return Duration{dn + (mn - r)};
  return Duration{std::numeric_limits<int64_t>::max()};
}

}  // namespace mirvak
