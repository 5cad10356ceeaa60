// The refresh loop: every 20 s while the page is visible; overlapping
// refreshes collapse into the one already running.
import { api } from "./api.js";
import { state } from "./state.js";

const EVERY = 20000;
let timer = null;
let running = null;
let active = false;
let hooks = { badges: () => {}, view: async () => {}, stale: () => {} };

export function setPollHooks(h) {
  hooks = { ...hooks, ...h };
}

function schedule() {
  clearTimeout(timer);
  timer = null;
  if (!active || document.visibilityState === "hidden") return;
  timer = setTimeout(() => { refresh(); }, EVERY);
}

export function startPolling() {
  active = true;
  return refreshNow();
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
      running = null;
      schedule();
    }
  })();
  return running;
}

document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") {
    clearTimeout(timer);
    timer = null;
  } else if (active) {
    refresh();
  }
});
window.addEventListener("online", () => { if (active) refresh(); });
