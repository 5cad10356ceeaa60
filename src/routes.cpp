#include "routes.h"

#include "http/helpers.h"
#include "http/middleware.h"
#include "http/router.h"
#include "web/static.h"

namespace mirvak {

Handler NewRouter(std::shared_ptr<db::Pool> pool, std::string version, NotifyConfig nc, Config cfg) {
  auto router = std::make_shared<Router>();
  Router& r = *router;

  r.use(requestLogger);
  r.use(recoverer);
  r.use(securityHeaders(cfg.PublicURL));

  // Public routes.
  r.handle("GET", "/healthz", [](Request&, Response& w) {
    respond(w, 200, json::object{{"status", "ok"}});
  });
  r.handle("GET", "/api/version", [version](Request&, Response& w) {
    respond(w, 200, json::object{{"version", version}});
  });

  // --- identity: public routes ---

  // --- alerts: public routes ---

  // Authenticated routes: AuthMiddleware first on every one.
  // --- identity: authenticated routes ---

  // --- admin: authenticated routes (settings, teams, members, invites) ---

  // --- alerts: authenticated routes (integrations, incidents, alerts, stats) ---

  // --- paging: authenticated routes (rota) ---

  // Catch-alls.
  r.apiNotFound([](Request&, Response& w) { respond(w, 404, errResp("not found")); });
  r.fallback(web::Handler());

  Handler h = r.build();
  return [router, h](Request& req, Response& w) { h(req, w); };
}

}  // namespace mirvak
