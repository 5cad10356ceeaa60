// The current team's own settings: overview, rota, members, escalation
// ladder, alert sources and dead-man switches. Each sub-section fetches only
// what it shows; forms are drawn once so the refresh loop never eats typing.
import { api } from "./api.js";
import { state, currentTeam, isMe, teamColor } from "./state.js";
import { h, fill, button, badge, empty, toast, form, act, field, check, select, tabs, openSheet, closeSheet, confirmSheet, showError } from "./ui.js";
import { ago, exactDuration, duration, clock, todayUTC, addDays, isoWeek, plural, dayText, initials } from "./format.js";
import { mondayOf } from "./oncall.js";
import { cachedUsers, copyText } from "./incident.js";
import { teamShown } from "./teamselector.js";
import { maintenanceSection } from "./maintenance.js";
import { checksSection } from "./checks.js";

export const TEAM_SUBS = [["/team", "Overview"], ["/team/rota", "Rota"], ["/team/members", "Members"],
  ["/team/escalation", "Escalation"], ["/team/sources", "Alert sources"], ["/team/deadman", "Dead-man switches"],
  ["/team/maintenance", "Maintenance"], ["/team/checks", "Checks"]];
const DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
const SEVERITIES = ["critical", "error", "warning", "info"];
const when = (t) => (t ? ago(t) : "never");
const absURL = (u) => new URL(u, location.origin).href;

export function mountTeam(el, route, ctx) {
  const path = route.sub ? "/team/" + route.sub : "/team";
  const label = TEAM_SUBS.find((s) => s[0] === path)[1];
  ctx.setTitle(route.sub ? label : "Team");
  const team = currentTeam();
  if (!team) {
    fill(el, empty("No team", "You are not in a team yet."));
    return { teamChanged: ctx.remount };
  }
  const t = { id: team.id, name: team.name, edit: team.role === "owner" || state.me.user.is_admin === true };
  const get = (sub) => api.team(t.id, "GET", sub);
  const box = h("div");
  fill(el, teamShown(ctx.remount) || h("p", { class: "muted" }, h("span", { class: "dot " + teamColor(t.id), "aria-hidden": "true" }), " ", t.name), tabs(TEAM_SUBS, path), box);
  const sub = { "": overview, rota, members, escalation, sources, deadman, maintenance: maintenanceSection, checks: checksSection }[route.sub || ""](box, t, get, ctx);
  const failed = (e) => { if (!box.firstChild) fill(box, empty("Cannot load this team", e.message)); };
  const loaded = sub.load().catch(failed);
  return { refresh: () => loaded.then(sub.load), teamChanged: ctx.remount };
}

// ---- overview --------------------------------------------------------------

function overview(box, t, get) {
  async function load() {
    const today = todayUTC();
    const [ms, shifts, esc, srcs, sws] = await Promise.all([get("/members"), api.teamShifts(t.id, today, addDays(today, 13)),
      get("/escalation"), get("/integrations"), get("/deadman/switches")]);
    const at = Date.now();
    const now = shifts.find((x) => Date.parse(x.start) <= at && at < Date.parse(x.end));
    const days = coveredDays(shifts, today, 14);
    const gaps = scheduleGaps(shifts, at, Date.parse(addDays(today, 14) + "T00:00:00Z"));
    const gapTotal = gaps.reduce((n, [a, b]) => n + (b - a), 0);
    const owners = ms.filter((m) => m.role === "owner").map((m) => m.username);
    const levels = esc.levels.length;
    const never = srcs.filter((s) => s.status === "never").length;
    const silent = sws.filter((s) => s.status === "dead").length;
    const card = (href, title, n, text) => h("a", { class: "card tile link", href }, h("div", { class: "num" }, String(n)), h("div", { class: "lbl" }, title), h("p", {}, text));
    fill(box,
      t.edit ? null : h("p", { class: "card" }, "You are a member of this team. Only an owner can change its settings."),
      gaps.length ? h("p", { class: "banner", role: "status" },
        `Nobody is on call for ${duration(gapTotal / 1000)} in the next 14 days, first from `,
        h("time", { datetime: new Date(gaps[0][0]).toISOString() }, clock(gaps[0][0])), ".") : null,
      h("div", { class: "tiles" },
        card("/team/rota", "Days covered in the next 14", days, now ? `${now.username} is on call ${Date.parse(now.end) - Date.parse(now.start) >= 86400000 && Date.parse(now.start) % 86400000 === 0 ? "today" : "now"}.` : "Nobody is on call today."),
        card("/team/members", "Members", ms.length, owners.length ? "Owners: " + owners.join(", ") + "." : "The team has no owner."),
        card("/team/escalation", "Escalation levels", levels, levels
          ? `${plural(levels, "level", "levels")}, then ${esc.fallback_topic ? "the fallback topic" : "the chain just ends"}.`
          : "No ladder: pages repeat until somebody acknowledges."),
        card("/team/sources", "Alert sources", srcs.length, srcs.length ? (never ? `${never} never used.` : "Every source has sent something.") : "No alert source yet."),
        card("/team/deadman", "Dead-man switches", sws.length, sws.length ? (silent ? `${silent} silent.` : "No switch is silent.") : "No switch yet.")));
  }
  return { load };
}

