#pragma once
// A plain HTTP/1.1 client over a real loopback socket, for tests where the
// wire matters (support/api.h drives a handler in-process).
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"

namespace mirvak::test {

struct HttpResult {
  int status = 0;  // 0 when no answer arrived
  Headers headers;
  std::string body;
};

// Sends one request with "Connection: close" and reads the whole answer.
HttpResult httpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Writes raw bytes and reads until the peer closes or timeout passes.
std::string rawExchange(uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace mirvak::test
