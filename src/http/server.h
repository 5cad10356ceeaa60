#pragma once
// The HTTP server: sockets, time-outs and graceful shutdown. The only part of
// the program that knows the HTTP library.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/lane.h"
#include "http/request.h"

namespace mirvak {

struct ServerOptions {
  std::string addr = ":8080";                     // host:port; empty host listens on every interface
  std::chrono::milliseconds readTimeout{15000};   // whole request, from its first byte
  std::chrono::milliseconds writeTimeout{15000};  // from the end of the headers
  std::chrono::milliseconds idleTimeout{60000};   // keep-alive wait for the next request
  size_t maxHeaderBytes = 1 << 20;
  size_t maxBodyBytes = (8 << 20) + 1;  // longer bodies arrive flagged bodyTooLarge
  // Picks each request's lane (http/lane.h); without it every request runs
  // on the database lane.
  LaneOf laneOf{};
  int handlerThreads = 32;  // the database lane, at most
  // Of those, how many take requests as they come (0: all of them): as many
  // as the database pool lends connections. The others wake only for a
  // request that has waited handlerPatience in the lane, when the database
  // holds up the steady ones; otherwise a request beyond the pool waits in
  // the lane instead of on a thread of its own that waits on the pool.
  int handlerThreadsSteady = 0;
  std::chrono::milliseconds handlerPatience{10};
  int probeThreads = 4;
  int outboundThreads = 8;
  // Threads that own the sockets, each with its share of the connections
  // and answering the quick lane itself; 0 gives one per core the process
  // may run on (ioThreadCount(0)).
  int ioThreads = 0;
  // Open connections at most, and at most from one client address (an IPv6
  // client: its /64 network); 0 sets no cap. A new connection over either
  // cap is closed at once; the connections already open carry on.
  int maxConnections = 0;
  int maxConnectionsPerClient = 0;
};

// The cores this process may run on: its CPU affinity (as taskset or a
// container's cpuset leaves it), at least 1.
int availableCores();
// The I/O threads to run: one per available core, at most cap when it is
// positive (MIRVAK_IO_THREADS).
int ioThreadCount(int64_t cap);

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; throws std::runtime_error with a text such as
  // "listen tcp :8080: bind: address already in use".
  void listen();
  uint16_t port() const;  // the bound port (useful with ":0")
  // Serves until shutdown() has finished. Call after listen().
  void serve();
  // Stops accepting, closes idle connections and waits up to deadline for
  // requests in flight; returns false when the deadline passed first
  // (remaining connections are then closed).
  bool shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirvak
