// Every screen in the dark and the light theme: no serious or critical axe
// finding, and a screenshot of each (build/browser-screenshots/theme-*).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, sessionCookie, openPage, closeBrowser, shot, axeProblems, SIZES } from "./harness.js";
import { seedWorld } from "./seed.js";

let srv, world, cookie;
const T0 = Date.now();

before(async () => {
  srv = await startServer();
  world = await seedWorld(srv);
  await world.admin.post(`/api/teams/${world.platform.id}/schedule`, { user_id: world.user.id, dates: [new Date(T0).toISOString().slice(0, 10)] });
  cookie = await sessionCookie(srv.base, "ada");
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

const SCREENS = () => [
  ["queue", "/", ".split-list .row"],
  ["incident", `/incidents/${world.high.id}`, ".split-detail [role=toolbar]"],
  ["alerts", "/alerts", ".list .row"],
  ["oncall", "/oncall", ".week .day"],
  ["stats", "/stats", ".tile"],
  ["team", "/team", ".tiles"],
  ["rota", "/team/rota", ".month .mday, .rota-days .aday"],
  ["members", "/team/members", ".list .card"],
  ["escalation", "/team/escalation", "#view h2, #view .empty"],
  ["sources", "/team/sources", "#view form"],
  ["deadman", "/team/deadman", "#view form"],
  ["maintenance", "/team/maintenance", "#view form"],
  ["checks", "/team/checks", "#view form"],
  ["chat", "/team/chat", "#view form"],
  ["admin", "/admin", ".tile"],
  ["admin-teams", "/admin/teams", "text=Create a team"],
  ["admin-users", "/admin/users", "text=People are added only by inviting them into a team."],
  ["admin-settings", "/admin/settings", "input[name=notify_repeat_seconds]"],
  ["admin-user", `/admin/users/${world.user.id}`, "#notification-rules-title"],
  ["account", "/more", "input[name=ntfy_topic]"],
  ["account-contacts", "/more", "#notification-rules-title"],
];

for (const [theme, size] of [["dark", SIZES[0]], ["light", SIZES[0]], ["dark", SIZES[1]]]) {
  test(`every screen in the ${theme} theme passes axe (${size.name})`, async () => {
    const page = await openPage(srv.base, size, { cookie, colorScheme: theme, at: T0 });
    for (const [name, path, marker] of SCREENS()) {
      await page.goto(path);
      await page.locator(marker).first().waitFor();
      await shot(page, `theme-${theme}-${name}-${size.name}`);
      assert.deepEqual(await axeProblems(page), [], `${name} (${theme})`);
    }
    assert.deepEqual(page.jsErrors, []);
    await page.context().close();

    const out = await openPage(srv.base, size, { colorScheme: theme });
    await out.goto("/");
    await out.locator("#signin-form").waitFor();
    await shot(out, `theme-${theme}-signin-${size.name}`);
    assert.deepEqual(await axeProblems(out), [], `sign-in (${theme})`);
    await out.context().close();
  });
}
