// Bound parameters in text format, and sqlArgs.
#include "db/param.h"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <cmath>

namespace mirvak::db {

namespace {

// Element of an array literal: always double-quoted so that NULL, braces,
// commas and spaces inside stay text.
void appendArrayElement(std::string& out, std::string_view s) {
  // For example, a"b\c becomes "a\"b\\c".
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

// An empty Param is SQL NULL, which differs from a Param holding an empty string.
Param toParam(std::nullopt_t) { return Param{}; }
Param toParam(int64_t v) { return Param{std::to_string(v)}; }
Param toParam(int v) { return Param{std::to_string(v)}; }
Param toParam(bool v) { return Param{v ? "true" : "false"}; }
Param toParam(double v) {
  if (std::isnan(v)) return Param{"NaN"};
  // PostgreSQL's own spellings; fmt would write "inf".
  if (std::isinf(v)) return Param{v > 0 ? "Infinity" : "-Infinity"};
  return Param{fmt::format("{}", v)};  // shortest text that reads back exactly
}
Param toParam(const std::string& v) { return Param{v}; }
Param toParam(std::string_view v) { return Param{std::string(v)}; }
// A null pointer becomes SQL NULL, while "" stays an empty string.
Param toParam(const char* v) { return v ? Param{std::string(v)} : Param{}; }
// The values 1, 2, 3 give {1,2,3}; an empty vector gives {}, an empty array and not NULL.
Param toParam(const std::vector<int64_t>& v) {
  ArrayLiteral a;
  for (int64_t x : v) a.number(x);
  return std::move(a).done();
}
Param toParam(const std::vector<std::string>& v) {
  ArrayLiteral a;
  for (const std::string& x : v) a.text(x);
  return std::move(a).done();
}
Param toParam(const std::vector<std::optional<int64_t>>& v) {
  ArrayLiteral a;
  for (const auto& x : v) x ? a.number(*x) : a.null();
  return std::move(a).done();
}
Param toParam(const std::vector<std::optional<std::string>>& v) {
  ArrayLiteral a;
  for (const auto& x : v) x ? a.text(*x) : a.null();
  return std::move(a).done();
}
// A JSON null is sent as the text null, a jsonb value, and not as SQL NULL.
Param toParam(const boost::json::value& v) { return Param{boost::json::serialize(v)}; }

// ---- ArrayLiteral ----------------------------------------------------------------

void ArrayLiteral::separate() {
  // Tests the count before raising it: the first element sees 0 and gets no comma, later ones do.
  // Every element method must call this first, since it also keeps size() right.
  if (n_++) out_.push_back(',');
}
ArrayLiteral& ArrayLiteral::text(std::string_view s) {
  separate();
  appendArrayElement(out_, s);
  return *this;
}
ArrayLiteral& ArrayLiteral::number(int64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}
ArrayLiteral& ArrayLiteral::null() {
  separate();
  out_ += "NULL";  // unquoted
  return *this;
}
// Callable on an rvalue only, as it closes the literal and moves the text out; the builder is not
// to be used afterwards.
Param ArrayLiteral::done() && {
  out_.push_back('}');
  return Param{std::move(out_)};
}

// ---- sqlArgs -----------------------------------------------------------------------

std::string sqlArgs::add(Param v) {
  // The size after the push is the position, since placeholders count from $1. Arguments must
  // therefore be sent in the order they were added.
  args_.push_back(std::move(v));
  return "$" + std::to_string(args_.size());
}

// With one argument already bound, two values give "$2, $3". An empty list gives an empty string,
// which a caller building IN (...) must handle, as PostgreSQL rejects IN ().
std::string sqlArgs::addList(const std::vector<Param>& vs) {
  std::string out;
  for (const Param& v : vs) {
    if (!out.empty()) out += ", ";
    out += add(v);
  }
  return out;
}

}  // namespace mirvak::db
