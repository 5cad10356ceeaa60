// Arithmetic on the resolved schedule (shifts: {start, end} in RFC 3339,
// in order) and on the months the rota draws.
import { addDays } from "./format.js";

// Whole UTC days of the n from the first that the shifts cover throughout.
export function coveredDays(shifts, first, n) {
  let covered = 0;
  for (let i = 0; i < n; i++) {
    const from = Date.parse(addDays(first, i) + "T00:00:00Z"),
      to = from + 86400000;
    const held = shifts.reduce(
      (sum, x) => sum + Math.max(0, Math.min(to, Date.parse(x.end)) - Math.max(from, Date.parse(x.start))),
      0,
    );
    if (held >= to - from) covered++;
  }
  return covered;
}

// The [from, to) ranges (ms) that no shift covers.
export function scheduleGaps(shifts, from, to) {
  const gaps = [];
  let cursor = from;
  for (const x of shifts) {
    const a = Date.parse(x.start),
      b = Date.parse(x.end);
    if (a > cursor) gaps.push([cursor, Math.min(a, to)]);
    cursor = Math.max(cursor, b);
  }
  if (cursor < to) gaps.push([cursor, to]);
  return gaps.filter(([a, b]) => b > a);
}

// A person's unbroken time on call is one shift, whichever rules put them
// there (a rotation, a day's entry, an override).
export function personShifts(shifts) {
  const out = [];
  for (const s of shifts) {
    const last = out[out.length - 1];
    if (last && last.end === s.start && last.user_id === s.user_id) last.end = s.end;
    else out.push({ ...s });
  }
  return out;
}

export function monthStart(d) {
  return d.slice(0, 7) + "-01";
}

export function shiftMonth(m, n) {
  const d = new Date(m + "T00:00:00Z");
  d.setUTCMonth(d.getUTCMonth() + n);
  return d.toISOString().slice(0, 10);
}
// ---- hand-offs of a rotation, as the server counts them -------------------
// Shift k starts at the local time start + k × shift in the rotation's zone;
// a local time the spring change skips starts at the change, one the
// autumn change repeats at its first occurrence.

const UNITS = { w: 7 * 86400, d: 86400, h: 3600, m: 60 };

// "1w", "12h", "1d12h": seconds, or null when it is not a duration.
export function parseShift(text) {
  const s = String(text || "").trim();
  if (!/^(\d+[wdhm])+$/.test(s)) return null;
  let total = 0;
  for (const [, n, u] of s.matchAll(/(\d+)([wdhm])/g)) total += Number(n) * UNITS[u];
  return total;
}

const formats = new Map();

// The zone's offset from UTC at an instant, in ms; throws on an unknown zone.
export function zoneOffset(ms, zone) {
  let f = formats.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat("en-US", {
      timeZone: zone,
      hourCycle: "h23",
      year: "numeric",
      month: "numeric",
      day: "numeric",
      hour: "numeric",
      minute: "numeric",
      second: "numeric",
    });
    formats.set(zone, f);
  }
  const p = Object.fromEntries(f.formatToParts(ms).map((x) => [x.type, x.value]));
  const wall = Date.UTC(
    Number(p.year),
    Number(p.month) - 1,
    Number(p.day),
    Number(p.hour),
    Number(p.minute),
    Number(p.second),
  );
  return wall - Math.floor(ms / 1000) * 1000;
}

// The instant of a local wall time (ms as if it were UTC) in the zone.
export function zonedInstant(wall, zone) {
  const early = wall - zoneOffset(wall - 86400000, zone);
  const late = wall - zoneOffset(wall + 86400000, zone);
  const valid = [early, late].filter((t) => t + zoneOffset(t, zone) === wall);
  if (valid.length) return Math.min(...valid);
  // Skipped: the change itself, between the two guesses.
  let lo = Math.min(early, late);
  let hi = Math.max(early, late);
  const before = zoneOffset(lo, zone);
  while (hi - lo > 1000) {
    const mid = lo + Math.floor((hi - lo) / 2000) * 1000;
    if (zoneOffset(mid, zone) === before) lo = mid;
    else hi = mid;
  }
  return hi;
}

// The next n hand-offs after the instant from: [{ start (ms), index }],
// index the position in the turn order. Null when start, shift or zone is
// not usable.
export function nextHandoffs({ start, shift, time_zone: zone, count }, from, n) {
  const seconds = parseShift(shift);
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(start || "");
  if (!seconds || seconds < 3600 || !m || !count) return null;
  const wall0 = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]));
  const step = seconds * 1000;
  let at;
  try {
    at = (k) => zonedInstant(wall0 + k * step, zone);
    at(0);
  } catch {
    return null;
  }
  let k = Math.max(0, Math.floor((from - at(0)) / step));
  while (k > 0 && at(k) > from) k--;
  while (at(k) <= from) k++;
  const out = [];
  for (let i = 0; i < n; i++, k++) out.push({ start: at(k), index: k % count });
  return out;
}
