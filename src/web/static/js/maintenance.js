// The queue's banner while a maintenance window of the selected team (under
// "All teams", of each of the viewer's teams) is under way; the team's
// Maintenance sub-section is teammaintenance.js.
import { api } from "./api.js";
import { state, selectedTeam } from "./state.js";
import { h, fill } from "./ui.js";
import { clock } from "./format.js";

// The queue refreshes often and a refresh asks for the queue alone: the
// windows are asked for when the queue opens or the team changes, and again
// only after this long. Whether one is under way is judged from its times.
const WINDOWS_TTL = 5 * 60 * 1000;

export const under = (w, now = Date.now()) => Date.parse(w.start) <= now && now < Date.parse(w.end);
const heldText = (w) => `In maintenance: ${w.reason} until ${clock(w.end)}`;

// The teams the queue shows: the selected one, else every team of the viewer.
const queueTeams = () => (selectedTeam() ? [selectedTeam()] : state.teams);

export function maintenanceBanner() {
  const el = h("div", { class: "card banner maintenance", role: "status", hidden: true });
  let shown = []; // [team, windows] of the teams asked for
  let key = "";
  let at = 0;

  function draw() {
    // One team needs no name; several say whose window each line is.
    const named = shown.length > 1;
    const lines = shown.flatMap(([t, ws]) =>
      ws.filter((w) => under(w)).map((w) => h("p", {}, named ? h("strong", {}, t.name + ": ") : null, heldText(w))),
    );
    el.hidden = !lines.length;
    fill(el, lines);
  }

  async function refresh(force = false) {
    const teams = queueTeams();
    const ids = teams.map((t) => t.id).join(",");
    if (force || ids !== key || Date.now() - at > WINDOWS_TTL) {
      key = ids;
      at = Date.now();
      shown = await Promise.all(teams.map(async (t) => [t, await api.maintenance(t.id)]));
    }
    draw();
  }
  return { el, refresh };
}
