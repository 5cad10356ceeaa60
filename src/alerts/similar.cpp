#include "alerts/similar.h"

#include "incidents/similar.h"
#include "alerts/actions.h"
#include "core/strings.h"
#include "http/helpers.h"

namespace mirvak::alerts {

namespace {

constexpr int64_t kDefaultSimilar = 5;
constexpr int64_t kMaxSimilar = 20;

}  // namespace

Handler handleIncidentSimilar(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    try {
      auto id = incidentIDParam(w, r, *pool);
      if (!id) return;
      int64_t limit = kDefaultSimilar;
      if (std::string text = r.query("limit"); !text.empty()) {
        auto n = parseInt64(text);
        if (!n || *n < 1) return respond(w, 400, errResp("invalid limit"));
        limit = std::min(*n, kMaxSimilar);
      }
      json::array out;
      for (const auto& s : incidents::similarIncidents(*pool, *id, limit)) out.emplace_back(s.toJSON());
      respond(w, 200, out);
    } catch (const std::exception& e) {
      serverError(w, r, e);
    }
  };
}

}  // namespace mirvak::alerts
