#pragma once
// The real HTTP server on a loopback port chosen by the kernel, serving a
// handler on a background thread until the object is destroyed.
#include <memory>
#include <thread>

#include "http/server.h"
#include "routes.h"

namespace mirvak::test {

class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {});
  // The server's routes on their lanes, as the program serves them.
  explicit TestServer(Routes routes, ServerOptions opts = {});
  ~TestServer();
  uint16_t port() const { return port_; }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace mirvak::test
