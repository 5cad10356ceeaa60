// Entry point: boot, the shell, routing, badges, keys.
import { api, onUnauthorized, loadAuth } from "./api.js";
import { state, clearState, loadSelectedTeam, isMe, isMine } from "./state.js";
import { clock } from "./format.js";
import { h, icon, wireSheet, openSheet, closeSheet, sheetOpen, button, toast, confirmSheet, empty } from "./ui.js";
import { holdForSignIn, takeHeld, dropHeld } from "./action.js";
import { KEYMAPS, keyHandler } from "./keys.js";
import { outbox } from "./outbox.js";
import { wireNetState, showRefreshFailure } from "./netstate.js";
import { startPolling, stopPolling, refreshNow, setPollHooks } from "./poll.js";
import { renderTeamSelector, wireTeamSelector } from "./teamselector.js";
import { mountQueue } from "./queue.js";

const $ = (id) => document.getElementById(id);
let view = null;

// The gate (sign-in, sign-up) is fetched only when it is shown: a person
// signed in never waits for it.
let gateModule = null;
function gate() {
  if (!gateModule) {
    gateModule = import("./signin.js").then((m) => {
      m.wireGate(enterApp);
      return m;
    });
  }
  return gateModule;
}

function showOnly(id) {
  for (const s of ["boot", "signin", "signup", "shell"]) $(s).hidden = s !== id;
}
let viewKey = "";

// ---- routes ----------------------------------------------------------------

const SECTIONS = [
  { id: "queue", label: "Queue", path: "/", icon: "queue" },
  { id: "oncall", label: "On-call", path: "/oncall", icon: "oncall" },
  { id: "alerts", label: "Alerts", path: "/alerts", icon: "alerts" },
  { id: "stats", label: "Stats", path: "/stats", icon: "stats" },
  { id: "team", label: "Team", path: "/team", icon: "team" },
  { id: "admin", label: "Admin", path: "/admin", icon: "admin", admin: true },
  { id: "account", label: "Account", path: "/more", icon: "account" },
];
const BOTTOM = ["queue", "oncall", "alerts", "team"];

export function parseRoute(pathname) {
  const p = pathname.replace(/\/+$/, "") || "/";
  let m;
  if (p === "/") return { section: "queue", key: "queue" };
  // …/acknowledge (a mail's link) asks before acting: opening a link never acknowledges.
  if ((m = p.match(/^\/incidents\/(\d+)(\/acknowledge)?$/)))
    return { section: "queue", key: "queue", incident: Number(m[1]), confirmAck: !!m[2] };
  if (p === "/oncall" || p === "/alerts" || p === "/stats") return { section: p.slice(1), key: p.slice(1) };
  if (p === "/more") return { section: "account", key: "account" };
  if ((m = p.match(/^\/team(?:\/(rota|members|escalation|sources|deadman|maintenance|checks|chat))?$/)))
    return { section: "team", key: p, sub: m[1] || "" };
  if ((m = p.match(/^\/admin(?:\/(teams|users|settings))?$/))) return { section: "admin", key: p, sub: m[1] || "" };
  if ((m = p.match(/^\/admin\/(users|teams)\/(\d+)$/)))
    return { section: "admin", key: p, [m[1] === "users" ? "user" : "team"]: Number(m[2]) };
  if (p === "/device") return { section: null, key: p, device: true };
  return { section: "queue", key: "queue" };
}

export function navigate(path, replace = false) {
  const depth = (history.state && history.state.depth) || 0;
  if (replace) history.replaceState({ depth }, "", path);
  else history.pushState({ depth: depth + 1 }, "", path);
  render();
}

// Back: browser history while there is in-app history, else the queue.
export function back() {
  if (history.state && history.state.depth > 0) history.back();
  else navigate("/", true);
}

// ---- title and badges ------------------------------------------------------

let pageTitle = "Queue";
let plainQueue = true;

export function setTitle(title, plain = false) {
  pageTitle = title;
  plainQueue = plain;
  $("page-title").textContent = title;
  updateTitle();
}

// The badge and the title count what needs me: triggered and mine.
function mineCount() {
  return state.open.filter((i) => i.status === "triggered" && isMine(i)).length;
}

function updateTitle() {
  const n = mineCount();
  document.title = (n > 0 ? `(${n}) ` : "") + (plainQueue ? "mirvak" : `${pageTitle} · mirvak`);
}

