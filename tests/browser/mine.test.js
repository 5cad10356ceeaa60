// What needs me: the queue's order and states, Mine / My teams / All, the
// badge and title counting what is mine, rows that say what is wrong, and
// the line that says I am on call.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, sessionCookie, openPage, closeBrowser, fire, shot, axeProblems, rowCount, SIZES } from "./harness.js";
import { seedWorld, person } from "./seed.js";

let srv, world, cookie, nodeDown, replication;
const T0 = Date.now();
const utcDay = (offset) => new Date(T0 + offset * 86400000).toISOString().slice(0, 10);
const titles = async (page) => (await page.locator(".split-list .row .row-title").allTextContents()).map((t) => t.split(" ")[0]);

before(async () => {
  srv = await startServer();
  world = await seedWorld(srv);
  const { admin } = world;
  const url = async (team) => new URL((await admin.post(`/api/teams/${team.id}/integrations`, { name: "more" })).url, srv.base).pathname;
  // A critical incident newer than HighLoad, already taken, with four alerts.
  await fire(srv.base, await url(world.platform), {
    group: { key: "{}:{alertname=\"NodeDown\"}", labels: { alertname: "NodeDown", severity: "critical" } },
    alerts: [1, 2, 3, 4].map((n) => ({ labels: { instance: `10.1.4.${n}:9100` }, annotations: { summary: `node ${n} is down` } })),
  });
  // Storage escalates after ten minutes.
  await admin.put(`/api/teams/${world.storage.id}/escalation`, { repeat_count: 0, fallback_topic: "", levels: [{ timeout_seconds: 600, targets: [{ kind: "oncall" }] }] });
  await fire(srv.base, await url(world.storage), {
    group: { key: "{}:{alertname=\"Replication\"}", labels: { alertname: "Replication", severity: "warning" } }, alerts: [{}],
  });
  const open = await admin.get("/api/incidents?sort=severity");
  nodeDown = open.find((i) => i.group_labels.alertname === "NodeDown");
  replication = open.find((i) => i.group_labels.alertname === "Replication");
  await admin.post(`/api/incidents/${nodeDown.id}/acknowledge`);
  // ada is on call for Platform today and tomorrow (so its triggered
  // incidents page her, also once the server's clock passes a midnight) and
  // has Latency of Storage assigned; Storage's others are not hers.
  await admin.post(`/api/teams/${world.platform.id}/schedule`, { user_id: world.user.id, dates: [utcDay(0), utcDay(1)] });
  const bob = await person(admin, "bob", [[world.storage.id, "member"]]);
  await admin.post(`/api/incidents/${world.lat.id}/assign`, { user_id: world.user.id });
  await admin.post(`/api/incidents/${replication.id}/assign`, { user_id: bob.id });
  cookie = await sessionCookie(srv.base, "ada");
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

test("queue: triggered before acknowledged within each severity, the state on the row's edge and badge", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie, at: T0 });
  await page.goto("/");
  await rowCount(page, 5);
  assert.deepEqual(await titles(page), ["HighLoad", "NodeDown", "Replication", "DiskFull", "Latency"]);
  const row = (name) => page.locator(".split-list .row", { hasText: name });
  const edge = (name) => row(name).evaluate((e) => getComputedStyle(e).borderLeftStyle);
  assert.deepEqual([await edge("HighLoad"), await edge("NodeDown")], ["solid", "dashed"]);
  assert.equal(await row("HighLoad").locator(".meta .badge").first().textContent(), "Triggered");
  assert.equal(await row("NodeDown").locator(".meta .badge").first().textContent(), "Acked · you");

  // The first alert's summary, the count, the escalation countdown.
  assert.equal(await row("NodeDown").locator(".row-summary").textContent(), "node 1 is down");
  await row("NodeDown").getByText("4 alerts", { exact: true }).waitFor();
  await row("HighLoad").getByText("1 alert", { exact: true }).waitFor();
  assert.match(await row("Replication").locator(".badge", { hasText: "Escalates" }).textContent(), /^Escalates in (9|10)m$/);
  assert.equal(await row("NodeDown").locator(".badge", { hasText: "Escalat" }).count(), 0);
  await shot(page, "queue-mine-phone");
  assert.deepEqual(await axeProblems(page), []);

  // Compact on phones.
  const desk = await openPage(srv.base, SIZES[1], { cookie, at: T0 });
  await desk.goto("/");
  await rowCount(desk, 5);
  const pad = (p) => p.locator(".split-list .row").first().evaluate((e) => parseFloat(getComputedStyle(e).paddingTop));
  assert.ok((await pad(page)) < (await pad(desk)));
  await page.context().close();
  await desk.context().close();
});

test("Mine / My teams / All: the badge and the title count what is mine and triggered", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie, at: T0 });
  await page.goto("/");
  await rowCount(page, 5);
  // HighLoad pages ada, Latency is assigned to her; NodeDown is taken, Replication is bob's.
  assert.equal(await page.title(), "(2) mirvak");
  assert.equal(await page.locator(".navbadge:visible").first().textContent(), "2");
  await page.getByRole("group", { name: "Whose" }).getByRole("button", { name: "Mine" }).click();
  await rowCount(page, 2);
  assert.deepEqual(await titles(page), ["HighLoad", "Latency"]);
  assert.equal(await page.locator(".chip[data-filter=open] .count").textContent(), "2");
  await page.reload();
  await rowCount(page, 2);
  assert.equal(await page.evaluate(() => localStorage.getItem("mirvak.queue.scope")), "mine");

  // My teams follows the team selector; All does not.
  await page.click("#team-pill");
  await page.getByRole("button", { name: "Storage" }).click();
  await page.getByRole("button", { name: "My teams" }).click();
  // Mine also shows two rows: wait for Storage's list itself.
  await page.locator(".split-list .row .row-title", { hasText: "Replication" }).waitFor();
  await rowCount(page, 2);
  assert.deepEqual(await titles(page), ["Replication", "Latency"]);
  await page.getByRole("button", { name: "All", exact: true }).click();
  await rowCount(page, 5);
  await page.context().close();
});

test("the shell says while I am on call: for which team, until when, in which zone", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie, at: T0, timezoneId: "Europe/Berlin" });
  await page.goto("/alerts");
  const line = page.locator("#oncall-line");
  await line.locator("time").waitFor();
  assert.match(await line.textContent(), /^You are on call for Platform until .+ \(Europe\/Berlin\)( · next \S+)?$/);
  assert.equal(await line.locator("time").getAttribute("datetime"), utcDay(2) + "T00:00:00Z");
  await line.click();
  await page.waitForURL("**/oncall");
  assert.ok(await line.isVisible());

  // Not on call: no line.
  await person(world.admin, "carol", [[world.platform.id, "member"]]);
  const other = await openPage(srv.base, SIZES[1], { cookie: await sessionCookie(srv.base, "carol"), at: T0 });
  await other.goto("/");
  await other.locator(".split-list .row").first().waitFor();
  assert.equal(await other.locator("#oncall-line").isVisible(), false);
  await page.context().close();
  await other.context().close();
});
