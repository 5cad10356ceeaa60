// Element builder, icons, sheets, toasts and badges.

export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") el.className = v;
    else if (k === "text") el.textContent = v;
    else if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k in el && typeof v !== "string") el[k] = v;
    else el.setAttribute(k, v === true ? "" : v);
  }
  append(el, children);
  return el;
}

// replaceChildren that skips absent parts, as h() does.
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
}

function append(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

const SVGNS = "http://www.w3.org/2000/svg";
export function svg(tag, attrs, ...children) {
  const el = document.createElementNS(SVGNS, tag);
  for (const [k, v] of Object.entries(attrs || {})) if (v !== undefined && v !== null) el.setAttribute(k, v);
  for (const c of children) if (c) el.append(c);
  return el;
}

const PATHS = {
  back: "M19 12H5M12 19l-7-7 7-7",
  queue: "M4 6h16M4 12h16M4 18h10",
  oncall: "M12 3a4 4 0 1 1 0 8 4 4 0 0 1 0-8zM4 21c0-4 4-6 8-6s8 2 8 6",
  alerts: "M12 3l9 16H3zM12 10v4M12 17v.5",
  stats: "M5 20V10M12 20V4M19 20v-7",
  team: "M8 11a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM16 11a3 3 0 1 0 0-6M2 20c0-3 3-5 6-5s6 2 6 5M15 15c3 0 7 1 7 5",
  admin: "M12 3l8 3v6c0 5-4 8-8 9-4-1-8-4-8-9V6z",
  account: "M12 4a4 4 0 1 1 0 8 4 4 0 0 1 0-8zM5 21c1-4 4-5 7-5s6 1 7 5",
  more: "M5 12h.5M12 12h.5M19 12h.5",
  check: "M5 12l5 5 9-10",
  bell: "M6 16V11a6 6 0 0 1 12 0v5l2 2H4zM10 21h4",
  user: "M12 4a4 4 0 1 1 0 8 4 4 0 0 1 0-8zM5 21c1-4 4-5 7-5s6 1 7 5",
  note: "M5 4h14v12l-4 4H5zM15 20v-4h4",
  bolt: "M13 2L4 14h7l-1 8 9-12h-7z",
  clock: "M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18zM12 7v5l3 2",
  x: "M6 6l12 12M18 6L6 18",
  archive: "M3 5h18v4H3zM5 9v10h14V9M10 13h4",
  up: "M12 19V5M5 12l7-7 7 7",
};

export function icon(name) {
  return svg(
    "svg",
    {
      viewBox: "0 0 24 24",
      fill: "none",
      stroke: "currentColor",
      "stroke-width": "2",
      "stroke-linecap": "round",
      "stroke-linejoin": "round",
      "aria-hidden": "true",
      width: "20",
      height: "20",
    },
    svg("path", { d: PATHS[name] || PATHS.bolt }),
  );
}

export function badge(text, cls = "") {
  return h("span", { class: "badge " + cls }, text);
}

export function empty(title, text) {
  return h("div", { class: "empty" }, h("strong", {}, title), text);
}

export function button(label, onclick, cls = "", attrs = {}) {
  return h("button", { type: "button", class: "button " + cls, onclick, ...attrs }, label);
}

// Toasts: 2.5 s, errors 5 s; one at a time, the newest.
export function toast(message, error = false) {
  const box = document.getElementById("toasts");
  const t = h("div", { class: "toast" + (error ? " error" : ""), role: error ? "alert" : "status" }, message);
  box.replaceChildren(t);
  setTimeout(() => t.remove(), error ? 5000 : 2500);
}

// The one modal sheet: a bottom sheet on phones, centred on desktops.
let sheetClose = null;
let sheetReturnFocus = null;

export function wireSheet() {
  const root = document.getElementById("sheet");
  root.addEventListener("click", (e) => {
    if (e.target === root) closeSheet();
  });
  document.addEventListener(
    "keydown",
    (e) => {
      if (e.key === "Escape" && sheetOpen()) {
        e.preventDefault();
        e.stopImmediatePropagation();
        closeSheet();
      }
    },
    true,
  );
}

export function sheetOpen() {
  return !document.getElementById("sheet").hidden;
}

export function openSheet(title, content, onClose) {
  closeSheet();
  sheetReturnFocus = document.activeElement;
  const root = document.getElementById("sheet");
  document.getElementById("sheet-title").textContent = title;
  const body = document.getElementById("sheet-body");
  fill(body, content);
  root.hidden = false;
  sheetClose = onClose || null;
  const first = body.querySelector("input, textarea, select, button, a[href]");
  if (first) first.focus();
}

export function closeSheet() {
  const root = document.getElementById("sheet");
  if (root.hidden) return;
  root.hidden = true;
  document.getElementById("sheet-body").replaceChildren();
  const fn = sheetClose;
  sheetClose = null;
  if (fn) fn();
  if (sheetReturnFocus && document.contains(sheetReturnFocus)) sheetReturnFocus.focus();
  sheetReturnFocus = null;
}

// A yes/no question in the sheet; resolves true when confirmed.
export function confirmSheet(title, text, yes, danger = true) {
  return new Promise((resolve) => {
    let answered = false;
    const done = (v) => {
      answered = true;
      closeSheet();
      resolve(v);
    };
    openSheet(
      title,
      [
        h("p", {}, text),
        h(
          "div",
          { class: "actions" },
          button(yes, () => done(true), danger ? "danger" : "primary"),
          button("Cancel", () => done(false)),
        ),
      ],
      () => {
        if (!answered) resolve(false);
      },
    );
  });
}

export function showError(el, message) {
  el.textContent = message || "";
  el.hidden = !message;
}

// Fills a list with a row per item, or with the empty state [title, text].
export function fillList(list, items, row, [title, text]) {
  fill(list, ...(items.length ? items.map(row) : [h("li", {}, empty(title, text))]));
}

// A card: a section with its title.
export const card = (title, ...children) => h("section", { class: "card" }, h("h2", {}, title), ...children);

export const field = (label, input) => h("label", {}, label, input);
export const check = (label, input) => h("label", { class: "check" }, input, label);
export const select = (name, options, value) =>
  h(
    "select",
    { name },
    options.map(([v, t]) => h("option", { value: String(v), selected: String(v) === String(value) }, t)),
  );

// A group of chips of which one is chosen (aria-pressed); a tap chooses
// another, draws the group again and calls pick with the chosen item.
export function choiceChips(box, items, chosen, pick) {
  const draw = () =>
    box.replaceChildren(
      ...items.map((it) =>
        h(
          "button",
          {
            type: "button",
            class: "chip",
            "aria-pressed": String(it === chosen),
            onclick: () => {
              chosen = it;
              draw();
              pick(it);
            },
          },
          it.label,
        ),
      ),
    );
  draw();
}

// Sub-section links under a section's title.
export function tabs(items, here) {
  const nav = h(
    "nav",
    { class: "chips tabs", "aria-label": "Sub-sections" },
    items.map(([path, label]) =>
      h("a", { class: "chip", href: path, "aria-current": path === here ? "page" : null }, label),
    ),
  );
  scrollHint(nav);
  requestAnimationFrame(() => {
    const cur = nav.querySelector("[aria-current=page]");
    if (cur) nav.scrollLeft = Math.max(0, cur.offsetLeft - nav.offsetLeft - 16);
  });
  return nav;
}

// A row that scrolls sideways fades at the end that has more (data-more:
// "left", "right" or "both"), so that a phone shows there is more to see.
export function scrollHint(el) {
  const mark = () => {
    const left = el.scrollLeft > 1;
    const right = el.scrollLeft + el.clientWidth < el.scrollWidth - 1;
    if (left || right) el.dataset.more = left && right ? "both" : left ? "left" : "right";
    else delete el.dataset.more;
  };
  el.addEventListener("scroll", mark, { passive: true });
  new ResizeObserver(mark).observe(el);
  return el;
}

// Copies text to the clipboard, or says why it could not.
export async function copyText(text) {
  try {
    if (!navigator.clipboard) throw new Error("no clipboard");
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Refused (plain HTTP, permissions): the legacy copy command still works.
    const ta = h("textarea", { "aria-hidden": "true", readonly: true });
    ta.value = text;
    ta.style.position = "fixed";
    ta.style.opacity = "0";
    document.body.append(ta);
    ta.select();
    const ok = document.execCommand("copy");
    ta.remove();
    if (!ok) throw new Error("Copying was refused by the browser.");
  }
}
