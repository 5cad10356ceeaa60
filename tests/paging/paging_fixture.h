/*
 * Puts the paging handlers on a router of their own and lets tests send requests to the built
 * handler. The constructor registers the routes and then builds; after that api() sends with a
 * caller's key and ack() sends anonymously. Reading and saving a ladder pass through the auth
 * middleware, while an acknowledgement carries just the token in its path.
 */
#pragma once
// The paging routes behind the real guards, over the paging fixture, and an
// ntfy stand-in the notifier publishes to.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "http/router.h"
#include "identity/caller.h"
#include "paging/ack.h"
#include "paging/escalation.h"
#include "paging/notifier.h"
#include "paging/policy.h"
#include "support/ntfy_standin.h"
#include "support/paging_base.h"
#include "support/seed.h"

namespace mirvak::test {

class PagingTest : public PagingBase {
 protected:
  PagingTest() {
    pagingRoutes.handle("GET", "/api/teams/{teamID}/escalation", paging::handleGetEscalation(db.pool()),
                        {identity::AuthMiddleware(db.pool())});
    pagingRoutes.handle("PUT", "/api/teams/{teamID}/escalation", paging::handleSetEscalation(db.pool()),
                        {identity::AuthMiddleware(db.pool())});
    pagingRoutes.handle("POST", "/api/notify/ack/{token}", paging::handleNotifyAck(db.pool()));
    pagingRoutes.apiNotFound([](Request&, Response& w) { w.write(404, "{\"error\":\"not found\"}\n"); });
    // Comes after the routes and the not-found answer, so that the handler is built with them in
    // place.
    pagingHandler = pagingRoutes.build();
  }

  // Declared before the handler built from it, so it is destroyed after it.
  Router pagingRoutes;
  Handler pagingHandler;

  Response api(const Header& auth, const std::string& method, const std::string& target, const std::string& body = "") {
    return test::as(pagingHandler, auth).send(method, target, body);
  }
  // The method can be changed so that a test can try the ack route with something other than POST.
  Response ack(const std::string& token, const std::string& method = "POST") {
    return anonymous(pagingHandler).send(method, "/api/notify/ack/" + token);
  }
};

}  // namespace mirvak::test
