// A person's contact methods and notification rules, on their own account
// and on an administrator's view of them. Drawn after each change only, so
// that typing survives the refresh loop.
import { api } from "./api.js";
import { h, fill, button, badge, toast, field, select, showError } from "./ui.js";
import { act, form, secretOnce, deleteButton } from "./action.js";

export const KIND_NAMES = { ntfy: "ntfy topic", email: "E-mail", webhook: "Webhook" };
const ADDRESS_LABELS = { ntfy: "Topic", email: "Address", webhook: "URL (http or https)" };

// What a method still needs before pages may use it.
function waiting(m) {
  if (m.verified) return null;
  return m.kind === "email"
    ? "Enter the six-digit code sent to this address."
    : "Send a test delivery: it becomes usable when the receiver answers.";
}

const methodName = (m) => `${KIND_NAMES[m.kind] || m.kind} ${m.address}`;

// The cards for one person: their methods, then their rules. onChange runs
// after the methods changed (the account's topic field follows the first topic).
export function contactCards(userID, { self = false, onChange = () => {} } = {}) {
  const your = self ? "your" : "their";
  const methodsCard = h("section", { class: "card", "aria-labelledby": "contact-methods-title" });
  const rulesCard = h("section", { class: "card", "aria-labelledby": "notification-rules-title" });
  let methods = [];
  let secret = null; // a new webhook's signing secret: shown until "Done", never fetched again

  async function load() {
    const [ms, rules] = await Promise.all([api.contactMethods(userID), api.notificationRules(userID)]);
    methods = ms;
    drawMethods();
    drawRules(rules);
  }

  async function changed(message) {
    if (message) toast(message);
    await load();
    onChange(methods);
  }

  function drawMethods() {
    const kind = select("kind", Object.entries(KIND_NAMES));
    const address = h("input", { name: "address", required: true, autocomplete: "off", spellcheck: "false" });
    const addressLabel = h("span", {}, ADDRESS_LABELS.ntfy);
    kind.addEventListener("change", () => {
      addressLabel.textContent = ADDRESS_LABELS[kind.value];
    });
    const add = form(
      "Add a contact method",
      [field("Kind", kind), h("label", {}, addressLabel, address)],
      "Add method",
      async () => {
        const m = await api.addContactMethod(userID, kind.value, address.value.trim());
        if (m.secret) secret = { method: m, value: m.secret };
        await changed(m.kind === "email" ? "Code sent: enter it below" : "Contact method added");
      },
      "",
    );
    fill(
      methodsCard,
      h("h2", { id: "contact-methods-title" }, "Contact methods"),
      h(
        "p",
        { class: "muted" },
        `Where pages can reach ${self ? "you" : "this person"}. A method is used only once it is usable: an e-mail address after its code, a webhook after a test delivery.`,
      ),
      secret ? secretCard() : null,
      methods.length ? h("ul", { class: "list" }, methods.map(methodRow)) : h("p", {}, "No contact methods yet."),
      add,
    );
  }

  function secretCard() {
    return secretOnce(
      "h3",
      `Signing secret of ${secret.method.address}`,
      "This secret is shown only once. Copy it now: the receiver checks each delivery's webhook-signature with it.",
      secret.value,
      () => {
        secret = null;
        drawMethods();
      },
    );
  }

  function methodRow(m) {
    const err = h("p", { class: "error", role: "alert", hidden: true });
    const parts = [
      h("div", { class: "row-title" }, KIND_NAMES[m.kind] || m.kind, " ", h("span", { class: "mono" }, m.address)),
      h(
        "div",
        { class: "meta" },
        m.verified ? badge("Usable", "ok") : badge("Not usable yet", "warn"),
        waiting(m) ? h("span", {}, waiting(m)) : null,
      ),
    ];
    const actions = h("div", { class: "actions" });
    if (m.kind === "email" && !m.verified) {
      const code = h("input", {
        name: "code",
        inputmode: "numeric",
        autocomplete: "one-time-code",
        maxlength: 6,
        required: true,
        "aria-label": `Code for ${m.address}`,
      });
      const f = h(
        "form",
        { class: "inline" },
        code,
        h("button", { type: "submit", class: "button primary" }, "Verify"),
      );
      f.addEventListener("submit", (e) => {
        e.preventDefault();
        run(
          err,
          f.querySelector("button"),
          () => api.verifyContactMethod(userID, m.id, code.value.trim()),
          "Address verified",
        );
      });
      parts.push(f);
    }
    if (m.kind === "webhook") {
      const b = button("Send test delivery", () =>
        run(err, b, () => api.testContactMethod(userID, m.id), "Test delivery answered"),
      );
      actions.append(b);
    }
    actions.append(
      deleteButton(
        "Delete contact method",
        `Delete ${methodName(m)}? Rules that use it lose that step.`,
        () => api.deleteContactMethod(userID, m.id),
        { ok: "Contact method deleted", after: changed },
      ),
    );
    return h("li", { class: "card", "data-method": m.id }, parts, err, actions);
  }

  // One change to a method: its refusal shows at the method, as the server
  // says it; once done, the methods are drawn again.
  async function run(err, btn, fn, ok) {
    if (await act(fn, { ok, busy: btn || undefined, errorEl: err })) await changed();
  }

  // ---- rules ---------------------------------------------------------------

  function drawRules(saved) {
    const steps = saved.map((r) => ({ method: r.contact_method_id, delay: r.delay }));
    const list = h("ol", { class: "list steps" });
    const formErr = h("p", { class: "error", role: "alert", hidden: true });
    const stepErrs = [];

    const options = () => methods.map((m) => [m.id, methodName(m) + (m.verified ? "" : " (not usable yet)")]);
    function drawSteps() {
      stepErrs.length = 0;
      fill(
        list,
        steps.map((s, i) => {
          const method = select("contact_method_id", options(), s.method);
          method.setAttribute("aria-label", `Step ${i + 1}: contact method`);
          method.addEventListener("change", () => {
            s.method = Number(method.value);
          });
          const delay = h("input", {
            name: "delay",
            value: s.delay,
            spellcheck: "false",
            size: 6,
            "aria-label": `Step ${i + 1}: after`,
          });
          delay.addEventListener("input", () => {
            s.delay = delay.value;
          });
          const err = h("p", { class: "error", role: "alert", hidden: true });
          stepErrs.push(err);
          const move = (to) => {
            steps.splice(to, 0, steps.splice(i, 1)[0]);
            drawSteps();
          };
          return h(
            "li",
            { class: "step", "data-step": i },
            h(
              "div",
              { class: "step-fields" },
              h("span", { class: "step-n" }, `${i + 1}.`),
              method,
              h("label", { class: "inline" }, "after", delay),
            ),
            err,
            h(
              "div",
              { class: "actions" },
              button("Up", () => move(i - 1), "", { disabled: i === 0, "aria-label": `Move step ${i + 1} up` }),
              button("Down", () => move(i + 1), "", {
                disabled: i === steps.length - 1,
                "aria-label": `Move step ${i + 1} down`,
              }),
              button(
                "Remove",
                () => {
                  steps.splice(i, 1);
                  drawSteps();
                },
                "",
                { "aria-label": `Remove step ${i + 1}` },
              ),
            ),
          );
        }),
      );
    }

    function save(btn) {
      for (const e of stepErrs) showError(e, "");
      return act(
        async () => {
          let out;
          try {
            out = await api.setNotificationRules(
              userID,
              steps.map((s) => ({ contact_method_id: s.method, delay: s.delay.trim() || "0s" })),
            );
          } catch (e) {
            // "rules[2].delay ...": shown at the step it names.
            const m = /^rules\[(\d+)\]/.exec(e.message || "");
            if (!m || !stepErrs[Number(m[1])] || e.status !== 400) throw e;
            showError(stepErrs[Number(m[1])], e.message);
            return;
          }
          toast(out.length ? "Rules saved" : `Rules cleared: pages go to ${your} ntfy topic at once`);
          drawRules(out);
        },
        { busy: btn, errorEl: formErr },
      );
    }

    drawSteps();
    const addStep = button(
      "Add a step",
      () => {
        if (!methods.length) return;
        steps.push({ method: methods[0].id, delay: steps.length ? "5m" : "0s" });
        drawSteps();
      },
      "",
      { disabled: !methods.length },
    );
    const saveBtn = button("Save rules", () => save(saveBtn), "primary");
    fill(
      rulesCard,
      h("h2", { id: "notification-rules-title" }, "Notification rules"),
      h(
        "p",
        { class: "muted" },
        "A page follows these steps in order, each after its delay from the page (as 0s, 5m, 1h), until the incident is acknowledged, resolved or reassigned.",
      ),
      saved.length ? null : h("p", { "data-default": "" }, `No rules: pages go to ${your} ntfy topic at once.`),
      list,
      formErr,
      h("div", { class: "actions" }, addStep, saveBtn),
    );
  }

  return { cards: [methodsCard, rulesCard], load };
}
