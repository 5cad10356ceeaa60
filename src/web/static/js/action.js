// The one way a button changes something: the control rests while the
// change runs, the outcome is said once (a toast, or the form's own error
// line), a change the outbox kept for later says so, and a change cut off
// by an expired session waits for the same person to sign in again.
import { h, button, toast, showError, copyText, confirmSheet } from "./ui.js";

// Work cut off by an expired session: { userID, jobs } until the next sign-in.
let held = null;

// The session ended under this person: what is asked from now on waits.
export function holdForSignIn(userID) {
  if (!held) held = { userID, jobs: [] };
}

export function holdingWork() {
  return held !== null;
}

// The held work, for the person who signed in (nothing for somebody else).
export function takeHeld(userID) {
  const h = held;
  held = null;
  return h && h.userID === userID ? h.jobs : [];
}

export function dropHeld() {
  held = null;
}

function rest(busy, on) {
  const els = !busy ? [] : busy instanceof HTMLButtonElement ? [busy] : [...busy.querySelectorAll("button")];
  for (const b of els) {
    b.disabled = on;
    if (on) b.setAttribute("aria-busy", "true");
    else b.removeAttribute("aria-busy");
  }
}

// Runs fn, a change. Options: ok, the toast once done; after, run whatever
// the outcome but a held one (usually a reload: a refusal often means the
// data shown is old); busy, a button or a box whose buttons rest meanwhile;
// errorEl, where a refusal is written instead of a toast. True when done.
export async function act(fn, { ok, after, busy, errorEl } = {}) {
  rest(busy, true);
  if (errorEl) showError(errorEl, "");
  let done = false;
  try {
    await fn();
    done = true;
    if (ok) toast(ok);
  } catch (e) {
    if (e && e.status === 401 && held) {
      held.jobs.push(() => act(fn, { ok, after }));
      rest(busy, false);
      return false;
    }
    const message = e && e.message ? e.message : String(e);
    if (e && e.queued) toast(message);
    else if (errorEl) showError(errorEl, message);
    else toast(message, true);
  }
  rest(busy, false);
  // A reload that fails is the refresh line's to tell, not this change's.
  if (after)
    await Promise.resolve()
      .then(after)
      .catch(() => {});
  return done;
}

// A button that copies text, saying done once copied.
export function copyButton(label, text, done) {
  return button(label, (e) => act(() => copyText(text), { ok: done, busy: e.currentTarget }));
}

// A "Delete" button that asks first (title and question in the sheet), then
// runs fn through act with its options.
export function deleteButton(title, question, fn, options) {
  return button(
    "Delete",
    async () => {
      if (await confirmSheet(title, question, "Delete")) await act(fn, options);
    },
    "danger",
  );
}

// A signing secret shown once, with its copy button and the Done that lets
// it go (heading: the element of the title, "h2" for a card of its own).
export function secretOnce(heading, title, text, secret, done) {
  return h(
    heading === "h2" ? "section" : "div",
    { class: heading === "h2" ? "card once" : "once", "data-secret": "" },
    h(heading, {}, title),
    h("p", {}, text),
    h("code", { class: "big" }, secret),
    h("div", { class: "actions" }, copyButton("Copy secret", secret, "Secret copied"), button("Done", done, "primary")),
  );
}

// A card form whose submit runs through act: the refusal shows under it.
export function form(title, fields, submitLabel, onSubmit, cls = "card") {
  const err = h("p", { class: "error", role: "alert", hidden: true });
  const submit = h("button", { type: "submit", class: "button primary" }, submitLabel);
  const f = h(
    "form",
    { class: cls },
    title ? h("h2", {}, title) : null,
    fields,
    err,
    h("div", { class: "actions" }, submit),
  );
  f.addEventListener("submit", (e) => {
    e.preventDefault();
    act(() => onSubmit(f), { busy: submit, errorEl: err });
  });
  return f;
}
