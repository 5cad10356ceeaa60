// The first-run checklist above the queue: four steps read from live data
// each time, shown while one is open, until the person hides it for good.
import { api } from "./api.js";
import { state, currentTeam } from "./state.js";
import { h, fill, button, icon, toast } from "./ui.js";
import { todayUTC } from "./format.js";

export function mountOnboarding() {
  const el = h("section", { class: "card checklist", "aria-label": "First steps", hidden: true });

  async function refresh() {
    const me = state.me;
    if (!me || me.onboarding_dismissed) return void (el.hidden = true);
    const team = currentTeam();
    const today = todayUTC();
    const [rota, sources, alerts] = await Promise.all([
      team ? api.teamSchedule(team.id, today, today) : [],
      team ? api.team(team.id, "GET", "/integrations") : [],
      api.alerts({ limit: 1 }),
    ]);
    const topic = !!me.user.ntfy_topic;
    const steps = [
      [topic, "Set your ntfy topic so pages reach your phone", "/more",
        topic ? button("Send a test push", (e) => act(e.target, () => api.testNotify(), "Test push sent")) : null],
      [rota.length > 0, "Put somebody on the rota for today", "/team/rota"],
      [sources.length > 0, "Add an alert source and point Alertmanager at it", "/team/sources"],
      [alerts.length > 0, "Receive a first alert", "/team/sources"],
    ];
    if (steps.every((s) => s[0])) return void (el.hidden = true);
    fill(el,
      h("div", { class: "toolbar" }, h("h2", {}, "First steps"), button("Hide", (e) => act(e.target, async () => {
        await api.dismissOnboarding();
        me.onboarding_dismissed = true;
        el.hidden = true;
      }))),
      h("ol", { class: "steps" }, steps.map(([done, text, href, extra]) => h("li", { class: done ? "done" : "" },
        done ? icon("check") : h("span", { class: "todo", "aria-hidden": "true" }),
        h("span", { class: "sr" }, done ? "Done: " : "To do: "), done ? text : h("a", { href }, text), extra))));
    el.hidden = false;
  }

  async function act(btn, fn, ok) {
    btn.disabled = true;
    try {
      await fn();
      if (ok) toast(ok);
    } catch (e) {
      toast(e.message, true);
    }
    btn.disabled = false;
  }
  return { el, refresh };
}
