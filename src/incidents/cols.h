#pragma once
// Reads a row's columns in select-list order, so a decoder cannot drift from
// its select list by a hand-counted offset. done() checks that the decoder
// read exactly the number of columns the select list declares.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "db/db.h"

namespace mirvak::incidents {

class Cols {
 public:
  explicit Cols(const db::Row& row, int first = 0) : row_(row), first_(first), next_(first) {}

  int64_t i64() { return row_.i64(next_++); }
  std::optional<int64_t> optI64() { return row_.opt_i64(next_++); }
  std::string text() { return row_.text(next_++); }
  std::optional<std::string> optText() { return row_.opt_text(next_++); }
  std::optional<std::string_view> optView() {
    const int c = next_++;
    if (row_.isNull(c)) return std::nullopt;
    return row_.view(c);
  }

  // A decoder that read a different number of columns than its select list
  // declares is a fault in this code.
  void done(int count) const {
    if (next_ - first_ != count)
      throw std::logic_error("row decoder read " + std::to_string(next_ - first_) + " columns of " +
                      std::to_string(count));
  }

 private:
  const db::Row& row_;
  int first_;
  int next_;
};

}  // namespace mirvak::incidents
