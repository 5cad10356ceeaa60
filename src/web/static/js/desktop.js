// Desktop notifications: while a console tab is open, a page to the
// signed-in person (a triggered incident that is theirs, seen by the refresh
// loop) shows one notification per incident, which opens the incident.
// The browser asks for permission only when the person presses the button.
import { state, store, isMine } from "./state.js";
import { h, fill, button, toast } from "./ui.js";

const supported = () => typeof window.Notification === "function";
const KEEP = 200; // incident ids remembered per person

let seen = null; // the ids already shown (or there when the tab opened), for seenFor
let seenFor = null;
let open = (path) => location.assign(path);

// How a click on a notification reaches the incident (the console's navigate).
export function onNotificationClick(navigate) {
  open = navigate;
}

const key = (userID) => `mirvak.notified.${userID}`;

function remembered(userID) {
  try {
    const ids = JSON.parse(store.get(key(userID)) || "[]");
    return new Set(Array.isArray(ids) ? ids : []);
  } catch {
    return new Set();
  }
}

function remember() {
  store.set(key(seenFor), JSON.stringify([...seen].slice(-KEEP)));
}

// Called with the open incidents after every refresh. The first look of a
// tab only notes what is there: those pages reached the person already, and
// the screen shows them.
export function watchPages(incidents) {
  if (!state.me) return;
  const me = state.me.user.id;
  const pages = incidents.filter((i) => i.status === "triggered" && isMine(i));
  if (seenFor !== me) {
    seenFor = me;
    seen = remembered(me);
    for (const i of pages) seen.add(i.id);
    remember();
    return;
  }
  // Another tab of the same person may have shown some meanwhile.
  for (const id of remembered(me)) seen.add(id);
  const fresh = pages.filter((i) => !seen.has(i.id));
  if (!fresh.length) return;
  for (const i of fresh) seen.add(i.id);
  remember();
  if (!supported() || Notification.permission !== "granted") return;
  for (const i of fresh) show(i);
}

function show(inc) {
  const body = [inc.severity, inc.summary || null].filter(Boolean).join(" · ");
  try {
    const n = new Notification(`#${inc.id} ${inc.title}`, {
      body,
      tag: `mirvak-incident-${inc.id}`,
      requireInteraction: true,
    });
    n.onclick = () => {
      window.focus();
      open(`/incidents/${inc.id}`);
      n.close();
    };
  } catch {
    /* a browser that shows them only from a service worker: the queue still shows the page */
  }
}

// The account's card: the button that asks, or what the browser decided.
export function browserCard() {
  const card = h("section", { class: "card", "aria-labelledby": "browser-notify-title" });
  const draw = () => {
    const p = !supported() ? "unsupported" : Notification.permission;
    const text = {
      unsupported: "This browser cannot show notifications.",
      granted: "This browser shows a notification for each page to you while a console tab is open.",
      denied: "Notifications are blocked for this site: allow them in the browser's site settings, then reload.",
      default:
        "Get a notification on this computer for each page to you while a console tab is open, with no push server or app.",
    }[p];
    fill(
      card,
      h("h2", { id: "browser-notify-title" }, "In this browser"),
      h("p", {}, text),
      p === "default"
        ? h(
            "div",
            { class: "actions" },
            button(
              "Notify me in this browser",
              async () => {
                try {
                  const answer = await Notification.requestPermission();
                  if (answer === "granted") toast("This browser will notify you of pages");
                } catch (e) {
                  toast(e.message, true);
                }
                draw();
              },
              "primary",
            ),
          )
        : null,
    );
  };
  draw();
  return card;
}
