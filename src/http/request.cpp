/*
 * Looks up header fields and decodes query and path parameters for handlers. Header lookups scan
 * the stored fields in order, folding ASCII case, and return views into them, so a view must not
 * be used after the fields change. Query lookups parse the raw query afresh on each call through
 * one shared pair walker, which decodes each pair before the caller's function compares its name.
 * Values are checked for NUL only once their name has matched, and a refusal leaves as an ApiError
 * exception.
 */
#include "http/request.h"

#include <algorithm>

#include "http/error.h"

namespace mirvak {

namespace {

// Folds only A to Z, independent of locale; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a space, %XX a byte. A malformed escape
// makes the whole component invalid.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the component: "%4" has size 2, so 0 + 2 >= 2 refuses it,
      // while "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F", 2 * 16 + 15 = 47, the byte for "/".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Calls f(key, value) for every well-formed pair of the raw query, in order;
// f returns false to stop.
template <class F>
void forEachQueryPair(std::string_view raw, F&& f) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its key or
    // value.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Only the first "=" separates: "a=b=c" gives "a" and "b=c", and a bare "a" gives an empty
    // value.
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = unescapeQuery(k);
    // A malformed escape drops this pair alone; later pairs are still visited.
    if (!key) continue;
    auto value = unescapeQuery(v);
    if (!value) continue;
    if (!f(*key, *value)) return;
  }
}

// Parameter values reach SQL, logs and stored text, none of which can hold
// a NUL character: such a value is bad input, refused where it is read.
void refuseNul(std::string_view name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos)
    throw ApiError(400, std::string(name) + " must not contain NUL characters");
}

}  // namespace

std::string_view Headers::get(std::string_view name) const {
  auto v = find(name);
  return v ? *v : std::string_view{};
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) out.emplace_back(v);
  return out;
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // Removing first matters: afterwards it would also erase the new value. The field moves to the
  // end of the order.
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); }),
                fields_.end());
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) {
      refuseNul(name, v);
      return v;
    }
  return {};
}

std::string Request::query(std::string_view name) const {
  std::string found;
  forEachQueryPair(rawQuery, [&](std::string& k, std::string& v) {
    if (k != name) return true;
    // The value is already decoded here, so "%00" is caught too.
    refuseNul(name, v);
    found = std::move(v);
    return false;
  });
  return found;
}

std::vector<std::string> Request::queryAll(std::string_view name) const {
  std::vector<std::string> out;
  forEachQueryPair(rawQuery, [&](std::string& k, std::string& v) {
    if (k != name) return true;
    refuseNul(name, v);
    out.push_back(std::move(v));
    return true;
  });
  return out;
}

// Tells a present but empty parameter from an absent one, which query() cannot, and doesn't check
// the value for NUL.
bool Request::hasQuery(std::string_view name) const {
  bool found = false;
  forEachQueryPair(rawQuery, [&](std::string& k, std::string&) {
    found = k == name;
    // Stopping at the first match keeps a later pair from resetting found to false.
    return !found;
  });
  return found;
}

}  // namespace mirvak
