// The team selector: shown only to people in more than one team.
import { state, selectTeam, selectedTeam, currentTeam, teamColor } from "./state.js";
import { h, openSheet, closeSheet } from "./ui.js";

let changed = () => {};

export function wireTeamSelector(onChange) {
  changed = onChange;
  document.getElementById("team-pill").addEventListener("click", openTeamSheet);
}

function pillContent() {
  const t = selectedTeam();
  return [h("span", { class: "dot " + (t ? teamColor(t.id) : ""), "aria-hidden": "true" }), t ? t.name : "All teams"];
}

export function renderTeamSelector() {
  const show = state.teams.length > 1;
  const top = document.getElementById("team-pill");
  top.hidden = !show;
  top.replaceChildren(...pillContent());
  top.setAttribute("aria-label", "Team: " + (selectedTeam() ? selectedTeam().name : "All teams"));
  const slot = document.getElementById("team-slot-side");
  if (slot) {
    slot.replaceChildren();
    if (show) {
      slot.append(
        h(
          "button",
          { type: "button", class: "team-pill", "aria-label": top.getAttribute("aria-label"), onclick: openTeamSheet },
          ...pillContent(),
        ),
      );
    }
  }
}

function choose(id) {
  closeSheet();
  if (id === state.selectedTeamID) return;
  selectTeam(id);
  changed();
}

export function openTeamSheet() {
  const cur = state.selectedTeamID;
  const item = (id, label, cls) =>
    h(
      "li",
      {},
      h(
        "button",
        {
          type: "button",
          class: "button wide" + (id === cur ? " primary" : ""),
          "aria-pressed": String(id === cur),
          onclick: () => choose(id),
        },
        h("span", { class: "dot " + cls, "aria-hidden": "true" }),
        label,
      ),
    );
  openSheet(
    "Team",
    h(
      "ul",
      { class: "sheet-list" },
      item(null, "All teams", ""),
      state.teams.map((t) => item(t.id, t.name, teamColor(t.id))),
    ),
  );
}

// With "All teams" selected a one-team screen says which team it shows and
// lets the person pick another (for these screens only).
export function teamShown(onChange) {
  if (selectedTeam() || state.teams.length < 2) return null;
  const cur = currentTeam();
  const sel = h(
    "select",
    {
      "aria-label": "Team shown",
      onchange: () => {
        state.viewTeamID = Number(sel.value);
        onChange();
      },
    },
    state.teams.map((t) => h("option", { value: String(t.id), selected: t.id === cur.id }, t.name)),
  );
  return h(
    "div",
    { class: "toolbar team-shown" },
    h("span", { class: "dot " + teamColor(cur.id), "aria-hidden": "true" }),
    h("span", { class: "muted" }, "All teams selected; showing"),
    sel,
  );
}
