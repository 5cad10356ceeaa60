// The shell's two lines about the network: what the data shown is (live,
// the last answer kept offline "as of 03:12", or older data after a failed
// refresh), and the changes waiting in the outbox with their state.
import { onNetwork } from "./api.js";
import { outbox } from "./outbox.js";
import { h, button, toast, openSheet, closeSheet } from "./ui.js";
import { clock, plural } from "./format.js";

let asOf = null;
let refreshFailure = null;
let whenSent = () => {};

function drawStale() {
  const s = document.getElementById("stale");
  if (asOf) s.textContent = `Offline · as of ${clock(asOf)}`;
  else s.textContent = refreshFailure ? "Showing older data: " + refreshFailure.message : "";
  s.hidden = !s.textContent;
}

// A refresh that failed (null: one that worked).
export function showRefreshFailure(e) {
  refreshFailure = e;
  drawStale();
}

const STATES = {
  waiting: (i) => (i.tries ? `not sent yet, tried ${plural(i.tries, "time", "times")}` : "waiting for the connection"),
  sending: () => "sending…",
  signin: () => "waiting for you to sign in again",
  refused: (i) => `not done: ${i.error}`,
};

function describe(i) {
  return `${i.label} (${clock(i.at)}): ${STATES[i.state] ? STATES[i.state](i) : i.state}`;
}

function drawOutbox() {
  const el = document.getElementById("outbox");
  const mine = outbox.items();
  const others = outbox.others();
  const refused = mine.filter((i) => i.state === "refused");
  const pending = mine.length - refused.length;
  const parts = [];
  if (pending) {
    parts.push(
      h("span", {}, `${plural(pending, "change", "changes")} waiting to be sent`),
      button("Retry now", () => outbox.retryNow(), "small"),
    );
  }
  for (const i of refused) {
    parts.push(
      h("span", { class: "refused" }, `"${i.label}" was not done: ${i.error}`),
      button("Dismiss", () => outbox.dismiss(i.id), "small", { "aria-label": `Dismiss "${i.label}"` }),
    );
  }
  if (others.length) {
    const who = [...new Set(others.map((i) => i.username || "another account"))].join(", ");
    parts.push(
      h("span", {}, `${plural(others.length, "change", "changes")} made here by ${who} not sent`),
      button("Discard", () => outbox.discardOthers(), "small"),
    );
  }
  if (mine.length) parts.push(button("Details", openDetails, "small"));
  el.replaceChildren(...parts);
  el.hidden = parts.length === 0;
}

function openDetails() {
  const mine = outbox.items();
  openSheet("Changes not sent yet", [
    mine.length
      ? h(
          "ul",
          { class: "sheet-list" },
          mine.map((i) => h("li", {}, describe(i))),
        )
      : h("p", {}, "All sent."),
    h(
      "div",
      { class: "actions" },
      button(
        "Retry now",
        () => {
          closeSheet();
          outbox.retryNow();
        },
        "primary",
      ),
      button("Close", closeSheet),
    ),
  ]);
}

// Wires the lines; sent() runs after a queued change went through.
export function wireNetState(sent) {
  whenSent = sent;
  onNetwork((n) => {
    const back = !n.offline && asOf;
    asOf = n.offline ? (n.asOf && (!asOf || n.asOf < asOf) ? n.asOf : asOf) : null;
    drawStale();
    if (back) outbox.retryNow();
  });
  outbox.onChange((e) => {
    drawOutbox();
    if (e.sent) {
      toast(`Sent: ${e.sent.label}`);
      whenSent();
    }
    if (e.refused) toast(`"${e.refused.label}" was not done: ${e.refused.error}`, true);
  });
  drawOutbox();
}
