#pragma once
// Bound parameters: every SQL value travels as one, never inside the text.
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::db {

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
// Arrays whose elements may be NULL (nullopt), for columns fed from unnest.
Param toParam(const std::vector<std::optional<int64_t>>& v);      // bigint[] literal
Param toParam(const std::vector<std::optional<std::string>>& v);  // text[] literal
Param toParam(const boost::json::value& v);                       // jsonb text
inline Param toParam(const Param& p) { return p; }
inline Param toParam(Param&& p) { return std::move(p); }

// An array literal built element by element, for arrays of tens of
// thousands of elements that would otherwise be held twice while a
// statement is sent: once as a vector, once as its literal. Passed as an
// rvalue, its text is moved into the parameter, not copied.
class ArrayLiteral {
 public:
  ArrayLiteral& text(std::string_view s);  // a text element, quoted
  ArrayLiteral& number(int64_t v);
  ArrayLiteral& null();  // SQL NULL, not the text "NULL"
  size_t size() const { return n_; }
  Param done() &&;  // "{...}"

 private:
  void separate();
  std::string out_{"{"};
  size_t n_ = 0;
};
inline Param toParam(ArrayLiteral&& a) { return std::move(a).done(); }
template <class T>
Param toParam(const std::optional<T>& v) {
  return v ? toParam(*v) : Param{};
}
using Params = std::vector<Param>;

// Positional arguments for a statement assembled at run time.
class sqlArgs {
 public:
  std::string add(Param v);  // "$n"
  template <class T>
  std::string add(const T& v) {
    return add(toParam(v));
  }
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

}  // namespace mirvak::db