// Whole UTC days of the n from the first that the shifts cover throughout.
export function coveredDays(shifts, first, n) {
  let covered = 0;
  for (let i = 0; i < n; i++) {
    const from = Date.parse(addDays(first, i) + "T00:00:00Z"), to = from + 86400000;
    const held = shifts.reduce((sum, x) => sum + Math.max(0, Math.min(to, Date.parse(x.end)) - Math.max(from, Date.parse(x.start))), 0);
    if (held >= to - from) covered++;
  }
  return covered;
}

// The [from, to) ranges (ms) that no shift covers.
export function scheduleGaps(shifts, from, to) {
  const gaps = [];
  let cursor = from;
  for (const x of shifts) {
    const a = Date.parse(x.start), b = Date.parse(x.end);
    if (a > cursor) gaps.push([cursor, Math.min(a, to)]);
    cursor = Math.max(cursor, b);
  }
  if (cursor < to) gaps.push([cursor, to]);
  return gaps.filter(([a, b]) => b > a);
}

// ---- rota ------------------------------------------------------------------

function monthStart(d) {
  return d.slice(0, 7) + "-01";
}
function shiftMonth(m, n) {
  const d = new Date(m + "T00:00:00Z");
  d.setUTCMonth(d.getUTCMonth() + n);
  return d.toISOString().slice(0, 10);
}

