// A team's rotations: each with its members in turn, its shift, zone,
// layer and restriction and the next hand-offs; an owner adds and deletes.
import { api } from "./api.js";
import { h, button, toast, field, check } from "./ui.js";
import { act, form } from "./action.js";
import { clock, todayUTC } from "./format.js";

// The part of the rota screen: el to place, draw(rotations) on each load,
// addForm(members) once the team's members are known; load() reloads the rota.
export function rotationsPart(t, load) {
  const list = h("div", {});
  const el = h("section", { class: "rotations" }, h("h2", {}, "Rotations"), list);

  function drawRotations(rots) {
    const restriction = (r) =>
      r.restrict ? ` · ${r.restrict.days.join(", ")} ${r.restrict.from}–${r.restrict.to}` : "";
    list.replaceChildren(
      rots.length
        ? h(
            "ul",
            { class: "list" },
            rots.map((r) =>
              h(
                "li",
                { class: "card rotation" },
                h("div", { class: "row-title" }, r.name),
                h(
                  "div",
                  { class: "small muted" },
                  `Every ${r.shift} from ${r.start.replace("T", " ")} ${r.time_zone} · layer ${r.layer}${restriction(r)}`,
                ),
                h(
                  "div",
                  {},
                  r.members.map((m, i) => [
                    i ? ", " : "",
                    m.username,
                    m.disabled ? h("span", { class: "warn" }, " (disabled: skipped)") : null,
                  ]),
                ),
                r.next_handoffs.length
                  ? h(
                      "div",
                      { class: "small" },
                      "Next hand-offs: ",
                      r.next_handoffs
                        .slice(0, 3)
                        .map((x, i) => [
                          i ? "; " : "",
                          h("time", { datetime: x.start }, clock(x.start)),
                          " ",
                          x.username || "nobody",
                        ]),
                    )
                  : null,
                t.edit
                  ? button(
                      "Delete",
                      () => act(() => api.deleteRotation(t.id, r.id), { ok: "Rotation deleted", after: load }),
                      "small danger",
                    )
                  : null,
              ),
            ),
          )
        : h("p", { class: "muted" }, "No rotation: only the day entries above put somebody on call."),
    );
  }

  // Members in turn order, the shift, the first hand-off in its zone, the
  // layer and an optional restriction; the server checks every field.
  function rotationForm(people) {
    const name = h("input", { name: "name", required: true, value: "primary" });
    const members = h("input", {
      name: "members",
      required: true,
      placeholder: people
        .map((m) => m.username)
        .slice(0, 3)
        .join(", "),
    });
    const shift = h("input", { name: "shift", required: true, value: "1w" });
    const start = h("input", { type: "datetime-local", name: "start", required: true, value: todayUTC() + "T09:00" });
    const zone = h("input", {
      name: "time_zone",
      required: true,
      value: Intl.DateTimeFormat().resolvedOptions().timeZone,
    });
    const layer = h("input", { type: "number", name: "layer", step: 1, value: 0 });
    const limit = h("input", { type: "checkbox", name: "restrict" });
    const from = h("input", { type: "time", name: "from", value: "09:00" });
    const to = h("input", { type: "time", name: "to", value: "17:00" });
    const days = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"].map((d, i) => [
      d,
      h("input", { type: "checkbox", name: "day_" + d, checked: i < 5 }),
    ]);
    return h(
      "details",
      { class: "card" },
      h("summary", {}, "Add a rotation"),
      form(
        null,
        [
          field("Name", name),
          field("Members in turn order (user names, comma-separated)", members),
          field("Shift (12h, 1d, 1w)", shift),
          field("First hand-off (local time)", start),
          field("Time zone", zone),
          field("Layer (higher wins)", layer),
          check("Only on some days and hours", limit),
          h(
            "div",
            { class: "days" },
            days.map(([d, c]) => check(d, c)),
          ),
          field("From", from),
          field("To", to),
        ],
        "Add",
        async () => {
          const byName = new Map(people.map((m) => [m.username, m.user_id]));
          const names = members.value
            .split(",")
            .map((x) => x.trim())
            .filter(Boolean);
          const unknown = names.filter((x) => !byName.has(x));
          if (unknown.length) throw new Error(`Not a member: ${unknown.join(", ")}.`);
          const body = {
            name: name.value.trim(),
            user_ids: names.map((x) => byName.get(x)),
            shift: shift.value.trim(),
            start: start.value.slice(0, 16),
            time_zone: zone.value.trim(),
            layer: Number(layer.value || 0),
          };
          if (limit.checked)
            body.restrict = { days: days.filter(([, c]) => c.checked).map(([d]) => d), from: from.value, to: to.value };
          await api.createRotation(t.id, body);
          toast("Rotation added");
          await load();
        },
        "",
      ),
    );
  }

  return { el, draw: drawRotations, addForm: (people) => el.append(rotationForm(people)) };
}
