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

}  // namespace mirvak::db
