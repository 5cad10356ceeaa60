#pragma once
// What a child started with an environment of its own still takes from the
// test's: the moved clock (scripts/test.sh, MIRVAK_TEST_AT, by libfaketime)
// and the zone, so that the child and the test agree on what time it is.
#include <cstdlib>
#include <string>
#include <vector>

inline std::vector<std::string> inheritedClockEnv() {
  std::vector<std::string> out;
  for (const char* name :
       {"LD_PRELOAD", "FAKETIME", "FAKETIME_DONT_FAKE_MONOTONIC", "FAKETIME_FORCE_MONOTONIC_FIX", "TZ"})
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  return out;
}

// How far the moved clock is ahead of the real one, in seconds (0 when it is
// not moved). Programs libfaketime cannot reach (Go's, which read the clock
// without the C library) keep the real clock: times sent to them are shifted
// back by this much.
inline long long movedClockSeconds() {
  const char* v = std::getenv("FAKETIME");
  if (v == nullptr || std::getenv("LD_PRELOAD") == nullptr) return 0;
  char* end = nullptr;
  const long long s = std::strtoll(v, &end, 10);
  return end != v && *end == '\0' ? s : 0;
}
