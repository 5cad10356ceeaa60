// Alerts, on-call, statistics and the account, at both sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, sessionCookie, openPage, closeBrowser, shot, axeProblems, recordApi, until, SIZES, noHorizontalScroll } from "./harness.js";
import { seedWorld, person } from "./seed.js";

let srv, world, cookie;

// The instant the days count from; pages that count from today are held at it.
const T0 = Date.now();
const utcDay = (offset) => new Date(T0 + offset * 86400000).toISOString().slice(0, 10);

before(async () => {
  srv = await startServer();
  world = await seedWorld(srv);
  await world.admin.post(`/api/teams/${world.platform.id}/schedule`, { user_id: world.user.id, dates: [utcDay(0), utcDay(1), utcDay(3)] });
  cookie = await sessionCookie(srv.base, "ada");
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

// Answers an endpoint that is not on this server yet with a stand-in; the
// real answer is used once it exists.
async function standIn(page, pattern, method, answer) {
  await page.route(pattern, async (route) => {
    if (route.request().method() !== method) return route.fallback();
    const real = await route.fetch();
    if (real.status() !== 404 || !(await real.text()).includes('"not found"')) return route.fulfill({ response: real });
    return route.fulfill(answer(route.request()));
  });
}

for (const size of SIZES) {
  test(`alerts, on-call, stats and account render and pass axe (${size.name})`, async () => {
    const page = await openPage(srv.base, size, { cookie });
    await page.goto("/alerts");
    await page.locator(".list .row").first().waitFor();
    assert.deepEqual((await page.locator(".list .row-title").allTextContents()).sort(), ["DiskFull", "HighLoad", "Latency"]);
    assert.equal(await page.title(), "(1) Alerts · mirvak");
    assert.ok(await noHorizontalScroll(page));
    await shot(page, `alerts-${size.name}`);
    assert.deepEqual(await axeProblems(page), []);

    await page.goto("/oncall");
    await page.getByRole("heading", { name: "On call now" }).waitFor();
    await page.locator(".card", { hasText: "ada (you)" }).first().waitFor();
    assert.ok(await noHorizontalScroll(page));
    await shot(page, `oncall-${size.name}`);
    assert.deepEqual(await axeProblems(page), []);

    await page.goto("/stats");
    await page.locator(".tile").first().waitFor();
    assert.deepEqual(await page.locator(".tile .lbl").allTextContents(),
      ["Incidents", "Triggered", "Acknowledged", "Resolved", "Mean time to acknowledge", "Mean time to resolve"]);
    assert.ok(await noHorizontalScroll(page));
    await shot(page, `stats-${size.name}`);
    assert.deepEqual(await axeProblems(page), []);

    await page.goto("/more");
    await page.getByRole("heading", { name: "Notifications" }).waitFor();
    assert.equal(await page.locator("table kbd").first().isVisible(), size.width >= 900, "keyboard table on desktops only");
    assert.ok(await noHorizontalScroll(page));
    await shot(page, `account-${size.name}`);
    assert.deepEqual(await axeProblems(page), []);
    assert.deepEqual(page.jsErrors, []);
    await page.context().close();
  });
}

test("alerts: each filter asks for its rows, 200 at most", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie });
  const seen = recordApi(page);
  await page.goto("/alerts");
  await page.locator(".list .row").first().waitFor();
  for (const label of ["Resolved", "All", "Archived"]) {
    await page.getByRole("button", { name: label, exact: true }).click();
    await until(page, (l) => document.querySelector(".chip[aria-pressed=true]").textContent === l, label);
  }
  await until(page, () => true);
  const asked = seen.filter((s) => s.startsWith("GET /api/alerts"));
  assert.deepEqual(asked, [
    "GET /api/alerts?status=firing&limit=200",
    "GET /api/alerts?status=resolved&limit=200",
    "GET /api/alerts?limit=200",
    "GET /api/alerts?archived=true&limit=200",
  ]);
  // A row with an incident links to it.
  await page.getByRole("button", { name: "All", exact: true }).click();
  await page.locator("a.row", { hasText: "HighLoad" }).click();
  await page.waitForURL(`**/incidents/${world.high.id}`);
  await page.context().close();
});

