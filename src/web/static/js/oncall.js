// On-call: who is on call now, a Monday-first week strip, and my shifts.
import { api } from "./api.js";
import { state, currentTeam, selectedTeam, isMe, teamColor } from "./state.js";
import { h, button, empty, openSheet, closeSheet } from "./ui.js";
import { act } from "./action.js";
import { addDays, todayUTC, isoWeek, clock, plural, mondayOf } from "./format.js";
import { personShifts } from "./schedule.js";
import { teamShown } from "./teamselector.js";

const DAY_NAMES = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

const DAY_MS = 86400000;

function shortDate(d) {
  return new Date(d + "T00:00:00Z").toLocaleDateString([], {
    timeZone: "UTC",
    weekday: "short",
    month: "short",
    day: "numeric",
  });
}

// Whole UTC days read as dates; anything else as its times.
function shiftText(s) {
  const start = Date.parse(s.start),
    end = Date.parse(s.end);
  if (start % DAY_MS === 0 && end % DAY_MS === 0) {
    const from = s.start.slice(0, 10),
      to = utcDay(end - DAY_MS);
    const days = (end - start) / DAY_MS;
    return (
      (from === to ? shortDate(from) : `${shortDate(from)} – ${shortDate(to)}`) + " · " + plural(days, "day", "days")
    );
  }
  return `${clock(s.start)} – ${clock(s.end)}`;
}

function utcDay(ms) {
  return new Date(ms).toISOString().slice(0, 10);
}

export function mountOncall(el, ctx) {
  let week = mondayOf(todayUTC());
  let loaded = false;
  const now = h("section", {});
  const strip = h("section", {});
  const mine = h("section", {});
  el.append(now, strip, mine);
  ctx.setTitle("On-call");

  // With "All teams" every team of the viewer counts; shifts are per team.
  async function load() {
    const team = currentTeam();
    const today = todayUTC();
    const teams = selectedTeam() ? [selectedTeam()] : state.teams;
    const [current, weekShifts, ...ahead] = await Promise.all([
      api.scheduleCurrent(),
      team ? api.teamShifts(team.id, week, addDays(week, 6)) : [],
      ...teams.map((t) => api.teamShifts(t.id, today, addDays(today, 60))),
    ]);
    loaded = true;
    const nowISO = new Date().toISOString();
    const byTeam = new Map(teams.map((t, i) => [t.id, personShifts(ahead[i]).filter((s) => s.end > nowISO)]));
    drawNow(current.filter((e) => byTeam.has(e.team_id)));
    drawWeek(weekShifts, team);
    drawMine(teams, byTeam);
  }

  function drawNow(current) {
    const several = state.teams.length > 1;
    const cards = current.map((e) => {
      return h(
        "div",
        { class: "card" },
        several
          ? h(
              "div",
              { class: "muted small" },
              h("span", { class: "dot " + teamColor(e.team_id), "aria-hidden": "true" }),
              " ",
              e.team_name || "",
            )
          : null,
        h("div", { class: "row-title" }, isMe(e.user_id) ? `${e.username} (you)` : e.username),
        h(
          "div",
          { class: "small muted" },
          e.until ? ["Until ", h("time", { datetime: e.until }, clock(e.until))] : "For the next weeks",
          e.next ? ` · next ${isMe(e.next.user_id) ? "you" : e.next.username}` : "",
        ),
      );
    });
    now.replaceChildren(
      h("h2", {}, "On call now"),
      ...(cards.length ? cards : [empty("Nobody on call", "Nobody is on call now.")]),
    );
  }

  function drawWeek(shifts, team) {
    const today = todayUTC();
    const days = DAY_NAMES.map((name, i) => {
      const d = addDays(week, i);
      const from = Date.parse(d + "T00:00:00Z"),
        to = from + DAY_MS;
      const held = shifts.filter((s) => Date.parse(s.start) < to && Date.parse(s.end) > from);
      const names = [...new Set(held.map((s) => s.username))];
      return h(
        "div",
        { class: "day" + (d === today ? " today" : "") + (held.some((s) => isMe(s.user_id)) ? " mine" : "") },
        h("div", { class: "dname" }, name + " " + d.slice(8)),
        h("div", { class: "who" }, names.length ? names.join(", ") : "—"),
      );
    });
    strip.replaceChildren(
      h(
        "div",
        { class: "toolbar" },
        h("h2", {}, `Week ${isoWeek(week)}` + (team && state.teams.length > 1 ? ` · ${team.name}` : "")),
        button(
          "Previous week",
          () => {
            week = addDays(week, -7);
            load();
          },
          "",
          { "aria-label": "Previous week" },
        ),
        button(
          "Next week",
          () => {
            week = addDays(week, 7);
            load();
          },
          "",
          { "aria-label": "Next week" },
        ),
        week !== mondayOf(today)
          ? button("This week", () => {
              week = mondayOf(today);
              load();
            })
          : null,
      ),
      teamShown(() => load().catch(() => {})),
      team ? h("div", { class: "week" }, days) : empty("No team", "You are not in a team yet."),
    );
  }

  // "Cover for me": another member of the team takes the rest of my shift.
  async function coverSheet(team, shift) {
    const body = h("div", {}, h("p", { class: "muted" }, "Loading people…"));
    openSheet("Cover for me", body);
    try {
      const members = (await api.members(team.id)).filter((m) => !isMe(m.user_id));
      const start =
        Date.parse(shift.start) > Date.now() ? shift.start : new Date().toISOString().replace(/\.\d{3}Z$/, "Z");
      body.replaceChildren(
        h("p", {}, `Who takes ${team.name} from ${clock(start)} until ${clock(shift.end)}?`),
        members.length
          ? h(
              "ul",
              { class: "sheet-list" },
              members.map((m) =>
                h(
                  "li",
                  {},
                  button(
                    m.username,
                    () => {
                      closeSheet();
                      act(() => api.addOverride(team.id, m.user_id, start, shift.end), {
                        ok: `${m.username} covers for you`,
                        after: load,
                      });
                    },
                    "wide",
                  ),
                ),
              ),
            )
          : empty("Nobody to ask", "You are the only member of this team."),
      );
    } catch (e) {
      body.replaceChildren(empty("Cannot load the team", e.message));
    }
  }

  function drawMine(teams, byTeam) {
    const shifts = teams
      .flatMap((t) =>
        byTeam
          .get(t.id)
          .filter((s) => isMe(s.user_id))
          .map((s) => ({ ...s, team: t })),
      )
      .sort((a, b) => (a.start < b.start ? -1 : a.start > b.start ? 1 : 0))
      .slice(0, 8);
    const several = new Set(shifts.map((s) => s.team.id)).size > 1;
    mine.replaceChildren(
      h("h2", {}, "My shifts"),
      shifts.length
        ? h(
            "ul",
            { class: "list" },
            shifts.map((s) => {
              const current = Date.parse(s.start) <= Date.now();
              return h(
                "li",
                { class: "card" },
                h(
                  "span",
                  {},
                  h("strong", {}, current ? "Now: " : ""),
                  shiftText(s) + (several ? " · " + s.team.name : ""),
                ),
                button("Cover for me", () => coverSheet(s.team, s), "small"),
              );
            }),
          )
        : empty("No shifts", "You have no shifts in the next 60 days."),
    );
  }

  load().catch((e) => {
    if (!loaded) now.replaceChildren(empty("Cannot load the rota", e.message));
  });
  return { refresh: load, teamChanged: () => load().catch(() => {}) };
}
