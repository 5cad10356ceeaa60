// The reads every start needs, asked for while the modules are still on
// their way (on a slow link that saves several round trips); js/api.js takes
// each answer once. A classic script, so that it runs as soon as it arrives.
(() => {
  const get = (url) => fetch(url, { credentials: "same-origin", headers: { Accept: "application/json" } });
  const urls = ["/api/auth/config", "/api/me", "/api/teams", "/api/incidents?sort=severity"];
  if (location.pathname.replace(/\/+$/, "") === "/signup") return;
  const started = {};
  for (const url of urls) {
    started[url] = get(url);
    // Unused or failed, it must not be reported as an unhandled rejection.
    started[url].catch(() => {});
  }
  window.mirvakEarly = started;
})();
