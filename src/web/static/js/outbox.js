// Changes that could not reach the server: kept in the browser per person,
// sent again in order when the network is back, each with a state the shell
// shows ("waiting", "sending", "signin": the session ended first, "refused":
// the server said no, shown until the person dismisses it). Nothing is ever
// dropped without the person being told.
import { store } from "./state.js";

const KEY = "mirvak.outbox";
const FIRST_RETRY = 5000;
const LAST_RETRY = 60000;

let send = null; // (item) => Promise; set by api.js
let user = null; // { id, username } of the person signed in
const listeners = [];
let sending = null;
let timer = null;
let delay = FIRST_RETRY;

function load() {
  try {
    const v = JSON.parse(store.get(KEY) || "[]");
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

function save(items, event) {
  if (items.length) store.set(KEY, JSON.stringify(items));
  else store.remove(KEY);
  for (const fn of listeners) fn(event);
}

const mine = (i) => user != null && i.user_id === user.id;

export const outbox = {
  setSender(fn) {
    send = fn;
  },
  onChange(fn) {
    listeners.push(fn);
  },
  // The person signed in (null: nobody). Their own changes are sent now.
  setUser(u) {
    user = u ? { id: u.id, username: u.username } : null;
    for (const fn of listeners) fn({});
    if (user) this.flush();
  },
  // This person's changes, oldest first.
  items() {
    return load().filter(mine);
  },
  // Changes another account made in this browser and that were not sent.
  others() {
    return load().filter((i) => !mine(i));
  },
  add(change) {
    const item = {
      ...change,
      id: `${Date.now()}-${Math.random().toString(36).slice(2, 8)}`,
      user_id: user && user.id,
      username: user && user.username,
      at: new Date().toISOString(),
      tries: 0,
      state: "waiting",
      error: "",
    };
    save([...load(), item], {});
    return item;
  },
  dismiss(id) {
    save(
      load().filter((i) => i.id !== id),
      {},
    );
  },
  discardOthers() {
    save(load().filter(mine), {});
  },
  discardMine() {
    save(
      load().filter((i) => !mine(i)),
      {},
    );
  },
  retryNow() {
    delay = FIRST_RETRY;
    return this.flush();
  },
  // Sends this person's waiting changes in order; stops at the first that
  // cannot reach the server (and tries again later), or at an ended session.
  flush() {
    if (sending || !send || !user) return sending || Promise.resolve();
    clearTimeout(timer);
    timer = null;
    const run = exclusive(async () => {
      for (;;) {
        const next = load().find(
          (i) => mine(i) && (i.state === "waiting" || i.state === "signin" || i.state === "sending"),
        );
        if (!next) {
          delay = FIRST_RETRY;
          return;
        }
        update(next.id, { state: "sending" });
        let outcome;
        try {
          await send(next);
          outcome = { sent: true };
        } catch (e) {
          outcome = { error: e };
        }
        if (outcome.sent) {
          save(
            load().filter((i) => i.id !== next.id),
            { sent: next },
          );
          continue;
        }
        const e = outcome.error;
        const status = (e && e.status) || 0;
        if (status === 401) {
          update(next.id, { state: "signin", error: "" });
          return;
        }
        if (status === 0 || status === 429 || status >= 502) {
          update(next.id, { state: "waiting", tries: next.tries + 1, error: e && e.message ? e.message : "" });
          timer = setTimeout(() => this.flush(), delay);
          delay = Math.min(delay * 2, LAST_RETRY);
          return;
        }
        // Refused for good (the incident was resolved meanwhile, is gone,
        // the person may no longer change it): said, never dropped silently.
        update(
          next.id,
          { state: "refused", tries: next.tries + 1, error: e && e.message ? e.message : String(e) },
          { refused: next },
        );
      }
    });
    // Cleared when done (a run with nothing to send ends at once, before
    // this line): a later flush starts a new run.
    sending = run;
    return run.finally(() => {
      if (sending === run) sending = null;
    });
  },
};

// One tab sends at a time (tabs share the outbox): another waits for it,
// then finds what it sent gone, so no change is sent twice.
function exclusive(fn) {
  return navigator.locks ? navigator.locks.request("mirvak-outbox", fn) : fn();
}

function update(id, patch, event = {}) {
  save(
    load().map((i) => (i.id === id ? { ...i, ...patch } : i)),
    event,
  );
}

window.addEventListener("online", () => outbox.retryNow());
// Another tab changed the outbox: this one's lines follow.
window.addEventListener("storage", (e) => {
  if (e.key === KEY || e.key === null) for (const fn of listeners) fn({});
});