function rota(box, t, get) {
  let month = monthStart(todayUTC());
  let byDate = new Map();
  let people = [];
  const head = h("div", { class: "toolbar" });
  const banner = h("p", { class: "banner", role: "status", hidden: true });
  const grid = h("div", { class: "month" });
  const agenda = h("section", { class: "agenda" });
  const rotations = h("section", { class: "rotations" });
  const rotationList = h("div", {});
  rotations.append(h("h2", {}, "Rotations"), rotationList);
  box.append(head, banner, grid, agenda, rotations);

  async function load() {
    const first = mondayOf(month);
    const last = addDays(mondayOf(addDays(shiftMonth(month, 1), -1)), 6);
    const end = addDays(shiftMonth(month, 1), -1);
    const today = todayUTC();
    // The gap warning looks 14 days ahead, past the month's end.
    const [entries, ms, shifts, ahead, rots] = await Promise.all([api.teamSchedule(t.id, first, last),
      t.edit && !people.length ? get("/members") : null,
      api.teamShifts(t.id, month, end), api.teamShifts(t.id, today, addDays(today, 13)), get("/rotations")]);
    if (ms) {
      people = ms;
      grid.after(rangeForm());
      // Built once, so that a refresh never clears what is being typed.
      rotations.append(rotationForm());
    }
    byDate = new Map(entries.map((e) => [e.date, e]));
    draw(first, last);
    drawAgenda(shifts, ahead);
    drawRotations(rots);
  }

  // The resolved schedule of the month as a list: who, when, and why.
  function drawAgenda(shifts, ahead) {
    const at = Date.now();
    const gaps = scheduleGaps(ahead, at, Date.parse(addDays(todayUTC(), 14) + "T00:00:00Z"));
    const source = { override: "override", day: "day entry", rotation: "rotation" };
    agenda.replaceChildren(h("h2", {}, "Shifts"),
      gaps.length ? h("p", { class: "warn" }, `Nobody is on call for ${plural(gaps.length, "stretch", "stretches")} in the next 14 days, first from `,
        h("time", { datetime: new Date(gaps[0][0]).toISOString() }, clock(gaps[0][0])), ".") : null,
      shifts.length ? h("ul", { class: "list" }, shifts.map((x) => h("li", { class: "card" },
        h("span", {}, h("strong", {}, isMe(x.user_id) ? `${x.username} (you)` : x.username), ` ${clock(x.start)} – ${clock(x.end)}`,
          h("span", { class: "muted" }, " · " + source[x.source])),
        !isMe(x.user_id) && Date.parse(x.end) > at ? button("Take this shift", () => takeSheet(x), "small") : null)))
        : empty("No shifts", "Nobody is on call this month."));
  }

  // A member takes time somebody else holds: an override for themselves.
  function takeSheet(x) {
    const start = Date.parse(x.start) > Date.now() ? x.start : new Date().toISOString().replace(/\.\d{3}Z$/, "Z");
    openSheet("Take this shift", [
      h("p", {}, `You will be on call instead of ${x.username} from ${clock(start)} until ${clock(x.end)}.`),
      h("div", { class: "actions" },
        button("Take it", () => { closeSheet(); act(() => api.addOverride(t.id, state.me.user.id, start, x.end), "The shift is yours", load); }, "primary"),
        button("Cancel", closeSheet)),
    ]);
  }

  function drawRotations(rots) {
    const restriction = (r) => r.restrict ? ` · ${r.restrict.days.join(", ")} ${r.restrict.from}–${r.restrict.to}` : "";
    rotationList.replaceChildren(
      rots.length ? h("ul", { class: "list" }, rots.map((r) => h("li", { class: "card rotation" },
        h("div", { class: "row-title" }, r.name),
        h("div", { class: "small muted" }, `Every ${r.shift} from ${r.start.replace("T", " ")} ${r.time_zone} · layer ${r.layer}${restriction(r)}`),
        h("div", {}, r.members.map((m, i) => [i ? ", " : "", m.username, m.disabled ? h("span", { class: "warn" }, " (disabled: skipped)") : null])),
        r.next_handoffs.length ? h("div", { class: "small" }, "Next hand-offs: ",
          r.next_handoffs.slice(0, 3).map((x, i) => [i ? "; " : "", h("time", { datetime: x.start }, clock(x.start)), " ", x.username || "nobody"])) : null,
        t.edit ? button("Delete", () => act(() => api.team(t.id, "DELETE", `/rotations/${r.id}`), "Rotation deleted", load), "small danger") : null)))
        : h("p", { class: "muted" }, "No rotation: only the day entries above put somebody on call."));
  }

  // Members in turn order, the shift, the first hand-off in its zone, the
  // layer and an optional restriction; the server checks every field.
  function rotationForm() {
    const name = h("input", { name: "name", required: true, value: "primary" });
    const members = h("input", { name: "members", required: true, placeholder: people.map((m) => m.username).slice(0, 3).join(", ") });
    const shift = h("input", { name: "shift", required: true, value: "1w" });
    const start = h("input", { type: "datetime-local", name: "start", required: true, value: todayUTC() + "T09:00" });
    const zone = h("input", { name: "time_zone", required: true, value: Intl.DateTimeFormat().resolvedOptions().timeZone });
    const layer = h("input", { type: "number", name: "layer", step: 1, value: 0 });
    const limit = h("input", { type: "checkbox", name: "restrict" });
    const from = h("input", { type: "time", name: "from", value: "09:00" });
    const to = h("input", { type: "time", name: "to", value: "17:00" });
    const days = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"].map((d, i) => [d, h("input", { type: "checkbox", name: "day_" + d, checked: i < 5 })]);
    return h("details", { class: "card" }, h("summary", {}, "Add a rotation"),
      form(null, [field("Name", name), field("Members in turn order (user names, comma-separated)", members), field("Shift (12h, 1d, 1w)", shift),
        field("First hand-off (local time)", start), field("Time zone", zone), field("Layer (higher wins)", layer),
        check("Only on some days and hours", limit), h("div", { class: "days" }, days.map(([d, c]) => check(d, c))), field("From", from), field("To", to)],
      "Add", async () => {
        const byName = new Map(people.map((m) => [m.username, m.user_id]));
        const names = members.value.split(",").map((x) => x.trim()).filter(Boolean);
        const unknown = names.filter((x) => !byName.has(x));
        if (unknown.length) throw new Error(`Not a member: ${unknown.join(", ")}.`);
        const body = { name: name.value.trim(), user_ids: names.map((x) => byName.get(x)), shift: shift.value.trim(),
          start: start.value.slice(0, 16), time_zone: zone.value.trim(), layer: Number(layer.value || 0) };
        if (limit.checked) body.restrict = { days: days.filter(([, c]) => c.checked).map(([d]) => d), from: from.value, to: to.value };
        await api.team(t.id, "POST", "/rotations", body);
        toast("Rotation added");
        await load();
      }, ""));
  }

  function draw(first, last) {
    const today = todayUTC();
    const end = addDays(shiftMonth(month, 1), -1);
    const name = new Date(month + "T00:00:00Z").toLocaleDateString([], { timeZone: "UTC", month: "long", year: "numeric" });
    const go = (m) => () => { month = m; load().catch((e) => toast(e.message, true)); };
    fill(head, h("h2", {}, name),
      button("‹", go(shiftMonth(month, -1)), "", { "aria-label": "Previous month" }),
      button("›", go(shiftMonth(month, 1)), "", { "aria-label": "Next month" }),
      month !== monthStart(today) ? button("This month", go(monthStart(today))) : null);
    // Counted for the month that holds today.
    let gaps = 0;
    if (month === monthStart(today)) for (let d = today; d <= end; d = addDays(d, 1)) if (!byDate.has(d)) gaps++;
    banner.hidden = gaps === 0;
    banner.textContent = `${plural(gaps, "day", "days")} from today to the end of the month with nobody on call.`;
    const rows = [h("div", { class: "mrow mhead", "aria-hidden": "true" }, h("span", {}, "Wk"), DAYS.map((d) => h("span", {}, d)))];
    for (let w = first; w <= last; w = addDays(w, 7)) {
      const n = isoWeek(w);
      const open = addDays(w, 6) >= today;
      rows.push(h("div", { class: "mrow" },
        t.edit && open ? button(String(n), () => weekSheet(w), "wk", { "aria-label": `Week ${n}` }) : h("span", { class: "wk" }, String(n)),
        DAYS.map((_, i) => {
          const d = addDays(w, i);
          const e = byDate.get(d);
          const cls = "mday" + (d.slice(0, 7) === month.slice(0, 7) ? "" : " out") + (d === today ? " today" : "") + (d < today ? " past" : "");
          const inner = [h("span", { class: "dnum" }, String(Number(d.slice(8)))),
            e ? h("span", { class: "shift " + teamColor(e.user_id), title: e.username }, initials(e.username)) : null];
          const lbl = `${dayText(d, true)}: ${e ? e.username : "nobody"}`;
          return t.edit ? h("button", { type: "button", class: cls, "aria-label": lbl, onclick: () => daySheet(d) }, inner)
            : h("div", { class: cls, title: lbl }, inner);
        })));
    }
    fill(grid, ...rows);
  }

  async function save(userID, dates, replace) {
    closeSheet();
    await act(() => api.addSchedule(t.id, userID, dates, replace), "Rota saved", load);
  }

  function daySheet(d) {
    const e = byDate.get(d);
    openSheet(dayText(d, true), [
      h("p", {}, e ? `${e.username} is on call.` : "Nobody is on call."),
      h("ul", { class: "sheet-list" }, people.map((m) => h("li", {},
        button(m.username + (e && e.user_id === m.user_id ? " (on call)" : ""), () => save(m.user_id, [d], true), "wide")))),
      e ? button("Clear this day", () => { closeSheet(); act(() => api.team(t.id, "DELETE", `/schedule/${e.id}`), "Day cleared", load); }, "danger wide") : null,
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
      check("Only fill days nobody has yet", only), err,
      h("ul", { class: "sheet-list" }, people.map((m) => h("li", {}, button(m.username, () => pick(m), "wide")))),
    ]);
  }

  function rangeForm() {
    const who = select("user_id", people.map((m) => [m.user_id, m.username]));
    const start = h("input", { type: "date", name: "start", value: todayUTC(), required: true });
    const count = h("input", { type: "number", name: "days", min: 1, max: 31, step: 1, value: 7, required: true });
    const take = h("input", { type: "checkbox", name: "replace" });
    return h("details", { class: "card" }, h("summary", {}, "Fill a range of days"),
      form(null, [field("Who", who), field("First day", start), field("Number of days", count), check("Take days somebody else holds", take)], "Fill", async () => {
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
      }, ""));
  }
  return { load };
}

