// The console as the person on call meets it on a phone at night: long
// Kubernetes label values, snoozing until the morning, a session that ends
// while a note is being written.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, sessionCookie, openPage, closeBrowser, fire, shot, until, SIZES, noHorizontalScroll, PASSWORD } from "./harness.js";
import { seedWorld } from "./seed.js";

let srv, world, cookie, long;
const ZONE = process.env.TZ || "UTC";

before(async () => {
  srv = await startServer();
  world = await seedWorld(srv);
  const src = await world.admin.post(`/api/teams/${world.platform.id}/integrations`, { name: "k8s" });
  const hpa = "keda-hpa-" + "payments-settlement-reconciliation-worker-".repeat(5).slice(0, 191);
  const namespace = "tenant-" + "x9".repeat(96) + "-prod";
  await fire(srv.base, new URL(src.url, srv.base).pathname, {
    group: { key: "{}:{alertname=\"KubeHpaMaxedOut\"}", labels: { alertname: "KubeHpaMaxedOut", horizontalpodautoscaler: hpa, namespace } },
    alerts: [{ labels: { pod: "p-" + "y".repeat(198) }, annotations: { summary: "HPA " + hpa + " has been running at max replicas", description: namespace } }],
  });
  long = (await world.admin.get("/api/incidents")).find((i) => i.group_labels.alertname === "KubeHpaMaxedOut");
  cookie = await sessionCookie(srv.base, "ada");
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

// Every element's right edge inside the window, scroll containers' content aside.
const overflowing = (page) => page.evaluate(() => [...document.querySelectorAll("#shell *")]
  .filter((e) => e.offsetParent !== null && !e.closest(".chips"))
  .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 0.5)
  .map((e) => e.tagName + "." + e.className).slice(0, 5));

test("200-character label values never widen a 390-px page", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie });
  for (const [path, marker] of [["/", ".split-list .row"], [`/incidents/${long.id}`, ".split-detail h2"], ["/alerts", ".list .row"]]) {
    await page.goto(path);
    await page.locator(marker).first().waitFor();
    if (path !== "/") await page.locator("details summary").first().click().catch(() => {});
    assert.ok(await noHorizontalScroll(page), path);
    assert.deepEqual(await overflowing(page), [], path);
    await shot(page, `long-labels${path.replace(/\/\d+$/, "").replace(/\//g, "-")}-phone`);
  }
  await page.context().close();
});

// The next local instant at the given hour, as the page's zone counts.
function nextLocal(hour) {
  const fmt = new Intl.DateTimeFormat("en", { timeZone: ZONE, hour: "numeric", hourCycle: "h23", minute: "numeric" });
  let t = Math.ceil(Date.now() / 3600000) * 3600000;
  for (;;) {
    const [h, m] = fmt.format(t).split(":").map(Number);
    if (h === hour && m === 0) return t;
    t += 1800000;
  }
}

test("Until 09:00 snoozes to the next 09:00 of the page's zone, saying which day", async () => {
  for (const [hour, label, hours] of [[3, "Until 09:00 today", 6], [15, "Until 09:00 tomorrow", 18]]) {
    const at = nextLocal(hour);
    const page = await openPage(srv.base, SIZES[0], { cookie, at, timezoneId: ZONE });
    await page.goto(`/incidents/${world.high.id}`);
    const snooze = page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith(`/api/incidents/${world.high.id}/snooze`));
    await page.locator(".split-detail [role=toolbar]").getByRole("button", { name: "More" }).click();
    await page.locator("#sheet").getByRole("button", { name: "Snooze" }).click();
    await page.locator("#sheet").getByRole("button", { name: label }).click();
    assert.deepEqual((await snooze).postDataJSON(), { until: new Date(at + hours * 3600000).toISOString() }, label);
    await world.admin.call("DELETE", `/api/incidents/${world.high.id}/snooze`);
    await page.context().close();
  }
});

