// Maintenance windows: the queue's banner while one of the selected team's
// windows is under way, and the team's Maintenance sub-section.
import { api } from "./api.js";
import { state, selectedTeam } from "./state.js";
import { h, fill, badge, button, empty, toast, field, confirmSheet } from "./ui.js";
import { form, act } from "./action.js";
import { clock } from "./format.js";

// The queue refreshes often and a refresh asks for the queue alone: the
// windows are asked for when the queue opens or the team changes, and again
// only after this long. Whether one is under way is judged from its times.
const WINDOWS_TTL = 5 * 60 * 1000;

const under = (w, now = Date.now()) => Date.parse(w.start) <= now && now < Date.parse(w.end);
const heldText = (w) => `In maintenance: ${w.reason} until ${clock(w.end)}`;

// The team the queue shows: the selected one, or the only one there is.
const queueTeam = () => selectedTeam() || (state.teams.length === 1 ? state.teams[0] : null);

export function maintenanceBanner() {
  const el = h("div", { class: "card banner maintenance", role: "status", hidden: true });
  let windows = [];
  let teamID = null;
  let at = 0;

  function draw() {
    const now = windows.filter((w) => under(w));
    el.hidden = !now.length;
    fill(
      el,
      now.map((w) => h("p", {}, heldText(w))),
    );
  }

  async function refresh(force = false) {
    const team = queueTeam();
    if (!team) {
      windows = [];
      teamID = null;
    } else if (force || team.id !== teamID || Date.now() - at > WINDOWS_TTL) {
      teamID = team.id;
      at = Date.now();
      windows = await api.maintenance(team.id);
    }
    draw();
  }
  return { el, refresh };
}

// A datetime-local value (the browser's zone) for an instant.
function localInput(ms) {
  const d = new Date(ms);
  d.setSeconds(0, 0);
  return new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 16);
}

export function maintenanceSection(box, t) {
  const list = h("ul", { class: "list" });
  box.append(list);
  if (t.edit) box.append(planForm());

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
        await api.planMaintenance(t.id, body);
        f.reset();
        toast("Window planned");
        await load();
      },
    );
  }

  async function load() {
    const ws = await api.maintenance(t.id);
    fill(
      list,
      ...(ws.length
        ? ws.map((w) => {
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
                w.integration_ids ? badge(`${w.integration_ids.length} sources only`) : null,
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
                          await confirmSheet(
                            now ? "End window" : "Cancel window",
                            text,
                            now ? "End now" : "Cancel window",
                          )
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
          })
        : [
            h(
              "li",
              {},
              empty("No maintenance planned", "During a window incidents open as usual but nobody is paged."),
            ),
          ]),
    );
  }
  return { load };
}
