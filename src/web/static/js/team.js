// The current team's own settings, one sub-section at a time (each its own
// module, fetching only what it shows); forms are drawn once so the
// refresh loop never eats typing.
import { state, currentTeam, teamColor } from "./state.js";
import { h, fill, empty, tabs } from "./ui.js";
import { teamShown } from "./teamselector.js";
import { overviewSection } from "./teamoverview.js";
import { rotaSection } from "./rota.js";
import { membersSection } from "./members.js";
import { escalationSection } from "./escalation.js";
import { sourcesSection } from "./sources.js";
import { deadmanSection } from "./deadman.js";
import { maintenanceSection } from "./teammaintenance.js";
import { checksSection } from "./checks.js";
import { chatSection } from "./chathooks.js";

export const TEAM_SUBS = [
  ["/team", "Overview"],
  ["/team/rota", "Rota"],
  ["/team/members", "Members"],
  ["/team/escalation", "Escalation"],
  ["/team/sources", "Alert sources"],
  ["/team/deadman", "Dead-man switches"],
  ["/team/maintenance", "Maintenance"],
  ["/team/checks", "Checks"],
  ["/team/chat", "Chat"],
];
const SECTIONS = {
  "": overviewSection,
  rota: rotaSection,
  members: membersSection,
  escalation: escalationSection,
  sources: sourcesSection,
  deadman: deadmanSection,
  maintenance: maintenanceSection,
  checks: checksSection,
  chat: chatSection,
};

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
  const box = h("div");
  fill(
    el,
    teamShown(ctx.remount) ||
      h("p", { class: "muted" }, h("span", { class: "dot " + teamColor(t.id), "aria-hidden": "true" }), " ", t.name),
    tabs(TEAM_SUBS, path),
    box,
  );
  const sub = SECTIONS[route.sub || ""](box, t, ctx);
  const failed = (e) => {
    if (!box.firstChild) fill(box, empty("Cannot load this team", e.message));
  };
  const loaded = sub.load().catch(failed);
  return { refresh: () => loaded.then(sub.load), teamChanged: ctx.remount };
}
