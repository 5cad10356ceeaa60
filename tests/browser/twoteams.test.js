// A person in two teams with "All teams" selected: shifts per team, the team
// one-team screens show said and switchable, statistics following the team.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, sessionCookie, openPage, closeBrowser, until, SIZES } from "./harness.js";
import { seedWorld } from "./seed.js";

let srv, world, cookie;

// The instant the days count from; the pages are held at it. Taken once the
// world is seeded: held before its incidents (a run crossing midnight) the
// statistics' days would leave them out.
let T0;
const utcDay = (offset) => new Date(T0 + offset * 86400000).toISOString().slice(0, 10);
const midnight = (offset) => utcDay(offset) + "T00:00:00Z";

before(async () => {
  srv = await startServer();
  world = await seedWorld(srv);
  T0 = Date.now();
  const me = world.user.id;
  // Two days for Platform, three (and one more later) for Storage.
  await world.admin.post(`/api/teams/${world.platform.id}/schedule`, { user_id: me, dates: [utcDay(0), utcDay(1)] });
  await world.admin.post(`/api/teams/${world.storage.id}/schedule`, { user_id: me, dates: [utcDay(0), utcDay(1), utcDay(2), utcDay(5)] });
  cookie = await sessionCookie(srv.base, "ada");
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

test("on-call with All teams: each team's shift ends on its own last day, and My shifts holds every team's", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie, at: T0 });
  await page.goto("/oncall");
  const card = (team) => page.locator("section", { hasText: "On call now" }).locator(".card", { hasText: team });
  await card("Storage").locator("time").waitFor();
  assert.equal(await card("Platform").locator("time").getAttribute("datetime"), midnight(2));
  assert.equal(await card("Storage").locator("time").getAttribute("datetime"), midnight(3));
  const shifts = await page.locator("section", { hasText: "My shifts" }).locator("li > span").allTextContents();
  assert.equal(shifts.length, 3, shifts.join(" | "));
  assert.deepEqual(shifts.map((s) => s.replace(/^.* · (\d+ days?) · (\w+)$/, "$2 $1")).sort(),
    ["Platform 2 days", "Storage 1 day", "Storage 3 days"]);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});

test("the on-call line names every team I hold now and says the zone once", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie, at: T0, timezoneId: "America/New_York" });
  await page.goto("/alerts");
  const line = page.locator("#oncall-line");
  await until(page, () => document.querySelectorAll("#oncall-line time").length === 2, null, "both teams' ends");
  const text = await line.textContent();
  assert.match(text, /^You are on call for Platform until [^;(]+( · next \S+)?; Storage until [^;(]+ \(America\/New_York\)( · next \S+)?$/);
  assert.equal(text.split("America/New_York").length, 2, text);
  assert.deepEqual(await line.locator("time").evaluateAll((ts) => ts.map((t) => t.getAttribute("datetime"))), [midnight(2), midnight(3)]);
  await page.context().close();
});

test("with All teams the on-call week and the team screens say which team they show and switch to another", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie, at: T0 });
  await page.goto("/oncall");
  const shown = page.getByRole("combobox", { name: "Team shown" });
  await shown.waitFor();
  assert.equal(await shown.locator("option:checked").textContent(), "Platform");
  const req = page.waitForRequest((r) => r.url().includes(`/api/teams/${world.storage.id}/shifts?from=`));
  await shown.selectOption({ label: "Storage" });
  await req;
  await page.locator("section h2", { hasText: /^Week \d+ · Storage$/ }).waitFor();

  await page.goto("/team");
  await shown.waitFor();
  await shown.selectOption({ label: "Platform" });
  await page.locator(".tiles").waitFor();
  assert.equal(await shown.locator("option:checked").textContent(), "Platform");
  const members = page.waitForRequest((r) => r.url().endsWith(`/api/teams/${world.storage.id}/members`));
  await shown.selectOption({ label: "Storage" });
  await members;

  // A chosen team needs no saying.
  await page.click("#team-pill");
  await page.getByRole("button", { name: "Storage" }).click();
  await page.locator("#view p.muted", { hasText: "Storage" }).waitFor();
  assert.equal(await shown.count(), 0);
  await page.context().close();
});

test("statistics follow the team selector", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie, at: T0 });
  await page.goto("/stats");
  const incidents = page.locator(".tile .num").first();
  await until(page, () => document.querySelector(".tile .num")?.textContent === "4", null, "4 incidents");
  const req = page.waitForRequest((r) => r.url().includes("/api/stats/incidents") && r.url().includes(`team_id=${world.storage.id}`));
  await page.locator(".sidebar .team-pill").click();
  await page.getByRole("button", { name: "Storage" }).click();
  await req;
  await until(page, () => document.querySelector(".tile .num")?.textContent === "1", null, "Storage's one incident");
  assert.equal(await incidents.textContent(), "1");
  assert.deepEqual(await page.locator(".bars li span").allTextContents(), ["Latency"]);
  await page.context().close();
});
