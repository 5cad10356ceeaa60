// The queue and the incident detail against the real server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, sessionCookie, openPage, closeBrowser, shot, axeProblems, recordApi, rowCount, until, SIZES, noHorizontalScroll, smallTargets, fire } from "./harness.js";
import { seedWorld, usersOrStandIn } from "./seed.js";

let srv, world, cookie;

before(async () => {
  srv = await startServer();
  world = await seedWorld(srv);
  // ada is on call for Platform today, so HighLoad (triggered there) is hers.
  await world.admin.post(`/api/teams/${world.platform.id}/schedule`, { user_id: world.user.id, dates: [new Date().toISOString().slice(0, 10)] });
  cookie = await sessionCookie(srv.base, "ada");
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

const chipText = async (page, id) => (await page.locator(`.chip[data-filter=${id}]`).textContent()).replace(/\s+/g, "");
const rowTitles = (page) => page.locator(".split-list .row .row-title").allTextContents();

for (const size of SIZES) {
  test(`queue: badge, title, chips with counts and their requests (${size.name})`, async () => {
    const page = await openPage(srv.base, size, { cookie });
    const seen = recordApi(page);
    await page.goto("/");
    await page.locator(".split-list .row").first().waitFor();
    assert.deepEqual(await rowTitles(page), ["HighLoad (severity=critical)", "DiskFull (severity=warning)", "Latency (severity=info)"]);
    assert.equal(await page.title(), "(1) mirvak");
    assert.equal((await page.locator("#open-pill").textContent()).trim(), "3 open");
    assert.equal(await page.locator(".navbadge:visible").first().textContent(), "1");
    assert.deepEqual([await chipText(page, "open"), await chipText(page, "triggered"), await chipText(page, "acknowledged"), await chipText(page, "snoozed")],
      ["Open3", "Triggered2", "Acked1", "Snoozed"]);
    assert.equal(await page.locator(".row", { hasText: "DiskFull" }).locator(".badge", { hasText: "Acked · you" }).count(), 1);
    assert.ok(await noHorizontalScroll(page));
    assert.deepEqual(await smallTargets(page, ".chip, .navlink, .team-pill"), []);
    await shot(page, `queue-${size.name}`);
    assert.deepEqual(await axeProblems(page), []);

    const chips = [
      ["triggered", "GET /api/incidents?status=triggered&sort=severity", ["HighLoad", "Latency"]],
      ["acknowledged", "GET /api/incidents?status=acknowledged&sort=severity", ["DiskFull"]],
      ["snoozed", "GET /api/incidents?snoozed=true", []],
      ["resolved", "GET /api/incidents?status=resolved", ["OldThing"]],
      ["archived", "GET /api/incidents?status=resolved&archived=true", []],
    ];
    for (const [id, request, names] of chips) {
      const req = page.waitForRequest((r) => r.url().includes("/api/incidents?") && `GET ${new URL(r.url()).pathname}${new URL(r.url()).search}` === request);
      await page.click(`.chip[data-filter=${id}]`);
      await req;
      await rowCount(page, names.length);
      const titles = await rowTitles(page);
      assert.deepEqual(titles.map((t) => t.split(" ")[0]), names, id);
      if (!names.length) assert.equal(await page.locator(".split-list .empty").count(), 1, id);
    }
    // Open without team or cluster reuses the badge list: no request of its own.
    const before = seen.filter((s) => s.startsWith("GET /api/incidents?")).length;
    await page.click(".chip[data-filter=open]");
    await rowCount(page, 3);
    assert.equal(seen.filter((s) => s.startsWith("GET /api/incidents?")).length, before);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("mirvak.queue.filter")), "open");
    await page.context().close();
  });
}

test("queue: choosing a team narrows the chip counts while the badge counts every team", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie });
  await page.goto("/");
  await page.locator(".split-list .row").first().waitFor();
  const req = page.waitForRequest((r) => r.url().includes(`team_id=${world.storage.id}`) && r.url().includes("/api/incidents?"));
  await page.click("#team-pill");
  await page.getByRole("button", { name: "Storage" }).click();
  await req;
  await rowCount(page, 1);
  assert.deepEqual([await chipText(page, "open"), await chipText(page, "triggered"), await chipText(page, "acknowledged")], ["Open1", "Triggered1", "Acked0"]);
  assert.equal(await page.locator(".navbadge:visible").first().textContent(), "1");
  assert.equal(await page.evaluate(() => localStorage.getItem("mirvak.selectedTeam")), String(world.storage.id));
  assert.equal((await page.locator("#team-pill").textContent()).trim(), "Storage");

  await page.click("#team-pill");
  await page.getByRole("button", { name: "All teams" }).click();
  await rowCount(page, 3);
  assert.equal(await page.evaluate(() => localStorage.getItem("mirvak.selectedTeam")), null);
  await page.context().close();
});

