#pragma once
// The one abstraction over the pool, a lent connection and a transaction:
// store functions take a querier so that they run inside the caller's
// transaction when there is one.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "db/param.h"
#include "db/result.h"

namespace mirvak::db {

// How a statement is planned. cached: prepared once per connection, and the
// server may settle on a generic plan made while the tables were small and
// keep it for the connection's life. perExecution: planned for its values
// and the tables' present size every time it runs, at the price of a parse
// and a plan; for statements with several possible plans over tables that
// an alert storm grows by orders of magnitude within minutes.
enum class Planning { cached, perExecution };

// A statement text planned at every execution (Planning::perExecution).
struct Replanned {
  std::string_view sql;
};

// One statement of a batch sent in one round trip (see Tx::commitAfter).
// The text must outlive the batch (statement texts are constants).
struct Statement {
  std::string_view sql;
  Params params;
  Planning planning = Planning::cached;
};

// Executes statements with bound parameters ("$1", "$2", ...) only.
class querier {
 public:
  virtual ~querier() = default;
  virtual Result run(std::string_view sql, const Params& params, Planning planning) = 0;
  Result run(std::string_view sql, const Params& params) { return run(sql, params, Planning::cached); }
  Result run(const Statement& s) { return run(s.sql, s.params, s.planning); }

  template <class... A>
  int64_t exec(std::string_view sql, A&&... a) {
    return run(sql, bind(std::forward<A>(a)...)).affected();
  }
  template <class... A>
  int64_t exec(Replanned s, A&&... a) {
    return run(s.sql, bind(std::forward<A>(a)...), Planning::perExecution).affected();
  }
  template <class... A>
  Result query(std::string_view sql, A&&... a) {
    return run(sql, bind(std::forward<A>(a)...));
  }
  template <class... A>
  Result query(Replanned s, A&&... a) {
    return run(s.sql, bind(std::forward<A>(a)...), Planning::perExecution);
  }
  template <class... A>
  std::optional<Row> queryRow(std::string_view sql, A&&... a) {
    Result r = run(sql, bind(std::forward<A>(a)...));
    if (r.empty()) return std::nullopt;
    return r[0];
  }
  template <class... A>
  std::optional<Row> queryRow(Replanned s, A&&... a) {
    Result r = run(s.sql, bind(std::forward<A>(a)...), Planning::perExecution);
    if (r.empty()) return std::nullopt;
    return r[0];
  }
  // Each value moved in, not copied: a braced list of Params would copy
  // every text (megabytes for a storm's arrays) and hold both while the
  // statement runs.
  template <class... A>
  static Params bind(A&&... a) {
    Params ps;
    ps.reserve(sizeof...(A));
    (ps.push_back(toParam(std::forward<A>(a))), ...);
    return ps;
  }

  template <class... A>
  static Statement statement(std::string_view sql, A&&... a) {
    return Statement{sql, bind(std::forward<A>(a)...)};
  }
  template <class... A>
  static Statement statement(Replanned s, A&&... a) {
    return Statement{s.sql, bind(std::forward<A>(a)...), Planning::perExecution};
  }

  int64_t execArgs(std::string_view sql, const Params& p) { return run(sql, p).affected(); }
  Result queryArgs(std::string_view sql, const Params& p) { return run(sql, p); }
};

}  // namespace mirvak::db