// ---- members ---------------------------------------------------------------

const STATUS = { oncall: ["On call", "ok"], reachable: ["Reachable", ""], unpageable: ["Cannot be paged", "crit"] };

function members(box, t, get) {
  const list = h("ul", { class: "list" });
  box.append(list);
  let first = true;

  async function load() {
    const ms = await get("/members");
    if (first) {
      first = false;
      if (t.edit) box.append(await addForm(ms));
      // The group card is extra: the member list draws without it.
      if (state.auth.oidc && state.auth.oidc.enabled) ssoCard().then((c) => box.append(c), () => {});
    }
    const owners = ms.filter((m) => m.role === "owner").length;
    fill(list, ...ms.map((m) => {
      const [st, cls] = STATUS[m.status] || [m.status, ""];
      const last = m.role === "owner" && owners === 1;
      const sso = m.source === "oidc";
      return h("li", { class: "card" },
        h("div", { class: "row-title" }, m.username, isMe(m.user_id) ? " (you)" : ""),
        h("div", { class: "meta" }, badge(st, cls), m.problem ? h("span", { class: "error" }, m.problem) : null,
          badge(m.role === "owner" ? "Owner" : "Member"), sso ? badge("SSO", "info") : null),
        h("div", { class: "row-sub" }, m.next_shift ? "Next shift " + dayText(m.next_shift) : "No shift planned",
          " · Last active " + when(m.last_active_at), " · Joined " + dayText(m.joined_at.slice(0, 10))),
        t.edit && sso ? h("p", { class: "muted small" }, "Granted by single sign-on groups: change it in the identity provider.") : null,
        t.edit && !sso ? h("div", { class: "actions" },
          last ? h("span", { class: "muted small" }, "The last owner cannot be removed.") : [
            button(m.role === "owner" ? "Make member" : "Make owner", () => act(() => api.setMember(t.id, m.user_id, m.role === "owner" ? "member" : "owner"), "Role changed", load)),
            button("Remove", async () => {
              if (await confirmSheet("Remove member", `Remove ${m.username} from ${t.name}? Their rota days stay.`, "Remove")) {
                await act(() => api.team(t.id, "DELETE", `/members/${m.user_id}`), "Member removed", load);
              }
            }, "danger")]) : null);
    }));
  }

  async function addForm(ms) {
    const inTeam = new Set(ms.map((m) => m.user_id));
    const users = (await cachedUsers()).filter((u) => !inTeam.has(u.id) && !u.disabled_at);
    const who = select("user_id", users.map((u) => [u.id, u.username]));
    const role = select("role", [["member", "Member"], ["owner", "Owner"]]);
    return users.length ? form("Add a member", [field("Person", who), field("Role", role)], "Add", async () => {
      await api.setMember(t.id, Number(who.value), role.value);
      who.selectedOptions[0].remove();
      toast("Member added");
      await load();
    }) : h("p", { class: "muted" }, "Everybody with an account is in this team. New people join through an invite.");
  }

  async function ssoCard() {
    const g = await get("/oidc-groups");
    const mg = h("input", { name: "member_group", value: g.member_group || "", readOnly: !t.edit });
    const og = h("input", { name: "owner_group", value: g.owner_group || "", readOnly: !t.edit });
    const fields = [h("p", { class: "muted" }, "People in these identity-provider groups join this team when they sign in. Empty grants nothing."),
      field("Member group", mg), field("Owner group", og)];
    if (!t.edit) return h("section", { class: "card" }, h("h2", {}, "Single sign-on groups"), fields);
    return form("Single sign-on groups", fields, "Save groups", async () => {
      await api.team(t.id, "PUT", "/oidc-groups", { member_group: mg.value.trim(), owner_group: og.value.trim() });
      mg.value = mg.value.trim();
      og.value = og.value.trim();
      toast("Groups saved");
    });
  }
  return { load };
}