test("queue: the cluster filter asks by cluster, leaves the chip off the rows, and is remembered", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie });
  await page.goto("/");
  await page.locator("select[aria-label=Cluster]").waitFor();
  assert.deepEqual(await page.locator("select[aria-label=Cluster] option").allTextContents(), ["All clusters", "prod", "staging"]);
  const req = page.waitForRequest((r) => r.url().includes("cluster=prod"));
  await page.selectOption("select[aria-label=Cluster]", "prod");
  await req;
  await rowCount(page, 2);
  assert.equal(await page.locator(".split-list .row .badge", { hasText: /^prod$/ }).count(), 0);
  assert.equal(await chipText(page, "open"), "Open2");
  assert.equal(await page.evaluate(() => localStorage.getItem("mirvak.queue.cluster")), "prod");

  // A remembered cluster the server no longer lists is dropped.
  await page.evaluate(() => localStorage.setItem("mirvak.queue.cluster", "gone"));
  await page.reload();
  await rowCount(page, 3);
  assert.equal(await page.evaluate(() => localStorage.getItem("mirvak.queue.cluster")), null);
  await page.context().close();
});

test("queue: j, k, Enter, Escape and f work the list from the keyboard", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie });
  await page.goto("/");
  await page.locator(".split-list .row").first().waitFor();
  await page.keyboard.press("j");
  await page.keyboard.press("j");
  await page.keyboard.press("k");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await page.waitForURL(`**/incidents/${world.disk.id}`);
  await page.locator(".split-detail h2").waitFor();
  assert.equal(await page.title(), `(1) #${world.disk.id} ${world.disk.title} · mirvak`);
  await page.keyboard.press("Escape");
  await page.waitForURL((u) => u.pathname === "/");
  assert.equal(await page.locator(".split-detail h2").count(), 0);
  assert.equal(await page.title(), "(1) mirvak");
  await page.keyboard.press("f");
  assert.equal(await page.locator(".chip[aria-pressed=true]").getAttribute("data-filter"), "triggered");
  await page.context().close();
});

