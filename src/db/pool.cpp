// The connection pool, pooled connections and Open.
#include "db/pool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/metrics.h"
#include "db/error.h"

namespace mirvak::db {

namespace {

bool expired(const Conn& c, std::chrono::seconds maxLifetime) {
  return std::chrono::steady_clock::now() - c.createdAt() >= maxLifetime;
}

// An idle connection whose server side went away (restart, terminated
// backend) has a readable socket: the server's farewell or EOF. Reading it
// marks the link bad, so the caller gets a fresh connection instead of an
// error on its first statement.
bool stillUp(Conn& c) {
  if (!c.healthy()) return false;
  int fd = PQsocket(c.raw());
  if (fd < 0) return false;
  // The farewell message and the end of the stream may need two reads.
  for (int i = 0; i < 4; ++i) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r == 0) return true;
    if (r < 0) return false;
    if (!PQconsumeInput(c.raw()) || !c.healthy()) return false;
  }
  return c.healthy();
}

}  // namespace

// ---- pooled connection -------------------------------------------------------

PooledConn::PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConn::PooledConn(PooledConn&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), broken_(o.broken_) {
  o.broken_ = false;
}

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    broken_ = o.broken_;
    o.broken_ = false;
  }
  return *this;
}

PooledConn::~PooledConn() { release(); }

Result PooledConn::run(std::string_view sql, const Params& params, Planning planning) {
  if (!conn_) throw Error("connection already released");
  return conn_->run(sql, params, planning);
}

void PooledConn::discard() {
  broken_ = true;
  release();
}

void PooledConn::release() {
  if (conn_ && pool_) pool_->giveBack(std::move(conn_), broken_);
  conn_.reset();
  pool_.reset();
  broken_ = false;
}

// ---- pool ----------------------------------------------------------------------

Pool::Pool(std::string dsn, PoolOptions opts) : dsn_(std::move(dsn)), opts_(opts) {}

std::shared_ptr<Pool> Pool::create(std::string dsn, PoolOptions opts) {
  if (opts.maxOpen < 1) opts.maxOpen = 1;
  if (opts.maxIdle < 0) opts.maxIdle = 0;
  if (opts.maxIdle > opts.maxOpen) opts.maxIdle = opts.maxOpen;
  return std::shared_ptr<Pool>(new Pool(std::move(dsn), opts));
}

Pool::~Pool() { close(); }

PooledConn Pool::acquire(std::stop_token st) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) throw Error("pool closed", "08003");
    if (st.stop_requested()) throw Error("canceled", "57014");  // as a cancelled statement reads

    // Waiters ahead of us are served first.
    if (waiters_.empty() && !idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back().conn);  // the warmest one
      idle_.pop_back();
      lk.unlock();
      if (!expired(*c, opts_.maxLifetime) && stillUp(*c)) {
        return PooledConn(shared_from_this(), std::move(c));
      }
      c.reset();  // closed outside the lock
      lk.lock();
      --open_;
      continue;
    }
    if (waiters_.empty() && open_ < opts_.maxOpen) {
      ++open_;
      lk.unlock();
      return openSlot();
    }

    Waiter me;
    waiters_.push_back(&me);
    const auto waitStart = std::chrono::steady_clock::now();
    bool served;
    {
      // Registered while holding the lock would deadlock if the token were
      // already stopped (the callback runs at once and takes the lock).
      lk.unlock();
      std::stop_callback wake(st, [this, &me] {
        std::lock_guard g(mu_);
        me.cv.notify_one();
      });
      lk.lock();
      served = me.cv.wait_until(lk, waitStart + opts_.acquireTimeout,
                                [&] { return me.conn || me.mayOpen || closed_ || st.stop_requested(); });
      // The callback takes the lock, and destroying it waits for a running
      // callback: let go first.
      lk.unlock();
    }
    metrics::poolWaited(std::chrono::steady_clock::now() - waitStart);
    lk.lock();
    if (!served && !me.conn && !me.mayOpen) {
      // Still queued (nobody handed it anything under the lock): give up.
      std::erase(waiters_, &me);
      lk.unlock();
      metrics::poolTimedOut();
      throw Error("no database connection free within " + std::to_string(opts_.acquireTimeout.count()) + "ms", "53300");
    }
    if (me.conn) {
      std::unique_ptr<Conn> c = std::move(me.conn);
      lk.unlock();
      return PooledConn(shared_from_this(), std::move(c));
    }
    if (me.mayOpen) {  // open_ already counts it
      lk.unlock();
      return openSlot();
    }
    std::erase(waiters_, &me);
    // closed_ or canceled: the loop's checks throw.
  }
}

