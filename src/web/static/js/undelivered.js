// The administration overview's list of pages of the last 24 hours that
// never reached their person: given up after the last attempt, or still
// retrying after failures.
import { h, badge } from "./ui.js";
import { ago, plural } from "./format.js";

const CHANNELS = { ntfy: "ntfy", email: "e-mail", webhook: "webhook" };

export function undeliveredCard(pages) {
  return h(
    "section",
    { class: "card", "aria-labelledby": "undelivered-title", "data-undelivered": "" },
    h("h2", { id: "undelivered-title" }, "Undelivered pages (last 24 h)"),
    pages.length
      ? h(
          "ul",
          { class: "list" },
          pages.map((p) =>
            h(
              "li",
              { class: "row", "data-page": p.id },
              h(
                "a",
                { class: "row-title", href: `/incidents/${p.incident_id}` },
                `#${p.incident_id} ${p.incident_title}`,
              ),
              h(
                "div",
                { class: "meta" },
                p.given_up ? badge("Given up", "crit") : badge("Retrying", "warn"),
                h(
                  "span",
                  {},
                  `to ${p.username || "a fallback topic"} by ${CHANNELS[p.channel] || p.channel} · ${plural(p.attempts, "attempt", "attempts")} · ${ago(p.created_at)}`,
                ),
              ),
              p.last_error ? h("div", { class: "row-sub" }, p.last_error) : null,
            ),
          ),
        )
      : h("p", {}, "Every page of the last 24 hours was delivered."),
  );
}