// ---- escalation ------------------------------------------------------------

const LEVEL = { ready: ["Ready", "ok"], escalating: ["Escalating", "warn"], unreachable: ["Unreachable", "crit"] };

function escalation(box, t, get) {
  let view = null;
  let copy = null; // the ladder being edited: the refresh loop leaves it alone
  let people = [];

  async function load() {
    view = await get("/escalation");
    if (!copy) draw();
  }

  function targetText(x) {
    return x.kind === "oncall" ? "Whoever is on call" + (x.username ? ` (now ${x.username})` : "") : x.username || `user #${x.user_id}`;
  }

  function draw() {
    const lv = view.levels;
    const links = (ids) => ids.map((n) => [" ", h("a", { href: `/incidents/${n}` }, `#${n}`)]);
    fill(box,
      t.edit ? h("div", { class: "actions" }, button(lv.length ? "Edit ladder" : "Build a ladder", edit, "primary")) : null,
      lv.length ? h("ol", { class: "ladder" }, lv.map((l, i) => h("li", { class: "card" },
        h("div", { class: "toolbar" }, h("h3", {}, `Level ${l.position}`), badge(...(LEVEL[l.status] || [l.status, ""]))),
        h("ul", { class: "targets" }, l.targets.map((x) => h("li", { class: x.reachable ? "" : "error" }, targetText(x), x.problem ? ": " + x.problem : ""))),
        l.waiting.length ? h("p", {}, "Waiting here:", links(l.waiting)) : null,
        h("p", { class: "muted" }, `Waits ${exactDuration(l.timeout_seconds)}, then ` + (i + 1 < lv.length ? `level ${l.position + 1} is paged.` : "the ladder ends."))))) : empty("No ladder", "Unacknowledged incidents are paged again at a fixed interval until somebody acknowledges."),
      lv.length ? h("div", { class: "card" },
        h("p", {}, view.repeat_count ? `The ladder runs ${plural(view.repeat_count + 1, "time", "times")} in all.` : "The ladder runs once."),
        view.fallback_topic ? h("p", {}, "Then the fallback topic ", h("code", {}, view.fallback_topic), " is paged.")
          : h("p", { class: "error" }, "No fallback topic: after the last level the chain just ends."),
        h("p", { class: "muted" }, view.last_escalated_at ? ["Last escalation " + ago(view.last_escalated_at) + ":", links([view.last_escalated_incident_id])] : "Nothing has escalated yet.")) : null);
  }

  async function edit() {
    if (!people.length) people = await get("/members").catch((e) => { toast(e.message, true); return null; });
    if (!people) return (people = []);
    copy = {
      repeat: view.repeat_count, fallback: view.fallback_topic,
      levels: view.levels.map((l) => ({ minutes: l.timeout_seconds / 60, targets: l.targets.map((x) => (x.kind === "oncall" ? "oncall" : String(x.user_id))) })),
    };
    drawEditor();
  }

  function options(value) {
    const opts = [["oncall", "Whoever is on call"], ...people.map((m) => [m.user_id, m.username])];
    // A target who has left the team stays selectable until changed.
    if (value !== "oncall" && !people.some((m) => String(m.user_id) === value)) {
      const old = view.levels.flatMap((l) => l.targets).find((x) => String(x.user_id) === value);
      opts.push([value, old && old.username ? old.username : `user #${value}`]);
    }
    return opts.map(([v, txt]) => h("option", { value: String(v), selected: String(v) === value }, txt));
  }

  function drawEditor() {
    const err = h("p", { class: "error", role: "alert", hidden: true });
    const redraw = (fn) => () => { fn(); drawEditor(); };
    const num = (value, set, attrs) => h("input", { type: "number", step: 1, value, oninput: (e) => set(e.target.value), ...attrs });
    fill(box, h("div", { class: "card editor" }, h("h2", {}, "Edit the ladder"),
      copy.levels.map((l, i) => h("fieldset", {}, h("legend", {}, `Level ${i + 1}`),
        field("Wait before the next level (minutes)", num(l.minutes, (v) => { l.minutes = v; }, { min: 1, name: `wait${i}` })),
        l.targets.map((x, j) => h("div", { class: "toolbar" },
          h("select", { "aria-label": `Level ${i + 1}, target ${j + 1}`, onchange: (e) => { l.targets[j] = e.target.value; } }, options(x)),
          button("Remove", redraw(() => l.targets.splice(j, 1)), "", { "aria-label": `Remove target ${j + 1} of level ${i + 1}` }))),
        h("div", { class: "actions" }, button("Add target", redraw(() => l.targets.push("oncall"))),
          button("Remove level", redraw(() => copy.levels.splice(i, 1)), "danger", { "aria-label": `Remove level ${i + 1}` })))),
      h("div", { class: "actions" }, button("Add level", redraw(() => copy.levels.push({ minutes: 5, targets: ["oncall"] })))),
      field("Repeat the whole ladder (0 to 10 more times)", num(copy.repeat, (v) => { copy.repeat = v; }, { min: 0, max: 10, name: "repeat" })),
      field("Fallback ntfy topic (paged once when the ladder runs out)", h("input", { name: "fallback", value: copy.fallback, oninput: (e) => { copy.fallback = e.target.value; } })),
      err,
      h("div", { class: "actions" }, button("Save ladder", async (e) => {
        e.target.disabled = true;
        try {
          await save();
        } catch (ex) {
          showError(err, ex.message);
        }
        e.target.disabled = false;
      }, "primary"), button("Cancel", () => { copy = null; draw(); }))));
  }

  async function save() {
    const levels = copy.levels.map((l, i) => {
      const m = Number(l.minutes);
      if (!Number.isInteger(m) || m < 1) throw new Error(`Level ${i + 1}: the wait must be a whole number of minutes, at least 1.`);
      return { timeout_seconds: m * 60, targets: l.targets.map((x) => (x === "oncall" ? { kind: "oncall" } : { kind: "user", user_id: Number(x) })) };
    });
    const repeat = Number(copy.repeat);
    if (!Number.isInteger(repeat) || repeat < 0 || repeat > 10) throw new Error("Repeat must be a whole number from 0 to 10.");
    await api.team(t.id, "PUT", "/escalation", { repeat_count: repeat, fallback_topic: copy.fallback.trim(), levels });
    copy = null;
    toast("Ladder saved");
    await load();
  }
  return { load };
}

