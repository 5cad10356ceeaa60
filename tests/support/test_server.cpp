#include "support/test_server.h"

#include <chrono>

namespace mirvak::test {

TestServer::TestServer(Handler h, ServerOptions opts) {
  // Loopback on a port the kernel picks, unless the test chose an address.
  if (opts.addr == ServerOptions{}.addr) opts.addr = "127.0.0.1:0";
  server_ = std::make_unique<Server>(std::move(opts), std::move(h));
  server_->listen();
  port_ = server_->port();
  thread_ = std::thread([s = server_.get()] { s->serve(); });
}

TestServer::TestServer(Routes routes, ServerOptions opts)
    : TestServer(std::move(routes.handler), [&] {
        opts.laneOf = std::move(routes.laneOf);
        return std::move(opts);
      }()) {}

TestServer::~TestServer() {
  server_->shutdown(std::chrono::seconds(2));
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace mirvak::test
