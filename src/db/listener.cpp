/*
 * Waits for PostgreSQL notifications over one dedicated connection that wait() opens on demand. A
 * call that finds no healthy connection only connects, issues LISTEN and returns true. Later calls
 * drain what libpq has queued, then poll the socket until the deadline. A failed poll or read
 * drops the connection, so the following call starts afresh.
 */
#include "db/listener.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>

#include "db/conn.h"
#include "db/error.h"

namespace mirvak::db {

Listener::Listener(std::string dsn, std::string channel) : dsn_(std::move(dsn)), channel_(std::move(channel)) {}

Listener::~Listener() = default;

bool Listener::wait(std::stop_token st, std::chrono::milliseconds timeout) {
  using namespace std::chrono;
  if (!conn_ || !conn_->healthy()) {
    conn_.reset();
    auto c = std::make_unique<Conn>(dsn_);
    // The channel is our own constant, never outside input; quoted as an identifier all the same.
    std::unique_ptr<char, decltype(&PQfreemem)> ident(PQescapeIdentifier(c->raw(), channel_.data(), channel_.size()),
                                                      PQfreemem);
    if (!ident) throw Error("listen: cannot quote the channel");
    c->execScript("LISTEN " + std::string(ident.get()));
    // Stored only once LISTEN has succeeded: a throw before this leaves conn_ empty, and the next
    // call tries again.
    conn_ = std::move(c);
    return true;
  }
  PGconn* c = conn_->raw();
  const auto deadline = steady_clock::now() + timeout;
  while (!st.stop_requested()) {
    bool got = false;
    // Drained before polling, because notifications libpq has already read no longer make the
    // socket readable. Several queued ones collapse into a single true.
    while (PGnotify* n = PQnotifies(c)) {
      got = true;
      PQfreemem(n);
    }
    if (got) return true;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    // Short slices, so that a stop is seen promptly; a notification ends the wait at once.
    pollfd p{PQsocket(c), POLLIN, 0};
    // With 500 ms left the slices are about 200, 200 and 100 ms.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
    if (r < 0 && errno != EINTR) {
      conn_.reset();
      throw Error("listen: poll failed");
    }
    if (r > 0 && PQconsumeInput(c) == 0) {
      std::string msg = PQerrorMessage(c);
      conn_.reset();
      if (auto nl = msg.find('\n'); nl != std::string::npos) msg.resize(nl);
      throw Error("listen: " + msg, "08006");
    }
  }
  return false;
}

}  // namespace mirvak::db
