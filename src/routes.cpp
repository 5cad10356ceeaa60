/*
 * Builds the server's whole request surface once, at start-up: handlers are bound to method and
 * path patterns on one shared Router, each with an optional guard list and lane. Registration runs
 * from router-wide middleware through public routes and routes behind auth to the catch-alls, and
 * build() then turns the table into the handler and lane lookup that are returned. The handlers
 * work on the same pool, and some also share a throttle, the ping handler or the sign-on provider.
 * The configuration is read during this build, so which optional paths exist stays fixed as long
 * as the returned pair is in use.
 */
#include "routes.h"

#include "admin/chat_hooks.h"
#include "admin/contact_methods.h"
#include "admin/instance.h"
#include "admin/settings.h"
#include "admin/team_groups.h"
#include "admin/teams.h"
#include "admin/users.h"
#include "alerts/events.h"
#include "alerts/intake.h"
#include "alerts/integrations.h"
#include "alerts/stats.h"
#include "http/helpers.h"
#include "http/middleware.h"
#include "http/router.h"
#include "identity/auth.h"
#include "identity/caller.h"
#include "identity/device.h"
#include "identity/oidc.h"
#include "identity/service_accounts.h"
#include "identity/signup.h"
#include "incidents/api.h"
#include "maintenance/checks.h"
#include "maintenance/deadman_api.h"
#include "maintenance/windows.h"
#include "ops/ops.h"
#include "paging/ack.h"
#include "paging/feed.h"
#include "paging/policy.h"
#include "paging/publish.h"
#include "paging/rota_api.h"
#include "paging/schedule.h"
#include "paging/shift_notices.h"
#include "paging/test_page.h"
#include "web/static.h"

