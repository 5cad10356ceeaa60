// On-call: who is on call now, a Monday-first week strip, and my shifts.
import { api } from "./api.js";
import { state, currentTeam, selectedTeam, isMe, teamColor } from "./state.js";
import { h, button, empty } from "./ui.js";
import { addDays, todayUTC, weekday, isoWeek, clock, iso, plural, shiftEnd } from "./format.js";
import { teamShown } from "./teamselector.js";

const DAY_NAMES = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

export function mondayOf(date) {
  return addDays(date, -((weekday(date) + 6) % 7));
}

// Consecutive days of one person's entries become one shift.
export function shiftRuns(entries, max = 8) {
  const dates = [...new Set(entries.map((e) => e.date))].sort();
  const runs = [];
  for (const d of dates) {
    const last = runs[runs.length - 1];
    if (last && addDays(last.to, 1) === d) last.to = d;
    else runs.push({ from: d, to: d });
  }
  return runs.slice(0, max);
}

function shortDate(d) {
  return new Date(d + "T00:00:00Z").toLocaleDateString([], { timeZone: "UTC", weekday: "short", month: "short", day: "numeric" });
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
    const [current, weekEntries, ...ahead] = await Promise.all([
      api.scheduleCurrent(),
      team ? api.teamSchedule(team.id, week, addDays(week, 6)) : [],
      ...teams.map((t) => api.teamSchedule(t.id, today, addDays(today, 60))),
    ]);
    loaded = true;
    const byTeam = new Map(teams.map((t, i) => [t.id, ahead[i]]));
    drawNow(current.filter((e) => byTeam.has(e.team_id)), byTeam);
    drawWeek(weekEntries, team);
    drawMine(teams, byTeam);
  }

  function drawNow(current, byTeam) {
    const several = state.teams.length > 1;
    const cards = current.map((e) => {
      const endsAt = shiftEnd(byTeam.get(e.team_id), e.user_id);
      return h("div", { class: "card" },
        several ? h("div", { class: "muted small" }, h("span", { class: "dot " + teamColor(e.team_id), "aria-hidden": "true" }), " ", e.team_name || "") : null,
        h("div", { class: "row-title" }, isMe(e.user_id) ? `${e.username} (you)` : e.username),
        h("div", { class: "small muted" }, "Until ", h("time", { datetime: iso(endsAt) }, clock(endsAt))));
    });
    now.replaceChildren(h("h2", {}, "On call now"), ...(cards.length ? cards : [empty("Nobody on call", "Nobody is on the rota today.")]));
  }

  function drawWeek(entries, team) {
    const today = todayUTC();
    const byDate = new Map(entries.map((e) => [e.date, e]));
    const days = DAY_NAMES.map((name, i) => {
      const d = addDays(week, i);
      const e = byDate.get(d);
      return h("div", { class: "day" + (d === today ? " today" : "") + (e && isMe(e.user_id) ? " mine" : "") },
        h("div", { class: "dname" }, name + " " + d.slice(8)),
        h("div", { class: "who" }, e ? e.username : "—"));
    });
    strip.replaceChildren(
      h("div", { class: "toolbar" },
        h("h2", {}, `Week ${isoWeek(week)}` + (team && state.teams.length > 1 ? ` · ${team.name}` : "")),
        button("Previous week", () => { week = addDays(week, -7); load(); }, "", { "aria-label": "Previous week" }),
        button("Next week", () => { week = addDays(week, 7); load(); }, "", { "aria-label": "Next week" }),
        week !== mondayOf(today) ? button("This week", () => { week = mondayOf(today); load(); }) : null),
      teamShown(() => load().catch(() => {})),
      team ? h("div", { class: "week" }, days) : empty("No team", "You are not in a team yet."));
  }

  function drawMine(teams, byTeam) {
    const runs = teams.flatMap((t) => shiftRuns(byTeam.get(t.id).filter((e) => isMe(e.user_id))).map((r) => ({ ...r, team: t })))
      .sort((a, b) => (a.from < b.from ? -1 : a.from > b.from ? 1 : 0)).slice(0, 8);
    const several = new Set(runs.map((r) => r.team.id)).size > 1;
    mine.replaceChildren(h("h2", {}, "My shifts"), runs.length
      ? h("ul", { class: "list" }, runs.map((r) => {
        const days = (new Date(r.to) - new Date(r.from)) / 86400000 + 1;
        const current = r.from <= todayUTC();
        return h("li", { class: "card" }, h("strong", {}, current ? "Now: " : ""), r.from === r.to ? shortDate(r.from) : `${shortDate(r.from)} – ${shortDate(r.to)}`,
          h("span", { class: "muted" }, " · " + plural(days, "day", "days") + (several ? " · " + r.team.name : "")));
      }))
      : empty("No shifts", "You have no shifts in the next 60 days."));
  }

  load().catch((e) => { if (!loaded) now.replaceChildren(empty("Cannot load the rota", e.message)); });
  return { refresh: load, teamChanged: () => load().catch(() => {}) };
}
