// What the administration screens share: the refusal a non-administrator
// sees, and a person's marks and actions.
import { api } from "./api.js";
import { isMe } from "./state.js";
import { h, fill, button, badge, confirmSheet } from "./ui.js";
import { act } from "./action.js";

export const REFUSED = "Administration is for system administrators. Ask one for access.";

// The page of a non-administrator: the server refuses anyway.
export function refused(el) {
  fill(el, h("p", { class: "card" }, REFUSED));
  return {};
}

// Grant or withdraw administration, disable or enable: never for oneself.
// Administration granted by single sign-on can be withdrawn too; the next
// sign-in grants it again only if the groups still say so.
export function userActions(u, done) {
  if (isMe(u.id)) return null;
  const on = !u.disabled_at;
  return h(
    "div",
    { class: "actions" },
    button(u.is_admin ? "Revoke admin" : "Make admin", () =>
      act(() => api.setAdmin(u.id, !u.is_admin), { ok: u.is_admin ? "Admin revoked" : "Admin granted", after: done }),
    ),
    button(
      on ? "Disable" : "Enable",
      async () => {
        const ok = await confirmSheet(
          on ? "Disable account" : "Enable account",
          on
            ? `Disable ${u.username}? They are signed out everywhere, cannot sign in and are not paged until enabled again.`
            : `Enable ${u.username}? They can sign in again.`,
          on ? "Disable" : "Enable",
          on,
        );
        if (ok)
          await act(() => api.setDisabled(u.id, on), { ok: on ? "Account disabled" : "Account enabled", after: done });
      },
      on ? "danger" : "",
    ),
  );
}

export function userMarks(u) {
  return [
    u.is_admin ? badge(u.admin_source === "oidc" ? "Admin · SSO" : "Admin", "info") : null,
    u.disabled_at ? badge("Disabled", "crit") : null,
    isMe(u.id) ? badge("You") : null,
  ];
}
