// The team's overview: who is on call, gaps ahead, and one tile per
// sub-section with what needs doing there.
import { api } from "./api.js";
import { h, fill } from "./ui.js";
import { clock, todayUTC, addDays, plural, duration } from "./format.js";
import { coveredDays, scheduleGaps } from "./schedule.js";

export function overviewSection(box, t) {
  async function load() {
    const today = todayUTC();
    const [ms, shifts, esc, srcs, sws] = await Promise.all([
      api.members(t.id),
      api.teamShifts(t.id, today, addDays(today, 13)),
      api.escalation(t.id),
      api.integrations(t.id),
      api.switches(t.id),
    ]);
    const at = Date.now();
    const now = shifts.find((x) => Date.parse(x.start) <= at && at < Date.parse(x.end));
    const days = coveredDays(shifts, today, 14);
    const gaps = scheduleGaps(shifts, at, Date.parse(addDays(today, 14) + "T00:00:00Z"));
    const gapTotal = gaps.reduce((n, [a, b]) => n + (b - a), 0);
    const owners = ms.filter((m) => m.role === "owner").map((m) => m.username);
    const levels = esc.levels.length;
    const never = srcs.filter((s) => s.status === "never").length;
    const silent = sws.filter((s) => s.status === "dead").length;
    const card = (href, title, n, text) =>
      h(
        "a",
        { class: "card tile link", href },
        h("div", { class: "num" }, String(n)),
        h("div", { class: "lbl" }, title),
        h("p", {}, text),
      );
    fill(
      box,
      t.edit
        ? null
        : h("p", { class: "card" }, "You are a member of this team. Only an owner can change its settings."),
      gaps.length
        ? h(
            "p",
            { class: "banner", role: "status" },
            `Nobody is on call for ${duration(gapTotal / 1000)} in the next 14 days, first from `,
            h("time", { datetime: new Date(gaps[0][0]).toISOString() }, clock(gaps[0][0])),
            ".",
          )
        : null,
      h(
        "div",
        { class: "tiles" },
        card(
          "/team/rota",
          "Days covered in the next 14",
          days,
          now
            ? `${now.username} is on call ${Date.parse(now.end) - Date.parse(now.start) >= 86400000 && Date.parse(now.start) % 86400000 === 0 ? "today" : "now"}.`
            : "Nobody is on call today.",
        ),
        card(
          "/team/members",
          "Members",
          ms.length,
          owners.length ? "Owners: " + owners.join(", ") + "." : "The team has no owner.",
        ),
        card(
          "/team/escalation",
          "Escalation levels",
          levels,
          levels
            ? `${plural(levels, "level", "levels")}, then ${esc.fallback_topic ? "the fallback topic" : "the chain just ends"}.`
            : "No ladder: pages repeat until somebody acknowledges.",
        ),
        card(
          "/team/sources",
          "Alert sources",
          srcs.length,
          srcs.length ? (never ? `${never} never used.` : "Every source has sent something.") : "No alert source yet.",
        ),
        card(
          "/team/deadman",
          "Dead-man switches",
          sws.length,
          sws.length ? (silent ? `${silent} silent.` : "No switch is silent.") : "No switch yet.",
        ),
      ),
    );
  }
  return { load };
}
