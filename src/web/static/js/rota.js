// The team's rota: the month of the resolved schedule (who is on call each
// day, whichever rule puts them there) as a grid, or on phones as a list day
// by day; an owner edits a day's entry, a week or a range there. Under it
// the month's shifts with their source, and the rotations.
import { api } from "./api.js";
import { state, isMe, teamColor } from "./state.js";
import { h, fill, button, empty, toast, field, check, select, openSheet, closeSheet, showError } from "./ui.js";
import { act, form } from "./action.js";
import { clock, todayUTC, addDays, isoWeek, plural, dayText, initials, mondayOf, weekday } from "./format.js";
import { scheduleGaps, monthStart, shiftMonth } from "./schedule.js";
import { rotationsPart } from "./rotations.js";

const DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
const SOURCE = { override: "override", day: "day entry", rotation: "rotation" };
const DAY_MS = 86400000;
// The width under which the grid's cells are too small: the day list instead.
const PHONE = matchMedia("(max-width: 599px)");

// The shifts that overlap a UTC day, in order.
function onDay(shifts, d) {
  const from = Date.parse(d + "T00:00:00Z");
  return shifts.filter((x) => Date.parse(x.start) < from + DAY_MS && Date.parse(x.end) > from);
}

// Who holds a day, each person once, with the source of their first shift.
function holders(shifts) {
  const seen = new Map();
  for (const x of shifts) if (!seen.has(x.user_id)) seen.set(x.user_id, x);
  return [...seen.values()];
}

// "bob" for a day entry (the rota's own rule), "ada (rotation)" otherwise.
const holderText = (x) => (x.source === "day" ? x.username : `${x.username} (${SOURCE[x.source]})`);

// A shift within one day: all day, or its times.
function withinDay(x, d) {
  const from = Date.parse(d + "T00:00:00Z");
  if (Date.parse(x.start) <= from && Date.parse(x.end) >= from + DAY_MS) return "all day";
  return `${clock(Math.max(Date.parse(x.start), from))} – ${clock(Math.min(Date.parse(x.end), from + DAY_MS))}`;
}