// ---- alert sources ---------------------------------------------------------

const SRC = { active: ["Active", "ok"], quiet: ["Quiet", "warn"], never: ["Never used", ""] };

export function receiverSnippet(url) {
  return `receivers:\n  - name: mirvak\n    webhook_configs:\n      - url: '${url}'\n        send_resolved: true\n`;
}

function copyButton(label, text, done) {
  return button(label, () => copyText(text).then(() => toast(done), (e) => toast(e.message, true)));
}

function sources(box, t, get) {
  const top = h("div");
  const list = h("ul", { class: "list" });
  box.append(top, list);
  let created = null; // shown once: kept until "Done", never fetched again

  function drawTop() {
    if (created) {
      const url = absURL(created.url);
      const snippet = receiverSnippet(url);
      fill(top, h("section", { class: "card once" }, h("h2", {}, `${created.name} is ready`),
        h("p", {}, "This address is shown only once. Copy it now: it cannot be shown again."),
        h("code", { class: "big", "data-url": "" }, url),
        h("div", { class: "actions" }, copyButton("Copy URL", url, "URL copied")),
        h("h3", {}, "Prometheus Alertmanager receiver"),
        h("pre", { "data-snippet": "" }, snippet),
        h("div", { class: "actions" }, copyButton("Copy snippet", snippet, "Snippet copied"),
          button("Done", () => { created = null; drawTop(); }, "primary"))));
    } else if (t.edit) {
      const name = h("input", { name: "name", required: true, autocomplete: "off" });
      fill(top, form("Add an alert source", [field("Name", name)], "Create", async () => {
        created = await api.team(t.id, "POST", "/integrations", { name: name.value.trim(), kind: "alertmanager" });
        drawTop();
        await load();
      }));
    }
  }

  function sheet(s) {
    const name = h("input", { name: "name", value: s.name, required: true });
    openSheet(s.name, [
      form(null, [field("Name", name)], "Rename", async () => {
        await api.team(t.id, "PATCH", `/integrations/${s.id}`, { name: name.value.trim() });
        closeSheet();
        toast("Source renamed");
        await load();
      }, ""),
      h("p", { class: "muted" }, "A test alert comes in through this source as if Alertmanager had sent it: it opens an incident and pages whoever is on call."),
      button("Send a test alert", async () => {
        closeSheet();
        await act(() => api.testIntegration(t.id, s.id), "Test alert sent", load);
      }, "wide"),
      h("p", { class: "muted" }, "Revoking stops this address at once. Alerts it delivered stay."),
      button("Revoke", async () => {
        if (await confirmSheet("Revoke source", `Revoke ${s.name}? Alertmanager sending to it gets refused from now on.`, "Revoke")) {
          await act(() => api.team(t.id, "DELETE", `/integrations/${s.id}`), "Source revoked", load);
        }
      }, "danger wide"),
    ]);
  }

  async function load() {
    const srcs = await get("/integrations");
    fill(list, ...(srcs.length ? srcs.map((s) => {
      const [st, cls] = SRC[s.status] || [s.status, ""];
      const inner = [h("div", { class: "row-title" }, s.name),
        h("div", { class: "meta" }, badge(st, cls), badge(s.kind)),
        h("div", { class: "row-sub" }, `Last webhook ${when(s.last_used_at)} · Last alert ${when(s.last_alert_at)} · ${plural(s.alerts_24h, "alert", "alerts")} in 24 h · Created ${dayText(s.created_at.slice(0, 10))}`)];
      return h("li", {}, t.edit ? h("button", { type: "button", class: "row wide", onclick: () => sheet(s) }, inner) : h("div", { class: "row" }, inner));
    }) : [h("li", {}, empty("No alert sources", "Alerts reach this team through an alert source's address."))]));
  }
  drawTop();
  return { load };
}

