// RFC 3339 times and calendar dates on arbitrary bytes: what parses formats
// back to a text that parses to the same instant (dates: to the same text);
// every instant of the years 0000-9999 survives formatting and parsing; the
// civil-day conversion is its own inverse.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/time.h"

namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: what the texts can spell.
constexpr int64_t kFirst = -62167219200;
constexpr int64_t kLast = 253402300799;

void checkInstant(int64_t t) {
  if (t < kFirst || t > kLast) return;
  auto back = mirvak::parseRFC3339(mirvak::rfc3339(t));
  if (!back || *back != t) __builtin_trap();
  std::string day = mirvak::utcDate(t);
  auto midnight = mirvak::parseDate(day);
  if (!midnight || *midnight > t || t - *midnight >= 86400 || *midnight % 86400 != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  checkInstant(in.ConsumeIntegralInRange<int64_t>(kFirst - 86400, kLast + 86400));

  int64_t days = in.ConsumeIntegralInRange<int64_t>(-(int64_t{1} << 40), int64_t{1} << 40);
  int64_t y;
  unsigned m, d;
  mirvak::civilFromDays(days, y, m, d);
  if (m < 1 || m > 12 || d < 1 || d > 31 || mirvak::daysFromCivil(y, m, d) != days) __builtin_trap();

  std::string text = in.ConsumeRemainingBytesAsString();
  if (auto t = mirvak::parseRFC3339(text)) {
    // An offset may move a year-0000 or year-9999 time outside what the
    // canonical form can spell.
    checkInstant(*t);
  }
  if (auto t = mirvak::parseDate(text)) {
    if (mirvak::utcDate(*t) != text) __builtin_trap();
  }
  return 0;
}
