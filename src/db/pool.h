#pragma once
// The connection pool: at most maxOpen connections, at most maxIdle kept
// idle, each retired after maxLifetime; connections lent as PooledConn.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "db/conn.h"

namespace mirvak::db {

class Pool;

// A connection lent by the pool; goes back on destruction unless discarded.
class PooledConn : public querier {
 public:
  PooledConn() = default;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  PooledConn(PooledConn&&) noexcept;
  PooledConn& operator=(PooledConn&&) noexcept;
  ~PooledConn() override;

  using querier::run;
  Result run(std::string_view sql, const Params& params, Planning planning) override;
  Conn& conn() { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // Closes the connection instead of returning it (its state is unknown).
  void discard();

 private:
  void release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  bool broken_ = false;
};

struct PoolOptions {
  int maxOpen = 10;
  int maxIdle = 5;
  std::chrono::seconds maxLifetime{3600};
  // Idle connections beyond maxIdle are closed only once they have stayed
  // idle this long: under load that dips and peaks, closing them at once
  // would open a new backend (costly on a busy machine) at the next peak.
  std::chrono::milliseconds idleGrace{45000};
  // How long a borrower waits for a connection when all are lent, before it
  // gives up as for an unreachable database (its request answers 503): a
  // database that hangs must not hold every handler thread.
  std::chrono::milliseconds acquireTimeout{3000};
};

class Pool : public querier, public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> create(std::string dsn, PoolOptions opts = {});
  ~Pool() override;

  // Waits for a free connection, at most acquireTimeout; throws
  // Error("canceled") when st is stopped first, Error("pool closed") after
  // close(), and an error that isUnavailable() recognises on the time-out.
  PooledConn acquire(std::stop_token st = {});
  // One statement on a connection borrowed for it.
  using querier::run;
  Result run(std::string_view sql, const Params& params, Planning planning) override;
  void ping();
  // Closes idle connections and refuses new acquisitions; lent ones close
  // when they come back.
  void close();

  struct Stats {
    int open;
    int idle;
    int waiting;
  };
  Stats stats();

 private:
  friend class PooledConn;
  Pool(std::string dsn, PoolOptions opts);
  void giveBack(std::unique_ptr<Conn> conn, bool broken);
  PooledConn openSlot();  // opens a connection for a slot already counted in open_
  void passSlotOn();      // mu_ held
  void reap();            // the reaper thread: closes surplus idle connections

  // One borrower waiting for a connection. Connections coming back go to the
  // oldest waiter first (hand-off), so nobody starves under load and busy
  // connections are not closed for lack of idle room while others wait.
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Conn> conn;  // handed over by giveBack
    bool mayOpen = false;        // a slot freed up: open a new connection
  };

  std::string dsn_;
  PoolOptions opts_;
  std::mutex mu_;
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;  // returned to the pool
  };
  std::deque<Idle> idle_;  // oldest return first; lent from the back
  std::deque<Waiter*> waiters_;
  int open_ = 0;
  bool closed_ = false;
  std::condition_variable reaperCv_;
  std::thread reaper_;  // started at the first surplus, joined by close()
};

// Opens the pool and waits for the database (five pings, 2 s apart).
std::shared_ptr<Pool> Open(const std::string& dsn);

}  // namespace mirvak::db
