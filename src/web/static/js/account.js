// The account: topic with a test page, contact methods and rules, browser
// notifications, password, single sign-on, theme, keys, sign out.
// Drawn once per visit: the refresh loop never redraws it, so typing survives.
import { api } from "./api.js";
import { state } from "./state.js";
import { h, card, fill, button, toast } from "./ui.js";
import { act, form } from "./action.js";
import { KEYMAPS, keysText } from "./keys.js";
import { rehearsalLine, sendTestPush } from "./rehearsal.js";

export function mountAccount(el, ctx) {
  const me = state.me;
  const user = me.user;
  ctx.setTitle("Account");

  const topicInput = h("input", {
    name: "ntfy_topic",
    value: user.ntfy_topic || "",
    autocomplete: "off",
    spellcheck: "false",
  });
  const rehearsal = rehearsalLine();
  const testBtn = button(
    "Send a test push",
    () => act(() => sendTestPush(rehearsal), { ok: "Test push sent", busy: testBtn }),
    "",
    { hidden: !user.ntfy_topic },
  );
  const topic = form(
    "Notifications",
    [
      h(
        "p",
        { class: "muted" },
        "Pages go to this ntfy topic. Anybody who knows the topic can read your pages, so pick one that is hard to guess.",
      ),
      h("label", {}, "ntfy topic", topicInput),
      rehearsal,
    ],
    "Save",
    async () => {
      const updated = await api.setNotify(user.id, topicInput.value.trim());
      user.ntfy_topic = updated && updated.ntfy_topic;
      topicInput.value = user.ntfy_topic || "";
      testBtn.hidden = !user.ntfy_topic;
      toast(user.ntfy_topic ? "Topic saved" : "Topic cleared");
      if (contacts) contacts.load().catch(() => {});
    },
  );
  topic.querySelector(".actions").append(testBtn);
  // Contact methods and rules, and browser notifications, come with their
  // modules after the rest of the screen. The topic is the first ntfy method:
  // each follows the other.
  const contactsBox = h("div");
  const browserBox = h("div");
  import("./desktop.js").then((m) => fill(browserBox, m.browserCard())).catch((e) => toast(e.message, true));
  let contacts = null;
  import("./contacts.js")
    .then((m) => {
      contacts = m.contactCards(user.id, {
        self: true,
        onChange: (ms) => {
          const first = ms.find((x) => x.kind === "ntfy");
          user.ntfy_topic = first ? first.address : undefined;
          topicInput.value = user.ntfy_topic || "";
          testBtn.hidden = !user.ntfy_topic;
        },
      });
      fill(contactsBox, contacts.cards);
      return contacts.load();
    })
    .catch((e) => toast(e.message, true));

  const sso = !!(state.auth.oidc && state.auth.oidc.enabled);
  const ssoName = (sso && state.auth.oidc.name) || "SSO";
  let password;
  if ((sso && me.sso_linked) || (!me.has_password && state.auth.password_login === false)) {
    password = card("Password", h("p", {}, "You sign in with single sign-on, so this account has no password."));
  } else {
    const cur = me.has_password
      ? h("input", { type: "password", name: "current_password", autocomplete: "current-password", required: true })
      : null;
    const next = h("input", {
      type: "password",
      name: "password",
      autocomplete: "new-password",
      minlength: 10,
      required: true,
    });
    password = form(
      "Password",
      [
        cur
          ? h("label", {}, "Current password", cur)
          : h("p", { class: "muted" }, "This account has no password yet. Set one to sign in with it."),
        h("label", {}, "New password", next),
      ],
      me.has_password ? "Change password" : "Set password",
      async (f) => {
        const body = { password: next.value };
        if (cur) body.current_password = cur.value;
        await api.setPassword(user.id, body);
        me.has_password = true;
        f.reset();
        toast("Password saved");
      },
    );
  }

  // Linking is a trip through the provider that the server ties to this
  // session; it ends back here, signed in through the provider.
  let link = null;
  if (sso && me.sso_linked) {
    link = card("Single sign-on", h("p", {}, `You sign in with ${ssoName}.`));
  } else if (sso) {
    const linkBtn = button(
      "Link single sign-on",
      () =>
        act(
          async () => {
            const { url } = await api.linkSSO();
            location.assign(url);
          },
          { busy: linkBtn },
        ),
      "primary",
    );
    link = card(
      "Single sign-on",
      h(
        "p",
        { class: "muted" },
        `Link this account to ${ssoName} to sign in with it. From then on you sign in only with ${ssoName}, and the password is removed.`,
      ),
      h("div", { class: "actions" }, linkBtn),
    );
  }

  const theme = window.mirvakTheme ? window.mirvakTheme.get() : "system";
  const themeButtons = ["system", "light", "dark"].map((t) =>
    h(
      "button",
      {
        type: "button",
        class: "chip",
        "aria-pressed": String(t === theme),
        "data-theme-choice": t,
        onclick: () => {
          if (window.mirvakTheme) window.mirvakTheme.set(t);
          for (const b of themeButtons)
            b.setAttribute("aria-pressed", String(b === themeButtons[["system", "light", "dark"].indexOf(t)]));
        },
      },
      { system: "System", light: "Light", dark: "Dark" }[t],
    ),
  );

  fill(
    el,
    card(user.username, h("p", { class: "muted" }, user.email)),
    topic,
    contactsBox,
    browserBox,
    password,
    link,
    card("Theme", h("div", { class: "seg", role: "group", "aria-label": "Theme" }, themeButtons)),
    h(
      "section",
      { class: "card desktop-only" },
      h("h2", {}, "Keyboard"),
      h(
        "table",
        {},
        h(
          "tbody",
          {},
          [...KEYMAPS.queue, ...KEYMAPS.shell, ...KEYMAPS.incident].map((k) =>
            h("tr", {}, h("td", {}, h("kbd", {}, keysText(k))), h("td", {}, k.label)),
          ),
        ),
      ),
    ),
    h(
      "div",
      { class: "actions" },
      button("Sign out", () => ctx.signOut(), "danger wide"),
    ),
  );
  return {};
}
