// Maintenance windows in the console: the queue's banner while a window of
// the selected team is under way, and the team's Maintenance sub-section
// (list, plan, end; owners only).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, bootstrap, sessionCookie, openPage, closeBrowser, shot, axeProblems, fire, until, SIZES, noHorizontalScroll, smallTargets } from "./harness.js";
import { person } from "./seed.js";

let srv, admin, pay, storage, cookies;
const HOUR = 3600000;
const at = (ms) => new Date(ms).toISOString();
const windows = (teamID) => admin.get(`/api/teams/${teamID}/maintenance`);

before(async () => {
  srv = await startServer();
  ({ admin } = await bootstrap(srv.base));
  pay = await admin.post("/api/teams", { name: "Payments" });
  storage = await admin.post("/api/teams", { name: "Storage" });
  await person(admin, "bob", [[pay.id, "member"]]);
  const src = await admin.post(`/api/teams/${pay.id}/integrations`, { name: "prometheus", kind: "alertmanager" });
  await fire(srv.base, new URL(src.url, srv.base).pathname, { group: { key: "{}:{alertname=\"PayErrors\"}", labels: { alertname: "PayErrors" } }, alerts: [{}] });
  cookies = { ada: await sessionCookie(srv.base, "ada"), bob: await sessionCookie(srv.base, "bob") };
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

const banner = (page) => page.locator(".split-list .banner.maintenance");
const clockOf = (page, t) => page.evaluate(async (x) => (await import("/js/format.js")).clock(x), t);

test("the queue's banner shows the selected team's window while it is under way, and no other", async () => {
  const now = Date.now();
  const held = await admin.post(`/api/teams/${pay.id}/maintenance`, { start: at(now - 60000), end: at(now + HOUR), reason: "database upgrade" });
  await admin.post(`/api/teams/${pay.id}/maintenance`, { start: at(now + 2 * HOUR), end: at(now + 3 * HOUR), reason: "later work" });
  await admin.post(`/api/teams/${storage.id}/maintenance`, { start: at(now - 60000), end: at(now + HOUR), reason: "disk swap" });

  for (const size of SIZES) {
    const page = await openPage(srv.base, size, { cookie: cookies.ada, init: (p) => p.addInitScript((id) => localStorage.setItem("mirvak.selectedTeam", String(id)), pay.id) });
    await page.goto("/");
    await page.locator(".split-list .row").first().waitFor();
    await banner(page).waitFor();
    assert.equal(await banner(page).textContent(), `In maintenance: database upgrade until ${await clockOf(page, held.end)}`);
    assert.ok(await noHorizontalScroll(page));
    await shot(page, `maintenance-banner-${size.name}`);
    assert.deepEqual(await axeProblems(page), []);
    assert.deepEqual(page.jsErrors, []);
    await page.context().close();
  }

  // Bob's only team is Payments; the held window's end takes the banner away.
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.bob });
  await page.goto("/");
  await banner(page).waitFor();
  await admin.del(`/api/teams/${pay.id}/maintenance/${held.id}`);
  await page.reload();
  await page.locator(".split-list .row").first().waitFor();
  await until(page, () => document.querySelector(".split-list .banner.maintenance").hidden, null, "the banner hidden");
  await page.context().close();
});

test("under All teams the banner shows each of my teams' windows under way, named by team", async () => {
  const now = Date.now();
  const mine = await admin.post(`/api/teams/${pay.id}/maintenance`, { start: at(now - 60000), end: at(now + HOUR), reason: "card reader swap" });
  const theirs = (await windows(storage.id)).find((w) => w.reason === "disk swap");
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.ada });
  await page.goto("/");
  await page.locator(".split-list .row").first().waitFor();
  await banner(page).locator("p").nth(1).waitFor();
  assert.deepEqual((await banner(page).locator("p").allTextContents()).sort(), [
    `Payments: In maintenance: card reader swap until ${await clockOf(page, mine.end)}`,
    `Storage: In maintenance: disk swap until ${await clockOf(page, theirs.end)}`,
  ]);
  assert.deepEqual(await axeProblems(page), []);
  // Choosing one team narrows it to that team's, without its name.
  await page.evaluate(async (id) => {
    const { selectTeam } = await import("/js/state.js");
    selectTeam(id);
  }, storage.id);
  await page.reload();
  await until(page, () => document.querySelectorAll(".split-list .banner.maintenance p").length === 1, null, "one line");
  assert.equal(await banner(page).textContent(), `In maintenance: disk swap until ${await clockOf(page, theirs.end)}`);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
  await admin.del(`/api/teams/${pay.id}/maintenance/${mine.id}`);
});

