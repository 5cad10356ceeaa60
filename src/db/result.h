#pragma once
// Query results: rows read by column, and a cursor that reads them in order.
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

typedef struct pg_result PGresult;

namespace mirvak::db {

class Row {
 public:
  Row(std::shared_ptr<PGresult> res, int row) : res_(std::move(res)), row_(row) {}
  int size() const;  // number of columns
  bool isNull(int col) const;
  int64_t i64(int col) const;
  std::optional<int64_t> opt_i64(int col) const { return orNull(col, &Row::i64); }
  double f64(int col) const;
  std::optional<double> opt_f64(int col) const { return orNull(col, &Row::f64); }
  bool boolean(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const { return orNull(col, &Row::text); }
  std::string_view view(int col) const;  // valid while the result lives
  boost::json::value jsonb(int col) const;

 private:
  template <class T>
  std::optional<T> orNull(int col, T (Row::*read)(int) const) const {
    if (isNull(col)) return std::nullopt;
    return (this->*read)(col);
  }
  std::shared_ptr<PGresult> res_;
  int row_;
};

// Reads a row's columns left to right, so that a decoder follows its select
// list instead of counting offsets by hand:
//   db::Cols c(row);
//   inc.id = c.i64(); inc.title = c.text(); inc.ackedAt = c.opt_i64();
//   c.done();  // every column read: the list and the decoder agree
// Reading past the last column, or done() before it, throws db::Error. A
// row that joins several records is read from an offset, each decoder
// checking its own width with done(count).
class Cols {
 public:
  explicit Cols(Row row, int first = 0) : row_(std::move(row)), first_(first), next_(first) {}
  bool isNull() const { return row_.isNull(peek()); }  // the next column, not consumed
  int64_t i64() { return row_.i64(take()); }
  std::optional<int64_t> opt_i64() { return row_.opt_i64(take()); }
  double f64() { return row_.f64(take()); }
  std::optional<double> opt_f64() { return row_.opt_f64(take()); }
  bool boolean() { return row_.boolean(take()); }
  std::string text() { return row_.text(take()); }
  std::optional<std::string> opt_text() { return row_.opt_text(take()); }
  std::optional<std::string_view> opt_view();  // valid while the result lives
  boost::json::value jsonb() { return row_.jsonb(take()); }
  // Reads the next columns into the fields, each by its type (int64_t,
  // double, bool, std::string, and their optionals for NULL-able columns):
  //   c.into(a.id, a.name, a.teamID);
  template <class... T>
  void into(T&... fields) {
    (read(fields), ...);
  }
  void skip(int n = 1);
  int position() const { return next_; }  // index of the next column
  void done() const;                      // every column of the row read
  void done(int count) const;             // exactly count columns read from the first

 private:
  void read(int64_t& v) { v = i64(); }
  void read(std::optional<int64_t>& v) { v = opt_i64(); }
  void read(double& v) { v = f64(); }
  void read(std::optional<double>& v) { v = opt_f64(); }
  void read(bool& v) { v = boolean(); }
  void read(std::string& v) { v = text(); }
  void read(std::optional<std::string>& v) { v = opt_text(); }
  int peek() const;
  int take();
  Row row_;
  int first_;
  int next_;
};

// Every column of a short row, read as Cols::into reads each T:
//   const auto [incidentID, userID] = db::columns<int64_t, int64_t>(*row);
template <class... T>
std::tuple<T...> columns(Row row) {
  Cols c(std::move(row));
  std::tuple<T...> out{};
  std::apply([&](auto&... v) { c.into(v...); }, out);
  c.done();
  return out;
}

// The value of a row of exactly one column (a count, an id, a flag).
template <class T>
T single(Row row) {
  return std::get<0>(columns<T>(std::move(row)));
}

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
    iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i != o.i; }
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  std::shared_ptr<PGresult> res_;
};

// The row of a statement that cannot succeed without one (INSERT ...
// RETURNING, an aggregate, a row this transaction already holds): none is a
// BrokenInvariant naming the step, never a database failure.
Row expectRow(std::optional<Row> row, std::string_view step);

}  // namespace mirvak::db