test("a session that expires while a note is written keeps it, asks to sign in, and sends it after", async () => {
  const own = await sessionCookie(srv.base, "ada");
  const page = await openPage(srv.base, SIZES[0], { cookie: own });
  const base = `/api/incidents/${world.lat.id}`;
  await page.goto(`/incidents/${world.lat.id}`);
  await page.locator(".split-detail [role=toolbar]").getByRole("button", { name: "More" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Add note" }).click();
  await page.fill("textarea[name=note]", "Storage node s3 rebooted; watching p99");
  srv.sql("DELETE FROM sessions");
  await page.locator("#sheet").getByRole("button", { name: "Add note" }).click();
  await page.locator("#signin").getByText("Your session expired; sign in to continue").waitFor();
  assert.equal(await page.locator(".toast", { hasText: "unauthorized" }).count(), 0);
  const note = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === `${base}/notes`);
  await page.fill("#signin-form input[name=username]", "ada");
  await page.fill("#signin-form input[name=password]", PASSWORD);
  await page.locator("#signin-form").getByRole("button", { name: "Sign in" }).click();
  assert.deepEqual((await note).postDataJSON(), { content: "Storage node s3 rebooted; watching p99", pinned: false });
  await page.locator(".timeline .note", { hasText: "Storage node s3 rebooted" }).waitFor();
  assert.equal(new URL(page.url()).pathname, `/incidents/${world.lat.id}`);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
  cookie = await sessionCookie(srv.base, "ada");
});

test("toasts at night: one at a time, no brighter than the surface, never over the sheet's buttons", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie, colorScheme: "dark" });
  await page.goto(`/incidents/${world.high.id}`);
  const bar = page.locator(".split-detail [role=toolbar]");
  await bar.waitFor();
  const say = (text, error) => page.evaluate(([t, e]) => import("/js/ui.js").then((m) => m.toast(t, e)), [text, error]);
  await say("Acknowledged", false);
  await say("incident not found", true);
  assert.deepEqual(await page.locator("#toasts .toast").allTextContents(), ["incident not found"]);
  const light = (loc) => loc.evaluate((e) => {
    const [r, g, b] = getComputedStyle(e).backgroundColor.match(/\d+/g).map(Number);
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  });
  assert.ok((await light(page.locator("#toasts .toast"))) <= (await light(page.locator(".split-detail .card").first())));

  await bar.getByRole("button", { name: "More" }).click();
  await say("Copied as text", false);
  const overlap = await page.evaluate(() => {
    const t = document.querySelector("#toasts .toast").getBoundingClientRect();
    return [...document.querySelectorAll("#sheet button")].some((b) => {
      const r = b.getBoundingClientRect();
      return r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom;
    });
  });
  assert.equal(overlap, false);
  await page.context().close();
});

test("the top bar at 390 px: the title keeps the width, the team is a line under it, back is an arrow in the bar", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie });
  const bar = async () => page.evaluate(() => {
    const h1 = document.getElementById("page-title");
    const pill = document.getElementById("team-pill");
    const back = document.getElementById("back");
    return { room: h1.parentElement.getBoundingClientRect().width, cut: h1.scrollWidth > h1.clientWidth,
      pillUnder: pill.getBoundingClientRect().top >= h1.getBoundingClientRect().bottom - 12 && pill.offsetParent !== null,
      back: back.offsetParent !== null && back.getBoundingClientRect().right <= h1.getBoundingClientRect().left };
  });
  for (const [path, marker, back] of [["/", ".split-list .row", false], ["/stats", ".tiles", false], ["/team/rota", ".view h2, .view .toolbar", true],
    [`/incidents/${world.high.id}`, ".split-detail h2", true]]) {
    await page.goto(path);
    await page.locator(marker).first().waitFor();
    const b = await bar();
    assert.ok(b.room >= 220, `${path}: ${b.room} px for the title`);
    if (path !== `/incidents/${world.high.id}`) assert.equal(b.cut, false, `${path}: the title is cut`);
    assert.ok(b.pillUnder, `${path}: the team under the title`);
    assert.equal(b.back, back, `${path}: back arrow`);
    assert.ok(await noHorizontalScroll(page), path);
  }
  await shot(page, "topbar-incident-phone");
  await page.locator("#topbar").getByRole("button", { name: "Back" }).click();
  await page.waitForURL((u) => u.pathname === "/team/rota" || u.pathname === "/");
  await page.context().close();
});

test("chips that scroll sideways fade at the end that has more", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie });
  await page.goto("/team");
  const tabs = page.locator("nav.tabs");
  await tabs.waitFor();
  const look = () => tabs.evaluate((el) => ({ more: el.dataset.more || "", mask: getComputedStyle(el).maskImage || getComputedStyle(el).webkitMaskImage,
    scrolls: el.scrollWidth > el.clientWidth }));
  await until(page, () => document.querySelector("nav.tabs").dataset.more === "right", null, "the hint on the right");
  let l = await look();
  assert.ok(l.scrolls);
  assert.notEqual(l.mask, "none");
  await tabs.evaluate((el) => { el.scrollLeft = el.scrollWidth; });
  await until(page, () => document.querySelector("nav.tabs").dataset.more === "left", null, "the hint on the left");
  // On a desktop they fit: no hint.
  const desk = await openPage(srv.base, SIZES[1], { cookie });
  await desk.goto("/team");
  await desk.locator("nav.tabs").waitFor();
  l = await desk.locator("nav.tabs").evaluate((el) => ({ more: el.dataset.more || "", mask: getComputedStyle(el).maskImage }));
  assert.deepEqual(l, { more: "", mask: "none" });
  await page.context().close();
  await desk.context().close();
});
