// Duration texts on arbitrary bytes: whatever parses formats to a text that
// parses back to the same value; every value formats to a text that parses
// back to itself; rounding lands on a multiple of the unit, at most half a
// unit away (or saturates at the ends of the range).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "core/duration.h"

using mirvak::Duration;

namespace {

void roundTrip(Duration d) {
  auto back = mirvak::parseDuration(mirvak::formatDuration(d));
  if (!back || *back != d) __builtin_trap();
}

void checkRound(Duration d, Duration m) {
  Duration r = mirvak::roundDuration(d, m);
  if (m.count() <= 0) {
    if (r != d) __builtin_trap();
    return;
  }
  constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  if (r.count() == lo || r.count() == hi) return;  // saturated
  if (r.count() % m.count() != 0) __builtin_trap();
  // |r - d| <= m / 2, computed without overflow.
  auto diff = r.count() >= d.count() ? static_cast<uint64_t>(r.count()) - static_cast<uint64_t>(d.count())
                                     : static_cast<uint64_t>(d.count()) - static_cast<uint64_t>(r.count());
  if (2 * diff > static_cast<uint64_t>(m.count())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Duration a{in.ConsumeIntegral<int64_t>()};
  Duration m{in.ConsumeIntegral<int64_t>()};
  roundTrip(a);
  checkRound(a, m);
  std::string text = in.ConsumeRemainingBytesAsString();
  if (auto d = mirvak::parseDuration(text)) {
    roundTrip(*d);
    checkRound(*d, m);
  }
  return 0;
}