test("on-call: the week strip moves by weeks and my shifts are runs of days", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie, at: T0 });
  await page.goto("/oncall");
  await page.locator(".week .day").first().waitFor();
  assert.equal(await page.locator(".week .day").count(), 7);
  assert.deepEqual((await page.locator(".week .dname").allTextContents()).map((t) => t.slice(0, 3)), ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]);
  assert.equal(await page.locator(".week .day.today .who").textContent(), "ada");
  // Today and tomorrow are one shift; the day after next is another.
  const shifts = await page.locator("section", { hasText: "My shifts" }).locator("li > span").allTextContents();
  assert.equal(shifts.length, 2, shifts.join(" | "));
  assert.match(shifts[0], /^Now: .* · 2 days$/);
  assert.match(shifts[1], / · 1 day$/);

  const heading = await page.locator("section h2", { hasText: "Week" }).textContent();
  const req = page.waitForRequest((r) => r.url().includes(`/api/teams/${world.platform.id}/shifts?from=`) && /from=\d{4}-\d\d-\d\d&/.test(r.url()));
  await page.getByRole("button", { name: "Next week" }).click();
  const url = new URL((await req).url());
  const from = url.searchParams.get("from");
  assert.equal(new Date(from + "T00:00:00Z").getUTCDay(), 1, "weeks start on Monday");
  assert.equal(url.searchParams.get("to"), new Date(Date.parse(from + "T00:00:00Z") + 6 * 86400000).toISOString().slice(0, 10));
  await page.getByRole("button", { name: "This week" }).click();
  await until(page, (h) => [...document.querySelectorAll("section h2")].some((e) => e.textContent === h), heading, "this week again");
  await page.context().close();
});

test("stats: range chips ask with from and to counted back from today", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie, at: T0 });
  await page.goto("/stats");
  await page.locator(".tile").first().waitFor();
  assert.equal(await page.locator(".tile .num").first().textContent(), "4");
  const today = utcDay(0);
  const cases = [["Today", today], ["7d", utcDay(-6)], ["90d", utcDay(-89)], ["All", null]];
  for (const [label, from] of cases) {
    const req = page.waitForRequest((r) => r.url().includes("/api/stats/alerts/top"));
    await page.getByRole("button", { name: label, exact: true }).click();
    const u = new URL((await req).url());
    assert.equal(u.searchParams.get("from"), from, label);
    assert.equal(u.searchParams.get("to"), from ? today : null, label);
    assert.equal(u.searchParams.get("limit"), "10");
  }
  assert.equal(await page.locator(".bars li").count(), 4);
  await page.context().close();
});

test("account: topic with a test push, password, theme; typing survives the refresh loop", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie, init: (p) => p.clock.install() });
  const calls = [];
  await standIn(page, "**/api/users/*/notify", "PUT", (r) => {
    calls.push(`PUT notify ${r.postData()}`);
    const topic = r.postDataJSON().ntfy_topic.trim();
    return { status: 200, contentType: "application/json", body: JSON.stringify({ ...world.user, ...(topic ? { ntfy_topic: topic } : {}) }) };
  });
  // No ntfy server runs beside these tests: the test push is always answered here.
  await page.route("**/api/me/notify/test", (route) => {
    if (route.request().method() !== "POST") return route.fallback();
    calls.push("POST test");
    return route.fulfill({ status: 204 });
  });
  await standIn(page, "**/api/users/*/password", "PUT", (r) => {
    calls.push(`PUT password ${r.postData()}`);
    return { status: 204 };
  });
  const seen = recordApi(page);
  await page.goto("/more");
  await page.getByRole("heading", { name: "Notifications" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Send a test push" }).isVisible(), false);

  const put = page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith(`/api/users/${world.user.id}/notify`));
  await page.fill("input[name=ntfy_topic]", "  ada-pages-7f3k ");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  assert.deepEqual((await put).postDataJSON(), { ntfy_topic: "ada-pages-7f3k" });
  await page.getByRole("button", { name: "Send a test push" }).waitFor();
  const test = page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/api/me/notify/test"));
  await page.getByRole("button", { name: "Send a test push" }).click();
  await test;
  await page.getByText("Test push sent").waitFor();

  // Half-typed input survives a refresh of the loop.
  await page.fill("#view input[name=current_password]", "half typed");
  const polls = seen.filter((s) => s === "GET /api/incidents?sort=severity").length;
  await page.clock.runFor(20000);
  await until(page, () => !document.getElementById("view").hasAttribute("aria-busy"));
  for (let i = 0; i < 100 && seen.filter((s) => s === "GET /api/incidents?sort=severity").length === polls; i++) await new Promise((r) => setTimeout(r, 20));
  assert.ok(seen.filter((s) => s === "GET /api/incidents?sort=severity").length > polls);
  assert.equal(await page.inputValue("#view input[name=current_password]"), "half typed");

  const pw = page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith(`/api/users/${world.user.id}/password`));
  await page.fill("#view input[name=password]", "a new long password");
  await page.getByRole("button", { name: "Change password" }).click();
  assert.deepEqual((await pw).postDataJSON(), { password: "a new long password", current_password: "half typed" });

  for (const [choice, attr, stored] of [["Light", "light", "light"], ["Dark", "dark", "dark"], ["System", null, null]]) {
    await page.getByRole("button", { name: choice, exact: true }).click();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), attr, choice);
    assert.equal(await page.evaluate(() => localStorage.getItem("mirvak.theme")), stored, choice);
  }
  await page.getByRole("button", { name: "Light", exact: true }).click();
  await page.reload();
  await page.getByRole("heading", { name: "Notifications" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "light");
  assert.equal(await page.evaluate(() => document.querySelector('meta[name="theme-color"]').getAttribute("content")), "#f5f6f8");
  await shot(page, "account-light-desktop");
  assert.deepEqual(await axeProblems(page), []);
  await page.context().close();
});

