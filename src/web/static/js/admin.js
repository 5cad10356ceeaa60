// Instance administration: overview, teams, users and settings.
import { api } from "./api.js";
import { state } from "./state.js";
import { refused, userActions, userMarks } from "./adminparts.js";
import { h, card, fill, empty, toast, field, select, tabs } from "./ui.js";
import { form } from "./action.js";
import { plural } from "./format.js";
import { undeliveredCard } from "./undelivered.js";

const SUBS = [
  ["/admin", "Overview"],
  ["/admin/teams", "Teams"],
  ["/admin/users", "Users"],
  ["/admin/settings", "Settings"],
];
export function mountAdmin(el, route, ctx) {
  const path = route.sub ? "/admin/" + route.sub : "/admin";
  ctx.setTitle(route.sub ? SUBS.find((s) => s[0] === path)[1] : "Administration");
  if (!state.me.user.is_admin) return refused(el);
  const box = h("div");
  fill(el, tabs(SUBS, path), box);
  const load = { "": overview, teams, users, settings }[route.sub || ""](box, ctx);
  const first = load().catch((e) => fill(box, empty("Cannot load", e.message)));
  // Settings are drawn once per visit: the loop never redraws typing away.
  return route.sub === "settings" ? {} : { refresh: () => first.then(load) };
}

function overview(box) {
  return async () => {
    const [ts, us, lost] = await Promise.all([api.adminTeams(), api.users(), api.undeliveredPages()]);
    const tile = (n, lbl, href) =>
      h(
        href ? "a" : "div",
        { class: "tile" + (href ? " link" : ""), href },
        h("div", { class: "num" }, String(n)),
        h("div", { class: "lbl" }, lbl),
      );
    fill(
      box,
      h(
        "div",
        { class: "tiles" },
        tile(ts.length, "Teams", "/admin/teams"),
        tile(us.length, "People", "/admin/users"),
        tile(us.filter((u) => u.is_admin).length, "Administrators"),
        tile(us.filter((u) => u.disabled_at).length, "Disabled accounts"),
        tile(
          ts.reduce((n, t) => n + t.open_incidents, 0),
          "Open incidents",
        ),
      ),
      undeliveredCard(lost),
    );
  };
}

function teams(box, ctx) {
  const list = h("ul", { class: "list" });
  const name = h("input", { name: "name", required: true, autocomplete: "off" });
  box.append(
    form("Create a team", [field("Name", name)], "Create", async () => {
      const t = await api.createTeam(name.value.trim());
      toast("Team created");
      await ctx.reloadTeams();
      ctx.navigate(`/admin/teams/${t.id}`);
    }),
    list,
  );
  return async () => {
    const ts = await api.adminTeams();
    fill(
      list,
      ...(ts.length
        ? ts.map((t) =>
            h(
              "li",
              {},
              h(
                "a",
                { class: "row", href: `/admin/teams/${t.id}` },
                h("div", { class: "row-title" }, t.name),
                h(
                  "div",
                  { class: "row-sub" },
                  `${plural(t.members, "member", "members")} · ${plural(t.open_incidents, "open incident", "open incidents")}`,
                  t.oidc_member_group || t.oidc_owner_group ? " · SSO groups" : "",
                ),
              ),
            ),
          )
        : [empty("No teams", "Create the first team above.")]),
    );
  };
}

function users(box) {
  const list = h("ul", { class: "list" });
  box.append(h("p", { class: "muted" }, "People are added only by inviting them into a team."), list);
  const load = async () => {
    const us = await api.users();
    fill(
      list,
      ...us.map((u) =>
        h(
          "li",
          { class: "card" },
          h("a", { class: "row-title", href: `/admin/users/${u.id}` }, u.username),
          h("div", { class: "row-sub" }, u.email),
          h("div", { class: "meta" }, userMarks(u)),
          userActions(u, load),
        ),
      ),
    );
  };
  return load;
}

const NAMES = {
  notify_repeat_seconds: "Page again after",
  stale_after_seconds: "Resolve silent alerts after",
  archive_after_seconds: "Archive resolved after",
};
const UNITS = [
  [86400, "days"],
  [3600, "hours"],
  [60, "minutes"],
];

// The largest of days, hours and minutes that divides the value evenly.
export function unitFor(seconds) {
  return (UNITS.find(([u]) => seconds > 0 && seconds % u === 0) || UNITS[2])[0];
}

function settings(box) {
  return async () => {
    const s = await api.settings();
    const rows = Object.entries(s.editable).map(([key, v]) => {
      const unit = unitFor(v.seconds);
      const num = h("input", {
        type: "number",
        name: key,
        min: 0,
        step: "any",
        value: v.seconds / unit,
        required: true,
        "aria-label": NAMES[key] || key,
      });
      const sel = select(
        key + "_unit",
        UNITS.map(([u, n]) => [u, n]),
        unit,
      );
      sel.setAttribute("aria-label", (NAMES[key] || key) + ", unit");
      return {
        key,
        num,
        sel,
        el: h(
          "div",
          { class: "setting" },
          h("div", { class: "row-title" }, NAMES[key] || key),
          h("div", { class: "muted small" }, v.description),
          h("div", { class: "toolbar" }, num, sel),
        ),
      };
    });
    const mode = s.choices.signup_mode;
    const signup = select(
      "signup_mode",
      mode.options.map((o) => [o, { invite_only: "Invite only", open: "Open" }[o] || o]),
      mode.value,
    );
    fill(
      box,
      form(
        "Settings",
        [rows.map((r) => r.el), field("Sign-up", signup), h("p", { class: "muted small" }, mode.description)],
        "Save settings",
        async () => {
          const body = { signup_mode: signup.value };
          for (const r of rows) body[r.key] = Math.round(Number(r.num.value) * Number(r.sel.value));
          await api.setSettings(body);
          toast("Settings saved");
        },
      ),
      card(
        "From the environment",
        h("p", { class: "muted small" }, "Set where the server starts; read-only here."),
        h(
          "table",
          {},
          h(
            "tbody",
            {},
            Object.entries(s.from_env).map(([k, v]) =>
              h("tr", {}, h("th", {}, k), h("td", {}, v === "" ? "(unset)" : v)),
            ),
          ),
        ),
      ),
    );
  };
}
