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
