// The team's chat hooks: where announcements of its incidents go (opened,
// escalated, acknowledged, resolved). Owners only: a hook's URL is itself a
// right to post into the chat, so members are not shown any.
import { api } from "./api.js";
import { h, fill, badge, empty, field, select } from "./ui.js";
import { form, secretOnce, deleteButton } from "./action.js";
import { ago } from "./format.js";

const KINDS = [
  ["slack", "Slack-compatible (Slack, Mattermost, Rocket.Chat)"],
  ["webhook", "Signed webhook (JSON)"],
];

export function chatSection(box, t) {
  const top = h("div");
  const list = h("ul", { class: "list" });
  box.append(top, list);
  let created = null; // a new webhook's signing secret: shown until "Done", never fetched again

  function drawTop() {
    if (!t.edit) {
      fill(top, h("p", { class: "card" }, "Only an owner can see and change where this team's chat announcements go."));
    } else if (created) {
      fill(
        top,
        secretOnce(
          "h2",
          "The webhook is ready",
          "This signing secret is shown only once. Copy it now: the receiver checks each announcement's webhook-signature with it.",
          created.secret,
          () => {
            created = null;
            drawTop();
          },
        ),
      );
    } else {
      const kind = select("kind", KINDS);
      const url = h("input", {
        name: "url",
        type: "url",
        required: true,
        autocomplete: "off",
        spellcheck: "false",
        placeholder: "https://chat.example.com/hooks/…",
      });
      fill(
        top,
        form(
          "Add a chat hook",
          [
            h(
              "p",
              { class: "muted" },
              "Each incident of this team is announced when it opens, escalates, is acknowledged and resolves. Announcements page nobody.",
            ),
            field("Kind", kind),
            field("URL", url),
          ],
          "Add",
          async () => {
            const hook = await api.addChatHook(t.id, kind.value, url.value.trim());
            if (hook.secret) created = hook;
            drawTop();
            await load();
          },
        ),
      );
    }
  }

  async function load() {
    if (!t.edit) return fill(list);
    const hooks = await api.chatHooks(t.id);
    fill(
      list,
      ...(hooks.length
        ? hooks.map((k) =>
            h(
              "li",
              { class: "card", "data-hook": k.id },
              h("div", { class: "row-title mono" }, k.url),
              h(
                "div",
                { class: "meta" },
                badge(k.kind === "slack" ? "Slack-compatible" : "Webhook"),
                h("span", {}, `added ${ago(k.created_at)}`),
              ),
              h(
                "div",
                { class: "actions" },
                deleteButton(
                  "Delete chat hook",
                  `Stop announcing this team's incidents to ${k.url}?`,
                  () => api.deleteChatHook(t.id, k.id),
                  { ok: "Chat hook deleted", after: load },
                ),
              ),
            ),
          )
        : [h("li", {}, empty("No chat hooks", "This team's incidents are announced in no chat."))]),
    );
  }
  drawTop();
  return { load };
}
