// The team's alert sources: their use, and for owners creating one (its
// address shown once, with the Alertmanager receiver), renaming, testing
// and revoking.
import { api } from "./api.js";
import { h, fillList, button, badge, toast, field, openSheet, closeSheet, confirmSheet } from "./ui.js";
import { act, form } from "./action.js";
import { createdOnceSection } from "./teamparts.js";
import { ago, plural, dayText } from "./format.js";

const when = (t) => (t ? ago(t) : "never");

const SRC = { active: ["Active", "ok"], quiet: ["Quiet", "warn"], never: ["Never used", ""] };

export function receiverSnippet(url) {
  return `receivers:\n  - name: mirvak\n    webhook_configs:\n      - url: '${url}'\n        send_resolved: true\n`;
}

function sheet(t, s, load) {
  const name = h("input", { name: "name", value: s.name, required: true });
  openSheet(s.name, [
    form(
      null,
      [field("Name", name)],
      "Rename",
      async () => {
        await api.renameIntegration(t.id, s.id, name.value.trim());
        closeSheet();
        toast("Source renamed");
        await load();
      },
      "",
    ),
    h(
      "p",
      { class: "muted" },
      "A test alert comes in through this source as if Alertmanager had sent it: it opens an incident and pages whoever is on call.",
    ),
    button(
      "Send a test alert",
      async () => {
        closeSheet();
        await act(() => api.testIntegration(t.id, s.id), { ok: "Test alert sent", after: load });
      },
      "wide",
    ),
    h("p", { class: "muted" }, "Revoking stops this address at once. Alerts it delivered stay."),
    button(
      "Revoke",
      async () => {
        if (
          await confirmSheet(
            "Revoke source",
            `Revoke ${s.name}? Alertmanager sending to it gets refused from now on.`,
            "Revoke",
          )
        ) {
          await act(() => api.revokeIntegration(t.id, s.id), { ok: "Source revoked", after: load });
        }
      },
      "danger wide",
    ),
  ]);
}

export function sourcesSection(box, t) {
  return createdOnceSection(box, t, {
    secret: (created) => ({
      what: "address",
      path: created.url,
      heading: "Prometheus Alertmanager receiver",
      attr: "data-snippet",
      text: receiverSnippet,
      copy: ["Copy snippet", "Snippet copied"],
    }),
    addForm: (created) => {
      const name = h("input", { name: "name", required: true, autocomplete: "off" });
      return form("Add an alert source", [field("Name", name)], "Create", async () =>
        created(await api.createIntegration(t.id, name.value.trim())),
      );
    },
    draw: async (list, load) => {
      const srcs = await api.integrations(t.id);
      fillList(
        list,
        srcs,
        (s) => {
          const [st, cls] = SRC[s.status] || [s.status, ""];
          const inner = [
            h("div", { class: "row-title" }, s.name),
            h("div", { class: "meta" }, badge(st, cls), badge(s.kind)),
            h(
              "div",
              { class: "row-sub" },
              `Last webhook ${when(s.last_used_at)} · Last alert ${when(s.last_alert_at)} · ${plural(s.alerts_24h, "alert", "alerts")} in 24 h · Created ${dayText(s.created_at.slice(0, 10))}`,
            ),
          ];
          return h(
            "li",
            {},
            t.edit
              ? h("button", { type: "button", class: "row wide", onclick: () => sheet(t, s, load) }, inner)
              : h("div", { class: "row" }, inner),
          );
        },
        ["No alert sources", "Alerts reach this team through an alert source's address."],
      );
    },
  });
}
