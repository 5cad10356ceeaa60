// One tap to act: the incident's sticky bar with the runbook, what each
// alert is, folded repeats, the newest events in reach, sections kept open,
// the keyboard cursor on an incident, several incidents at once.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, sessionCookie, openPage, closeBrowser, fire, shot, axeProblems, rowCount, until, SIZES } from "./harness.js";
import { seedWorld } from "./seed.js";

let srv, world, cookie, nodeDown;
const RUNBOOK = "https://runbooks.example.test/node-down";

before(async () => {
  srv = await startServer();
  world = await seedWorld(srv);
  const src = await world.admin.post(`/api/teams/${world.platform.id}/integrations`, { name: "nodes" });
  await fire(srv.base, new URL(src.url, srv.base).pathname, {
    group: { key: "{}:{alertname=\"NodeDown\"}", labels: { alertname: "NodeDown", severity: "critical" } },
    alerts: [1, 2, 3, 4].map((n) => ({ labels: { instance: `10.1.4.${20 + n}:9100`, job: "node" },
      annotations: { summary: "A node is down", description: `Node ${n} has not answered for 5 minutes.`, runbook_url: RUNBOOK } })),
  });
  nodeDown = (await world.admin.get("/api/incidents")).find((i) => i.group_labels.alertname === "NodeDown");
  cookie = await sessionCookie(srv.base, "ada");
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

const inView = (loc) => loc.evaluate((e) => {
  const r = e.getBoundingClientRect();
  return r.top >= 0 && r.bottom <= window.innerHeight;
});

test("incident on a phone: the bar with the primary action, the runbook and More stays in view after the facts", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie });
  await page.goto(`/incidents/${nodeDown.id}`);
  const bar = page.locator(".split-detail [role=toolbar]");
  await bar.getByRole("button", { name: "Acknowledge" }).waitFor();
  assert.deepEqual(await bar.locator("button:visible, a:visible").allTextContents(), ["Acknowledge", "Runbook", "More"]);
  assert.equal(await bar.getByRole("link", { name: "Runbook" }).getAttribute("href"), RUNBOOK);
  // The information comes first; the bar never scrolls away.
  assert.ok(await bar.evaluate((b) => b.previousElementSibling.classList.contains("events")));
  assert.ok(await inView(bar), "at the top");
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  assert.ok(await inView(bar), "at the bottom");
  const navTop = await page.locator("#bottombar").evaluate((e) => e.getBoundingClientRect().top);
  assert.ok(await bar.evaluate((b, top) => b.getBoundingClientRect().bottom <= top + 0.5, navTop), "above the navigation");
  await shot(page, "incident-bar-phone");
  assert.deepEqual(await axeProblems(page), []);

  await bar.getByRole("button", { name: "More" }).click();
  assert.deepEqual(await page.locator("#sheet .sheet-list button").allTextContents(), ["Resolve", "Assign", "Snooze", "Add note", "Copy"]);
  await page.keyboard.press("Escape");
  await page.context().close();
});

test("incident: each alert card shows its description and the labels that differ; repeats fold; the newest event in reach; sections stay open", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie });
  await page.goto(`/incidents/${nodeDown.id}`);
  const cards = page.locator(".split-detail .alerts .card");
  await cards.first().waitFor();
  assert.deepEqual((await cards.locator(".labels.differ").allTextContents()).sort(),
    ["instance=10.1.4.21:9100", "instance=10.1.4.22:9100", "instance=10.1.4.23:9100", "instance=10.1.4.24:9100"]);
  assert.equal(await cards.filter({ hasText: "instance=10.1.4.23:9100" }).getByText("Node 3 has not answered for 5 minutes.").count(), 1);
  const fold = page.locator(".timeline .fold summary", { hasText: "4 alerts fired" });
  await fold.waitFor();

  // Sections opened by hand survive the refresh loop.
  await page.locator("summary", { hasText: "Grouping labels" }).click();
  await fold.click();
  await page.keyboard.press("r");
  await until(page, () => !document.getElementById("view").hasAttribute("aria-busy"), null, "refreshed");
  assert.ok(await page.locator("details", { hasText: "Grouping labels" }).evaluate((d) => d.open));
  assert.ok(await page.locator(".timeline .fold details").evaluate((d) => d.open));

  await page.getByRole("button", { name: "Latest events" }).click();
  assert.ok(await inView(page.locator(".events .timeline > li").last()));
  await page.context().close();
});

test("queue: the keyboard cursor stays on its incident when the order changes", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie });
  await page.goto("/");
  await rowCount(page, 4);
  // The two critical ones, both triggered; taking the first moves the second up.
  const [first, second] = await page.locator(".split-list .row").evaluateAll((rs) => rs.slice(0, 2).map((r) => r.dataset.id));
  await page.keyboard.press("j");
  await page.keyboard.press("j");
  assert.equal(await page.locator(".split-list .row.cursor").getAttribute("data-id"), second);
  await world.admin.post(`/api/incidents/${first}/acknowledge`);
  await page.keyboard.press("r");
  await until(page, (id) => document.querySelector(".split-list .row").dataset.id === id, second, "the new order");
  assert.equal(await page.locator(".split-list .row.cursor").getAttribute("data-id"), second);
  await page.keyboard.press("Enter");
  await page.waitForURL(`**/incidents/${second}`);
  await page.context().close();
});

test("queue: several incidents acknowledged, then resolved, at once", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie });
  await page.goto("/");
  await rowCount(page, 4);
  const open = await world.admin.get("/api/incidents");
  const triggered = open.filter((i) => i.status === "triggered").map((i) => i.id);
  assert.equal(triggered.length, 2);
  for (const c of await page.locator(".split-list li.pick input[type=checkbox]").all()) await c.check();
  const bulk = page.getByRole("toolbar", { name: "Selected incidents" });
  assert.deepEqual(await bulk.locator("button").allTextContents(), ["Acknowledge 2", "Resolve 4", "Clear selection"]);
  assert.ok(await inView(bulk));
  await shot(page, "queue-selected-phone");
  const acks = [];
  page.on("request", (r) => { if (r.method() === "POST" && r.url().endsWith("/acknowledge")) acks.push(new URL(r.url()).pathname); });
  await bulk.getByRole("button", { name: "Acknowledge 2" }).click();
  await page.getByText("2 incidents acknowledged").waitFor();
  assert.deepEqual(acks.sort(), triggered.map((id) => `/api/incidents/${id}/acknowledge`).sort());
  await until(page, () => document.querySelectorAll(".split-list .row.st-acknowledged").length === 4, null, "all acknowledged");
  assert.equal(await bulk.isVisible(), false, "the selection ends with the action");

  for (const id of triggered) await page.locator(`.split-list li.pick:has(.row[data-id="${id}"]) input`).check();
  await bulk.getByRole("button", { name: "Resolve 2" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Resolve" }).click();
  await page.getByText("2 incidents resolved").waitFor();
  await rowCount(page, 2);
  const left = (await world.admin.get("/api/incidents")).map((i) => i.id);
  assert.deepEqual(left.sort(), open.map((i) => i.id).filter((id) => !triggered.includes(id)).sort());
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});