// Desktop notifications of my pages: their module comes once this browser
// may show them (the first screen does without it).
const mayNotify = () => typeof Notification === "function" && Notification.permission === "granted";
let desktop = null;
function watchPages() {
  if (!desktop && mayNotify()) {
    desktop = import("./desktop.js").then((m) => {
      m.onNotificationClick((path) => navigate(path));
      return m;
    });
  }
  if (desktop) desktop.then((m) => m.watchPages(state.open)).catch(() => {});
}

function updateBadges() {
  refreshOnCall();
  watchPages();
  const n = mineCount();
  for (const b of document.querySelectorAll(".navbadge")) {
    b.textContent = String(n);
    b.hidden = n === 0;
  }
  const pill = $("open-pill");
  const open = state.open.length;
  if (open === 0) {
    pill.className = "pill clear";
    pill.replaceChildren(icon("check"), "All clear");
  } else {
    pill.className = "pill " + (n > 0 ? "triggered" : "acked");
    pill.replaceChildren(`${open} open`);
  }
  updateTitle();
}

// ---- on call ---------------------------------------------------------------

// Who is on call changes by the day: asked at sign-in and then at most every
// five minutes, with the refresh loop's badges.
const ONCALL_TTL = 5 * 60 * 1000;

function refreshOnCall() {
  if (Date.now() - state.onCallAt < ONCALL_TTL) return;
  state.onCallAt = Date.now();
  api.scheduleCurrent().then(
    (c) => {
      onCallChanged(c);
      updateBadges();
    },
    () => {},
  );
}

// The server says, per team, until when the shift runs and who is next.
async function onCallChanged(current) {
  state.onCall = current;
  drawOnCallLine(current.filter((e) => isMe(e.user_id)));
}

// Every team I hold now, the zone said once: after the last time shown.
function drawOnCallLine(mine) {
  const line = $("oncall-line");
  line.hidden = !mine.length;
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  const last = mine.map((e) => !!e.until).lastIndexOf(true);
  line.replaceChildren(
    "You are on call for ",
    ...mine.flatMap((e, i) => [
      i ? "; " : "",
      e.team_name || "",
      ...(e.until ? [" until ", h("time", { datetime: e.until }, clock(e.until))] : []),
      i === last ? ` (${zone})` : "",
      e.next ? ` · next ${isMe(e.next.user_id) ? "you" : e.next.username}` : "",
    ]),
  );
}

// ---- shell -----------------------------------------------------------------

function navLink(s) {
  const a = h("a", { class: "navlink", href: s.path, "data-section": s.id }, icon(s.icon), h("span", {}, s.label));
  if (s.id === "queue") a.append(h("span", { class: "navbadge", hidden: true, "aria-label": "triggered, mine" }, "0"));
  return a;
}

function buildNav() {
  const admin = state.me && state.me.user.is_admin === true;
  const visible = SECTIONS.filter((s) => !s.admin || admin);
  const side = $("sidebar");
  const name = state.me ? state.me.user.username : "";
  side.replaceChildren(
    h("div", { class: "brand" }, h("img", { src: "/icon.svg", alt: "", width: 28, height: 28 }), "mirvak"),
    h("div", { id: "team-slot-side" }),
    ...visible.map(navLink),
    h(
      "div",
      { class: "who" },
      h("span", { class: "avatar", "aria-hidden": "true" }, name.slice(0, 1).toUpperCase()),
      h("span", {}, name),
    ),
  );
  const bottom = $("bottombar");
  bottom.replaceChildren(
    ...BOTTOM.map((id) => navLink(SECTIONS.find((s) => s.id === id))),
    h(
      "button",
      { type: "button", class: "navlink", "data-section": "more", onclick: openMore },
      icon("more"),
      h("span", {}, "More"),
    ),
  );
}

function openMore() {
  const admin = state.me && state.me.user.is_admin === true;
  const items = SECTIONS.filter((s) => !BOTTOM.includes(s.id) && (!s.admin || admin));
  openSheet(
    "More",
    h(
      "ul",
      { class: "sheet-list" },
      items.map((s) =>
        h("li", {}, h("a", { class: "button wide", href: s.path, onclick: () => closeSheet() }, icon(s.icon), s.label)),
      ),
    ),
  );
}

