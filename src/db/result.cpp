// Reading query results.
#include "db/result.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>

#include "core/error.h"
#include "db/error.h"

namespace mirvak::db {

namespace {
[[noreturn]] void badColumn(int col, std::string_view what, std::string_view text) {
  throw Error(fmt::format("column {}: cannot read {:?} as {}", col, std::string(text), what));
}
[[noreturn]] void nullColumn(int col, std::string_view what) {
  throw Error(fmt::format("column {}: NULL read as {}", col, what));
}
// The whole text as a number, or the column's error.
template <class T>
T whole(int col, std::string_view what, std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer is checked too: "12abc" parses as 12 and is then refused. Empty text and a value
  // outside T's range fail through ec.
  if (ec != std::errc() || p != s.data() + s.size()) badColumn(col, what, s);
  return v;
}
}  // namespace

int Row::size() const { return PQnfields(res_.get()); }

bool Row::isNull(int col) const { return PQgetisnull(res_.get(), row_, col) != 0; }

std::string_view Row::view(int col) const {
  // libpq gives a NULL column as an empty string of length 0, so view() and text() return "" for
  // it instead of throwing; isNull() or opt_text() tells the two apart.
  return std::string_view(PQgetvalue(res_.get(), row_, col), static_cast<size_t>(PQgetlength(res_.get(), row_, col)));
}

int64_t Row::i64(int col) const {
  if (isNull(col)) nullColumn(col, "bigint");
  return whole<int64_t>(col, "bigint", view(col));
}

double Row::f64(int col) const {
  if (isNull(col)) nullColumn(col, "double");
  std::string_view s = view(col);
  if (s == "NaN") return std::nan("");
  if (s == "Infinity") return HUGE_VAL;
  if (s == "-Infinity") return -HUGE_VAL;
  return whole<double>(col, "double", s);
}

bool Row::boolean(int col) const {
  if (isNull(col)) nullColumn(col, "boolean");
  std::string_view s = view(col);
  if (s == "t") return true;
  if (s == "f") return false;
  badColumn(col, "boolean", s);
}

std::string Row::text(int col) const { return std::string(view(col)); }

boost::json::value Row::jsonb(int col) const {
  // SQL NULL and a JSON null both come out as a null value; only isNull() distinguishes them.
  if (isNull(col)) return nullptr;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(view(col), ec);
  if (ec) badColumn(col, "json", view(col));
  return v;
}

int Cols::peek() const {
  // libpq answers a column out of range as NULL, so without this check an optional read past the
  // end would pass for an absent value.
  if (next_ >= row_.size()) {
    throw Error(fmt::format("column {}: past the end of a row of {} columns", next_, row_.size()));
  }
  return next_;
}

int Cols::take() {
  int col = peek();
  ++next_;
  return col;
}

void Cols::skip(int n) {
  for (int i = 0; i < n; ++i) take();
}

std::optional<std::string_view> Cols::opt_view() {
  int col = take();
  if (row_.isNull(col)) return std::nullopt;
  return row_.view(col);
}

void Cols::done(int count) const {
  // Counted from first_, not from column 0: a decoder started at column 3 that now stands at
  // column 7 has read 4.
  if (next_ - first_ != count) {
    throw Error(fmt::format("row decoder read {} columns of {}", next_ - first_, count));
  }
}

void Cols::done() const {
  // Compares the position with the row's full width, so a cursor started at an offset must still
  // reach the last column.
  if (next_ != row_.size()) {
    throw Error(fmt::format("row decoded {} of its {} columns", next_, row_.size()));
  }
}

Result::Result(std::shared_ptr<PGresult> res) : res_(std::move(res)) {}

int Result::size() const { return res_ ? PQntuples(res_.get()) : 0; }

int64_t Result::affected() const {
  if (!res_) return 0;
  std::string_view s = PQcmdTuples(res_.get());
  // PQcmdTuples gives an empty string for a statement without a row count; the parse then fails
  // and leaves v at 0.
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

Row expectRow(std::optional<Row> row, std::string_view step) {
  if (!row) throw BrokenInvariant(std::string(step) + ": no row");
  return std::move(*row);
}

}  // namespace mirvak::db
