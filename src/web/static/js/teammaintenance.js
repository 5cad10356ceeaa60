// The team's Maintenance sub-section: the windows that have not ended, and
// for owners planning one (optionally for some of the team's sources only),
// ending or cancelling one.
import { api } from "./api.js";
import { h, fillList, fill, badge, button, toast, field, check, confirmSheet } from "./ui.js";
import { form, act } from "./action.js";
import { clock } from "./format.js";
import { under } from "./maintenance.js";

// A datetime-local value (the browser's zone) for an instant.
function localInput(ms) {
  const d = new Date(ms);
  d.setSeconds(0, 0);
  return new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 16);
}

export function maintenanceSection(box, t) {
  const list = h("ul", { class: "list" });
  // The team's alert sources by kind, as a window names them: id -> name.
  const sources = { integration_ids: new Map(), check_ids: new Map() };
  const picks = h("fieldset", { class: "sources" });
  box.append(list);
  if (t.edit) box.append(planForm());

  function drawPicks() {
    const boxes = (kind, what) =>
      [...sources[kind]].map(([id, name]) =>
        check(`${name} (${what})`, h("input", { type: "checkbox", name: kind, value: String(id) })),
      );
    const all = [...boxes("integration_ids", "integration"), ...boxes("check_ids", "check")];
    fill(
      picks,
      h("legend", {}, "Only these sources (none ticked: all of the team's)"),
      all.length ? all : h("p", { class: "muted" }, "The team has no alert sources yet."),
    );
  }

  function planForm() {
    const now = Date.now();
    const start = h("input", { type: "datetime-local", name: "start", value: localInput(now), required: true });
    const end = h("input", {
      type: "datetime-local",
      name: "end",
      value: localInput(now + 2 * 3600000),
      required: true,
    });
    const reason = h("input", { name: "reason", required: true, placeholder: "database upgrade", autocomplete: "off" });
    const matchers = h("textarea", {
      name: "matchers",
      rows: 2,
      spellcheck: "false",
      placeholder: "instance=db1,job=node",
    });
    return form(
      "Plan a window",
      [
        field("Start", start),
        field("End (at most 7 days after the start)", end),
        field("Reason", reason),
        picks,
        field("Only alerts matching one of these lines (optional)", matchers),
      ],
      "Plan",
      async (f) => {
        const at = (i, what) => {
          const ms = Date.parse(i.value);
          if (Number.isNaN(ms)) throw new Error(`The ${what} is not a time.`);
          return new Date(ms).toISOString();
        };
        const body = {
          start: at(start, "start"),
          end: at(end, "end"),
          reason: reason.value.trim(),
          matchers: matchers.value
            .split("\n")
            .map((m) => m.trim())
            .filter(Boolean),
        };
        // Ticking any source scopes the window to the ticked ones.
        for (const kind of Object.keys(sources)) {
          const ids = [...picks.querySelectorAll(`input[name=${kind}]:checked`)].map((i) => Number(i.value));
          if (ids.length) body[kind] = ids;
        }
        await api.planMaintenance(t.id, body);
        f.reset();
        toast("Window planned");
        await load();
      },
    );
  }

  // "Only prometheus, nightly backup" for a window that names its sources.
  function scope(w) {
    const names = Object.keys(sources).flatMap((kind) =>
      (w[kind] || []).map((id) => sources[kind].get(id) || `#${id}`),
    );
    return w.integration_ids || w.check_ids ? badge(names.length ? `Only ${names.join(", ")}` : "No source") : null;
  }

  async function load() {
    const [ws, ints, cks] = await Promise.all([api.maintenance(t.id), api.integrations(t.id), api.checks(t.id)]);
    for (const [kind, items] of [
      ["integration_ids", ints],
      ["check_ids", cks],
    ])
      sources[kind] = new Map(items.map((x) => [x.id, x.name]));
    if (t.edit) drawPicks();
    fillList(
      list,
      ws,
      (w) => {
        const now = under(w);
        return h(
          "li",
          { class: "card", "data-window": w.id },
          h("div", { class: "row-title" }, w.reason),
          h(
            "div",
            { class: "meta" },
            now ? badge("Under way", "warn") : badge("Planned"),
            (w.matchers || []).map((m) => h("code", {}, m)),
            scope(w),
          ),
          h(
            "div",
            { class: "row-sub" },
            `${clock(w.start)} – ${clock(w.end)}`,
            now ? " · nobody is paged for what it covers" : "",
          ),
          t.edit
            ? h(
                "div",
                { class: "actions" },
                button(
                  now ? "End now" : "Cancel window",
                  async () => {
                    const text = now
                      ? `End "${w.reason}" now? Open incidents it held that nobody acknowledged are paged at once.`
                      : `Cancel "${w.reason}"?`;
                    if (
                      await confirmSheet(now ? "End window" : "Cancel window", text, now ? "End now" : "Cancel window")
                    ) {
                      await act(() => api.endMaintenance(t.id, w.id), {
                        ok: now ? "Window ended" : "Window cancelled",
                        after: load,
                      });
                    }
                  },
                  "danger",
                ),
              )
            : null,
        );
      },
      ["No maintenance planned", "During a window incidents open as usual but nobody is paged."],
    );
  }
  return { load };
}