function markNav(section) {
  for (const a of document.querySelectorAll(".navlink")) {
    const id = a.getAttribute("data-section");
    const here = id === section || (id === "more" && !BOTTOM.includes(section) && section);
    if (here) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
}

// ---- views -----------------------------------------------------------------

const ctx = {
  navigate,
  back,
  setTitle,
  signOut,
  refresh: () => refreshNow(),
  remount: () => {
    viewKey = "";
    render();
  },
  // Creating, renaming or deleting a team changes the viewer's own list.
  async reloadTeams() {
    state.teams = await api.teams();
    loadSelectedTeam();
    renderTeamSelector();
  },
};

function render() {
  const route = parseRoute(location.pathname);
  markNav(route.section);
  // A screen below another goes back with the arrow in the bar.
  $("back").hidden = !(route.incident || route.user || route.team || route.sub);
  const el = $("view");
  if (view && viewKey === route.key && view.route) {
    view.route(route);
    return;
  }
  if (view && view.destroy) view.destroy();
  viewKey = route.key;
  window.scrollTo(0, 0);
  el.replaceChildren();
  $("stale").hidden = true;
  view = null;
  if (route.section === "queue" && !route.device && !route.user && !route.team) {
    view = mountQueue(el, route, ctx);
    return;
  }
  // The queue comes with the page; the other screens when first opened.
  const seq = ++mounting;
  laterScreen(route).then(
    ([mod, mount]) => {
      if (seq === mounting) view = mount(mod, el);
    },
    () => {
      if (seq === mounting)
        el.replaceChildren(
          empty(
            "Cannot open this screen",
            "It has not been opened on this device before, and the server cannot be reached. Try again when back online.",
          ),
        );
    },
  );
}

let mounting = 0;
function laterScreen(route) {
  const load = (p, fn) => p.then((m) => [m, fn]);
  if (route.device) return load(import("./device.js"), (m, el) => m.mountDevice(el, ctx));
  if (route.user) return load(import("./adminuser.js"), (m, el) => m.mountAdminUser(el, route.user, ctx));
  if (route.team) return load(import("./adminteam.js"), (m, el) => m.mountAdminTeam(el, route.team, ctx));
  switch (route.section) {
    case "team":
      return load(import("./team.js"), (m, el) => m.mountTeam(el, route, ctx));
    case "admin":
      return load(import("./admin.js"), (m, el) => m.mountAdmin(el, route, ctx));
    case "alerts":
      return load(import("./alerts.js"), (m, el) => m.mountAlerts(el, ctx));
    case "oncall":
      return load(import("./oncall.js"), (m, el) => m.mountOncall(el, ctx));
    case "stats":
      return load(import("./stats.js"), (m, el) => m.mountStats(el, ctx));
    default:
      return load(import("./account.js"), (m, el) => m.mountAccount(el, ctx));
  }
}

// Team-aware views re-fetch when the team changes.
function teamChanged() {
  renderTeamSelector();
  if (view && view.teamChanged) view.teamChanged();
}

// ---- the app ---------------------------------------------------------------

async function enterApp() {
  // The badge list comes with the teams, so the queue draws from it at once.
  const [teams, open, current] = await Promise.all([
    api.teams(),
    api.incidents({ sort: "severity" }),
    api.scheduleCurrent().catch(() => []),
  ]);
  state.teams = teams;
  state.open = open;
  state.onCallAt = Date.now();
  loadSelectedTeam();
  if (!$("oncall-line"))
    $("topbar").after(h("a", { id: "oncall-line", class: "oncall-line", href: "/oncall", hidden: true }));
  onCallChanged(current).catch(() => {});
  buildNav();
  renderTeamSelector();
  updateBadges();
  showOnly("shell");
  render();
  startPolling();
  outbox.setUser(state.me.user);
  for (const job of takeHeld(state.me.user.id)) job();
}

// Leaves the shell for the sign-in page: nothing of the person stays shown.
async function leaveShell() {
  stopPolling();
  outbox.setUser(null);
  closeSheet();
  clearState();
  if (view && view.destroy) view.destroy();
  view = null;
  viewKey = "";
  $("shell").hidden = true;
  await (await gate()).showSignIn();
}

function wireLinks() {
  document.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    const a = e.target.closest && e.target.closest("a[href]");
    if (!a || a.target || a.hasAttribute("download")) return;
    const url = new URL(a.href, location.href);
    if (url.origin !== location.origin || url.pathname.startsWith("/api/")) return;
    e.preventDefault();
    if (url.pathname.replace(/\/+$/, "") === "/signup") {
      history.pushState({ depth: 1 }, "", url.pathname + url.search);
      gate().then((m) => m.showSignUp());
      return;
    }
    if ($("shell").hidden) {
      history.pushState({ depth: 0 }, "", url.pathname + url.search);
      boot();
      return;
    }
    if (url.pathname + url.search !== location.pathname + location.search) navigate(url.pathname + url.search);
  });
  window.addEventListener("popstate", () => {
    if (!$("shell").hidden) render();
    else boot();
  });
}

