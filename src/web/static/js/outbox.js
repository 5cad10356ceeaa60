// Changes that could not reach the server: kept in the browser per person,
// sent again in order when the network is back, each with a state the shell
// shows ("waiting", "sending", "signin": the session ended first, "refused":
// the server said no, shown until the person dismisses it). Nothing is ever
// dropped without the person being told.
//
// Every tab of the browser shares the outbox, and one of them sends: each
// change is a key of its own (a tab writing one never rewrites another's),
// and the tab that holds the outbox's lock (the first one signed in) sends
// for all; the others tell it through a channel and follow its writes. A
// tab reading another's writes may see them late, so two senders could both
// send a change: one sender cannot.
import { store } from "./state.js";

const PREFIX = "mirvak.outbox.";
// Where a whole list was kept before: read once into keys of their own.
const OLD_KEY = "mirvak.outbox";
const FIRST_RETRY = 5000;
const LAST_RETRY = 60000;

let send = null; // (item) => Promise; set by api.js
let user = null; // { id, username } of the person signed in
const listeners = [];
let sending = null;
let timer = null;
let delay = FIRST_RETRY;

function read(key) {
  try {
    const v = JSON.parse(store.get(key) || "null");
    return v && typeof v === "object" && v.id ? v : null;
  } catch {
    return null;
  }
}

// Every change kept in this browser, oldest first.
function load() {
  const old = store.get(OLD_KEY);
  if (old) {
    try {
      for (const i of JSON.parse(old) || []) if (i && i.id) store.set(PREFIX + i.id, JSON.stringify(i));
    } catch {
      /* unreadable: nothing to keep */
    }
    store.remove(OLD_KEY);
  }
  return store
    .keys(PREFIX)
    .map(read)
    .filter(Boolean)
    .sort((a, b) => (a.at < b.at ? -1 : a.at > b.at ? 1 : a.id < b.id ? -1 : 1));
}

function changed(event) {
  for (const fn of listeners) fn(event);
}

function put(item, event = {}) {
  store.set(PREFIX + item.id, JSON.stringify(item));
  changed(event);
}

function drop(ids, event = {}) {
  for (const id of ids) store.remove(PREFIX + id);
  changed(event);
}

// This tab sends when it holds the lock (or when the browser has no locks).
let leading = !navigator.locks;
const channel = "BroadcastChannel" in window ? new BroadcastChannel("mirvak-outbox") : null;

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
    lead(!!user);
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
    put(item);
    return item;
  },
  dismiss(id) {
    drop([id]);
  },
  discardOthers() {
    drop(this.others().map((i) => i.id));
  },
  discardMine() {
    drop(this.items().map((i) => i.id));
  },
  retryNow() {
    delay = FIRST_RETRY;
    return this.flush();
  },
  // Sends this person's waiting changes in order; stops at the first that
  // cannot reach the server (and tries again later), or at an ended session.
  flush() {
    if (!leading) {
      if (channel) channel.postMessage("flush");
      return Promise.resolve();
    }
    if (sending || !send || !user) return sending || Promise.resolve();
    clearTimeout(timer);
    timer = null;
    const run = (async () => {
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
          drop([next.id], { sent: next });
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
    })();
    // Cleared when done (a run with nothing to send ends at once, before
    // this line): a later flush starts a new run.
    sending = run;
    return run.finally(() => {
      if (sending === run) sending = null;
    });
  },
};

// A change still kept (another tab may have dismissed it meanwhile).
function update(id, patch, event = {}) {
  const i = read(PREFIX + id);
  if (i) put({ ...i, ...patch }, event);
}

// A tab with somebody signed in holds the lock until it closes or its
// person signs out; the next such tab then takes over and sends what is left.
let release = null;
let asking = false;
function lead(on) {
  if (!navigator.locks) return;
  if (!on) {
    leading = false;
    if (release) release();
    release = null;
    return;
  }
  if (release || asking) return;
  asking = true;
  navigator.locks.request("mirvak-outbox", () => {
    asking = false;
    if (!user) return null;
    leading = true;
    outbox.flush();
    return new Promise((done) => {
      release = done;
    });
  });
}
if (channel) {
  channel.onmessage = (e) => {
    if (e.data === "flush" && leading) outbox.retryNow();
  };
}

window.addEventListener("online", () => outbox.retryNow());
// Another tab changed the outbox: this one's lines follow.
window.addEventListener("storage", (e) => {
  if (e.key !== null && !e.key.startsWith(PREFIX)) return;
  changed({});
  if (leading) outbox.flush();
});
