// The team's members: role, whether they can be paged, next shift; an
// owner adds, removes and changes roles, and sets the single sign-on groups.
import { api, cachedUsers } from "./api.js";
import { state, isMe } from "./state.js";
import { h, card, fill, badge, toast, field, select } from "./ui.js";
import { form } from "./action.js";
import { memberButtons, roleSelect } from "./teamparts.js";
import { dayText, ago } from "./format.js";

const when = (t) => (t ? ago(t) : "never");

const STATUS = { oncall: ["On call", "ok"], reachable: ["Reachable", ""], unpageable: ["Cannot be paged", "crit"] };

export function membersSection(box, t) {
  const list = h("ul", { class: "list" });
  box.append(list);
  let first = true;

  async function load() {
    const ms = await api.members(t.id);
    if (first) {
      first = false;
      if (t.edit) box.append(await addForm(ms));
      // The group card is extra: the member list draws without it.
      if (state.auth.oidc && state.auth.oidc.enabled)
        ssoCard().then(
          (c) => box.append(c),
          () => {},
        );
    }
    const owners = ms.filter((m) => m.role === "owner").length;
    fill(
      list,
      ...ms.map((m) => {
        const [st, cls] = STATUS[m.status] || [m.status, ""];
        const last = m.role === "owner" && owners === 1;
        const sso = m.source === "oidc";
        return h(
          "li",
          { class: "card" },
          h("div", { class: "row-title" }, m.username, isMe(m.user_id) ? " (you)" : ""),
          h(
            "div",
            { class: "meta" },
            badge(st, cls),
            m.problem ? h("span", { class: "error" }, m.problem) : null,
            badge(m.role === "owner" ? "Owner" : "Member"),
            sso ? badge("SSO", "info") : null,
          ),
          h(
            "div",
            { class: "row-sub" },
            m.next_shift ? "Next shift " + dayText(m.next_shift) : "No shift planned",
            " · Last active " + when(m.last_active_at),
            " · Joined " + dayText(m.joined_at.slice(0, 10)),
          ),
          t.edit && sso
            ? h("p", { class: "muted small" }, "Granted by single sign-on groups: change it in the identity provider.")
            : null,
          t.edit && !sso
            ? h(
                "div",
                { class: "actions" },
                last
                  ? h("span", { class: "muted small" }, "The last owner cannot be removed.")
                  : memberButtons(t.id, t.name, m, load, " Their rota days stay."),
              )
            : null,
        );
      }),
    );
  }

  async function addForm(ms) {
    const inTeam = new Set(ms.map((m) => m.user_id));
    const users = (await cachedUsers()).filter((u) => !inTeam.has(u.id) && !u.disabled_at);
    const who = select(
      "user_id",
      users.map((u) => [u.id, u.username]),
    );
    const role = roleSelect();
    return users.length
      ? form("Add a member", [field("Person", who), field("Role", role)], "Add", async () => {
          await api.setMember(t.id, Number(who.value), role.value);
          who.selectedOptions[0].remove();
          toast("Member added");
          await load();
        })
      : h("p", { class: "muted" }, "Everybody with an account is in this team. New people join through an invite.");
  }

  async function ssoCard() {
    const g = await api.ssoGroups(t.id);
    const mg = h("input", { name: "member_group", value: g.member_group || "", readOnly: !t.edit });
    const og = h("input", { name: "owner_group", value: g.owner_group || "", readOnly: !t.edit });
    const fields = [
      h(
        "p",
        { class: "muted" },
        "People in these identity-provider groups join this team when they sign in. Empty grants nothing.",
      ),
      field("Member group", mg),
      field("Owner group", og),
    ];
    if (!t.edit) return card("Single sign-on groups", fields);
    return form("Single sign-on groups", fields, "Save groups", async () => {
      await api.setSSOGroups(t.id, { member_group: mg.value.trim(), owner_group: og.value.trim() });
      mg.value = mg.value.trim();
      og.value = og.value.trim();
      toast("Groups saved");
    });
  }
  return { load };
}