function typing(el) {
  return el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName));
}

// The one dispatcher: the screen's table first, then the shell's.
function wireKeys() {
  const shell = keyHandler(KEYMAPS.shell, { refresh: () => refreshNow() });
  document.addEventListener("keydown", (e) => {
    if ($("shell").hidden || sheetOpen() || typing(document.activeElement)) return;
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if ((view && view.key && view.key(e)) || shell(e)) e.preventDefault();
  });
}

async function boot() {
  showOnly("boot");
  if (location.pathname.replace(/\/+$/, "") === "/signup") {
    gate().then((m) => m.showSignUp());
    return;
  }
  try {
    await loadAuth();
    state.me = await api.me();
    await enterApp();
    // A link from the account page that failed comes back signed in.
    if (state.ssoError) gate().then((m) => toast(m.pendingSSOError(), true));
  } catch (ex) {
    if (ex && ex.status === 401) return leaveShell();
    $("boot").replaceChildren(
      h(
        "div",
        {},
        h("h1", {}, "Cannot load mirvak"),
        h("p", { class: "muted" }, ex && ex.message ? ex.message : String(ex)),
        button("Retry", () => location.reload(), "primary"),
      ),
    );
  }
}

function start() {
  wireSheet();
  onUnauthorized(() => {
    if (state.me) holdForSignIn(state.me.user.id);
    leaveShell();
  });
  wireLinks();
  wireKeys();
  $("back").append(icon("back"));
  $("back").addEventListener("click", back);
  wireTeamSelector(teamChanged);
  setPollHooks({
    badges: updateBadges,
    view: async () => {
      if (view && view.refresh) await view.refresh();
    },
    stale: showRefreshFailure,
    background: mayNotify,
  });
  wireNetState(() => refreshNow());
  // The provider's error is shown once: a reload must not repeat it.
  const params = new URLSearchParams(location.search);
  if (params.has("sso_error")) {
    state.ssoError = params.get("sso_error");
    params.delete("sso_error");
    const qs = params.toString();
    history.replaceState(history.state, "", location.pathname + (qs ? "?" + qs : "") + location.hash);
  }
  if (!history.state) history.replaceState({ depth: 0 }, "", location.href);
  boot();
  // The console's files and the last queue, for opening without a network
  // (only where the browser allows workers: HTTPS or this machine).
  if ("serviceWorker" in navigator) {
    const register = () => navigator.serviceWorker.register("/sw.js").catch(() => {});
    if (document.readyState === "complete") register();
    else window.addEventListener("load", register);
    watchVersions();
  }
}

// A new version of the console takes over from the one that served this
// page (its worker claims the page): say so until the person reloads. The
// first worker taking over a page the network served is no new version.
function watchVersions() {
  const sw = navigator.serviceWorker;
  let controlled = !!sw.controller;
  sw.addEventListener("controllerchange", () => {
    if (controlled && !$("new-version")) {
      $("outbox").after(
        h(
          "div",
          { id: "new-version", class: "stale update", role: "status" },
          "A new version of the console is ready — ",
          button("Reload", () => location.reload(), "small"),
        ),
      );
    }
    controlled = true;
  });
  // A page left open for days asks for a new version when looked at again.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible")
      sw.getRegistration()
        .then((r) => r && r.update())
        .catch(() => {});
  });
}

export async function signOut() {
  const pending = outbox.items().filter((i) => i.state !== "refused").length;
  if (
    pending &&
    !(await confirmSheet(
      "Sign out",
      `${pending === 1 ? "1 change has" : pending + " changes have"} not been sent yet and will be lost.`,
      "Sign out",
    ))
  )
    return;
  outbox.discardMine();
  // Nothing of this person stays readable offline.
  if (window.caches) await caches.delete("mirvak-data").catch(() => {});
  dropHeld();
  api
    .logout()
    .catch(() => {})
    .finally(() => leaveShell());
}

start();
