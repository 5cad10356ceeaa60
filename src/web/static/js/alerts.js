// The alert feed: Firing, Resolved, All, Archived; 200 rows at most.
import { api } from "./api.js";
import { state } from "./state.js";
import { h, choiceChips, fillList, badge, empty } from "./ui.js";
import { age, severityClass, badgeClass } from "./format.js";

const FILTERS = [
  {
    id: "firing",
    label: "Firing",
    query: { status: "firing" },
    empty: ["Nothing firing", "No alert is firing right now."],
  },
  {
    id: "resolved",
    label: "Resolved",
    query: { status: "resolved" },
    empty: ["Nothing resolved", "No resolved alerts."],
  },
  { id: "all", label: "All", query: {}, empty: ["No alerts", "No alert has arrived yet."] },
  {
    id: "archived",
    label: "Archived",
    query: { archived: "true" },
    empty: ["Nothing archived", "The archive is empty."],
  },
];

export function mountAlerts(el, ctx) {
  let filter = FILTERS[0];
  let loaded = false;
  const chips = h("div", { class: "chips", role: "group", "aria-label": "Filter" });
  const list = h("ul", { class: "list", "aria-label": "Alerts" });
  el.append(chips, list);
  ctx.setTitle("Alerts");

  function row(a) {
    const sev = (a.labels && a.labels.severity) || "";
    const cl = (a.labels && a.labels.cluster) || "";
    const summary = (a.annotations && (a.annotations.summary || a.annotations.description)) || "";
    const inner = [
      h("div", { class: "row-title" }, a.name),
      summary ? h("div", { class: "row-sub" }, summary) : null,
      h(
        "div",
        { class: "meta" },
        h("span", { class: "muted" }, age(a.received_at)),
        cl ? badge(cl) : null,
        badge(a.status, a.status === "firing" ? "crit" : "ok"),
        sev ? badge(sev, badgeClass(sev)) : null,
        state.teams.length > 1 && a.team_name ? h("span", { class: "muted" }, a.team_name) : null,
      ),
    ];
    const cls = "row" + (severityClass(sev) ? " sev-" + severityClass(sev) : "");
    return h(
      "li",
      {},
      a.incident_id
        ? h("a", { class: cls, href: `/incidents/${a.incident_id}` }, inner)
        : h("div", { class: cls }, inner),
    );
  }

  async function load() {
    const rows = await api.alerts({ ...filter.query, limit: 200, team_id: state.selectedTeamID ?? undefined });
    loaded = true;
    fillList(list, rows, row, filter.empty);
  }

  function fail(e) {
    if (!loaded) list.replaceChildren(h("li", {}, empty("Cannot load alerts", e.message)));
  }

  choiceChips(chips, FILTERS, filter, (f) => {
    filter = f;
    load().catch(fail);
  });
  load().catch(fail);
  return { refresh: load, teamChanged: () => load().catch(fail) };
}
