// The team's heartbeat checks: their last ping and status, and for owners
// creating one (its ping URL shown once, with the crontab's curl line) and
// deleting one.
import { api } from "./api.js";
import { h, fillList, badge, button, field, confirmSheet } from "./ui.js";
import { form, act } from "./action.js";
import { createdOnceSection } from "./teamparts.js";
import { ago } from "./format.js";

const STATUS = {
  new: ["New", ""],
  up: ["Up", "ok"],
  started: ["Running", "info"],
  late: ["Late", "crit"],
  failed: ["Failed", "crit"],
};

export const curlLine = (url) => `curl -fsS -m 10 --retry 3 ${url}`;

export function checksSection(box, t) {
  return createdOnceSection(box, t, {
    secret: (created) => ({
      what: "ping URL",
      path: created.ping_url,
      heading: "For the crontab, after the job's command and &&",
      attr: "data-curl",
      text: curlLine,
      copy: ["Copy curl line", "Line copied"],
    }),
    addForm: (created) => {
      const name = h("input", { name: "name", required: true, autocomplete: "off", placeholder: "nightly backup" });
      const period = h("input", { name: "period", required: true, value: "1d", spellcheck: "false" });
      const grace = h("input", { name: "grace", required: true, value: "1h", spellcheck: "false" });
      return form(
        "Add a check",
        [field("Name", name), field("Runs every (as in 1d, 12h, 30m)", period), field("Grace", grace)],
        "Create",
        async () =>
          created(
            await api.createCheck(t.id, {
              name: name.value.trim(),
              period: period.value.trim(),
              grace: grace.value.trim(),
            }),
          ),
      );
    },
    draw: async (list, load) => {
      const ks = await api.checks(t.id);
      fillList(
        list,
        ks,
        (k) => {
          const [st, cls] = STATUS[k.status] || [k.status, ""];
          const exit = k.last_exit_status ? ` (exit status ${k.last_exit_status})` : "";
          return h(
            "li",
            { class: "card", "data-check": k.id },
            h("div", { class: "row-title" }, k.name),
            h("div", { class: "meta" }, badge(st, cls), h("span", {}, `every ${k.period}, grace ${k.grace}`)),
            h(
              "div",
              { class: "row-sub" },
              `Last ping ${k.last_ping_at ? ago(k.last_ping_at) : "never"}`,
              k.last_success_at ? ` · last success ${ago(k.last_success_at)}` : "",
              k.last_fail_at ? ` · last failure ${ago(k.last_fail_at)}${exit}` : "",
            ),
            k.last_output ? h("details", {}, h("summary", {}, "Last run's output"), h("pre", {}, k.last_output)) : null,
            t.edit
              ? h(
                  "div",
                  { class: "actions" },
                  button(
                    "Delete",
                    async () => {
                      if (
                        await confirmSheet(
                          "Delete check",
                          `Delete ${k.name}? Its ping URL stops working; its open incident stays open.`,
                          "Delete",
                        )
                      ) {
                        await act(() => api.deleteCheck(t.id, k.id), { ok: "Check deleted", after: load });
                      }
                    },
                    "danger",
                  ),
                )
              : null,
          );
        },
        ["No checks", "A check opens an incident when a job stops pinging its URL in time or reports a failure."],
      );
    },
  });
}