PooledConn Pool::openSlot() {
  try {
    auto c = std::make_unique<Conn>(dsn_);
    return PooledConn(shared_from_this(), std::move(c));
  } catch (...) {
    std::lock_guard g(mu_);
    --open_;
    passSlotOn();
    throw;
  }
}

// Called with mu_ held after open_ went down: the oldest waiter may open one.
void Pool::passSlotOn() {
  if (closed_ || waiters_.empty() || open_ >= opts_.maxOpen) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  ++open_;
  w->mayOpen = true;
  w->cv.notify_one();
}

void Pool::giveBack(std::unique_ptr<Conn> conn, bool broken) {
  // A connection left inside a transaction (or with a statement in flight)
  // would hand its state to the next borrower: close it instead.
  bool reusable = !broken && conn->healthy() && PQtransactionStatus(conn->raw()) == PQTRANS_IDLE &&
                  !expired(*conn, opts_.maxLifetime);
  std::unique_ptr<Conn> toClose;
  {
    std::lock_guard g(mu_);
    if (reusable && !closed_ && !waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->conn = std::move(conn);
      w->cv.notify_one();
    } else if (reusable && !closed_) {
      // Kept even beyond maxIdle: the reaper closes the surplus once it has
      // stayed idle for the grace period.
      idle_.push_back(Idle{std::move(conn), std::chrono::steady_clock::now()});
      if (static_cast<int>(idle_.size()) > opts_.maxIdle) {
        if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
        reaperCv_.notify_one();
      }
    } else {
      toClose = std::move(conn);
      --open_;
      passSlotOn();
    }
  }
}

Result Pool::run(std::string_view sql, const Params& params, Planning planning) {
  PooledConn c = acquire();
  return c.run(sql, params, planning);
}

void Pool::ping() {
  PooledConn c = acquire();
  c.run("SELECT 1", {});
}

void Pool::close() {
  std::deque<Idle> idle;
  std::thread reaper;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    for (Waiter* w : waiters_) w->cv.notify_one();
    reaperCv_.notify_all();
    reaper.swap(reaper_);
  }
  if (reaper.joinable()) reaper.join();
}

void Pool::reap() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    const auto now = std::chrono::steady_clock::now();
    // The front has been idle longest: it goes first.
    std::vector<std::unique_ptr<Conn>> toClose;
    while (static_cast<int>(idle_.size()) > opts_.maxIdle && now - idle_.front().since >= opts_.idleGrace) {
      toClose.push_back(std::move(idle_.front().conn));
      idle_.pop_front();
      --open_;
      passSlotOn();
    }
    if (!toClose.empty()) {
      lk.unlock();
      toClose.clear();  // closed outside the lock
      lk.lock();
      continue;
    }
    if (static_cast<int>(idle_.size()) > opts_.maxIdle) {
      reaperCv_.wait_until(lk, idle_.front().since + opts_.idleGrace);
    } else {
      reaperCv_.wait(lk);
    }
  }
}

Pool::Stats Pool::stats() {
  std::lock_guard g(mu_);
  return Stats{open_, static_cast<int>(idle_.size()), static_cast<int>(waiters_.size())};
}

// ---- Open ----------------------------------------------------------------------

std::shared_ptr<Pool> Open(const std::string& dsn) {
  if (dsn.empty()) throw Error("empty DSN: set MIRVAK_DB_DSN");
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "invalid connection string";
    if (err) PQfreemem(err);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    throw Error(msg);
  }
  PQconninfoFree(opts);

  auto pool = Pool::create(dsn);
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    try {
      pool->ping();
      return pool;
    } catch (const std::exception& e) {
      if (attempt == kAttempts) {
        pool->close();
        throw wrap("ping", e);
      }
      logf("open db: ping attempt {}/{} failed, retrying in {}: {}", attempt, kAttempts, "2s", e.what());
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }
}

}  // namespace mirvak::db
