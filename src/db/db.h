#pragma once
// PostgreSQL access: a thin RAII layer over libpq, the connection pool, the
// `querier` abstraction shared by the pool and open transactions, and the
// shared routines (sqlArgs, isUniqueViolation, withAdvisoryLock).
#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/embed.h"
#include "core/error.h"
#include "db/advisory_lock.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace mirvak::db {

// A database failure. `sqlstate` is the server's five-character code, empty
// for client-side failures (connection lost, pool closed, canceled). what()
// is one line: the primary message, optionally behind step prefixes.
struct Error : Failure {
  explicit Error(const std::string& msg, std::string state = {})
      : Failure(msg), sqlstate(std::move(state)) {}
  std::string sqlstate;
};

// Prefixes a step name to an error's text, keeping its SQLSTATE ("%w").
[[noreturn]] void rethrowWrapped(const std::string& prefix);  // call inside catch
Error wrap(const std::string& prefix, const std::exception& cause);

// True when the error (or the cause it wraps) is SQLSTATE 23505.
bool isUniqueViolation(const std::exception& e);
std::string sqlstateOf(const std::exception& e);
// True when the error means the database cannot be reached or cannot serve
// right now (lost or refused connection, shutdown, too many connections, the
// pool closed), as opposed to a refusal of the statement.
bool isUnavailable(const std::exception& e);

// One bound parameter in text format; nullopt is SQL NULL.
struct Param {
  std::optional<std::string> text;
};
Param toParam(std::nullopt_t);
Param toParam(int64_t v);
Param toParam(int v);
Param toParam(bool v);
Param toParam(double v);
Param toParam(const std::string& v);
Param toParam(std::string_view v);
Param toParam(const char* v);
Param toParam(const std::vector<int64_t>& v);      // bigint[] literal
Param toParam(const std::vector<std::string>& v);  // text[] literal
Param toParam(const boost::json::value& v);        // jsonb text
inline Param toParam(const Param& p) { return p; }
template <class T>
Param toParam(const std::optional<T>& v) {
  return v ? toParam(*v) : Param{};
}
using Params = std::vector<Param>;

class Row {
 public:
  Row(std::shared_ptr<PGresult> res, int row) : res_(std::move(res)), row_(row) {}
  bool isNull(int col) const;
  int64_t i64(int col) const;
  std::optional<int64_t> opt_i64(int col) const;
  double f64(int col) const;
  std::optional<double> opt_f64(int col) const;
  bool boolean(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::string_view view(int col) const;  // valid while the result lives
  boost::json::value jsonb(int col) const;

 private:
  std::shared_ptr<PGresult> res_;
  int row_;
};

class Result {
 public:
  Result() = default;
  explicit Result(std::shared_ptr<PGresult> res);
  int size() const;
  bool empty() const { return size() == 0; }
  Row operator[](int i) const { return Row(res_, i); }
  int64_t affected() const;  // rows changed by INSERT/UPDATE/DELETE

  struct iterator {
    const Result* r;
    int i;
    Row operator*() const { return (*r)[i]; }
    iterator& operator++() { ++i; return *this; }
    bool operator!=(const iterator& o) const { return i != o.i; }
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  std::shared_ptr<PGresult> res_;
};

// Executes statements with bound parameters ("$1", "$2", ...) only.
class querier {
 public:
  virtual ~querier() = default;
  virtual Result run(std::string_view sql, const Params& params) = 0;

  template <class... A>
  int64_t exec(std::string_view sql, const A&... a) {
    return run(sql, Params{toParam(a)...}).affected();
  }
  template <class... A>
  Result query(std::string_view sql, const A&... a) {
    return run(sql, Params{toParam(a)...});
  }
  template <class... A>
  std::optional<Row> queryRow(std::string_view sql, const A&... a) {
    Result r = run(sql, Params{toParam(a)...});
    if (r.empty()) return std::nullopt;
    return r[0];
  }
  int64_t execArgs(std::string_view sql, const Params& p) { return run(sql, p).affected(); }
  Result queryArgs(std::string_view sql, const Params& p) { return run(sql, p); }
};

// One libpq connection. Statements are prepared once per connection and
// reused by their text.
class Conn : public querier {
 public:
  explicit Conn(const std::string& dsn);  // throws Error
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result run(std::string_view sql, const Params& params) override;
  // Runs a text that may hold several statements, without parameters.
  void execScript(std::string_view sql);
  bool healthy() const;  // the server link is still up
  PGconn* raw() { return conn_; }
  std::chrono::steady_clock::time_point createdAt() const { return created_; }

 private:
  PGconn* conn_ = nullptr;
  std::chrono::steady_clock::time_point created_;
  std::unordered_map<std::string, std::string> prepared_;  // sql -> statement name
};

class Pool;

// A connection lent by the pool; goes back on destruction unless discarded.
class PooledConn : public querier {
 public:
  PooledConn() = default;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  PooledConn(PooledConn&&) noexcept;
  PooledConn& operator=(PooledConn&&) noexcept;
  ~PooledConn() override;

  Result run(std::string_view sql, const Params& params) override;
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
};

class Pool : public querier, public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> create(std::string dsn, PoolOptions opts = {});
  ~Pool() override;

  // Waits for a free connection; throws Error("canceled") when st is
  // stopped first and Error("pool closed") after close().
  PooledConn acquire(std::stop_token st = {});
  // One statement on a connection borrowed for it.
  Result run(std::string_view sql, const Params& params) override;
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
  std::deque<std::unique_ptr<Conn>> idle_;
  std::deque<Waiter*> waiters_;
  int open_ = 0;
  bool closed_ = false;
};

// Opens the pool and waits for the database (five pings, 2 s apart).
std::shared_ptr<Pool> Open(const std::string& dsn);

// A transaction: BEGIN on construction, ROLLBACK on destruction unless
// committed. A connection whose rollback failed is discarded.
class Tx : public querier {
 public:
  explicit Tx(Pool& pool, std::stop_token st = {}, std::string_view begin = "BEGIN");
  explicit Tx(PooledConn conn, std::string_view begin = "BEGIN");
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result run(std::string_view sql, const Params& params) override;
  // Runs a text that may hold several statements, without parameters.
  void execScript(std::string_view sql);
  // Throws when the transaction had already failed (the server turns such a
  // COMMIT into a rollback).
  void commit();
  void rollback();

 private:
  PooledConn conn_;
  bool done_ = false;
};

// Positional arguments for a statement assembled at run time.
class sqlArgs {
 public:
  std::string add(Param v);  // "$n"
  template <class T>
  std::string add(const T& v) { return add(toParam(v)); }
  std::string addList(const std::vector<Param>& vs);  // "$3, $4, $5"
  template <class T>
  std::string addList(const std::vector<T>& vs) {
    std::vector<Param> ps;
    for (const auto& v : vs) ps.push_back(toParam(v));
    return addList(ps);
  }
  const Params& all() const { return args_; }

 private:
  Params args_;
};

// Brings the schema up to date from the embedded migrations.
void Migrate(Pool& pool);
// The migration files among files: direct children of "migrations/" whose
// names end in ".sql", as bare names in ascending byte order.
std::vector<std::string> migrationNames(std::span<const EmbeddedFile> files);
void applyMigration(Pool& pool, const std::string& name, std::string_view text);

}  // namespace mirvak::db
