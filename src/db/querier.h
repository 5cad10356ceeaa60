#pragma once
// The one abstraction over the pool, a lent connection and a transaction:
// store functions take a querier so that they run inside the caller's
// transaction when there is one.
#include <cstdint>
#include <optional>
#include <string_view>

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

// Executes statements with bound parameters ("$1", "$2", ...) only.
class querier {
 public:
  virtual ~querier() = default;
  virtual Result run(std::string_view sql, const Params& params, Planning planning) = 0;
  Result run(std::string_view sql, const Params& params) { return run(sql, params, Planning::cached); }

  template <class... A>
  int64_t exec(std::string_view sql, const A&... a) {
    return run(sql, Params{toParam(a)...}).affected();
  }
  template <class... A>
  int64_t exec(Replanned s, const A&... a) {
    return run(s.sql, Params{toParam(a)...}, Planning::perExecution).affected();
  }
  template <class... A>
  Result query(std::string_view sql, const A&... a) {
    return run(sql, Params{toParam(a)...});
  }
  template <class... A>
  Result query(Replanned s, const A&... a) {
    return run(s.sql, Params{toParam(a)...}, Planning::perExecution);
  }
  template <class... A>
  std::optional<Row> queryRow(std::string_view sql, const A&... a) {
    Result r = run(sql, Params{toParam(a)...});
    if (r.empty()) return std::nullopt;
    return r[0];
  }
  template <class... A>
  std::optional<Row> queryRow(Replanned s, const A&... a) {
    Result r = run(s.sql, Params{toParam(a)...}, Planning::perExecution);
    if (r.empty()) return std::nullopt;
    return r[0];
  }
  int64_t execArgs(std::string_view sql, const Params& p) { return run(sql, p).affected(); }
  Result queryArgs(std::string_view sql, const Params& p) { return run(sql, p); }
};

}  // namespace mirvak::db
