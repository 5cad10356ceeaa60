// The first-run checklist above the queue: steps read from live data each
// time (an administrator's start with the team and its people, a member's
// are their own), shown while one is open, until the person hides it.
import { api } from "./api.js";
import { state, currentTeam } from "./state.js";
import { h, fill, button, icon } from "./ui.js";
import { act } from "./action.js";
import { todayUTC } from "./format.js";

// A step once done stays done for this page view: refreshes ask only for
// the steps still open, and a finished checklist asks nothing.
const done = new Set();

export function mountOnboarding() {
  const el = h("section", { class: "card checklist", "aria-label": "First steps", hidden: true });

  // True when the step is done; asks the server only while it is not.
  async function step(key, ask) {
    if (done.has(key)) return true;
    if (!(await ask())) return false;
    done.add(key);
    return true;
  }

  async function refresh() {
    const me = state.me;
    if (!me || me.onboarding_dismissed) return void (el.hidden = true);
    const team = currentTeam();
    const today = todayUTC();
    const who = `${me.user.id}:`;
    // An administrator sets the server up, an owner the team; a member
    // only makes sure pages reach them.
    const admin = me.user.is_admin === true;
    const owner = admin || (team && team.role === "owner");
    const topic = !!me.user.ntfy_topic;
    const topicStep = [
      topic,
      "Set your ntfy topic so pages reach your phone",
      "/more",
      topic
        ? button("Send a test push", (e) =>
            act(() => api.testNotify(), { ok: "Test push sent", busy: e.currentTarget }),
          )
        : null,
    ];
    let steps = [topicStep];
    if (owner) {
      const [invited, rota, sources, alerts] = await Promise.all([
        admin && team ? step(`${who}invited:${team.id}`, async () => (await api.members(team.id)).length > 1) : false,
        team
          ? step(`${who}rota:${team.id}`, async () => (await api.teamSchedule(team.id, today, today)).length > 0)
          : false,
        team ? step(`${who}sources:${team.id}`, async () => (await api.integrations(team.id)).length > 0) : false,
        step(`${who}alerts`, async () => (await api.alerts({ limit: 1 })).length > 0),
      ]);
      steps = [
        ...(admin
          ? [
              [state.teams.length > 0, "Create a team", "/admin/teams"],
              [invited, "Invite people", "/team/members"],
            ]
          : []),
        topicStep,
        [rota, "Put somebody on the rota for today", "/team/rota"],
        [sources, "Add an alert source and point Alertmanager at it", "/team/sources"],
        [alerts, "Receive a first alert", "/team/sources"],
      ];
    }
    if (steps.every((s) => s[0])) return void (el.hidden = true);
    fill(
      el,
      h(
        "div",
        { class: "toolbar" },
        h("h2", {}, "First steps"),
        button("Hide", (e) =>
          act(
            async () => {
              await api.dismissOnboarding();
              me.onboarding_dismissed = true;
              el.hidden = true;
            },
            { busy: e.currentTarget },
          ),
        ),
      ),
      h(
        "ol",
        { class: "steps" },
        steps.map(([done, text, href, extra]) =>
          h(
            "li",
            { class: done ? "done" : "" },
            done ? icon("check") : h("span", { class: "todo", "aria-hidden": "true" }),
            h("span", { class: "sr" }, done ? "Done: " : "To do: "),
            done ? h("span", {}, text) : h("a", { href }, text),
            extra,
          ),
        ),
      ),
    );
    el.hidden = false;
  }

  return { el, refresh };
}