test("the shell: bottom bar with More below 900 px, sidebar from 900 px, team and administration screens", async () => {
  const phone = await openPage(srv.base, SIZES[0], { cookie });
  await phone.goto("/");
  await phone.locator("#bottombar").waitFor();
  assert.equal(await phone.locator("#sidebar").isVisible(), false);
  assert.deepEqual(await phone.locator("#bottombar .navlink span:not(.navbadge)").allTextContents(), ["Queue", "On-call", "Alerts", "Team", "More"]);
  await phone.getByRole("button", { name: "More" }).click();
  assert.deepEqual(await phone.locator("#sheet .sheet-list a").allTextContents(), ["Stats", "Admin", "Account"]);
  await shot(phone, "more-sheet-phone");
  await phone.locator("#sheet").getByRole("link", { name: "Stats" }).click();
  await phone.waitForURL("**/stats");
  assert.equal(await phone.locator("#sheet").isVisible(), false);
  await phone.locator("#bottombar").getByRole("link", { name: "Team" }).click();
  await phone.getByText("Days covered in the next 14").waitFor();
  assert.equal(await phone.title(), "(1) Team · mirvak");
  await phone.goBack();
  await phone.waitForURL("**/stats");
  await phone.context().close();

  const desk = await openPage(srv.base, SIZES[1], { cookie });
  await desk.goto("/admin/users/1");
  await desk.getByRole("heading", { name: "Set a password" }).waitFor();
  assert.equal(await desk.locator("#bottombar").isVisible(), false);
  assert.deepEqual(await desk.locator("#sidebar .navlink span:not(.navbadge)").allTextContents(), ["Queue", "On-call", "Alerts", "Stats", "Team", "Admin", "Account"]);
  assert.equal((await desk.locator("#sidebar .who").textContent()).trim(), "Aada");
  await desk.context().close();
});

test("on-call: a rotation's shifts are mine too, and Cover for me hands one to another member", async () => {
  // Daily turns on Storage since 2000, ada then bob: one of them holds today.
  const bob = await person(world.admin, "bob", [[world.storage.id, "member"]]);
  const rotation = await world.admin.post(`/api/teams/${world.storage.id}/rotations`,
    { name: "primary", user_ids: [world.user.id, bob.id], shift: "1d", start: "2000-01-01T00:00", time_zone: "UTC" });
  const page = await openPage(srv.base, SIZES[1], { cookie, at: T0 });
  await page.goto("/oncall");
  const item = page.locator("section", { hasText: "My shifts" }).locator("li", { hasText: "Storage" }).first();
  await item.waitFor();
  await item.getByRole("button", { name: "Cover for me" }).click();
  await page.locator("#sheet").getByText(/^Who takes Storage from /).waitFor();
  await page.locator("#sheet").getByRole("button", { name: "bob" }).click();
  await page.getByText("bob covers for you").waitFor();
  // From today's start: the run may have crossed the midnight the override ends at.
  const overrides = await world.admin.get(`/api/teams/${world.storage.id}/overrides?from=${utcDay(0)}`);
  assert.equal(overrides.length, 1);
  assert.equal(overrides[0].user_id, bob.id);
  assert.equal(Date.parse(overrides[0].end) % 86400000, 0, "to the end of the shift, a UTC midnight");
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
  await world.admin.del(`/api/teams/${world.storage.id}/rotations/${rotation.id}`);
});
