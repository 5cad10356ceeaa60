// What the team's screens and the administration's team page share: the
// role picker, a member's role and removal buttons, and the card of a
// secret shown once with the list it belongs to.
import { api } from "./api.js";
import { h, fill, button, confirmSheet, select } from "./ui.js";
import { act, copyButton } from "./action.js";

// The role a person is given in a team.
export const roleSelect = () =>
  select("role", [
    ["member", "Member"],
    ["owner", "Owner"],
  ]);

// "Make owner" / "Make member" and "Remove" (asked first); after(): a reload.
export function memberButtons(teamID, teamName, m, after, removeText = "") {
  const other = m.role === "owner" ? "member" : "owner";
  return [
    button(m.role === "owner" ? "Make member" : "Make owner", () =>
      act(() => api.setMember(teamID, m.user_id, other), { ok: "Role changed", after }),
    ),
    button(
      "Remove",
      async () => {
        if (await confirmSheet("Remove member", `Remove ${m.username} from ${teamName}?${removeText}`, "Remove")) {
          await act(() => api.removeMember(teamID, m.user_id), { ok: "Member removed", after });
        }
      },
      "danger",
    ),
  ];
}

// A secret shown once (a source's address, a check's ping URL): its
// absolute URL and what goes with it (heading, the text made of the URL in
// a <pre> marked attr, its copy button's label and toast), until Done.
export function shownOnce(box, { name, what, path, heading, attr, text, copy: [label, said] }, done) {
  const url = new URL(path, location.origin).href;
  const more = text(url);
  fill(
    box,
    h(
      "section",
      { class: "card once" },
      h("h2", {}, `${name} is ready`),
      h("p", {}, `This ${what} is shown only once. Copy it now: it cannot be shown again.`),
      h("code", { class: "big", "data-url": "" }, url),
      h("h3", {}, heading),
      h("pre", { [attr]: "" }, more),
      h(
        "div",
        { class: "actions" },
        copyButton("Copy URL", url, "URL copied"),
        copyButton(label, more, said),
        button("Done", done, "primary"),
      ),
    ),
  );
}

// A team's list of things whose secret is shown once when created (alert
// sources, checks): above the list, for owners, the form to add one, and
// after creating it the secret's card until Done. addForm(created) returns
// the form, which calls created(thing) with what the server answered;
// secret(thing) says what shownOnce shows of it; draw(list, load) fills
// the list.
export function createdOnceSection(box, t, { addForm, secret, draw }) {
  const top = h("div");
  const list = h("ul", { class: "list" });
  box.append(top, list);
  let created = null; // shown once: kept until "Done", never fetched again
  const load = () => draw(list, load);

  function drawTop() {
    if (created) {
      shownOnce(top, { name: created.name, ...secret(created) }, () => {
        created = null;
        drawTop();
      });
    } else if (t.edit) {
      fill(
        top,
        addForm(async (thing) => {
          created = thing;
          drawTop();
          await load();
        }),
      );
    }
  }
  drawTop();
  return { load };
}
