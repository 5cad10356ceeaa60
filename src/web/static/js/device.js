// Approving a terminal's sign-in. A code once decided is not offered again:
// the address loses it, and this page view remembers it.
import { api } from "./api.js";
import { state } from "./state.js";
import { h, card, fill, button, field } from "./ui.js";
import { act, form } from "./action.js";

const decided = new Set();
const shown = (code) => code.trim().toUpperCase();

export function mountDevice(el, ctx) {
  ctx.setTitle("Approve a sign-in");
  const code = new URLSearchParams(location.search).get("code") || "";
  if (!code.trim() || decided.has(shown(code))) {
    const input = h("input", {
      name: "code",
      required: true,
      autocomplete: "off",
      autocapitalize: "characters",
      spellcheck: "false",
      placeholder: "XXXX-XXXX",
    });
    fill(
      el,
      form(
        "Approve a sign-in",
        [h("p", {}, "Enter the code your terminal shows."), field("Code", input)],
        "Continue",
        async () => ctx.navigate("/device?code=" + encodeURIComponent(input.value.trim())),
      ),
    );
    return {};
  }
  const u = state.me.user;
  const err = h("p", { class: "error", role: "alert", hidden: true });
  const box = card(
    "Approve a sign-in",
    h("p", {}, "You are signed in as ", h("strong", {}, u.username), u.email ? ` (${u.email})` : "", "."),
    h("p", {}, "Code ", h("strong", { class: "code" }, shown(code))),
    h(
      "p",
      { class: "warn" },
      "Approve only a sign-in you started yourself, on a terminal in front of you: it gets your access.",
    ),
    err,
    h(
      "div",
      { class: "actions" },
      button("Approve", () => decide("approve"), "primary"),
      button("Refuse", () => decide("deny"), "danger"),
    ),
  );
  fill(el, box);

  function decide(what) {
    return act(
      async () => {
        await api.device(what, code);
        decided.add(shown(code));
        history.replaceState(history.state, "", "/device");
        fill(
          box,
          ...(what === "approve"
            ? [
                h("h2", {}, "Approved"),
                h("p", {}, "You can go back to your terminal. It signs in within a few seconds."),
              ]
            : [h("h2", {}, "Refused"), h("p", {}, "The terminal is not signed in.")]),
        );
      },
      { busy: box, errorEl: err },
    );
  }
  return {};
}