test("Maintenance: an owner plans a window and ends one; a member only reads them", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.ada, init: (p) => p.addInitScript((id) => localStorage.setItem("mirvak.selectedTeam", String(id)), storage.id) });
  await page.goto("/team/maintenance");
  const card = (reason) => page.locator("#view .list .card", { hasText: reason });
  await card("disk swap").locator(".badge", { hasText: "Under way" }).waitFor();

  // A refusal shows under the form; a good plan is listed at once.
  await page.fill("input[name=reason]", "failover drill");
  await page.fill("input[name=end]", await page.inputValue("input[name=start]"));
  await page.getByRole("button", { name: "Plan", exact: true }).click();
  await page.locator("form .error").getByText("end must be after start").waitFor();
  const start = Date.now() + 3 * HOUR;
  const local = (ms) => page.evaluate((x) => { const d = new Date(x); d.setSeconds(0, 0); return new Date(d - d.getTimezoneOffset() * 60000).toISOString().slice(0, 16); }, ms);
  await page.fill("input[name=start]", await local(start));
  await page.fill("input[name=end]", await local(start + 2 * HOUR));
  await page.fill("textarea[name=matchers]", " instance=db1 \n\ncluster=db");
  await page.getByRole("button", { name: "Plan", exact: true }).click();
  await card("failover drill").locator(".badge", { hasText: "Planned" }).waitFor();
  const planned = (await windows(storage.id)).find((w) => w.reason === "failover drill");
  assert.equal(Date.parse(planned.end) - Date.parse(planned.start), 2 * HOUR);
  assert.equal(Date.parse(planned.start), Math.floor(start / 60000) * 60000);
  assert.deepEqual(planned.matchers, ["instance=db1", "cluster=db"]);
  assert.deepEqual(await card("failover drill").locator("code").allTextContents(), ["instance=db1", "cluster=db"]);
  assert.equal(await page.locator("input[name=reason]").inputValue(), "");
  assert.ok(await noHorizontalScroll(page));
  assert.deepEqual(await smallTargets(page, "#view button, #view .chip"), []);
  await shot(page, "maintenance-team-phone");
  assert.deepEqual(await axeProblems(page), []);

  await card("disk swap").getByRole("button", { name: "End now" }).click();
  await page.locator("#sheet").getByRole("button", { name: "End now" }).click();
  await page.getByText("Window ended").waitFor();
  await until(page, () => ![...document.querySelectorAll("#view .list .card")].some((c) => c.textContent.includes("disk swap")), null, "the ended window gone");
  assert.deepEqual((await windows(storage.id)).map((w) => w.reason), ["failover drill"]);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();

  const member = await openPage(srv.base, SIZES[0], { cookie: cookies.bob });
  await member.goto("/team/maintenance");
  await member.locator("#view .list .card", { hasText: "later work" }).waitFor();
  assert.equal(await member.locator("#view form, #view .actions button").count(), 0);
  await member.context().close();
});

test("Maintenance: the plan form offers the team's integrations and checks; ticked ones scope the window", async () => {
  const [prom] = await admin.get(`/api/teams/${pay.id}/integrations`);
  const backup = await admin.post(`/api/teams/${pay.id}/checks`, { name: "nightly backup", period: "1d", grace: "1h" });
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.ada, init: (p) => p.addInitScript((id) => localStorage.setItem("mirvak.selectedTeam", String(id)), pay.id) });
  await page.goto("/team/maintenance");
  const picks = page.locator("form fieldset.sources");
  await picks.getByLabel("nightly backup (check)").waitFor();
  assert.deepEqual(await picks.locator("label").allTextContents(), ["prometheus (integration)", "nightly backup (check)"]);

  const plan = async (reason, tick) => {
    await page.fill("input[name=reason]", reason);
    for (const label of tick) await picks.getByLabel(label).check();
    await page.getByRole("button", { name: "Plan", exact: true }).click();
    await page.locator("#view .list .card", { hasText: reason }).waitFor();
    return (await windows(pay.id)).find((w) => w.reason === reason);
  };
  const scoped = await plan("storage move", ["prometheus (integration)", "nightly backup (check)"]);
  assert.deepEqual([scoped.integration_ids, scoped.check_ids], [[prom.id], [backup.id]]);
  assert.equal(await page.locator("#view .list .card", { hasText: "storage move" }).locator(".badge", { hasText: "Only" }).textContent(), "Only prometheus, nightly backup");
  // The form starts over unticked; a check alone scopes the window to it.
  assert.equal(await picks.locator("input:checked").count(), 0);
  const checkOnly = await plan("backup disk swap", ["nightly backup (check)"]);
  assert.deepEqual([checkOnly.integration_ids, checkOnly.check_ids], [null, [backup.id]]);
  const whole = await plan("whole team", []);
  assert.deepEqual([whole.integration_ids, whole.check_ids], [null, null]);
  assert.equal(await page.locator("#view .list .card", { hasText: "whole team" }).locator(".badge", { hasText: "Only" }).count(), 0);
  assert.deepEqual(await axeProblems(page), []);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
  for (const w of [scoped, checkOnly, whole]) await admin.del(`/api/teams/${pay.id}/maintenance/${w.id}`);
});
