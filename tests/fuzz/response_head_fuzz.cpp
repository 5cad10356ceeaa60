// The head of an answer built from arbitrary handler headers, status and
// body: one head ending in the only blank line, no line break inside a
// line (a handler's header value can never add a header or end the head
// early), no Transfer-Encoding, and the body's true length wherever a
// length goes out for it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/wire.h"

namespace {

bool startsWithNoCase(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && mirvak::iequals(line.substr(0, prefix.size()), prefix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  mirvak::Response res;
  res.status = in.ConsumeIntegralInRange<int>(0, 999);
  mirvak::HeadInput hi;
  hi.http11 = in.ConsumeBool();
  hi.keepAlive = in.ConsumeBool();
  hi.headRequest = in.ConsumeBool();
  hi.closeAfter = in.ConsumeBool();
  const int fields = in.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < fields; ++i) {
    std::string name = in.ConsumeRandomLengthString(24);
    std::string value = in.ConsumeRandomLengthString(64);
    res.headers.add(std::move(name), std::move(value));
  }
  res.body = in.ConsumeRemainingBytesAsString();

  std::string out;
  const mirvak::HeadPlan plan = mirvak::buildResponseHead(out, res, hi);
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos || end + 4 != out.size()) __builtin_trap();

  const int code = res.statusOr200();
  const bool noBody = code / 100 == 1 || code == 204 || code == 304;
  if (plan.sendBody != (!hi.headRequest && !noBody)) __builtin_trap();
  if (!hi.keepAlive && !plan.closeAfter) __builtin_trap();

  std::vector<std::string_view> lines;
  std::string_view head(out.data(), end);
  for (size_t start = 0;;) {
    const size_t crlf = head.find("\r\n", start);
    lines.push_back(head.substr(start, crlf == std::string_view::npos ? std::string_view::npos : crlf - start));
    if (crlf == std::string_view::npos) break;
    start = crlf + 2;
  }
  int lengths = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.find_first_of("\r\n") != std::string_view::npos) __builtin_trap();
    if (i == 0) continue;  // the status line
    if (line.empty() || line.find(':') == std::string_view::npos) __builtin_trap();
    if (startsWithNoCase(line, "transfer-encoding:")) __builtin_trap();
    if (startsWithNoCase(line, "content-length:")) {
      ++lengths;
      // Where the body goes out, its length is the true one.
      if (plan.sendBody && line.substr(16) != std::to_string(res.body.size())) __builtin_trap();
    }
  }
  if (lengths > 1) __builtin_trap();
  if (plan.sendBody && lengths != 1) __builtin_trap();
  return 0;
}