// ---- dead-man switches -----------------------------------------------------

const SW = { healthy: ["Healthy", "ok"], dead: ["Dead", "crit"], dormant: ["Dormant", ""] };

function switchForm(t, sw, done) {
  const name = h("input", { name: "name", value: sw ? sw.name : "", placeholder: "Defaults to the matcher" });
  const matcher = h("input", { name: "matcher", value: sw ? sw.matcher : "", required: true, placeholder: "alertname=Watchdog,cluster=prod", spellcheck: "false" });
  const mins = h("input", { type: "number", name: "timeout", min: 0, step: "any", value: sw ? sw.timeout_seconds / 60 : 15, required: true });
  const sev = select("severity", SEVERITIES.map((s) => [s, s]), sw ? sw.severity : "critical");
  return form(sw ? null : "Add a dead-man switch", [field("Name", name),
    field("Matcher: label=value pairs separated by commas, one of them for alertname", matcher),
    field("Silent after (minutes)", mins), field("Severity", sev)], sw ? "Save" : "Create", async (f) => {
    const body = { name: name.value.trim(), matcher: matcher.value.trim(), timeout_seconds: Math.round(Number(mins.value) * 60), severity: sev.value };
    if (sw) await api.team(t.id, "PUT", `/deadman/switches/${sw.id}`, body);
    else await api.team(t.id, "POST", "/deadman/switches", body);
    if (!sw) f.reset();
    toast(sw ? "Switch saved" : "Switch created");
    await done();
  }, sw ? "" : "card");
}

