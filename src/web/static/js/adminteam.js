// One team, for administrators (member or not): rename, members with role
// toggles, invites (the link shown once, until the page is left), delete.
import { api } from "./api.js";
import { state } from "./state.js";
import { h, card, fill, button, badge, empty, toast, field, confirmSheet } from "./ui.js";
import { form, act, copyButton } from "./action.js";
import { clock, plural } from "./format.js";
import { refused } from "./adminparts.js";
import { memberButtons, roleSelect } from "./teamparts.js";

function inviteState(i, now = Date.now()) {
  if (i.revoked) return "Revoked";
  if (i.uses >= i.max_uses) return "Used";
  if (Date.parse(i.expires_at) <= now) return "Expired";
  return "";
}

export function mountAdminTeam(el, id, ctx) {
  ctx.setTitle("Team");
  if (!state.me.user.is_admin) return refused(el);
  let link = null;
  const top = h("div");
  fill(el, top);

  async function load() {
    const [{ team, members }, invites] = await Promise.all([api.adminTeam(id), api.invites(id)]);
    ctx.setTitle(team.name);
    const name = h("input", { name: "name", value: team.name, required: true });
    const role = roleSelect();
    const owners = members.filter((m) => m.role === "owner").length;
    fill(
      top,
      form("Name", [field("Team name", name)], "Rename", async () => {
        await api.renameTeam(id, name.value.trim());
        toast("Team renamed");
        await ctx.reloadTeams();
        await load();
      }),
      card(
        "Members",
        h(
          "p",
          { class: "muted" },
          `${plural(team.open_incidents, "open incident", "open incidents")}`,
          team.oidc_member_group ? ` · member group ${team.oidc_member_group}` : "",
          team.oidc_owner_group ? ` · owner group ${team.oidc_owner_group}` : "",
        ),
        members.length
          ? h(
              "ul",
              { class: "list" },
              members.map((m) =>
                h(
                  "li",
                  { class: "card" },
                  h("a", { class: "row-title", href: `/admin/users/${m.user_id}` }, m.username),
                  " ",
                  badge(m.role === "owner" ? "Owner" : "Member"),
                  m.source === "oidc" ? [" ", badge("SSO", "info")] : null,
                  m.source === "oidc" || (m.role === "owner" && owners === 1)
                    ? null
                    : h("div", { class: "actions" }, memberButtons(id, team.name, m, load)),
                ),
              ),
            )
          : h("p", { class: "muted" }, "Nobody yet: invite somebody below."),
      ),
      card(
        "Invites",
        link
          ? h(
              "div",
              { class: "once" },
              h("p", {}, "Send this link to the person you invite. It is shown only now and works once."),
              h("code", { class: "big", "data-invite": "" }, link),
              h("div", { class: "actions" }, copyButton("Copy link", link, "Link copied")),
            )
          : null,
        form(
          null,
          [field("Role of the invited person", role)],
          "Create invite",
          async () => {
            const inv = await api.createInvite(id, role.value);
            link = new URL(inv.url, location.origin).href;
            await load();
          },
          "",
        ),
        invites.length
          ? h(
              "ul",
              { class: "list" },
              invites.map((i) => {
                const st = inviteState(i);
                return h(
                  "li",
                  { class: "row" },
                  `${i.role === "owner" ? "Owner" : "Member"} invite · created ${clock(i.created_at)} · `,
                  st
                    ? badge(st)
                    : [
                        `open until ${clock(i.expires_at)} `,
                        button(
                          "Revoke",
                          () => act(() => api.revokeInvite(id, i.id), { ok: "Invite revoked", after: load }),
                          "danger",
                        ),
                      ],
                );
              }),
            )
          : null,
      ),
      h(
        "div",
        { class: "actions" },
        button(
          "Delete team",
          async () => {
            if (
              await confirmSheet(
                "Delete team",
                `Delete ${team.name} with its rota, ladder, alert sources, switches and incidents? This cannot be undone.`,
                "Delete",
              )
            ) {
              await act(async () => {
                await api.deleteTeam(id);
                await ctx.reloadTeams();
                ctx.navigate("/admin/teams", true);
              }, "Team deleted");
            }
          },
          "danger wide",
        ),
      ),
    );
  }
  load().catch((e) => fill(top, empty(e.status === 404 ? "No such team" : "Cannot load this team", e.message)));
  return {};
}
