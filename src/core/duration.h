#pragma once
// Compact duration texts with the units ns, us (µs), ms, s, m and h: "90s",
// "1h30m", "1.5h", "-2m", the lone "0".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak {

using Duration = std::chrono::nanoseconds;

// Parses a duration; nullopt on any malformed text (a bare number such as
// "3600" included) or on overflow.
std::optional<Duration> parseDuration(std::string_view s);

// Formats like "1h30m0s", "1.5s", "4ms", "0s".
std::string formatDuration(Duration d);

// Rounds to the nearest multiple of m (halves away from zero).
Duration roundDuration(Duration d, Duration m);

}  // namespace mirvak
