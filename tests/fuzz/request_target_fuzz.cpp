// Request targets and query strings on arbitrary bytes: a target is either
// refused or decoded; a decoded origin-form path, escaped again, decodes to
// the same path and query; query reads fail only with the 400 for a NUL
// character.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/error.h"
#include "http/request.h"
#include "http/wire.h"

namespace {

// Feeds one fuzzed request target through decoding, re-escaping and a second decoding, then reads
// a fuzzed name from its query. Escaping here turns each byte outside the unreserved set and the
// slash into a percent sign and two hex digits, so a space becomes %20. A broken property traps,
// while a refused target simply ends the run.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Another status traps, and an exception of another type passes through and ends the process.
template <class F>
void onlyNulRefusal(F&& f) {
  try {
    f();
  } catch (const mirvak::ApiError& e) {
    if (e.status != 400) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* kMethods[] = {"GET", "POST", "CONNECT", "OPTIONS"};
  std::string method = kMethods[in.ConsumeIntegralInRange<int>(0, 3)];
  std::string name = in.ConsumeRandomLengthString(16);
  std::string target = in.ConsumeRemainingBytesAsString();

  auto t = mirvak::decodeTarget(method, target);
  if (!t) return 0;
  for (char c : t->rawQuery)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
  if (!target.empty() && target[0] == '/') {
    if (t->path.empty() || t->path[0] != '/') __builtin_trap();
    std::string again = escapePath(t->path);
    // Tests the target rather than rawQuery, so "/a?" keeps its bare question mark. For
    // "/a%3Fb?x=1" the path "/a?b" is escaped again, leaving only the real separator.
    if (target.find('?') != std::string::npos) again += "?" + t->rawQuery;
    auto back = mirvak::decodeTarget(method, again);
    if (!back || back->path != t->path || back->rawQuery != t->rawQuery) __builtin_trap();
  }

  mirvak::Request r;
  r.method = method;
  r.target = target;
  r.path = t->path;
  r.rawQuery = t->rawQuery;
  onlyNulRefusal([&] {
    std::string first = r.query(name);
    auto all = r.queryAll(name);
    bool has = r.hasQuery(name);
    // An empty list promises nothing about the other two reads.
    if (!all.empty() && all.front() != first) __builtin_trap();
    if (!all.empty() && !has) __builtin_trap();
  });
  return 0;
}
