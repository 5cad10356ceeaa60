/*
 * Raises the process's soft descriptor limit and works out how many client connections a given
 * limit allows. The two steps share no state: the limit reaches connectionCaps only as an
 * argument.
 */
#include "core/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>

namespace mirvak {

namespace {

// The kernel's ceiling on a process's descriptors, which an unlimited hard
// limit cannot go past.
uint64_t kernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t n = 0;
  if (in >> n && n > 0) return n;
  return 1 << 20;
}

}  // namespace

OpenFileLimit raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {0, 0};
  const uint64_t before = lim.rlim_cur;
  rlim_t target = lim.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(kernelCeiling()) : lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && target > lim.rlim_cur) {
    // Works on a copy, so a refused setrlimit leaves lim, and the limit reported, at the old
    // value.
    rlimit raised = lim;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return {before, lim.rlim_cur};
}

ConnectionCaps connectionCaps(uint64_t openFileLimit, int64_t maxConnections, int64_t maxPerClient) {
  // A limit of 1024 keeps back 256 and leaves 768; a limit of 100 keeps back 50.
  const uint64_t reserve = std::min(kReservedDescriptors, openFileLimit / 2);
  const int64_t room = static_cast<int64_t>(std::min<uint64_t>(openFileLimit - reserve, INT32_MAX));
  ConnectionCaps c{};
  if (maxConnections <= 0) {
    c.total = std::min(room, kDefaultMaxConnections);
  } else {
    c.total = std::min(maxConnections, room);
    c.lowered = maxConnections > room;
  }
  // A limit of 0 leaves no room, yet one connection stays allowed.
  c.total = std::max<int64_t>(c.total, 1);
  c.perClient = std::min<int64_t>(std::max<int64_t>(maxPerClient, 0), INT32_MAX);
  return c;
}

}  // namespace mirvak
