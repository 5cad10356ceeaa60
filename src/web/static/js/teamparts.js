// What the team's screens and the administration's team page share: a
// member's role and removal buttons, and the card of a secret shown once.
import { api } from "./api.js";
import { h, fill, button, confirmSheet } from "./ui.js";
import { act, copyButton } from "./action.js";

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

// A secret shown once (a source's address, a check's ping URL): copy it now,
// with what goes with it, until Done.
export function shownOnce(box, { name, what, url, extra, copies, done }) {
  fill(
    box,
    h(
      "section",
      { class: "card once" },
      h("h2", {}, `${name} is ready`),
      h("p", {}, `This ${what} is shown only once. Copy it now: it cannot be shown again.`),
      h("code", { class: "big", "data-url": "" }, url),
      extra,
      h(
        "div",
        { class: "actions" },
        copies.map(([label, text, said]) => copyButton(label, text, said)),
        button("Done", done, "primary"),
      ),
    ),
  );
}
