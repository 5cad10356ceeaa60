#pragma once
// A loopback TCP port that takes connections (the kernel completes them in
// the backlog) and never answers: a peer that hangs.
#include <cstdint>

namespace mirvak::test {

class SilentListener {
 public:
  SilentListener();   // binds 127.0.0.1 on a port the kernel picks
  ~SilentListener();  // closes the socket, resetting what is pending
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace mirvak::test