function deadman(box, t, get) {
  const list = h("ul", { class: "list" });
  box.append(list);
  if (t.edit) box.append(switchForm(t, null, () => load()));
  const labelText = (l) => Object.entries(l).filter(([k]) => k !== "alertname").map(([k, v]) => `${k}=${v}`).join(", ") || "no other labels";

  // Come from an incident a switch opened: that switch is marked.
  const from = Number(new URLSearchParams(location.search).get("incident")) || null;
  let marked = false;

  async function load() {
    const sws = await get("/deadman/switches");
    const opened = (s) => from !== null && (s.open_incident_id === from || s.sources.some((x) => x.incident_id === from));
    fill(list, ...(sws.length ? sws.map((s) => {
      // Silent but not yet seen by the sweeper, which looks every 15 minutes.
      const waiting = s.status === "dead" && !s.last_triggered_at;
      const [st, cls] = waiting ? ["Silent", "warn"] : SW[s.status] || [s.status, ""];
      return h("li", { class: "card" + (opened(s) ? " current" : ""), "aria-current": opened(s) ? "true" : null },
        h("div", { class: "row-title" }, s.name),
        h("div", { class: "meta" }, badge(st, cls), badge(s.severity), h("code", {}, s.matcher)),
        h("div", { class: "row-sub" }, `Last heartbeat ${when(s.last_heartbeat_at)} · Silent after ${exactDuration(s.timeout_seconds)} · ` +
          (waiting ? "not paged yet — next check within 15 min" : `Last triggered ${when(s.last_triggered_at)}`),
          s.open_incident_id ? [" · ", h("a", { href: `/incidents/${s.open_incident_id}` }, `open incident #${s.open_incident_id}`)] : null),
        s.sources.length > 1 ? h("ul", { class: "sources" }, s.sources.map((x) => h("li", {}, badge(...(SW[x.status] || [x.status, ""])), " ", labelText(x.labels), ` · ${when(x.last_heartbeat_at)}`,
          x.incident_id ? [" · ", h("a", { href: `/incidents/${x.incident_id}` }, `#${x.incident_id}`)] : null))) : null,
        t.edit ? h("div", { class: "actions" },
          button("Edit", () => openSheet(`Edit ${s.name}`, switchForm(t, s, async () => { closeSheet(); await load(); }))),
          button("Delete", async () => {
            if (await confirmSheet("Delete switch", `Delete ${s.name}? Its open incident stays open.`, "Delete")) {
              await act(() => api.team(t.id, "DELETE", `/deadman/switches/${s.id}`), "Switch deleted", load);
            }
          }, "danger")) : null);
    }) : [h("li", {}, empty("No dead-man switches", "A switch opens an incident when a heartbeat alert such as Watchdog goes quiet."))]));
    const cur = list.querySelector(".card.current");
    if (cur && !marked) cur.scrollIntoView({ block: "nearest" });
    marked = marked || !!cur;
  }
  return { load };
}
