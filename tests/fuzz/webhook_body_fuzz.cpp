// The webhook body decoder on arbitrary bytes: every input is either decoded
// or refused with a 400, never a crash, a hang or another exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "alerts/intake.h"
#include "http/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mirvak::Request r;
  r.method = "POST";
  r.body.assign(reinterpret_cast<const char*>(data), size);
  try {
    mirvak::alerts::decodePayload(r);
  } catch (const mirvak::ApiError& e) {
    if (e.status != 400) __builtin_trap();
  }
  return 0;
}
