// Statistics: range chips, tiles, the top-10 bars and two column charts,
// all drawn with inline SVG.
import { api } from "./api.js";
import { state } from "./state.js";
import { h, card, choiceChips, svg, empty } from "./ui.js";
import { duration, addDays, todayUTC } from "./format.js";

const RANGES = [
  { id: "today", label: "Today", days: 1 },
  { id: "7d", label: "7d", days: 7 },
  { id: "30d", label: "30d", days: 30 },
  { id: "90d", label: "90d", days: 90 },
  { id: "all", label: "All", days: 0 },
];
const WEEKDAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

// "from" and "to" count back from today (UTC) inclusive; none for All.
export function rangeQuery(range, today = todayUTC()) {
  if (!range.days) return {};
  return { from: addDays(today, -(range.days - 1)), to: today };
}

function columns(values, labels, title) {
  const W = 24 * 14,
    H = 120,
    max = Math.max(1, ...values);
  const bw = W / values.length;
  const g = svg("svg", {
    class: "chart",
    viewBox: `0 0 ${W} ${H + 16}`,
    role: "img",
    "aria-label": title,
    preserveAspectRatio: "none",
  });
  values.forEach((v, i) => {
    const bh = (v / max) * H;
    const r = svg("rect", {
      class: "col",
      x: (i * bw + 1).toFixed(1),
      y: (H - bh).toFixed(1),
      width: (bw - 2).toFixed(1),
      height: bh.toFixed(1),
    });
    r.append(svg("title", {}, document.createTextNode(`${labels[i]}: ${v}`)));
    g.append(r);
    if (labels[i] !== "")
      g.append(
        svg(
          "text",
          { x: (i * bw + bw / 2).toFixed(1), y: H + 12, "text-anchor": "middle" },
          document.createTextNode(labels[i]),
        ),
      );
  });
  return g;
}

export function mountStats(el, ctx) {
  let range = RANGES[2];
  let loaded = false;
  const chips = h("div", { class: "chips", role: "group", "aria-label": "Range" });
  const body = h("div", {});
  el.append(chips, body);
  ctx.setTitle("Stats");

  async function load() {
    const q = { ...rangeQuery(range), team_id: state.selectedTeamID ?? undefined };
    const [inc, top, hours, days] = await Promise.all([
      api.statsIncidents(q),
      api.statsTop(q),
      api.statsByHour(q),
      api.statsByDay(q),
    ]);
    loaded = true;
    const tile = (label, value) =>
      h("div", { class: "tile" }, h("div", { class: "num" }, String(value)), h("div", { class: "lbl" }, label));
    const maxTop = Math.max(1, ...top.map((t) => t.count));
    // The server counts Sunday as day 0; the chart starts on Monday.
    const byDay = [1, 2, 3, 4, 5, 6, 0].map((d) => (days.find((x) => x.day === d) || { count: 0 }).count);
    body.replaceChildren(
      h(
        "div",
        { class: "tiles" },
        tile("Incidents", inc.total),
        tile("Triggered", inc.triggered),
        tile("Acknowledged", inc.acknowledged),
        tile("Resolved", inc.resolved),
        tile("Mean time to acknowledge", inc.mtta_seconds == null ? "—" : duration(inc.mtta_seconds)),
        tile("Mean time to resolve", inc.mttr_seconds == null ? "—" : duration(inc.mttr_seconds)),
      ),
      card(
        "Top alerts",
        top.length
          ? h(
              "ol",
              { class: "bars" },
              top.map((t) =>
                h(
                  "li",
                  {},
                  h("span", {}, t.name),
                  h("strong", {}, String(t.count)),
                  svg(
                    "svg",
                    { viewBox: "0 0 100 8", preserveAspectRatio: "none", "aria-hidden": "true" },
                    svg("rect", { class: "track", x: 0, y: 0, width: 100, height: 8, rx: 3 }),
                    svg("rect", {
                      class: "fill",
                      x: 0,
                      y: 0,
                      width: ((t.count / maxTop) * 100).toFixed(1),
                      height: 8,
                      rx: 3,
                    }),
                  ),
                ),
              ),
            )
          : empty("No alerts", "Nothing arrived in this range."),
      ),
      card(
        "Alerts by hour (UTC)",
        columns(
          hours.map((x) => x.count),
          hours.map((x) => (x.hour % 6 === 0 ? String(x.hour) : "")),
          "Alerts by hour",
        ),
      ),
      card("Alerts by weekday (UTC)", columns(byDay, WEEKDAYS, "Alerts by weekday")),
    );
  }

  function fail(e) {
    if (!loaded) body.replaceChildren(empty("Cannot load statistics", e.message));
  }

  choiceChips(chips, RANGES, range, (r) => {
    range = r;
    load().catch(fail);
  });
  load().catch(fail);
  return { refresh: load, teamChanged: () => load().catch(fail) };
}
