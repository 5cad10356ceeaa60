/*
 * Writes JSON values as compact text and reads typed fields out of a parsed JSON object. Writing
 * is one recursive walk that appends to a single string. Reading goes through a JsonIn, which
 * keeps a pointer into the value it was built from, so that value must outlive it. Each field
 * overload looks up its key, converts the value and assigns last, so a failed conversion or check
 * leaves the caller's variable as it was, and so does an absent key. Wrong types and ranges throw
 * DecodeError, breaches of the text rule FieldError.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/strings.h"

namespace mirvak {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Safe to embed in HTML and in a script: no <, >, &, no raw line
// separators, no invalid UTF-8 (each bad byte becomes U+FFFD).
void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // beginning of the run of bytes copied unchanged
  // Copies the pending run but does not move start; each caller sets start past the bytes it
  // replaced, or they would be copied as well.
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      if (std::string_view e = shortEscape(c); !e.empty()) {
        out += e;
      } else {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    // decodeRune refuses overlong forms and surrogates too.
    const auto [rune, len] = decodeRune(s, i);
    const uint32_t cp = rune < 0 ? 0 : static_cast<uint32_t>(rune);
    if (rune < 0) {
      flush(i);
      out += "\\ufffd";
      // Skips only the one bad byte, so a valid sequence that begins right after it is still
      // decoded.
      start = ++i;
      continue;
    }
    // These two separators are valid in JSON but ended a line in older JavaScript string literals.
    // Other valid runes stay in the pending run and are copied unchanged.
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + len;
    }
    i += len;
  }
  flush(s.size());
  out.push_back('"');
}

// The shortest text that reads back as the same double, in plain decimal
// notation except for very small and very large magnitudes.
void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no spelling for these; null keeps the document valid.
    out += "null";
    return;
  }
  char buf[400];
  double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 and would otherwise come out as "0e+00".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    // "1e-07" reads better as "1e-7".
    size_t n = text.size();
    // to_chars pads the exponent to two digits. For "1e-07" n is 5: the first three characters
    // "1e-" are kept, the zero is dropped and the 7 is added. Positive exponents start at 21 here,
    // so they have no padding to remove.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return;
    }
  }
  out.append(text);
}

template <class T>
void writeNumber(std::string& out, T n) {
  // The longest 64-bit integers, signed or unsigned, take 20 characters. to_chars adds no
  // terminator, so the end comes from res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// The items between open and close, separated by commas.
template <class Items, class Each>
void writeJoined(std::string& out, char open, char close, const Items& items, Each each) {
  out.push_back(open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    each(item);
  }
  out.push_back(close);
}

// Calls itself for array elements and object members. Keys pass through writeString like any
// string value, so they get the same escaping.
void writeValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      writeNumber(out, v.get_int64());
      break;
    case json::kind::uint64:
      writeNumber(out, v.get_uint64());
      break;
    case json::kind::double_:
      writeDouble(out, v.get_double());
      break;
    case json::kind::string:
      writeString(out, v.get_string());
      break;
    case json::kind::array:
      writeJoined(out, '[', ']', v.get_array(), [&](const json::value& e) { writeValue(out, e); });
      break;
    case json::kind::object:
      writeJoined(out, '{', '}', v.get_object(), [&](const json::key_value_pair& kv) {
        writeString(out, kv.key());
        out.push_back(':');
        writeValue(out, kv.value());
      });
      break;
  }
}

const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// The message names the kind that was found, not the value, so request contents stay out of it:
// json: cannot decode string into field "count" of type integer. Being noreturn, it can end a
// function that must return a value.
[[noreturn]] void wrongType(const json::value& v, std::string_view what, std::string_view want) {
  throw DecodeError("json: cannot decode " + std::string(kindName(v)) + " into " + std::string(what) + " of type " +
                    std::string(want));
}

std::string fieldName(std::string_view key) { return "field \"" + std::string(key) + "\""; }

}  // namespace

std::string jsonEncode(const json::value& v) {
  std::string out;
  out.reserve(256);
  writeValue(out, v);
  return out;
}

// A null body is accepted without binding an object; any other non-object throws.
JsonIn::JsonIn(const json::value& v, bool textRule) : textRule_(textRule) {
  if (v.is_object()) obj_ = &v.get_object();
  else if (!v.is_null()) wrongType(v, "request body", "object");
}

const json::value* JsonIn::find(std::string_view key) const {
  if (!obj_) return nullptr;
  return obj_->if_contains(key);
}

// True even for a key whose value is null, which given() reports as absent. Callers can use this
// to tell an explicit null from a missing key.
bool JsonIn::has(std::string_view key) const { return find(key) != nullptr; }

// Folds null and absent into one case, which is why a null sent for a typed field keeps the
// caller's default.
const json::value* JsonIn::given(std::string_view key) const {
  const json::value* v = find(key);
  return v && !v->is_null() ? v : nullptr;
}

std::string JsonIn::asString(const json::value& v, std::string_view what) {
  if (!v.is_string()) wrongType(v, what, "string");
  return std::string(v.get_string());
}

int64_t JsonIn::asInt64(const json::value& v, std::string_view what) {
  // 3.0 is a fraction as far as the parser knows: integers must be written
  // as integers.
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // Compared before the cast: 9223372036854775807 still fits, while 9223372036854775808 throws
    // instead of turning negative.
    if (v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(v.get_uint64());
    throw DecodeError("json: number out of range for " + std::string(what));
  }
  wrongType(v, what, "integer");
}

bool JsonIn::asBool(const json::value& v, std::string_view what) {
  if (!v.is_bool()) wrongType(v, what, "boolean");
  return v.get_bool();
}

// Integers are accepted too, but above 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
double JsonIn::asDouble(const json::value& v, std::string_view what) {
  double d;
  if (v.is_double()) d = v.get_double();
  else if (v.is_int64()) d = static_cast<double>(v.get_int64());
  else if (v.is_uint64()) d = static_cast<double>(v.get_uint64());
  else wrongType(v, what, "number");
  // The parser turns 1e400 into infinity.
  if (!std::isfinite(d)) throw DecodeError("json: number out of range for " + std::string(what));
  return d;
}

size_t textLimitFor(std::string_view key) {
  // Free text people write or paste; everything else names or identifies
  // something and may end up in an index.
  static constexpr std::string_view kFreeText[] = {"content",          "resolution",  "detail", "description",
                                                   "message",          "note",        "body",   "password",
                                                   "current_password", "new_password"};
  // The match is exact and case-sensitive; a key that is not listed gets the name limit.
  for (auto k : kFreeText)
    if (k == key) return kMaxTextBytes;
  return kMaxNameBytes;
}

void checkTextField(std::string_view key, std::string_view text) {
  // Any key containing "password" may hold NUL characters, but the length limit below still
  // applies to it. That limit counts bytes, not characters.
  if (text.find('\0') != std::string_view::npos && key.find("password") == std::string_view::npos)
    throw FieldError(std::string(key) + " must not contain NUL characters");
  if (text.size() > textLimitFor(key)) throw FieldError(std::string(key) + " is too long");
}

void JsonIn::field(std::string_view key, std::string& out) {
  const json::value* v = given(key);
  if (!v) return;
  std::string s = asString(*v, fieldName(key));
  if (textRule_) checkTextField(key, s);
  out = std::move(s);
}

void JsonIn::field(std::string_view key, int64_t& out) {
  if (const json::value* v = given(key)) out = asInt64(*v, fieldName(key));
}

void JsonIn::field(std::string_view key, int& out) {
  const json::value* v = given(key);
  if (!v) return;
  // Read at 64 bits first, so that 3000000000 is caught by the range check before the narrowing
  // cast could change it.
  int64_t n = asInt64(*v, fieldName(key));
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
    throw DecodeError("json: number out of range for " + fieldName(key));
  out = static_cast<int>(n);
}

void JsonIn::field(std::string_view key, bool& out) {
  if (const json::value* v = given(key)) out = asBool(*v, fieldName(key));
}

void JsonIn::field(std::string_view key, double& out) {
  if (const json::value* v = given(key)) out = asDouble(*v, fieldName(key));
}

// Lists and maps are replaced as a whole; a null element stands for the
// element type's empty value.
void JsonIn::field(std::string_view key, std::vector<std::string>& out) {
  const json::value* v = given(key);
  if (!v) return;
  if (!v->is_array()) wrongType(*v, fieldName(key), "array of strings");
  // Filled aside and moved at the end, so a bad element halfway through does not leave out partly
  // replaced.
  std::vector<std::string> tmp;
  tmp.reserve(v->get_array().size());
  for (const auto& e : v->get_array())
    tmp.push_back(e.is_null() ? std::string() : asString(e, "element of " + fieldName(key)));
  // The limit holds for each element by itself, not for the list's total size.
  if (textRule_)
    for (const auto& t : tmp) checkTextField(key, t);
  out = std::move(tmp);
}

void JsonIn::field(std::string_view key, std::vector<int64_t>& out) {
  const json::value* v = given(key);
  if (!v) return;
  if (!v->is_array()) wrongType(*v, fieldName(key), "array of integers");
  std::vector<int64_t> tmp;
  tmp.reserve(v->get_array().size());
  // [1, null, 3] gives 1, 0, 3: a null keeps its position, so indexes still match the list as
  // sent.
  for (const auto& e : v->get_array()) tmp.push_back(e.is_null() ? 0 : asInt64(e, "element of " + fieldName(key)));
  out = std::move(tmp);
}

void JsonIn::field(std::string_view key, std::map<std::string, std::string>& out) {
  const json::value* v = given(key);
  if (!v) return;
  if (!v->is_object()) wrongType(*v, fieldName(key), "object of strings");
  std::map<std::string, std::string> tmp;
  // A null member keeps its key, with an empty string as the value.
  for (const auto& kv : v->get_object())
    tmp[std::string(kv.key())] =
        kv.value().is_null() ? std::string() : asString(kv.value(), "value of " + fieldName(key));
  out = std::move(tmp);
}

void JsonIn::field(std::string_view key, json::value& out) {
  // Raw: the value as sent, null included.
  if (const json::value* v = find(key)) out = *v;
}

}  // namespace mirvak
