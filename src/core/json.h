#pragma once
// JSON output and input conventions shared by every handler.
#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak {

namespace json = boost::json;

// Serialises v compactly; <, >, &, U+2028 and U+2029 inside strings become
// \u003c, \u003e, \u0026, \u2028 and \u2029; fractional numbers are written
// as plain decimals (120.5, never 1.205E2). No trailing newline.
std::string jsonEncode(const json::value& v);

// A body value that does not fit its target (wrong type, bad shape).
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads fields of a decoded JSON object into plain variables. Unknown keys are
// ignored; an absent key or a null leaves the target unchanged; a value of the
// wrong type throws DecodeError. Integers refuse fractions and out-of-range
// values.
class JsonIn {
 public:
  explicit JsonIn(const json::value& v);  // v must be an object or null
  // JsonIn reads v in place: a temporary would be gone before the reads.
  JsonIn(json::value&&) = delete;

  void field(std::string_view key, std::string& out);
  void field(std::string_view key, int64_t& out);
  void field(std::string_view key, int& out);
  void field(std::string_view key, bool& out);
  void field(std::string_view key, double& out);
  void field(std::string_view key, std::vector<std::string>& out);
  void field(std::string_view key, std::vector<int64_t>& out);
  void field(std::string_view key, std::map<std::string, std::string>& out);
  void field(std::string_view key, json::value& out);  // raw

  // Optional targets: set (to the value) when the key is present and not
  // null, left nullopt otherwise.
  template <class T>
  void field(std::string_view key, std::optional<T>& out) {
    const json::value* v = find(key);
    if (!v || v->is_null()) return;
    T tmp{};
    if (out) tmp = *out;
    field(key, tmp);
    out = std::move(tmp);
  }

  bool has(std::string_view key) const;  // present, even if null
  const json::value* find(std::string_view key) const;

  // Converters used by field(); also usable on array elements.
  static std::string asString(const json::value& v, std::string_view what);
  static int64_t asInt64(const json::value& v, std::string_view what);
  static bool asBool(const json::value& v, std::string_view what);
  static double asDouble(const json::value& v, std::string_view what);

 private:
  const json::object* obj_ = nullptr;
};

}  // namespace mirvak