export function rotaSection(box, t) {
  let month = monthStart(todayUTC());
  let byDate = new Map();
  let shown = [];
  let people = [];
  const head = h("div", { class: "toolbar" });
  const banner = h("p", { class: "banner", role: "status", hidden: true });
  const grid = h("div", { class: "month" });
  const agenda = h("section", { class: "agenda" });
  const rotations = rotationsPart(t, () => load());
  box.append(head, banner, grid, agenda, rotations.el);

  async function load() {
    const first = mondayOf(month);
    const last = addDays(mondayOf(addDays(shiftMonth(month, 1), -1)), 6);
    const today = todayUTC();
    // The gap warning looks 14 days ahead, past the month's end.
    const [entries, ms, shifts, ahead, rots] = await Promise.all([
      api.teamSchedule(t.id, first, last),
      t.edit && !people.length ? api.members(t.id) : null,
      api.teamShifts(t.id, first, last),
      api.teamShifts(t.id, today, addDays(today, 13)),
      api.rotations(t.id),
    ]);
    if (ms) {
      people = ms;
      // Built once, so that a refresh never clears what is being typed.
      grid.after(rangeForm());
      rotations.addForm(people);
    }
    byDate = new Map(entries.map((e) => [e.date, e]));
    shown = shifts;
    draw(first, last);
    PHONE.onchange = () => draw(first, last);
    const from = Date.parse(month + "T00:00:00Z");
    const to = Date.parse(shiftMonth(month, 1) + "T00:00:00Z");
    drawAgenda(
      shifts.filter((x) => Date.parse(x.start) < to && Date.parse(x.end) > from),
      ahead,
    );
    rotations.draw(rots);
  }

  // The resolved schedule of the month as a list: who, when, and why.
  function drawAgenda(shifts, ahead) {
    const at = Date.now();
    const gaps = scheduleGaps(ahead, at, Date.parse(addDays(todayUTC(), 14) + "T00:00:00Z"));
    agenda.replaceChildren(
      h("h2", {}, "Shifts"),
      gaps.length
        ? h(
            "p",
            { class: "warn" },
            `Nobody is on call for ${plural(gaps.length, "stretch", "stretches")} in the next 14 days, first from `,
            h("time", { datetime: new Date(gaps[0][0]).toISOString() }, clock(gaps[0][0])),
            ".",
          )
        : null,
      shifts.length
        ? h(
            "ul",
            { class: "list" },
            shifts.map((x) =>
              h(
                "li",
                { class: "card" },
                h(
                  "span",
                  {},
                  h("strong", {}, isMe(x.user_id) ? `${x.username} (you)` : x.username),
                  ` ${clock(x.start)} – ${clock(x.end)}`,
                  h("span", { class: "muted" }, " · " + SOURCE[x.source]),
                ),
                !isMe(x.user_id) && Date.parse(x.end) > at
                  ? button("Take this shift", () => takeSheet(x), "small")
                  : null,
              ),
            ),
          )
        : empty("No shifts", "Nobody is on call this month."),
    );
  }

  // A member takes time somebody else holds: an override for themselves.
  function takeSheet(x) {
    const start = Date.parse(x.start) > Date.now() ? x.start : new Date().toISOString().replace(/\.\d{3}Z$/, "Z");
    openSheet("Take this shift", [
      h("p", {}, `You will be on call instead of ${x.username} from ${clock(start)} until ${clock(x.end)}.`),
      h(
        "div",
        { class: "actions" },
        button(
          "Take it",
          () => {
            closeSheet();
            act(() => api.addOverride(t.id, state.me.user.id, start, x.end), { ok: "The shift is yours", after: load });
          },
          "primary",
        ),
        button("Cancel", closeSheet),
      ),
    ]);
  }

  function draw(first, last) {
    const today = todayUTC();
    const end = addDays(shiftMonth(month, 1), -1);
    const name = new Date(month + "T00:00:00Z").toLocaleDateString([], {
      timeZone: "UTC",
      month: "long",
      year: "numeric",
    });
    const go = (m) => () => {
      month = m;
      load().catch((e) => toast(e.message, true));
    };
    fill(
      head,
      h("h2", {}, name),
      button("‹", go(shiftMonth(month, -1)), "", { "aria-label": "Previous month" }),
      button("›", go(shiftMonth(month, 1)), "", { "aria-label": "Next month" }),
      month !== monthStart(today) ? button("This month", go(monthStart(today))) : null,
    );
    // Counted for the month that holds today.
    let gaps = 0;
    if (month === monthStart(today))
      for (let d = today; d <= end; d = addDays(d, 1)) if (!onDay(shown, d).length) gaps++;
    banner.hidden = gaps === 0;
    banner.textContent = `${plural(gaps, "day", "days")} from today to the end of the month with nobody on call.`;
    grid.className = PHONE.matches ? "rota-days" : "month";
    if (PHONE.matches) drawDays(today);
    else drawGrid(first, last, today);
  }

  const dayClass = (base, d, today) =>
    base +
    (d.slice(0, 7) === month.slice(0, 7) ? "" : " out") +
    (d === today ? " today" : "") +
    (d < today ? " past" : "");
  const dayLabel = (d, held) => `${dayText(d, true)}: ${held.length ? held.map(holderText).join(", ") : "nobody"}`;
  const weekButton = (w, today) => {
    const n = isoWeek(w);
    return t.edit && addDays(w, 6) >= today
      ? button(String(n), () => weekSheet(w), "wk", { "aria-label": `Week ${n}` })
      : h("span", { class: "wk" }, String(n));
  };

  function drawGrid(first, last, today) {
    const rows = [
      h(
        "div",
        { class: "mrow mhead", "aria-hidden": "true" },
        h("span", {}, "Wk"),
        DAYS.map((d) => h("span", {}, d)),
      ),
    ];
    for (let w = first; w <= last; w = addDays(w, 7)) {
      rows.push(
        h(
          "div",
          { class: "mrow" },
          weekButton(w, today),
          DAYS.map((_, i) => {
            const d = addDays(w, i);
            const held = holders(onDay(shown, d));
            const inner = [
              h("span", { class: "dnum" }, String(Number(d.slice(8)))),
              held
                .slice(0, 2)
                .map((x) =>
                  h(
                    "span",
                    { class: `shift src-${x.source} ` + teamColor(x.user_id), title: x.username },
                    initials(x.username),
                  ),
                ),
              held.length > 2 ? h("span", { class: "more" }, `+${held.length - 2}`) : null,
            ];
            const cls = dayClass("mday", d, today);
            const lbl = dayLabel(d, held);
            return t.edit
              ? h("button", { type: "button", class: cls, "aria-label": lbl, onclick: () => daySheet(d) }, inner)
              : h("div", { class: cls, title: lbl }, inner);
          }),
        ),
      );
    }
    fill(grid, ...rows);
  }

  // Phones: the month's days one under the other, a week's heading first.
  function drawDays(today) {
    const end = addDays(shiftMonth(month, 1), -1);
    const weeks = [];
    for (let d = month; d <= end; d = addDays(d, 1)) {
      if (d === month || weekday(d) === 1) weeks.push({ monday: mondayOf(d), days: [] });
      weeks[weeks.length - 1].days.push(d);
    }
    fill(
      grid,
      weeks.map((wk) =>
        h(
          "section",
          { class: "aweek" },
          h("h3", {}, "Week ", weekButton(wk.monday, today)),
          h(
            "ul",
            { class: "list" },
            wk.days.map((d) => {
              const day = onDay(shown, d);
              const inner = [
                h("span", { class: "dname" }, dayText(d)),
                h(
                  "span",
                  { class: "who" },
                  day.length
                    ? day.map((x) =>
                        h(
                          "span",
                          { class: `ashift src-${x.source}` },
                          h("strong", {}, isMe(x.user_id) ? `${x.username} (you)` : x.username),
                          ` ${withinDay(x, d)} · ${SOURCE[x.source]}`,
                        ),
                      )
                    : h("span", { class: "muted" }, "nobody"),
                ),
              ];
              const cls = dayClass("aday", d, today);
              const lbl = dayLabel(d, holders(day));
              return h(
                "li",
                {},
                t.edit
                  ? h("button", { type: "button", class: cls, "aria-label": lbl, onclick: () => daySheet(d) }, inner)
                  : h("div", { class: cls, "aria-label": lbl, role: "group" }, inner),
              );
            }),
          ),
        ),
      ),
    );
  }

  async function save(userID, dates, replace) {
    closeSheet();
    await act(() => api.addSchedule(t.id, userID, dates, replace), { ok: "Rota saved", after: load });
  }

  function daySheet(d) {
    const e = byDate.get(d);
    const others = onDay(shown, d).filter((x) => x.source !== "day");
    openSheet(dayText(d, true), [
      h(
        "p",
        {},
        e ? `${e.username} is on call.` : others.length ? "Nobody holds this day's entry." : "Nobody is on call.",
      ),
      others.length
        ? h(
            "p",
            { class: "muted" },
            "From the schedule: ",
            others.map((x) => `${holderText(x)} ${withinDay(x, d)}`).join("; "),
            ".",
          )
        : null,
      h(
        "ul",
        { class: "sheet-list" },
        people.map((m) =>
          h(
            "li",
            {},
            button(
              m.username + (e && e.user_id === m.user_id ? " (on call)" : ""),
              () => save(m.user_id, [d], true),
              "wide",
            ),
          ),
        ),
      ),
      e
        ? button(
            "Clear this day",
            () => {
              closeSheet();
              act(() => api.deleteScheduleEntry(t.id, e.id), { ok: "Day cleared", after: load });
            },
            "danger wide",
          )
        : null,
    ]);
  }

  // Days already past are never changed.
  function weekSheet(w) {
    const today = todayUTC();
    const days = DAYS.map((_, i) => addDays(w, i)).filter((d) => d >= today);
    const only = h("input", { type: "checkbox", name: "only_empty" });
    const err = h("p", { class: "error", role: "alert", hidden: true });
    const pick = (m) => {
      const dates = only.checked ? days.filter((d) => !byDate.has(d)) : days;
      if (!dates.length) return showError(err, "Every one of those days already has somebody.");
      save(m.user_id, dates, !only.checked);
    };
    openSheet(`Week ${isoWeek(w)}`, [
      h("p", {}, `Put one person on the ${plural(days.length, "remaining day", "remaining days")} of this week.`),
      check("Only fill days nobody has yet", only),
      err,
      h(
        "ul",
        { class: "sheet-list" },
        people.map((m) =>
          h(
            "li",
            {},
            button(m.username, () => pick(m), "wide"),
          ),
        ),
      ),
    ]);
  }

  function rangeForm() {
    const who = select(
      "user_id",
      people.map((m) => [m.user_id, m.username]),
    );
    const start = h("input", { type: "date", name: "start", value: todayUTC(), required: true });
    const count = h("input", { type: "number", name: "days", min: 1, max: 31, step: 1, value: 7, required: true });
    const take = h("input", { type: "checkbox", name: "replace" });
    return h(
      "details",
      { class: "card" },
      h("summary", {}, "Fill a range of days"),
      form(
        null,
        [
          field("Who", who),
          field("First day", start),
          field("Number of days", count),
          check("Take days somebody else holds", take),
        ],
        "Fill",
        async () => {
          const n = Number(count.value);
          if (!Number.isInteger(n) || n < 1 || n > 31) throw new Error("The number of days must be from 1 to 31.");
          const days = Array.from({ length: n }, (_, i) => addDays(start.value, i));
          let dates = days;
          if (!take.checked) {
            const held = new Set((await api.teamSchedule(t.id, days[0], days[n - 1])).map((e) => e.date));
            dates = days.filter((d) => !held.has(d));
            if (!dates.length) throw new Error("Every day in that range already has somebody.");
          }
          await api.addSchedule(t.id, Number(who.value), dates, take.checked);
          toast(`${plural(dates.length, "day", "days")} saved`);
          await load();
        },
        "",
      ),
    );
  }
  return { load };
}
