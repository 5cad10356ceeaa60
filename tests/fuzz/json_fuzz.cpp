// The JSON helpers on arbitrary bytes:
// - any text, valid UTF-8 or not, encodes to a document that parses back,
//   carries no raw <, > or &, and gives back the same text when it was valid;
// - any document that parses encodes to one that parses to the same value
//   (numbers compared by value: 3.0 may come back as 3);
// - JsonIn reads every key into every target type and fails only with
//   DecodeError, with FieldError exactly where the text rule refuses.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace json = boost::json;

namespace {

bool validUtf8(std::string_view s) {
  json::error_code ec;
  // A JSON string holding s verbatim parses only when s is valid UTF-8 and
  // needs no escaping; check the bytes that need escaping separately.
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == '\\') return false;
  json::parse("\"" + std::string(s) + "\"", ec);
  return !ec;
}

bool isNumber(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

bool sameNumber(const json::value& a, const json::value& b) {
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  double x = a.to_number<double>(), y = b.to_number<double>();
  if (x == y) return true;
  // The parser rounds long decimals to within an ulp or so.
  return std::fabs(x - y) <= 1e-15 * std::fmax(std::fabs(x), std::fabs(y));
}

bool same(const json::value& a, const json::value& b) {
  if (isNumber(a) && isNumber(b)) return sameNumber(a, b);
  if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    case json::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        const json::value* w = y.if_contains(kv.key());
        if (!w || !same(kv.value(), *w)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

void checkEncoding(std::string_view text) {
  std::string enc = mirvak::jsonEncode(json::string(text));
  if (enc.find_first_of("<>&") != std::string::npos) __builtin_trap();
  json::error_code ec;
  json::value back = json::parse(enc, ec);
  if (ec || !back.is_string()) __builtin_trap();
  if (validUtf8(text) && back.get_string() != text) __builtin_trap();
}

// Calls f and accepts only DecodeError; returns whether it threw one, and
// whether that was a FieldError.
template <class F>
void expectOnlyDecodeError(F&& f, bool& threw, bool& fieldError) {
  threw = fieldError = false;
  try {
    f();
  } catch (const mirvak::FieldError&) {
    threw = fieldError = true;
  } catch (const mirvak::DecodeError&) {
    threw = true;
  }
}

void checkJsonIn(const json::value& doc) {
  if (!doc.is_object()) {
    bool threw, fe;
    expectOnlyDecodeError([&] { mirvak::JsonIn in(doc, true); }, threw, fe);
    if (threw != !doc.is_null()) __builtin_trap();
    return;
  }
  mirvak::JsonIn in(doc, true);
  for (const auto& kv : doc.get_object()) {
    std::string_view key = kv.key();
    bool threw, fe;

    std::string s;
    expectOnlyDecodeError([&] { in.field(key, s); }, threw, fe);
    if (kv.value().is_string()) {
      std::string_view text = kv.value().get_string();
      // Password fields are exempt from the NUL rule only.
      bool nul = text.find('\0') != std::string_view::npos && key.find("password") == std::string_view::npos;
      bool refused = nul || text.size() > mirvak::textLimitFor(key);
      if (fe != refused) __builtin_trap();
      if (!threw && s != text) __builtin_trap();
    } else if (!kv.value().is_null() && !threw) {
      __builtin_trap();  // a non-text value read as text
    }

    int64_t i64 = 0;
    expectOnlyDecodeError([&] { in.field(key, i64); }, threw, fe);
    if (!threw && !kv.value().is_null()) {
      // Whatever was accepted is exactly the number sent.
      const json::value& v = kv.value();
      if (v.is_int64() && v.get_int64() != i64) __builtin_trap();
      if (v.is_uint64() && v.get_uint64() != static_cast<uint64_t>(i64)) __builtin_trap();
      if (v.is_double() && v.get_double() != static_cast<double>(i64)) __builtin_trap();
      if (!isNumber(v)) __builtin_trap();
    }
    int i32 = 0;
    expectOnlyDecodeError([&] { in.field(key, i32); }, threw, fe);
    if (!threw && !kv.value().is_null() && !isNumber(kv.value())) __builtin_trap();
    bool b = false;
    expectOnlyDecodeError([&] { in.field(key, b); }, threw, fe);
    if (!threw && !kv.value().is_null() && !kv.value().is_bool()) __builtin_trap();
    double d = 0;
    expectOnlyDecodeError([&] { in.field(key, d); }, threw, fe);
    std::vector<std::string> strings;
    expectOnlyDecodeError([&] { in.field(key, strings); }, threw, fe);
    std::vector<int64_t> ints;
    expectOnlyDecodeError([&] { in.field(key, ints); }, threw, fe);
    std::map<std::string, std::string> labels;
    expectOnlyDecodeError([&] { in.field(key, labels); }, threw, fe);
    std::optional<int64_t> opt;
    expectOnlyDecodeError([&] { in.field(key, opt); }, threw, fe);
    if (!threw && opt.has_value() == kv.value().is_null()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkEncoding(text);

  json::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) return 0;
  std::string enc = mirvak::jsonEncode(doc);
  json::value back = json::parse(enc, ec);
  if (ec || !same(doc, back)) __builtin_trap();
  checkJsonIn(doc);
  return 0;
}
