#include "maintenance/upcoming.h"

#include <fmt/format.h>

// Weak stand-ins: the real definitions replace them when they are linked in.
namespace mirvak::outbox {
__attribute__((weak)) void enqueueResolved(db::querier&, int64_t) {}
}  // namespace mirvak::outbox
namespace mirvak::paging {
__attribute__((weak)) int64_t purgeAckTokens(db::querier&) { return 0; }
__attribute__((weak)) std::string humanDuration(Duration d) {
  using namespace std::chrono;
  if (d < minutes(1)) return "less than a minute";
  const int64_t m = duration_cast<minutes>(d).count();
  if (m < 60) return fmt::format("{}m", m);
  const int64_t h = m / 60;
  if (h * 60 == m) return fmt::format("{}h", h);
  return fmt::format("{}h{}m", h, m - 60 * h);
}
}  // namespace mirvak::paging