test("incident: every action reaches its endpoint and the view follows", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: srv.base });
  await usersOrStandIn(page, [{ id: world.user.id, username: "ada", email: "ada@example.test", is_admin: true, created_at: world.user.created_at }]);
  const id = world.high.id;
  await page.goto(`/incidents/${id}`);
  await page.locator(".split-detail h2").waitFor();
  await shot(page, "incident-desktop");
  assert.deepEqual(await axeProblems(page), []);

  const bar = page.locator(".split-detail [role=toolbar]");
  const act = async (label, method, path, expectBody) => {
    const req = page.waitForRequest((r) => r.method() === method && new URL(r.url()).pathname === path);
    const res = page.waitForResponse((r) => r.request().method() === method && new URL(r.url()).pathname === path);
    await bar.getByRole("button", { name: label, exact: true }).click();
    const r = await req;
    assert.ok((await res).ok(), `${method} ${path}`);
    if (expectBody) assert.deepEqual(r.postDataJSON(), expectBody);
    return r;
  };
  const waitBadge = (text) => page.locator(".split-detail .labels .badge", { hasText: text }).first().waitFor();
  const base = `/api/incidents/${id}`;

  await act("Acknowledge", "POST", `${base}/acknowledge`);
  await waitBadge("Acked");
  await bar.getByRole("button", { name: "Resolve", exact: true }).waitFor();
  assert.equal(await bar.locator("button").first().textContent(), "Resolve");

  await act("Clear acknowledgement", "DELETE", `${base}/acknowledge`);
  await bar.getByRole("button", { name: "Acknowledge" }).waitFor();

  const snooze = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === `${base}/snooze`);
  await bar.getByRole("button", { name: "Snooze" }).click();
  await page.getByRole("button", { name: "2 hours" }).click();
  assert.deepEqual((await snooze).postDataJSON(), { duration: "2h" });
  await waitBadge("Snoozed · ");
  await act("Unsnooze", "DELETE", `${base}/snooze`);
  await bar.getByRole("button", { name: "Snooze" }).waitFor();

  const assign = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === `${base}/assign`);
  await page.keyboard.press("s");
  await page.getByRole("button", { name: "ada (you)" }).click();
  assert.deepEqual((await assign).postDataJSON(), { user_id: world.user.id });
  await page.locator(".facts dd", { hasText: /^you$/ }).first().waitFor();

  const note = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === `${base}/notes`);
  await page.keyboard.press("c");
  await page.fill("textarea[name=note]", "Restarted the pod");
  await page.getByRole("button", { name: "Add note" }).last().click();
  assert.deepEqual((await note).postDataJSON(), { content: "Restarted the pod", pinned: false });
  await page.locator(".timeline .note", { hasText: "Restarted the pod" }).waitFor();
  const del = page.waitForRequest((r) => r.method() === "DELETE" && new URL(r.url()).pathname.startsWith(`${base}/notes/`));
  await page.locator(".timeline li", { hasText: "Restarted the pod" }).getByRole("button", { name: "Delete" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Delete" }).click();
  await del;
  await page.locator(".timeline .note", { hasText: "Restarted the pod" }).waitFor({ state: "detached" });

  await page.keyboard.press("y");
  await page.getByText("Copied as text").waitFor();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.ok(copied.startsWith(`# Incident #${id}: ${world.high.title}\n`), copied);
  assert.match(copied, /```\nalertname=HighLoad\ncluster=prod\nseverity=critical\n```/);
  assert.match(copied, /\n_Copied \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ_\n$/);

  const resolve = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === `${base}/resolve`);
  await page.keyboard.press("R");
  await page.fill("textarea[name=resolution]", "  Rolled back the deploy ");
  await page.locator("#sheet").getByRole("button", { name: "Resolve" }).click();
  assert.deepEqual((await resolve).postDataJSON(), { resolution: "Rolled back the deploy" });
  await waitBadge("Resolved");
  await page.locator(".timeline .note", { hasText: "Rolled back the deploy" }).waitFor();
  const types = await page.locator(".timeline li").evaluateAll((els) => els.map((e) => e.dataset.type));
  assert.ok(await page.locator(".phase").count() >= 2, types.join(","));

  await act("Archive", "POST", `${base}/archive`);
  await waitBadge("Archived");
  await act("Unarchive", "DELETE", `${base}/archive`);
  await bar.getByRole("button", { name: "Archive" }).waitFor();

  const after = await fetch(srv.base + base, { headers: { Cookie: `mirvak_session=${cookie}` } }).then((r) => r.json());
  assert.equal(after.status, "resolved");
  assert.equal(after.resolution_source, "manual");
  assert.equal(after.assigned_to_id, world.user.id);
  assert.equal(after.archived_at, undefined);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});

test("incident: on a phone the detail replaces the list and Back returns to it", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie });
  await page.goto("/");
  await page.locator(".row", { hasText: "Latency" }).click();
  await page.locator(".split-detail h2").waitFor();
  assert.equal(await page.locator(".split-list").isVisible(), false);
  assert.ok(await noHorizontalScroll(page));
  assert.deepEqual(await smallTargets(page, ".split-detail [role=toolbar] button, .navlink"), []);
  await shot(page, "incident-phone");
  assert.deepEqual(await axeProblems(page), []);
  await page.getByRole("button", { name: "Back" }).click();
  await page.locator(".split-list").waitFor();
  assert.equal(new URL(page.url()).pathname, "/");

  await page.goto("/incidents/999999");
  await page.getByText("This incident does not exist.").waitFor();
  await page.context().close();
});

test("refresh loop: every 20 s by the browser clock, paused while hidden, at once when visible again", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie, init: (p) => p.clock.install() });
  const seen = recordApi(page);
  const polls = () => seen.filter((s) => s === "GET /api/incidents?sort=severity").length;
  polls.seen = seen;
  await page.goto("/");
  await page.locator(".split-list .row").first().waitFor();
  assert.equal(polls(), 1);

  const second = page.waitForResponse((r) => r.url().endsWith("/api/incidents?sort=severity"));
  await page.clock.runFor(20000);
  await second;
  await expectPolls(page, polls, 2);
  // Let that refresh finish: a trigger during one joins it instead of starting another.
  await until(page, () => !document.getElementById("view").hasAttribute("aria-busy"), null, "the refresh to finish");

  await page.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await page.clock.runFor(120000);
  await until(page, () => !document.getElementById("view").hasAttribute("aria-busy"), null, "the refresh to finish");
  assert.equal(polls(), 2, "no refresh while hidden");

  await page.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await expectPolls(page, polls, 3);

  // "r" refreshes at once; a failing refresh keeps the rows under the stale line.
  const rows = await page.locator(".split-list .row").count();
  assert.ok(rows > 0);
  await page.route("**/api/incidents?sort=severity", (r) => r.fulfill({ status: 503, contentType: "application/json", body: '{"error":"service unavailable"}' }));
  await page.keyboard.press("r");
  await page.locator("#stale").getByText("Showing older data: service unavailable").waitFor();
  assert.equal(await page.locator(".split-list .row").count(), rows);
  await page.context().close();
});

