// The refresh loop: every 20 s while the page is visible (or while hidden
// when the background hook says so); overlapping refreshes collapse into the
// one already running.
import { api } from "./api.js";
import { state } from "./state.js";

const EVERY = 20000;
let timer = null;
let running = null;
let active = false;
// background: whether the loop goes on while the tab is hidden (a person
// whose browser shows notifications of their pages needs it then most).
let hooks = { badges: () => {}, view: async () => {}, stale: () => {}, background: () => false };
const paused = () => document.visibilityState === "hidden" && !hooks.background();

export function setPollHooks(h) {
  hooks = { ...hooks, ...h };
}

function schedule() {
  clearTimeout(timer);
  timer = null;
  if (!active || paused()) return;
  timer = setTimeout(() => {
    refresh();
  }, EVERY);
}

// The shell has just loaded the badge list and the view its own data, so
// the first refresh is the one 20 s from now.
export function startPolling() {
  active = true;
  schedule();
}

export function stopPolling() {
  active = false;
  clearTimeout(timer);
  timer = null;
}

// At once, and the interval starts over (after actions and on "r").
export function refreshNow() {
  return refresh();
}

export function refresh() {
  if (!active) return Promise.resolve();
  if (running) return running;
  clearTimeout(timer);
  // aria-busy tells assistive technology (and tests) a refresh is under way.
  const viewEl = document.getElementById("view");
  viewEl.setAttribute("aria-busy", "true");
  running = (async () => {
    try {
      state.open = await api.incidents({ sort: "severity" });
      hooks.badges();
      await hooks.view();
      hooks.stale(null);
    } catch (e) {
      if (e && e.status === 401) return;
      hooks.stale(e);
    } finally {
      viewEl.removeAttribute("aria-busy");
      running = null;
      schedule();
    }
  })();
  return running;
}

document.addEventListener("visibilitychange", () => {
  if (paused()) {
    clearTimeout(timer);
    timer = null;
  } else if (active && document.visibilityState !== "hidden") {
    refresh();
  }
});
window.addEventListener("online", () => {
  if (active) refresh();
});
