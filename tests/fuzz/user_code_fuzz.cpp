// The device-login user code as a person types it, on arbitrary bytes: the
// result is "" or the canonical XXXX-XXXX of the alphabet; it is exactly the
// typed characters (case folded, blanks and hyphens dropped), so a typo
// never becomes another code; the canonical form and its lower case
// normalise to themselves, as does every code the server draws.
#include <cstddef>
#include <cstdint>
#include <string>

#include "identity/device.h"

using mirvak::identity::kUserCodeAlphabet;
using mirvak::identity::normalizeUserCode;

namespace {

bool canonical(const std::string& code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (size_t i = 0; i < code.size(); ++i)
    if (i != 4 && kUserCodeAlphabet.find(code[i]) == std::string_view::npos) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string typed(reinterpret_cast<const char*>(data), size);
  const std::string code = normalizeUserCode(typed);
  if (size == 0) {
    const std::string drawn = mirvak::identity::newUserCode();
    if (!canonical(drawn) || normalizeUserCode(drawn) != drawn) __builtin_trap();
  }
  if (code.empty()) return 0;
  if (!canonical(code)) __builtin_trap();

  std::string kept;
  for (char c : typed) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    kept += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (kept != code.substr(0, 4) + code.substr(5)) __builtin_trap();

  std::string lower = code;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (normalizeUserCode(code) != code || normalizeUserCode(lower) != code) __builtin_trap();
  return 0;
}
