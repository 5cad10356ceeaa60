/*
 * Answers a request for incidents like a given one: it settles the incident id, reads the limit,
 * runs the store's look-up and returns the matches as a JSON array.
 */
#include "alerts/similar.h"

#include <algorithm>

#include "alerts/actions.h"
#include "core/strings.h"
#include "http/error.h"
#include "http/helpers.h"
#include "incidents/similar.h"

namespace mirvak::alerts {

namespace {

constexpr int64_t kDefaultSimilar = 5;
constexpr int64_t kMaxSimilar = 20;

// "limit": absent gives the default; anything but a positive integer is refused.
int64_t similarLimit(const Request& r) {
  const std::string text = r.query("limit");
  if (text.empty()) return kDefaultSimilar;
  auto n = parseInt64(text);
  if (!n || *n < 1) refuse(400, "invalid limit");
  // Larger numbers are cut to the maximum, so 100 gives 20, unlike listLimit, which falls back to
  // its default.
  return std::min(*n, kMaxSimilar);
}

}  // namespace

Handler handleIncidentSimilar(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t id = incidentIDParam(r, *pool);
    const int64_t limit = similarLimit(r);
    json::array out;
    for (const auto& s : incidents::similarIncidents(*pool, id, limit)) out.emplace_back(s.toJSON());
    respond(w, 200, out);
  };
}

}  // namespace mirvak::alerts
