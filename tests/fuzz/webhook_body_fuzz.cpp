// The webhook body decoder on arbitrary bytes: every input is either decoded
// or refused with a 400 "invalid payload...", never a crash, a hang or
// another exception; a decoded body is one the database can store (known
// statuses, no NUL character anywhere), so storing it cannot fail half-way
// on its content. And the streaming decoder agrees with a plain reading of
// the whole tree on every input: the same payload or the same refusal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../support/webhook_reference.h"
#include "alerts/intake.h"
#include "http/error.h"

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
bool hasNul(const mirvak::incidents::LabelMap& m) {
  for (const auto& [k, v] : m)
    if (hasNul(k) || hasNul(v)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mirvak::Request r;
  r.method = "POST";
  r.body.assign(reinterpret_cast<const char*>(data), size);
  const auto [reference, streaming] = mirvak::test::bothOutcomes(r);
  if (reference != streaming) __builtin_trap();
  mirvak::alerts::amPayload p;
  try {
    p = mirvak::alerts::decodePayload(r);
  } catch (const mirvak::ApiError& e) {
    if (e.status != 400 || e.message.rfind("invalid payload", 0) != 0) __builtin_trap();
    return 0;
  }
  if (hasNul(p.groupKey) || hasNul(p.groupLabels)) __builtin_trap();
  for (const auto& a : p.alerts) {
    if (a.status != "firing" && a.status != "resolved") __builtin_trap();
    if (hasNul(a.labels) || hasNul(a.annotations) || hasNul(a.fingerprint) || hasNul(a.generatorURL)) __builtin_trap();
  }
  return 0;
}
