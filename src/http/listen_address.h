#pragma once
// The listen address of the configuration, read without touching a socket.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirvak {

// Why the server could not listen; the text reads like the usual network
// messages ("listen tcp: address localhost: missing port in address").
struct ListenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ListenAddress {
  std::string host;   // "" for every interface; a v6 literal without brackets
  uint16_t port = 0;  // 0 lets the kernel choose
};

// Reads "host:port", "[v6]:port" or ":port"; the port may be a service name
// ("http"). Throws ListenError.
ListenAddress parseListenAddress(std::string_view addr);

}  // namespace mirvak
