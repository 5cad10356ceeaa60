// Times, durations and labels as the console writes them everywhere.

const MIN = 60,
  HOUR = 3600,
  DAY = 86400;

export function toDate(t) {
  return t instanceof Date ? t : new Date(t);
}

// "now" under a minute, else whole minutes, hours or days with a unit letter.
export function age(t, now = Date.now()) {
  const s = Math.max(0, Math.floor((now - toDate(t).getTime()) / 1000));
  if (s < MIN) return "now";
  if (s < HOUR) return Math.floor(s / MIN) + "m";
  if (s < DAY) return Math.floor(s / HOUR) + "h";
  return Math.floor(s / DAY) + "d";
}

// An age inside a sentence: "just now" or "5m ago".
export function ago(t, now = Date.now()) {
  const a = age(t, now);
  return a === "now" ? "just now" : a + " ago";
}

export function duration(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < MIN) return "<1m";
  const d = Math.floor(s / DAY),
    h = Math.floor((s % DAY) / HOUR),
    m = Math.floor((s % HOUR) / MIN);
  if (d > 0) return h > 0 ? `${d}d ${h}h` : `${d}d`;
  if (h > 0) return m > 0 ? `${h}h ${m}m` : `${h}h`;
  return `${m}m`;
}

// A duration as it was set, to the second: "1m 30s", "2h", "1d 2h".
export function exactDuration(seconds) {
  let s = Math.max(0, Math.round(seconds));
  if (s === 0) return "0s";
  const out = [];
  for (const [n, u] of [
    [DAY, "d"],
    [HOUR, "h"],
    [MIN, "m"],
    [1, "s"],
  ]) {
    if (s >= n) out.push(Math.floor(s / n) + u);
    s %= n;
  }
  return out.join(" ");
}

export function until(t, now = Date.now()) {
  return duration((toDate(t).getTime() - now) / 1000);
}

// A clock time in the browser's zone, without the date when it is today.
export function clock(t, now = new Date()) {
  const d = toDate(t);
  const time = d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  if (d.toDateString() === now.toDateString()) return time;
  return d.toLocaleDateString([], { month: "short", day: "numeric" }) + " " + time;
}

export function iso(t) {
  return toDate(t)
    .toISOString()
    .replace(/\.\d{3}Z$/, "Z");
}

// Calendar dates are UTC days written YYYY-MM-DD.
export function utcDate(d) {
  return d.toISOString().slice(0, 10);
}

export function addDays(dateText, n) {
  const d = new Date(dateText + "T00:00:00Z");
  d.setUTCDate(d.getUTCDate() + n);
  return utcDate(d);
}

export function todayUTC(now = new Date()) {
  return utcDate(now);
}

export function weekday(dateText) {
  return new Date(dateText + "T00:00:00Z").getUTCDay();
}

// The Monday of a date's week.
export function mondayOf(date) {
  return addDays(date, -((weekday(date) + 6) % 7));
}

// ISO 8601 week number of a calendar date.
export function isoWeek(dateText) {
  const d = new Date(dateText + "T00:00:00Z");
  const day = (d.getUTCDay() + 6) % 7;
  d.setUTCDate(d.getUTCDate() - day + 3);
  const firstThursday = new Date(Date.UTC(d.getUTCFullYear(), 0, 4));
  return 1 + Math.round(((d - firstThursday) / 86400000 - 3 + ((firstThursday.getUTCDay() + 6) % 7)) / 7);
}

export function severityClass(sev) {
  const s = String(sev || "").toLowerCase();
  if (s === "critical" || s === "page" || s === "error") return "critical";
  if (s === "warning" || s === "warn") return "warning";
  return s ? "info" : "";
}

// The server's severity order: critical, error, warning, info, anything else.
export function severityRank(sev) {
  return { critical: 4, error: 3, warning: 2, info: 1 }[String(sev || "").toLowerCase()] || 0;
}

export function badgeClass(sev) {
  return { critical: "crit", warning: "warn", info: "info" }[severityClass(sev)] || "";
}

// The title without its "cluster=value" part, which the cluster chip shows.
// Titles read "Lead (k=v, k=v)" with the labels sorted.
export function titleWithoutCluster(title, cluster) {
  if (!cluster) return title;
  const pair = `cluster=${cluster}`;
  return String(title).replace(` (${pair})`, "").replace(`(${pair}, `, "(").replace(`, ${pair}`, "");
}

export function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// A calendar date as words, without converting zones.
export function dayText(d, long = false) {
  const w = long ? "long" : "short";
  return new Date(d + "T00:00:00Z").toLocaleDateString([], { timeZone: "UTC", weekday: w, month: w, day: "numeric" });
}

// Up to two letters for a person in a small space: the first of each of the
// first two words of the name ("mia.jones" → "MJ"), else its first two.
export function initials(name) {
  const words = String(name || "")
    .split(/[^\p{L}\p{N}]+/u)
    .filter(Boolean);
  if (!words.length) return "?";
  const pick = words.length > 1 ? [...words[0]][0] + [...words[1]][0] : [...words[0]].slice(0, 2).join("");
  return pick.toUpperCase();
}