async function expectPolls(page, polls, n) {
  for (let i = 0; i < 250 && polls() < n; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal(polls(), n, JSON.stringify(polls.seen));
}

test("incident: a large incident shows a page of alerts and of events with their totals, and Show more brings the rest", async () => {
  // Last in this file: the storm is one more incident for the lists above.
  const hook = await world.admin.post(`/api/teams/${world.platform.id}/integrations`, { name: "storm", kind: "alertmanager" });
  const group = { key: "{}:{alertname=\"NodeDown\"}", labels: { alertname: "NodeDown", cluster: "prod", severity: "critical" } };
  const n = 230;
  await fire(srv.base, new URL(hook.url, srv.base).pathname, {
    group, alerts: Array.from({ length: n }, (_, i) => ({ labels: { instance: `node-${i}` }, annotations: { summary: `node-${i} is down` } })),
  });
  const inc = (await world.admin.get("/api/incidents")).find((i) => i.group_labels.alertname === "NodeDown");
  const events = Number((await world.admin.call("GET", `/api/incidents/${inc.id}/timeline`)).headers.get("X-Total-Count"));
  assert.ok(events > 200 && events < 300, String(events));

  const page = await openPage(srv.base, SIZES[1], { cookie });
  const seen = recordApi(page);
  await page.goto(`/incidents/${inc.id}`);
  const detail = page.locator(".split-detail");
  const cards = detail.locator("section.alerts .card");
  const heading = (what) => detail.locator(`section.${what} h3`).textContent();
  await detail.locator("h2").waitFor();
  assert.equal(await cards.count(), 100);
  assert.equal(await heading("alerts"), `Alerts · 100 of ${n}`);
  assert.equal(await detail.locator(".timeline li:not(.fold)").count(), 200);
  assert.equal(await heading("events"), `Timeline · 200 of ${events}`);
  assert.deepEqual(await smallTargets(page, "[data-more]"), []);
  await shot(page, "incident-large-desktop");
  await detail.locator("[data-more=alerts]").scrollIntoViewIfNeeded();
  await shot(page, "incident-large-pager-desktop");
  assert.deepEqual(await axeProblems(page), []);

  // Alerts: two more pages through the alert list's cursor, then no button.
  const more = detail.locator("[data-more=alerts]");
  await more.click();
  await until(page, () => document.querySelectorAll(".split-detail section.alerts .card").length === 200, null, "the second page");
  assert.equal(await heading("alerts"), `Alerts · 200 of ${n}`);
  await more.click();
  await until(page, (k) => document.querySelectorAll(".split-detail section.alerts .card").length === k, n, "the last page");
  assert.equal(await heading("alerts"), "Alerts");
  assert.equal(await more.count(), 0, "all shown: no button");
  const pages = seen.filter((s) => s.startsWith(`GET /api/alerts?incident_id=`));
  assert.equal(pages.length, 2, pages.join("\n"));
  for (const p of pages) assert.match(p, new RegExp(`^GET /api/alerts\\?incident_id=${inc.id}&archived=all&cursor=[^&]+&limit=100$`));
  const summaries = await cards.locator("p:not(.small)").allTextContents();
  assert.equal(new Set(summaries).size, n, "each alert once");

  // Events: the rest of the timeline through its cursor.
  await detail.locator("[data-more=events]").click();
  await until(page, (k) => document.querySelectorAll(".split-detail .timeline li:not(.fold)").length === k, events, "the rest of the timeline");
  assert.equal(await detail.locator("[data-more=events]").count(), 0);
  assert.equal(await heading("events"), "Timeline");

  // A refresh renews the first pages and keeps what Show more brought.
  const refreshed = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/incidents/${inc.id}/timeline`);
  await page.keyboard.press("r");
  await refreshed;
  await until(page, () => !document.getElementById("view").hasAttribute("aria-busy"), null, "the refresh to finish");
  assert.equal(await cards.count(), n);
  assert.equal(await detail.locator(".timeline li:not(.fold)").count(), events);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});
