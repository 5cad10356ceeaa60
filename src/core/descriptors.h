#pragma once
// File descriptors: the process's open-file limit and how many of them
// client connections may take.
#include <cstdint>

namespace mirvak {

struct OpenFileLimit {
  uint64_t before;  // the soft limit the process started with
  uint64_t now;     // the soft limit in force
};

// Raises the soft open-file limit to the hard limit (as far as the kernel
// allows). Failing that, the limit stays as it was.
OpenFileLimit raiseOpenFileLimit();

// Descriptors kept out of the connection cap: the database pool and its
// listener, outbound calls (ntfy, the identity provider; each handler thread
// may keep a connection), the log and the server's own. Half the limit when
// the limit is small.
inline constexpr uint64_t kReservedDescriptors = 256;
// The cap when none is set, even where the limit would allow more: every
// connection also costs memory.
inline constexpr int64_t kDefaultMaxConnections = 4096;

struct ConnectionCaps {
  int64_t total;      // at most this many open connections
  int64_t perClient;  // at most this many from one client address; 0: no cap
  // The setting asked for more than the limit leaves: total is the most it leaves.
  bool lowered = false;
};

// From the open-file limit and the settings (maxConnections 0: derived).
ConnectionCaps connectionCaps(uint64_t openFileLimit, int64_t maxConnections, int64_t maxPerClient);

}  // namespace mirvak
