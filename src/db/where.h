#pragma once
// A WHERE clause assembled from fixed fragments at run time (the filters of a
// list or a statistic); every value is a bound argument, numbered in the
// order it was added, so the statement may add more after the conditions.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/param.h"

namespace mirvak::db {

class Where {
 public:
  // "$n" of a new argument.
  template <class T>
  std::string arg(const T& v) {
    return args_.add(v);
  }
  void add(std::string condition) { conditions_.push_back(std::move(condition)); }
  // column >= from and column < to, for the ends that are given.
  void between(std::string_view column, std::optional<int64_t> from, std::optional<int64_t> to) {
    if (from) add(std::string(column) + " >= " + arg(*from));
    if (to) add(std::string(column) + " < " + arg(*to));
  }
  // "a AND b AND c".
  std::string conditions() const {
    std::string out;
    for (const auto& c : conditions_) {
      if (!out.empty()) out += " AND ";
      out += c;
    }
    return out;
  }
  // " WHERE a AND b", or nothing without conditions.
  std::string text() const { return conditions_.empty() ? std::string{} : " WHERE " + conditions(); }
  const Params& args() const { return args_.all(); }

 private:
  sqlArgs args_;
  std::vector<std::string> conditions_;
};

}  // namespace mirvak::db