namespace mirvak {

// The parameters are copies that end with this call, so whatever a request needs later must be
// held by a handler or by the returned closures. Dependencies are created just before the first
// route that uses them, which fixes the order of the blocks below: a guard or throttle has to
// exist before it can appear in a route.
Routes NewRouter(std::shared_ptr<db::Pool> pool, std::string version, NotifyConfig nc, Config cfg) {
  // Shared ownership, because both closures returned at the end hold the table. The plain
  // reference r is shorthand for the registrations and must not be captured by a handler, as it
  // would dangle once this function returns and the last owner goes.
  auto router = std::make_shared<Router>();
  Router& r = *router;

  // These three are given to the router itself and not to a route, so a new route does not have to
  // list them. Guards that depend on the caller go into the route's own list instead.
  r.use(requestLogger);
  r.use(recoverer);
  r.use(securityHeaders(cfg.PublicURL));

  // Public routes. Health and version never wait: the quick lane, answered
  // on the I/O thread. Readiness waits on the database (one second at
  // most) on threads of its own. Busy or stalled database handlers never
  // delay either.
  r.handle(
      "GET", "/healthz",
      [](Request&, Response& w) {
        // Touches neither the pool nor any other dependency, so it still answers 200 during a
        // database outage; that condition is left to /readyz.
        respond(w, 200, json::object{{"status", "ok"}});
      },
      {}, Lane::quick);
  r.handle(
      "GET", "/api/version",
      [version](Request&, Response& w) {
        // version is captured by value: a reference to the parameter would dangle as soon as
        // NewRouter returns.
        respond(w, 200, json::object{{"version", version}});
      },
      {}, Lane::quick);
  r.handle("GET", "/readyz", ops::handleReadyz(pool), {}, Lane::probe);

  // --- identity: public routes ---
  // Separate throttles; they share one table, kept apart by key prefix.
  auto loginLimit = std::make_shared<identity::loginLimiter>(pool);
  // Handlers hold a limiter through a shared pointer, so one object can serve several routes.
  // signupLimit goes to the sign-up POST alone, while loginLimit is also handed to the device-code
  // decisions and the password change further down.
  auto signupLimit = std::make_shared<identity::loginLimiter>(pool);
  // The configuration says "disable" but the middleware takes "allowed", hence the negation:
  // DisablePasswordLogin = true passes false. It guards the two routes where a password is the way
  // in, the sign-up POST and login; reading the sign-up information stays open either way.
  const Middleware passwordOnly = identity::passwordLoginOnly(!cfg.DisablePasswordLogin);
  r.handle("POST", "/api/bootstrap", identity::handleBootstrap(pool));
  r.handle("GET", "/api/signup", identity::handleSignupInfo(pool));
  r.handle("POST", "/api/signup", identity::handleSignup(pool, signupLimit, cfg.PublicURL, cfg.TrustedProxies),
           {passwordOnly});
  // Gets the configuration but no pool, so this answer cannot depend on the database being
  // reachable.
  r.handle("GET", "/api/auth/config", identity::handleAuthConfig(cfg));
  r.handle("POST", "/api/login",
           identity::handleLogin(pool, loginLimit, cfg.PublicURL, cfg.TrustedProxies, cfg.Oidc.Issuer), {passwordOnly});
  // Without auth in its list, the request reaches the handler even when the session has already
  // expired.
  r.handle("POST", "/api/logout", identity::handleLogout(pool, cfg.PublicURL));
  // Single sign-on and device login exist only when an issuer is configured;
  // otherwise their paths fall to the API's 404. Their starts share one
  // throttle.
  auto ssoLimit = std::make_shared<identity::loginLimiter>(pool);
  // Stays null while single sign-on is off. Each use of it below sits inside an Enabled() check,
  // and a new use must do the same.
  std::shared_ptr<identity::Provider> provider;
  if (cfg.Oidc.Enabled()) {
    // The callback path given to the provider must be the one registered for handleOIDCCallback
    // just below. An issuer accepts only redirect addresses registered with it, so changing the
    // path means changing both lines here and the client's entry at the issuer.
    provider = std::make_shared<identity::Provider>(cfg.Oidc, cfg.publicBase() + "/api/oidc/callback");
    r.handle("GET", "/api/oidc/login",
             identity::handleOIDCLogin(pool, provider, ssoLimit, cfg.PublicURL, cfg.TrustedProxies));
    r.handle("GET", "/api/oidc/callback", identity::handleOIDCCallback(pool, provider, cfg.PublicURL));
    r.handle("POST", "/api/oidc/device",
             identity::handleDeviceStart(pool, ssoLimit, cfg.publicBase(), cfg.TrustedProxies));
    // A waiting device calls this path repeatedly until the person has decided. It takes no part
    // in ssoLimit, so that polling does not use up the allowance for new sign-in starts.
    r.handle("POST", "/api/oidc/device/token",
             identity::handleDeviceToken(pool, cfg.PublicURL, cfg.Oidc.SessionMaxAge));
  }

  // --- paging: public routes (the path token is the credential) ---
  r.handle("POST", "/api/notify/ack/{token}", paging::handleNotifyAck(pool));
  r.handle("POST", "/api/notify/test-ack/{token}", paging::handleTestPageAck(pool));
  r.handle("GET", "/api/calendar/{file}", paging::handleCalendarFeed(pool));

  // --- maintenance: public routes (heartbeat pings; the path token is the credential) ---
  const Handler ping = maintenance::handlePing(pool);
  // Two methods times two path shapes give four routes on one handler. The handler must therefore
  // cope with a request that has no {kind}.
  for (const char* method : {"GET", "POST"}) {
    r.handle(method, "/ping/{token}", ping);
    r.handle(method, "/ping/{token}/{kind}", ping);
  }

  // --- alerts: public routes ---
  r.handle("POST", "/api/integrations/{key}/alertmanager",
           ops::countWebhooks(alerts::handleIntegrationWebhook(pool, nc)));
  // ops::countWebhooks wraps only the alertmanager handler above; requests to this route and to
  // /v2/enqueue do not pass through that counter.
  r.handle("POST", "/api/integrations/{key}/events", alerts::handleIntegrationEvents(pool, nc));
  // Lies outside /api and has no {key} in its path, unlike the two intake routes above, so the
  // handler cannot learn the integration from the path.
  r.handle("POST", "/v2/enqueue", alerts::handleEnqueue(pool, nc));

  // Authenticated routes: AuthMiddleware first on every one.
  // --- identity: authenticated routes ---
  // Built once: every authenticated route shares this guard.
  const Middleware auth = identity::AuthMiddleware(pool);
  // Passed as it is, not called: it needs no pool or configuration. It is listed after auth on
  // each route that uses it, because whether a caller is an administrator can only be judged once
  // the caller is known.
  const Middleware adminOnly = identity::AdminOnly;
  // The middleware carries the mode itself, so routes list it unconditionally instead of being
  // registered differently per mode. It sits on writes that change the set-up: service accounts
  // and their keys, teams, group mappings, integrations, dead-man switches and the escalation
  // ladder. Daily work such as incidents, rotas and maintenance windows does not carry it.
  const Middleware operatorBlock = identity::OperatorModeBlock(cfg);
  r.handle("GET", "/api/me", identity::handleMe(pool, cfg.Oidc.Issuer), {auth});
  // The same condition as for the public sign-on routes, tested again here because these routes
  // also need auth, which is built only just above.
  if (cfg.Oidc.Enabled()) {
    // Guessed codes are throttled like guessed passwords, on the same table.
    r.handle("POST", "/api/oidc/device/approve",
             identity::handleDeviceDecision(pool, loginLimit, "approved", cfg.TrustedProxies), {auth});
    // Approval and denial come from one factory and differ only in the decision string, so both
    // count against the same throttle.
    r.handle("POST", "/api/oidc/device/deny",
             identity::handleDeviceDecision(pool, loginLimit, "denied", cfg.TrustedProxies), {auth});
    // Linking starts a sign-on for somebody already logged in, so it draws on ssoLimit together
    // with the login and device starts.
    r.handle("POST", "/api/oidc/link",
             identity::handleOIDCLinkStart(pool, provider, ssoLimit, cfg.PublicURL, cfg.TrustedProxies), {auth});
  }
  // auth alone establishes who is calling. Which accounts that caller may see or manage is not
  // decided in this table, so such a rule has to live in the handler.
  r.handle("GET", "/api/service-accounts", identity::handleListServiceAccounts(pool), {auth});
  // In operator mode a new account or key would be a new way past the block:
  // only the automation mints them. Revoking stays open to whoever may manage.
  r.handle("POST", "/api/service-accounts", identity::handleCreateServiceAccount(pool), {auth, operatorBlock});
  r.handle("POST", "/api/service-accounts/{id}/keys", identity::handleCreateServiceAccountKey(pool),
           {auth, operatorBlock});
  r.handle("DELETE", "/api/service-accounts/{id}/keys/{keyID}", identity::handleDeleteServiceAccountKey(pool), {auth});

  // --- admin: authenticated routes (a person's own account, the user directory) ---
  r.handle("PUT", "/api/me/onboarding", admin::handleDismissOnboarding(pool), {auth});
  r.handle("GET", "/api/me/shift-notice", paging::handleGetShiftNotice(pool), {auth});
  r.handle("PUT", "/api/me/shift-notice", paging::handleSetShiftNotice(pool), {auth});
  // These two routes only manage the feed. Calendar programs read it at the public
  // /api/calendar/{file}, where they present the path token and no session.
  r.handle("POST", "/api/me/calendar-feed", paging::handleCreateMyFeed(pool, cfg.PublicURL), {auth});
  r.handle("DELETE", "/api/me/calendar-feed", paging::handleDeleteMyFeed(pool), {auth});
  // Waits on the push server: on a lane of its own, with a short time-out.
  r.handle("POST", "/api/me/notify/test",
           admin::handleTestNotification(pool, nc, paging::httpTransport(admin::kTestPageTimeout)), {auth},
           Lane::outbound);
  // Reads about a test page through the pool alone, so unlike the POST that sends one it does not
  // need the outbound lane.
  r.handle("GET", "/api/me/notify/test/{id}", paging::handleGetTestPage(pool), {auth});
  r.handle("GET", "/api/users", admin::handleListUsers(pool), {auth});
  // The user in {id} need not be the caller, and the table does not compare the two. That holds
  // for the other /api/users/{id} routes that list only auth as well.
  r.handle("PUT", "/api/users/{id}/notify", admin::handleSetNotifyTarget(pool), {auth});
  r.handle("GET", "/api/users/{id}/contact-methods", admin::handleListContactMethods(pool), {auth});
  // Sends the e-mail code: waits on the mail server.
  r.handle("POST", "/api/users/{id}/contact-methods", admin::handleCreateContactMethod(pool, nc), {auth},
           Lane::outbound);
  // Has the pool but no mail or push dependency, so it stays off the outbound lane that creating
  // and testing a method use.
  r.handle("POST", "/api/users/{id}/contact-methods/{cmID}/verify", admin::handleVerifyContactMethod(pool), {auth});
  // Gets a transport of its own with the same short time-out as the test page. A push server that
  // hangs then holds an outbound thread for a limited time, and no thread that database handlers
  // run on.
  r.handle("POST", "/api/users/{id}/contact-methods/{cmID}/test",
           admin::handleTestContactMethod(pool, paging::httpTransport(admin::kTestPageTimeout)), {auth},
           Lane::outbound);
  r.handle("DELETE", "/api/users/{id}/contact-methods/{cmID}", admin::handleDeleteContactMethod(pool), {auth});
  r.handle("GET", "/api/users/{id}/notification-rules", admin::handleGetNotificationRules(pool), {auth});
  r.handle("PUT", "/api/users/{id}/notification-rules", admin::handleSetNotificationRules(pool), {auth});
  // Uses the login throttle and not a new one, so attempts here are counted by the same limiter
  // object as logins and device decisions.
  r.handle("PUT", "/api/users/{id}/password",
           admin::handleSetPassword(pool, loginLimit, cfg.TrustedProxies, cfg.Oidc.Issuer), {auth});
  r.handle("GET", "/api/users/{id}/api-keys", admin::handleListAPIKeys(pool), {auth});
  r.handle("POST", "/api/users/{id}/api-keys", admin::handleCreateAPIKey(pool), {auth});
  r.handle("DELETE", "/api/users/{id}/api-keys/{keyID}", admin::handleDeleteAPIKey(pool), {auth});
  // --- admin: instance administration (administrators only) ---
  r.handle("POST", "/api/users", admin::handleCreateUser(pool), {auth, adminOnly});
  // Guards belong to the pair of method and path, not to the path. GET /api/users needs only auth,
  // for example, while POST on that same path also needs adminOnly, so a new method on an existing
  // path must list its own guards.
  r.handle("DELETE", "/api/users/{id}", admin::handleDeleteUser(pool), {auth, adminOnly});
  r.handle("PUT", "/api/users/{id}/admin", admin::handleSetAdmin(pool), {auth, adminOnly});
  r.handle("PUT", "/api/users/{id}/disabled", admin::handleSetUserDisabled(pool), {auth, adminOnly});
  r.handle("GET", "/api/admin/undelivered-pages", admin::handleUndeliveredPages(pool), {auth, adminOnly});
  r.handle("GET", "/api/admin/teams", admin::handleAdminListTeams(pool), {auth, adminOnly});
  r.handle("GET", "/api/admin/teams/{teamID}", admin::handleAdminGetTeam(pool), {auth, adminOnly});
  // Has its own guard in place of adminOnly, so who may read metrics is settled in ops, apart from
  // the administrator role check. auth still comes first.
  r.handle("GET", "/metrics", ops::handleMetrics(pool, version), {auth, ops::requireMetricsReader});

  // --- admin: authenticated routes (settings, teams, members, invites) ---
  r.handle("GET", "/api/admin/settings", admin::handleGetSettings(pool, cfg), {auth, adminOnly});
  // Takes only the pool, while the GET also gets cfg: a duration with no stored row has its value
  // in the configuration. Stored settings are read at every use, so a change here needs no
  // restart.
  r.handle("PUT", "/api/admin/settings", admin::handleSetSettings(pool), {auth, adminOnly});
  r.handle("GET", "/api/users/{id}/teams", admin::handleUserTeams(pool), {auth});
  r.handle("GET", "/api/teams", admin::handleListTeams(pool), {auth});
  r.handle("POST", "/api/teams", admin::handleCreateTeam(pool), {auth, operatorBlock});
  r.handle("PUT", "/api/teams/{teamID}", admin::handleRenameTeam(pool), {auth, operatorBlock});
  r.handle("DELETE", "/api/teams/{teamID}", admin::handleDeleteTeam(pool), {auth, operatorBlock});
  r.handle("GET", "/api/teams/{teamID}/members", admin::handleListTeamMembers(pool), {auth});
  // Members and invites carry no operatorBlock, so they can still be changed in operator mode,
  // although creating, renaming or deleting the team itself is blocked.
  r.handle("POST", "/api/teams/{teamID}/members", admin::handleAddTeamMember(pool), {auth});
  r.handle("DELETE", "/api/teams/{teamID}/members/{userID}", admin::handleRemoveTeamMember(pool), {auth});
  // Group mappings mean something only with an issuer. Without one these paths are not registered
  // and get the JSON 404, like the other sign-on paths.
  if (cfg.Oidc.Enabled()) {
    r.handle("GET", "/api/teams/{teamID}/oidc-groups", admin::handleGetTeamOIDCGroups(pool), {auth});
    r.handle("PUT", "/api/teams/{teamID}/oidc-groups", admin::handleSetTeamOIDCGroups(pool), {auth, operatorBlock});
  }
  r.handle("GET", "/api/teams/{teamID}/invites", admin::handleListInvites(pool), {auth});
  r.handle("POST", "/api/teams/{teamID}/invites", admin::handleCreateInvite(pool, cfg.publicBase()), {auth});
  r.handle("DELETE", "/api/teams/{teamID}/invites/{inviteID}", admin::handleRevokeInvite(pool), {auth});

  // --- alerts: authenticated routes (integrations; statistics follow the incident API) ---
  r.handle("GET", "/api/teams/{teamID}/chat-hooks", admin::handleListChatHooks(pool), {auth});
  r.handle("POST", "/api/teams/{teamID}/chat-hooks", admin::handleCreateChatHook(pool), {auth});
  r.handle("DELETE", "/api/teams/{teamID}/chat-hooks/{hookID}", admin::handleDeleteChatHook(pool), {auth});
  r.handle("GET", "/api/teams/{teamID}/integrations", alerts::handleListIntegrations(pool), {auth});
  r.handle("POST", "/api/teams/{teamID}/integrations", alerts::handleCreateIntegration(pool, cfg.publicBase()),
           {auth, operatorBlock});
  // Renaming an integration is a PATCH, whereas renaming a team is a PUT; clients depend on the
  // method, so the two cannot be swapped freely.
  r.handle("PATCH", "/api/teams/{teamID}/integrations/{integrationID}", alerts::handleRenameIntegration(pool),
           {auth, operatorBlock});
  r.handle("DELETE", "/api/teams/{teamID}/integrations/{integrationID}", alerts::handleDeleteIntegration(pool),
           {auth, operatorBlock});
  // Receives nc just as the public intake handlers do. It leaves the integration's definition
  // alone, and so is not blocked in operator mode as create, rename and delete are.
  r.handle("POST", "/api/teams/{teamID}/integrations/{integrationID}/test", alerts::handleTestIntegration(pool, nc),
           {auth});
  // --- incidents: the incident API (reads and actions); visible to members of the incident's team ---
  r.handle("GET", "/api/alerts", incidents::handleListAlerts(pool), {auth});
  r.handle("GET", "/api/alerts/{id}", incidents::handleGetAlert(pool), {auth});
  r.handle("GET", "/api/incidents", incidents::handleListIncidents(pool), {auth});
  // "clusters" stands where the next routes have {id}. The literal path has to win over the
  // pattern, or the word would be taken for an incident id.
  r.handle("GET", "/api/incidents/clusters", incidents::handleListClusters(pool), {auth});
  r.handle("GET", "/api/incidents/{id}", incidents::handleGetIncident(pool), {auth});
  r.handle("GET", "/api/incidents/{id}/timeline", incidents::handleIncidentTimeline(pool), {auth});
  r.handle("GET", "/api/incidents/{id}/similar", incidents::handleIncidentSimilar(pool), {auth});
  // Reversible actions share one path: POST applies acknowledge, snooze or archive, and DELETE
  // takes it back. Resolve and assign have only the POST.
  r.handle("POST", "/api/incidents/{id}/acknowledge", incidents::handleIncidentAcknowledge(pool), {auth});
  r.handle("DELETE", "/api/incidents/{id}/acknowledge", incidents::handleIncidentUnacknowledge(pool), {auth});
  r.handle("POST", "/api/incidents/{id}/resolve", incidents::handleIncidentResolve(pool), {auth});
  r.handle("POST", "/api/incidents/{id}/assign", incidents::handleIncidentAssign(pool), {auth});
  r.handle("POST", "/api/incidents/{id}/snooze", incidents::handleIncidentSnooze(pool), {auth});
  r.handle("DELETE", "/api/incidents/{id}/snooze", incidents::handleIncidentUnsnooze(pool), {auth});
  r.handle("POST", "/api/incidents/{id}/archive", incidents::handleIncidentArchive(pool), {auth});
  r.handle("DELETE", "/api/incidents/{id}/archive", incidents::handleIncidentUnarchive(pool), {auth});
  r.handle("POST", "/api/incidents/{id}/notes", incidents::handleCreateNote(pool), {auth});
  r.handle("DELETE", "/api/incidents/{id}/notes/{eventID}", incidents::handleDeleteNote(pool), {auth});
  // Statistics over the caller's teams (alerts).
  r.handle("GET", "/api/stats/incidents", alerts::handleStatsIncidents(pool), {auth});
  r.handle("GET", "/api/stats/alerts", alerts::handleStatsAlerts(pool), {auth});
  r.handle("GET", "/api/stats/alerts/top", alerts::handleStatsTop(pool), {auth});
  r.handle("GET", "/api/stats/alerts/by-hour", alerts::handleStatsByHour(pool), {auth});
  r.handle("GET", "/api/stats/alerts/by-day", alerts::handleStatsByDay(pool), {auth});

  // --- maintenance: authenticated routes (dead-man switches) ---
  r.handle("GET", "/api/teams/{teamID}/deadman/switches", maintenance::handleListTeamDeadman(pool), {auth});
  r.handle("POST", "/api/teams/{teamID}/deadman/switches", maintenance::handleCreateTeamDeadman(pool),
           {auth, operatorBlock});
  r.handle("PUT", "/api/teams/{teamID}/deadman/switches/{switchID}", maintenance::handleUpdateTeamDeadman(pool),
           {auth, operatorBlock});
  r.handle("DELETE", "/api/teams/{teamID}/deadman/switches/{switchID}", maintenance::handleDeleteTeamDeadman(pool),
           {auth, operatorBlock});

  // --- maintenance: authenticated routes (heartbeat checks) ---
  r.handle("GET", "/api/teams/{teamID}/checks", maintenance::handleListChecks(pool), {auth});
  // Unlike the dead-man switches above, checks may be created and deleted in operator mode. The
  // handler gets the public base address because pings arrive from outside, on the /ping/{token}
  // routes.
  r.handle("POST", "/api/teams/{teamID}/checks", maintenance::handleCreateCheck(pool, cfg.publicBase()), {auth});
  r.handle("DELETE", "/api/teams/{teamID}/checks/{checkID}", maintenance::handleDeleteCheck(pool), {auth});
  // --- maintenance: authenticated routes (maintenance windows: operations, so operator mode leaves them open) ---
  r.handle("GET", "/api/teams/{teamID}/maintenance", maintenance::handleListMaintenance(pool), {auth});
  r.handle("POST", "/api/teams/{teamID}/maintenance", maintenance::handleCreateMaintenance(pool), {auth});
  r.handle("DELETE", "/api/teams/{teamID}/maintenance/{windowID}", maintenance::handleDeleteMaintenance(pool), {auth});

  // --- paging: authenticated routes (rota) ---
  r.handle("GET", "/api/schedule/current", paging::handleCurrentSchedule(pool), {auth});
  // The rota group has no operatorBlock: schedule, rotations, overrides and the team feed stay
  // editable in operator mode. The escalation ladder after it can then be read but not set.
  r.handle("POST", "/api/teams/{teamID}/schedule", paging::handleCreateSchedule(pool), {auth});
  r.handle("GET", "/api/teams/{teamID}/schedule", paging::handleListSchedule(pool), {auth});
  r.handle("DELETE", "/api/teams/{teamID}/schedule/{id}", paging::handleDeleteSchedule(pool), {auth});
  // Shifts have only this GET; the writes of this group go to the schedule, rotations and
  // overrides.
  r.handle("GET", "/api/teams/{teamID}/shifts", paging::handleListShifts(pool), {auth});
  r.handle("GET", "/api/teams/{teamID}/rotations", paging::handleListRotations(pool), {auth});
  r.handle("POST", "/api/teams/{teamID}/rotations", paging::handleCreateRotation(pool), {auth});
  r.handle("GET", "/api/teams/{teamID}/rotations/{id}", paging::handleGetRotation(pool), {auth});
  r.handle("PUT", "/api/teams/{teamID}/rotations/{id}", paging::handleUpdateRotation(pool), {auth});
  r.handle("DELETE", "/api/teams/{teamID}/rotations/{id}", paging::handleDeleteRotation(pool), {auth});
  r.handle("GET", "/api/teams/{teamID}/overrides", paging::handleListOverrides(pool), {auth});
  r.handle("POST", "/api/teams/{teamID}/overrides", paging::handleCreateOverride(pool), {auth});
  r.handle("DELETE", "/api/teams/{teamID}/overrides/{id}", paging::handleDeleteOverride(pool), {auth});
  r.handle("POST", "/api/teams/{teamID}/calendar-feed", paging::handleCreateTeamFeed(pool, cfg.PublicURL), {auth});
  r.handle("DELETE", "/api/teams/{teamID}/calendar-feed", paging::handleDeleteTeamFeed(pool), {auth});
  // --- paging: authenticated routes (escalation ladders) ---
  r.handle("GET", "/api/teams/{teamID}/escalation", paging::handleGetEscalation(pool), {auth});
  r.handle("PUT", "/api/teams/{teamID}/escalation", paging::handleSetEscalation(pool), {auth, operatorBlock});

  // Catch-alls: neither waits on anything.
  r.apiNotFound([](Request&, Response& w) { respond(w, 404, errResp("not found")); }, Lane::quick);
  // web::Handler() loads the assets during this call, so a missing index page throws here, before
  // a request is served. Unmatched paths outside the API end in it: /incidents/5 has no extension
  // and gets the index page, /js/none.js gets a plain 404, and a POST gets 405. Its bytes are
  // already in memory, which is why the quick lane suits it.
  r.fallback(web::Handler(), Lane::quick);

  // h is made from the registrations above, so new routes and guards belong before this line.
  Handler h = r.build();
  // The first closure calls only h but captures router too, which keeps the table alive for as
  // long as h can run. The second asks that same table for the lane, so a request's lane and its
  // handler cannot come from different tables.
  return {[router, h](Request& req, Response& w) { h(req, w); },
          [router](const Request& req) { return router->laneOf(req); }};
}

}  // namespace mirvak
