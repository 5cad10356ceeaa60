// Keyboard shortcuts as data: each screen declares its table here once; the
// table binds the keys (keyHandler) and gives the buttons their
// aria-keyshortcuts (shortcut), and the account page lists them all.
export const KEYMAPS = {
  shell: [{ id: "refresh", keys: ["r"], label: "Refresh" }],
  queue: [
    { id: "next", keys: ["j", "ArrowDown"], label: "Next incident" },
    { id: "previous", keys: ["k", "ArrowUp"], label: "Previous incident" },
    { id: "open", keys: ["Enter"], label: "Open incident" },
    { id: "search", keys: ["/"], label: "Search" },
    { id: "filter", keys: ["f"], label: "Next filter" },
  ],
  incident: [
    { id: "back", keys: ["Escape"], label: "Back" },
    { id: "latest", keys: ["End"], label: "Latest events" },
    { id: "acknowledge", keys: ["a"], label: "Acknowledge" },
    { id: "unacknowledge", keys: ["A"], label: "Clear acknowledgement" },
    { id: "resolve", keys: ["R"], label: "Resolve" },
    { id: "assign", keys: ["s"], label: "Assign" },
    { id: "snooze", keys: ["z"], label: "Snooze" },
    { id: "unsnooze", keys: ["Z"], label: "End snooze" },
    { id: "note", keys: ["c"], label: "Add note" },
    { id: "copy", keys: ["y"], label: "Copy as text" },
    { id: "archive", keys: ["x"], label: "Archive or unarchive" },
  ],
};

// A single capital letter is typed with Shift; ARIA writes it so.
const aria = (k) => (/^[A-Z]$/.test(k) ? "Shift+" + k : k);
const shown = (k) => ({ ArrowDown: "↓", ArrowUp: "↑" })[k] || k;

// The aria-keyshortcuts value of one entry of a table.
export function shortcut(table, id) {
  const entry = table.find((e) => e.id === id);
  if (!entry) throw new Error(`no key for ${id}`);
  return entry.keys.map(aria).join(" ");
}

// The keys of an entry as the help lists them ("j / ↓").
export function keysText(entry) {
  return entry.keys.map(shown).join(" / ");
}

// The dispatcher of one screen: handlers by entry id. A handler that
// returns false leaves the key to the next table (the screen's state says
// the key does nothing now). True when the key was taken.
export function keyHandler(table, handlers) {
  const byKey = new Map();
  for (const entry of table) for (const k of entry.keys) if (handlers[entry.id]) byKey.set(k, handlers[entry.id]);
  return (e) => {
    const fn = byKey.get(e.key);
    return fn ? fn(e) !== false : false;
  };
}
