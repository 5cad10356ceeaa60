// The team's escalation ladder: levels with their targets and waits, and
// the editor an owner changes it in.
import { api } from "./api.js";
import { h, fill, button, badge, empty, toast, field } from "./ui.js";
import { act } from "./action.js";
import { ago, exactDuration, plural } from "./format.js";

const LEVEL = { ready: ["Ready", "ok"], escalating: ["Escalating", "warn"], unreachable: ["Unreachable", "crit"] };

export function escalationSection(box, t) {
  let view = null;
  let copy = null; // the ladder being edited: the refresh loop leaves it alone
  let people = [];

  async function load() {
    view = await api.escalation(t.id);
    if (!copy) draw();
  }

  function targetText(x) {
    return x.kind === "oncall"
      ? "Whoever is on call" + (x.username ? ` (now ${x.username})` : "")
      : x.username || `user #${x.user_id}`;
  }

  function draw() {
    const lv = view.levels;
    const links = (ids) => ids.map((n) => [" ", h("a", { href: `/incidents/${n}` }, `#${n}`)]);
    fill(
      box,
      t.edit
        ? h("div", { class: "actions" }, button(lv.length ? "Edit ladder" : "Build a ladder", edit, "primary"))
        : null,
      lv.length
        ? h(
            "ol",
            { class: "ladder" },
            lv.map((l, i) =>
              h(
                "li",
                { class: "card" },
                h(
                  "div",
                  { class: "toolbar" },
                  h("h3", {}, `Level ${l.position}`),
                  badge(...(LEVEL[l.status] || [l.status, ""])),
                ),
                h(
                  "ul",
                  { class: "targets" },
                  l.targets.map((x) =>
                    h("li", { class: x.reachable ? "" : "error" }, targetText(x), x.problem ? ": " + x.problem : ""),
                  ),
                ),
                l.waiting.length ? h("p", {}, "Waiting here:", links(l.waiting)) : null,
                h(
                  "p",
                  { class: "muted" },
                  `Waits ${exactDuration(l.timeout_seconds)}, then ` +
                    (i + 1 < lv.length ? `level ${l.position + 1} is paged.` : "the ladder ends."),
                ),
              ),
            ),
          )
        : empty(
            "No ladder",
            "Unacknowledged incidents are paged again at a fixed interval until somebody acknowledges.",
          ),
      lv.length
        ? h(
            "div",
            { class: "card" },
            h(
              "p",
              {},
              view.repeat_count
                ? `The ladder runs ${plural(view.repeat_count + 1, "time", "times")} in all.`
                : "The ladder runs once.",
            ),
            view.fallback_topic
              ? h("p", {}, "Then the fallback topic ", h("code", {}, view.fallback_topic), " is paged.")
              : h("p", { class: "error" }, "No fallback topic: after the last level the chain just ends."),
            h(
              "p",
              { class: "muted" },
              view.last_escalated_at
                ? ["Last escalation " + ago(view.last_escalated_at) + ":", links([view.last_escalated_incident_id])]
                : "Nothing has escalated yet.",
            ),
          )
        : null,
    );
  }

  async function edit() {
    if (!people.length)
      people = await api.members(t.id).catch((e) => {
        toast(e.message, true);
        return null;
      });
    if (!people) return (people = []);
    copy = {
      repeat: view.repeat_count,
      fallback: view.fallback_topic,
      levels: view.levels.map((l) => ({
        minutes: l.timeout_seconds / 60,
        targets: l.targets.map((x) => (x.kind === "oncall" ? "oncall" : String(x.user_id))),
      })),
    };
    drawEditor();
  }

  function options(value) {
    const opts = [["oncall", "Whoever is on call"], ...people.map((m) => [m.user_id, m.username])];
    // A target who has left the team stays selectable until changed.
    if (value !== "oncall" && !people.some((m) => String(m.user_id) === value)) {
      const old = view.levels.flatMap((l) => l.targets).find((x) => String(x.user_id) === value);
      opts.push([value, old && old.username ? old.username : `user #${value}`]);
    }
    return opts.map(([v, txt]) => h("option", { value: String(v), selected: String(v) === value }, txt));
  }

  function drawEditor() {
    const err = h("p", { class: "error", role: "alert", hidden: true });
    const redraw = (fn) => () => {
      fn();
      drawEditor();
    };
    const num = (value, set, attrs) =>
      h("input", { type: "number", step: 1, value, oninput: (e) => set(e.target.value), ...attrs });
    fill(
      box,
      h(
        "div",
        { class: "card editor" },
        h("h2", {}, "Edit the ladder"),
        copy.levels.map((l, i) =>
          h(
            "fieldset",
            {},
            h("legend", {}, `Level ${i + 1}`),
            field(
              "Wait before the next level (minutes)",
              num(
                l.minutes,
                (v) => {
                  l.minutes = v;
                },
                { min: 1, name: `wait${i}` },
              ),
            ),
            l.targets.map((x, j) =>
              h(
                "div",
                { class: "toolbar" },
                h(
                  "select",
                  {
                    "aria-label": `Level ${i + 1}, target ${j + 1}`,
                    onchange: (e) => {
                      l.targets[j] = e.target.value;
                    },
                  },
                  options(x),
                ),
                button(
                  "Remove",
                  redraw(() => l.targets.splice(j, 1)),
                  "",
                  { "aria-label": `Remove target ${j + 1} of level ${i + 1}` },
                ),
              ),
            ),
            h(
              "div",
              { class: "actions" },
              button(
                "Add target",
                redraw(() => l.targets.push("oncall")),
              ),
              button(
                "Remove level",
                redraw(() => copy.levels.splice(i, 1)),
                "danger",
                { "aria-label": `Remove level ${i + 1}` },
              ),
            ),
          ),
        ),
        h(
          "div",
          { class: "actions" },
          button(
            "Add level",
            redraw(() => copy.levels.push({ minutes: 5, targets: ["oncall"] })),
          ),
        ),
        field(
          "Repeat the whole ladder (0 to 10 more times)",
          num(
            copy.repeat,
            (v) => {
              copy.repeat = v;
            },
            { min: 0, max: 10, name: "repeat" },
          ),
        ),
        field(
          "Fallback ntfy topic (paged once when the ladder runs out)",
          h("input", {
            name: "fallback",
            value: copy.fallback,
            oninput: (e) => {
              copy.fallback = e.target.value;
            },
          }),
        ),
        err,
        h(
          "div",
          { class: "actions" },
          button("Save ladder", (e) => act(save, { busy: e.currentTarget, errorEl: err }), "primary"),
          button("Cancel", () => {
            copy = null;
            draw();
          }),
        ),
      ),
    );
  }

  async function save() {
    const levels = copy.levels.map((l, i) => {
      const m = Number(l.minutes);
      if (!Number.isInteger(m) || m < 1)
        throw new Error(`Level ${i + 1}: the wait must be a whole number of minutes, at least 1.`);
      return {
        timeout_seconds: m * 60,
        targets: l.targets.map((x) => (x === "oncall" ? { kind: "oncall" } : { kind: "user", user_id: Number(x) })),
      };
    });
    const repeat = Number(copy.repeat);
    if (!Number.isInteger(repeat) || repeat < 0 || repeat > 10)
      throw new Error("Repeat must be a whole number from 0 to 10.");
    await api.setEscalation(t.id, { repeat_count: repeat, fallback_topic: copy.fallback.trim(), levels });
    copy = null;
    toast("Ladder saved");
    await load();
  }
  return { load };
}
