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

// A text field the server will not store as sent (a NUL character, or longer
// than the decoding rule allows). Unlike other decoding failures its message
// names the field and is shown to the client.
struct FieldError : DecodeError {
  using DecodeError::DecodeError;
};

// The one length rule for text read from request bodies: identifiers and
// names (stored in indexed columns) and free text. Limits where a handler's
// contract gives a smaller one are checked by that handler.
inline constexpr size_t kMaxNameBytes = 1024;
inline constexpr size_t kMaxTextBytes = 64 * 1024;
// The limit for a body key: free-text keys ("content", "resolution", ...)
// get kMaxTextBytes, every other key kMaxNameBytes.
size_t textLimitFor(std::string_view key);
// Throws FieldError when text holds NUL or is longer than textLimitFor(key).
// Passwords are exempt from the NUL rule: their own rules answer for them.
void checkTextField(std::string_view key, std::string_view text);

// Reads fields of a decoded JSON object into plain variables. Unknown keys are
// ignored; an absent key or a null leaves the target unchanged; a value of the
// wrong type throws DecodeError. Integers refuse fractions and out-of-range
// values.
class JsonIn {
 public:
  // v must be an object or null. textRule applies checkTextField to every
  // text read (decodeBody turns it on for request bodies).
  explicit JsonIn(const json::value& v, bool textRule = false);
  // JsonIn reads v in place: a temporary would be gone before the reads.
  JsonIn(json::value&&, bool = false) = delete;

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
    if (!given(key)) return;
    T tmp{};
    if (out) tmp = *out;
    field(key, tmp);
    out = std::move(tmp);
  }

  bool has(std::string_view key) const;  // present, even if null
  const json::value* find(std::string_view key) const;
  const json::value* given(std::string_view key) const;  // present and not null

  // Converters used by field(); also usable on array elements.
  static std::string asString(const json::value& v, std::string_view what);
  static int64_t asInt64(const json::value& v, std::string_view what);
  static bool asBool(const json::value& v, std::string_view what);
  static double asDouble(const json::value& v, std::string_view what);

 private:
  const json::object* obj_ = nullptr;
  bool textRule_ = false;
};

}  // namespace mirvak
