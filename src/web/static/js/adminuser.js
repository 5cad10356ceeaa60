// One person, for administrators: teams and roles, add to a team, set a
// password, delete. Drawn after each change only, so typing survives.
import { api } from "./api.js";
import { state, isMe } from "./state.js";
import { h, card, fill, button, badge, empty, toast, field, select, confirmSheet } from "./ui.js";
import { form, act } from "./action.js";
import { refused, userActions, userMarks } from "./adminparts.js";
import { contactCards } from "./contacts.js";
import { roleSelect } from "./teamparts.js";

export function mountAdminUser(el, id, ctx) {
  ctx.setTitle("Person");
  if (!state.me.user.is_admin) return refused(el);
  const top = h("div");
  const pw = h("input", {
    type: "password",
    name: "password",
    autocomplete: "new-password",
    minlength: 10,
    required: true,
  });
  const contacts = contactCards(id);
  fill(el, top);

  async function load() {
    const [us, mine, all] = await Promise.all([api.users(), api.userTeams(id), api.adminTeams()]);
    const u = us.find((x) => x.id === id);
    if (!u) return fill(top, empty("No such person", "This account does not exist."));
    ctx.setTitle(u.username);
    const inTeam = new Set(mine.map((t) => t.id));
    const others = all.filter((t) => !inTeam.has(t.id));
    const team = select(
      "team",
      others.map((t) => [t.id, t.name]),
    );
    const role = roleSelect();
    fill(
      top,
      card(
        u.username,
        h("p", { class: "muted" }, u.email),
        h("div", { class: "meta" }, userMarks(u)),
        userActions(u, load),
      ),
      card(
        "Teams",
        mine.length
          ? h(
              "ul",
              { class: "list" },
              mine.map((t) =>
                h(
                  "li",
                  {},
                  h("a", { href: `/admin/teams/${t.id}` }, t.name),
                  " ",
                  badge(t.role === "owner" ? "Owner" : "Member"),
                  t.source === "oidc" ? [" ", badge("SSO", "info")] : null,
                ),
              ),
            )
          : h("p", { class: "muted" }, "Not in any team."),
      ),
      others.length
        ? form("Add to a team", [field("Team", team), field("Role", role)], "Add", async () => {
            await api.setMember(Number(team.value), id, role.value);
            toast("Added to the team");
            await load();
          })
        : null,
      contacts.cards,
      pwForm,
      isMe(id)
        ? null
        : h(
            "div",
            { class: "actions" },
            button(
              "Delete account",
              async () => {
                if (
                  await confirmSheet(
                    "Delete account",
                    `Delete ${u.username} for good? Their sessions, keys, memberships and rota days go with it.`,
                    "Delete",
                  )
                ) {
                  await act(async () => {
                    await api.deleteUser(id);
                    ctx.navigate("/admin/users", true);
                  }, "Account deleted");
                }
              },
              "danger wide",
            ),
          ),
    );
  }

  const pwForm = form(
    "Set a password",
    [h("p", { class: "muted" }, "Signs the person out everywhere."), field("New password", pw)],
    "Set password",
    async (f) => {
      await api.setPassword(id, { password: pw.value });
      f.reset();
      toast("Password set");
    },
  );
  load()
    .then(() => contacts.load())
    .catch((e) => fill(top, empty("Cannot load this person", e.message)));
  return {};
}
