// What senders other than people add to an incident: an alert's links (from
// events' links and images, Grafana's dashboard and panel), and the timeline
// events of maintenance windows, heartbeat checks and integrations.
import { h } from "./ui.js";
import { clock } from "./format.js";

const web = (u) => /^https?:\/\//.test(u || "");

// Web links only: a sender's text never becomes a script or data address.
export function alertLinks(a) {
  const links = (a.links || []).filter((l) => web(l.href));
  if (!links.length) return null;
  return h(
    "ul",
    { class: "links small", "aria-label": "Links" },
    links.map((l) =>
      h("li", {}, h("a", { href: l.href, target: "_blank", rel: "noopener noreferrer" }, l.text || l.href)),
    ),
  );
}

// "in maintenance: <reason> until <time>" with the time as the console writes times.
function heldLine(d) {
  const i = d.lastIndexOf(" until ");
  const end = i < 0 ? NaN : Date.parse(d.slice(i + 7));
  const text = Number.isNaN(end) ? d : d.slice(0, i + 7) + clock(end);
  return text.charAt(0).toUpperCase() + text.slice(1) + ": nobody paged";
}

// The sentence of one of these events, or null for the others.
export function describeIntake(ev, who) {
  const d = ev.detail || "";
  switch (ev.type) {
    case "maintenance":
      return { text: heldLine(d || "in maintenance"), icon: "clock" };
    case "maintenance_ended":
      return { text: "The maintenance window ended: paged now", icon: "bell" };
    case "check_down":
      return { text: "Heartbeat check down" + (d ? ": " + d : ""), icon: "alerts", problem: true };
    // Acknowledged by the sending tool: the detail names its integration.
    case "acknowledged":
      return who || !d ? null : { text: `Acknowledged ${d}`, icon: "check" };
    default:
      return null;
  }
}
