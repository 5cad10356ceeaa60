#pragma once
// PostgreSQL LISTEN on a connection of its own (outside the pool, which it
// would otherwise hold for good): waits for notifications on one channel.
// A NOTIFY issued inside a transaction arrives only if that transaction
// commits.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

namespace mirvak::db {

class Conn;

class Listener {
 public:
  Listener(std::string dsn, std::string channel);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits up to timeout for a notification on the channel. True when one
  // (or several) arrived, and also right after (re)connecting, since
  // notifications sent while nobody listened are lost. False on time-out or
  // when st fires. Throws Error when the connection fails; the next call
  // connects again.
  bool wait(std::stop_token st, std::chrono::milliseconds timeout);

 private:
  std::string dsn_;
  std::string channel_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace mirvak::db
