// Dead-man matcher texts on arbitrary bytes: a text either parses or comes
// back with a reason; a parsed matcher's stored form parses to the same
// matcher, and the matcher matches the labels it names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "incidents/deadman.h"

using mirvak::incidents::parseDeadmanMatcher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto p = parseDeadmanMatcher(text);
  if (!p.matcher) {
    if (p.error.empty()) __builtin_trap();
    return 0;
  }
  const auto& m = *p.matcher;
  if (m.Name.empty()) __builtin_trap();
  auto again = parseDeadmanMatcher(m.config());
  if (!again.matcher || again.matcher->Name != m.Name || again.matcher->Labels != m.Labels) __builtin_trap();

  mirvak::incidents::LabelMap labels = m.Labels;
  labels["alertname"] = m.Name;
  if (!m.matches(labels)) __builtin_trap();
  labels["alertname"] = m.Name + "x";
  if (m.matches(labels)) __builtin_trap();
  (void)m.String();
  return 0;
}
