// The team's dead-man switches: each heartbeat's state and sources, and
// for owners creating, editing and deleting one.
import { api } from "./api.js";
import { h, fillList, button, badge, toast, field, select, openSheet, closeSheet, confirmSheet } from "./ui.js";
import { act, form } from "./action.js";
import { ago, exactDuration } from "./format.js";

const SEVERITIES = ["critical", "error", "warning", "info"];
const when = (t) => (t ? ago(t) : "never");

const SW = { healthy: ["Healthy", "ok"], dead: ["Dead", "crit"], dormant: ["Dormant", ""] };

function switchForm(t, sw, done) {
  const name = h("input", { name: "name", value: sw ? sw.name : "", placeholder: "Defaults to the matcher" });
  const matcher = h("input", {
    name: "matcher",
    value: sw ? sw.matcher : "",
    required: true,
    placeholder: "alertname=Watchdog,cluster=prod",
    spellcheck: "false",
  });
  const mins = h("input", {
    type: "number",
    name: "timeout",
    min: 0,
    step: "any",
    value: sw ? sw.timeout_seconds / 60 : 15,
    required: true,
  });
  const sev = select(
    "severity",
    SEVERITIES.map((s) => [s, s]),
    sw ? sw.severity : "critical",
  );
  return form(
    sw ? null : "Add a dead-man switch",
    [
      field("Name", name),
      field("Matcher: label=value pairs separated by commas, one of them for alertname", matcher),
      field("Silent after (minutes)", mins),
      field("Severity", sev),
    ],
    sw ? "Save" : "Create",
    async (f) => {
      const body = {
        name: name.value.trim(),
        matcher: matcher.value.trim(),
        timeout_seconds: Math.round(Number(mins.value) * 60),
        severity: sev.value,
      };
      if (sw) await api.updateSwitch(t.id, sw.id, body);
      else await api.createSwitch(t.id, body);
      if (!sw) f.reset();
      toast(sw ? "Switch saved" : "Switch created");
      await done();
    },
    sw ? "" : "card",
  );
}

export function deadmanSection(box, t) {
  const list = h("ul", { class: "list" });
  box.append(list);
  if (t.edit) box.append(switchForm(t, null, () => load()));
  const labelText = (l) =>
    Object.entries(l)
      .filter(([k]) => k !== "alertname")
      .map(([k, v]) => `${k}=${v}`)
      .join(", ") || "no other labels";

  // Come from an incident a switch opened: that switch is marked.
  const from = Number(new URLSearchParams(location.search).get("incident")) || null;
  let marked = false;

  async function load() {
    const sws = await api.switches(t.id);
    const opened = (s) =>
      from !== null && (s.open_incident_id === from || s.sources.some((x) => x.incident_id === from));
    fillList(
      list,
      sws,
      (s) => {
        // Silent but not yet seen by the sweeper, which looks every 15 minutes.
        const waiting = s.status === "dead" && !s.last_triggered_at;
        const [st, cls] = waiting ? ["Silent", "warn"] : SW[s.status] || [s.status, ""];
        return h(
          "li",
          { class: "card" + (opened(s) ? " current" : ""), "aria-current": opened(s) ? "true" : null },
          h("div", { class: "row-title" }, s.name),
          h("div", { class: "meta" }, badge(st, cls), badge(s.severity), h("code", {}, s.matcher)),
          h(
            "div",
            { class: "row-sub" },
            `Last heartbeat ${when(s.last_heartbeat_at)} · Silent after ${exactDuration(s.timeout_seconds)} · ` +
              (waiting ? "not paged yet — next check within 15 min" : `Last triggered ${when(s.last_triggered_at)}`),
            s.open_incident_id
              ? [" · ", h("a", { href: `/incidents/${s.open_incident_id}` }, `open incident #${s.open_incident_id}`)]
              : null,
          ),
          s.sources.length > 1
            ? h(
                "ul",
                { class: "sources" },
                s.sources.map((x) =>
                  h(
                    "li",
                    {},
                    badge(...(SW[x.status] || [x.status, ""])),
                    " ",
                    labelText(x.labels),
                    ` · ${when(x.last_heartbeat_at)}`,
                    x.incident_id
                      ? [" · ", h("a", { href: `/incidents/${x.incident_id}` }, `#${x.incident_id}`)]
                      : null,
                  ),
                ),
              )
            : null,
          t.edit
            ? h(
                "div",
                { class: "actions" },
                button("Edit", () =>
                  openSheet(
                    `Edit ${s.name}`,
                    switchForm(t, s, async () => {
                      closeSheet();
                      await load();
                    }),
                  ),
                ),
                button(
                  "Delete",
                  async () => {
                    if (
                      await confirmSheet("Delete switch", `Delete ${s.name}? Its open incident stays open.`, "Delete")
                    ) {
                      await act(() => api.deleteSwitch(t.id, s.id), { ok: "Switch deleted", after: load });
                    }
                  },
                  "danger",
                ),
              )
            : null,
        );
      },
      ["No dead-man switches", "A switch opens an incident when a heartbeat alert such as Watchdog goes quiet."],
    );
    const cur = list.querySelector(".card.current");
    if (cur && !marked) cur.scrollIntoView({ block: "nearest" });
    marked = marked || !!cur;
  }
  return { load };
}
