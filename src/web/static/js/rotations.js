// A team's rotations: each with its members in turn, its shift, zone,
// layer and restriction and the next hand-offs; an owner adds one (members
// picked from the team in turn order, the next hand-offs previewed in the
// browser as they are typed, as the server will count them) and deletes.
import { api } from "./api.js";
import { h, fill, button, toast, field, check, select } from "./ui.js";
import { act, form } from "./action.js";
import { clock, todayUTC, iso } from "./format.js";
import { nextHandoffs } from "./schedule.js";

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
    const shift = h("input", { name: "shift", required: true, value: "1w", oninput: () => preview() });
    const start = h("input", {
      type: "datetime-local",
      name: "start",
      required: true,
      value: todayUTC() + "T09:00",
      oninput: () => preview(),
    });
    const zone = h("input", {
      name: "time_zone",
      required: true,
      value: Intl.DateTimeFormat().resolvedOptions().timeZone,
      spellcheck: "false",
      oninput: () => preview(),
    });
    const layer = h("input", { type: "number", name: "layer", step: 1, value: 0 });
    const limit = h("input", { type: "checkbox", name: "restrict" });
    const from = h("input", { type: "time", name: "from", value: "09:00" });
    const to = h("input", { type: "time", name: "to", value: "17:00" });
    const days = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"].map((d, i) => [
      d,
      h("input", { type: "checkbox", name: "day_" + d, checked: i < 5 }),
    ]);
    // The turns: members of the team in order, a person as often as wanted.
    const turns = [];
    const pick = select(
      "member",
      people.map((m) => [m.user_id, m.username]),
    );
    pick.setAttribute("aria-label", "Member to add");
    const list = h("ol", { class: "turns", "aria-label": "Turns" });
    const shown = h("div", { class: "preview", role: "status" });
    const who = (id) => (people.find((m) => m.user_id === id) || { username: `user #${id}` }).username;

    function drawTurns() {
      fill(
        list,
        turns.map((id, i) =>
          h(
            "li",
            {},
            h("span", {}, who(id)),
            i ? button("↑", () => move(i), "small", { "aria-label": `Move ${who(id)} (turn ${i + 1}) up` }) : null,
            button("✕", () => remove(i), "small", { "aria-label": `Remove ${who(id)} (turn ${i + 1})` }),
          ),
        ),
      );
      if (!turns.length)
        list.append(h("li", { class: "muted" }, "Nobody yet: add members in the order they take turns."));
      preview();
    }
    const move = (i) => {
      [turns[i - 1], turns[i]] = [turns[i], turns[i - 1]];
      drawTurns();
    };
    const remove = (i) => {
      turns.splice(i, 1);
      drawTurns();
    };

    // The next hand-offs as the server will count them, before saving.
    function preview() {
      const tz = zone.value.trim();
      const next = nextHandoffs(
        { start: start.value.slice(0, 16), shift: shift.value, time_zone: tz, count: turns.length },
        Date.now(),
        4,
      );
      if (!next) {
        fill(
          shown,
          h(
            "p",
            { class: "muted" },
            "The next hand-offs show here once there are members, a shift of at least 1h, a first hand-off and a known zone.",
          ),
        );
        return;
      }
      const at = new Intl.DateTimeFormat([], {
        timeZone: tz,
        weekday: "short",
        month: "short",
        day: "numeric",
        hour: "2-digit",
        minute: "2-digit",
      });
      fill(
        shown,
        h("h3", {}, `Next hand-offs (${tz})`),
        h(
          "ul",
          { class: "list" },
          next.map((x) =>
            h("li", {}, h("time", { datetime: iso(x.start) }, at.format(x.start)), " → ", who(turns[x.index])),
          ),
        ),
      );
    }

    const body = () => ({
      name: name.value.trim(),
      user_ids: [...turns],
      shift: shift.value.trim(),
      start: start.value.slice(0, 16),
      time_zone: zone.value.trim(),
      layer: Number(layer.value || 0),
      ...(limit.checked
        ? { restrict: { days: days.filter(([, c]) => c.checked).map(([d]) => d), from: from.value, to: to.value } }
        : {}),
    });
    const added = h(
      "details",
      { class: "card" },
      h("summary", {}, "Add a rotation"),
      form(
        null,
        [
          field("Name", name),
          h(
            "fieldset",
            { class: "turns-box" },
            h("legend", {}, "Members in turn order"),
            list,
            h(
              "div",
              { class: "toolbar" },
              pick,
              button("Add to the turns", () => {
                turns.push(Number(pick.value));
                drawTurns();
              }),
            ),
          ),
          field("Shift (12h, 1d, 1w)", shift),
          field("First hand-off (local time)", start),
          field("Time zone", zone),
          shown,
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
          if (!turns.length) throw new Error("Add at least one member to the turns.");
          await api.createRotation(t.id, body());
          toast("Rotation added");
          turns.length = 0;
          drawTurns();
          await load();
        },
        "",
      ),
    );
    drawTurns();
    return added;
  }

  return { el, draw: drawRotations, addForm: (people) => el.append(rotationForm(people)) };
}
