// The console through a bad network: compressed files and one round for the
// whole module graph, the queue kept for reloading offline, changes made
// offline queued and sent (or said to have failed) when the network is back,
// and a refresh that asks only for what is shown.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer as httpServer, request as httpRequest } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startServer, bootstrap, sessionCookie, openPage, closeBrowser, fire, recordApi, until, eventually, SIZES, PASSWORD } from "./harness.js";

const STATIC = join(dirname(fileURLToPath(import.meta.url)), "../../src/web/static");
const phone = SIZES[0];

let srv, admin, ada, team, hook;

before(async () => {
  srv = await startServer();
  ({ user: ada, admin } = await bootstrap(srv.base));
  team = await admin.post("/api/teams", { name: "Core" });
  const integ = await admin.post(`/api/teams/${team.id}/integrations`, { name: "am", kind: "alertmanager" });
  hook = new URL(integ.url, srv.base).pathname;
  for (const name of ["DiskFull", "NodeDown", "HighLatency"]) {
    await fire(srv.base, hook, { group: { key: name, labels: { alertname: name, severity: "critical" } }, alerts: [{ annotations: { summary: name } }] });
  }
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

const incidentNamed = async (name) => (await admin.get("/api/incidents")).find((i) => i.title.includes(name));

// The modules the page's module scripts import statically, directly or
// through others, read from the source files (the other screens are
// imported dynamically, when first opened).
function moduleGraph() {
  const index = readFileSync(join(STATIC, "index.html"), "utf8");
  const entries = [...index.matchAll(/<script type="module" src="\/([^"]+)"/g)].map((m) => m[1]);
  const seen = new Set();
  const walk = (rel) => {
    if (seen.has(rel)) return;
    seen.add(rel);
    const text = readFileSync(join(STATIC, rel), "utf8");
    for (const m of text.matchAll(/(?:from|import)\s*"\.\/([^"]+\.js)"/g)) walk(join(dirname(rel), m[1]));
  };
  entries.forEach(walk);
  return { entries, modules: [...seen].filter((m) => !entries.includes(m)).map((m) => "/" + m).sort() };
}

test("network: the files go compressed, the page preloads every module the queue imports, and other screens load when opened", async () => {
  const { entries, modules } = moduleGraph();
  assert.ok(modules.length > 10, "the console is more than a few modules");
  for (const [accept, coding] of [["br, gzip", "br"], ["gzip", "gzip"], ["identity", null]]) {
    const r = await fetch(srv.base + "/js/app.js", { headers: { "Accept-Encoding": accept } });
    assert.equal(r.headers.get("content-encoding"), coding, accept);
    assert.equal(r.headers.get("vary"), "Accept-Encoding");
    assert.equal(await r.text(), readFileSync(join(STATIC, "js/app.js"), "utf8"));
  }
  const page = await openPage(srv.base, phone, { cookie: await sessionCookie(srv.base, "ada") });
  await page.goto("/");
  await page.locator(".split-list .row").first().waitFor();
  const preloaded = await page.$$eval('link[rel="modulepreload"]', (ls) => ls.map((l) => new URL(l.href).pathname).sort());
  assert.deepEqual(preloaded, modules);
  // In the browser: the whole graph in one round, and compressed.
  const fetched = await page.evaluate(() => performance.getEntriesByType("resource")
    .filter((e) => /\/js\/[^/]+\.js$/.test(e.name))
    .map((e) => ({ path: new URL(e.name).pathname, start: e.startTime, end: e.responseEnd, wire: e.encodedBodySize, size: e.decodedBodySize })));
  const entryEnd = Math.min(...fetched.filter((f) => entries.includes(f.path.slice(1))).map((f) => f.end));
  for (const f of fetched) {
    // Asked for before the entry had even arrived: nothing waited to be found.
    if (modules.includes(f.path)) assert.ok(f.start < entryEnd, `${f.path} asked at ${f.start} ms, the entry arrived at ${entryEnd} ms`);
    if (f.size > 2000) assert.ok(f.wire < f.size / 2, `${f.path}: ${f.wire} of ${f.size} bytes on the wire`);
  }
  assert.deepEqual(fetched.map((f) => f.path).filter((p) => modules.includes(p)).sort(), modules);
  // The first load holds the queue's modules only; a screen's come when it opens.
  const classic = readFileSync(join(STATIC, "index.html"), "utf8");
  assert.deepEqual(fetched.map((f) => f.path).filter((p) => !modules.includes(p) && !entries.includes(p.slice(1)) && !classic.includes(`<script src="${p}">`)), []);
  await page.evaluate(() => { history.pushState(null, "", "/team"); dispatchEvent(new PopStateEvent("popstate")); });
  const later = await until(page, () => {
    const paths = performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname);
    return paths.includes("/js/team.js") && paths;
  }, null, "the team screen's module");
  assert.ok(!later.includes("/js/stats.js"), later.join(" "));
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});

// The service worker controls the page and has kept the queue's answer;
// the Date of the answer it kept, as the server sent it.
async function workerKeptQueue(page) {
  const kept = page.waitForResponse((r) => r.url().endsWith("/api/incidents?sort=severity") && r.fromServiceWorker());
  await until(page, () => !!navigator.serviceWorker.controller, null, "the service worker");
  await page.reload();
  const date = (await kept).headers().date;
  await until(page, async () => {
    const c = await caches.open("mirvak-data");
    return !!(await c.match("/api/incidents?sort=severity"));
  }, null, "the kept queue");
  return date;
}

const localClock = (page, date) => page.evaluate((d) => new Date(d).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }), date);

// Chromium's offline mode, as playwright sets it, does not reach what the
// service worker fetches (nor what it leaves to the network), so these tests
// take the server away too while the browser is offline.
let serverDown = false;
async function goOffline(page) {
  await page.context().setOffline(true);
  await srv.down();
  serverDown = true;
}
async function goOnline(page) {
  await srv.up();
  serverDown = false;
  await page.context().setOffline(false);
}
// A test that failed offline leaves the server up for the next.
afterEach(async () => {
  if (serverDown) await srv.up();
  serverDown = false;
});

test("network: reloading offline shows the last queue with the time of that answer", async () => {
  const page = await openPage(srv.base, phone, { cookie: await sessionCookie(srv.base, "ada"), worker: true });
  await page.goto("/");
  await page.locator(".split-list .row").first().waitFor();
  const date = await workerKeptQueue(page);
  assert.equal(await page.locator("#stale").isVisible(), false);

  await goOffline(page);
  await page.reload();
  await page.locator(".split-list .row").first().waitFor();
  assert.deepEqual((await page.locator(".split-list .row .row-title").allTextContents()).sort(), ["DiskFull (severity=critical)", "HighLatency (severity=critical)", "NodeDown (severity=critical)"]);
  await page.locator("#stale").getByText(`Offline · as of ${await localClock(page, date)}`).waitFor();
  // Any console address opens offline: the page is the same.
  await page.goto("/oncall");
  await page.locator("#shell").waitFor();
  await page.goto("/");
  await page.locator(".split-list .row").first().waitFor();

  await goOnline(page);
  await page.keyboard.press("r");
  await page.locator("#stale").waitFor({ state: "hidden" });
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});

test("network: changes made offline wait with their state, survive a reload, and are sent or said to fail when back", async () => {
  const disk = await incidentNamed("DiskFull");
  const page = await openPage(srv.base, phone, { cookie: await sessionCookie(srv.base, "ada"), worker: true });
  await page.goto("/");
  await page.locator(".split-list .row").first().waitFor();
  await workerKeptQueue(page);
  await page.goto(`/incidents/${disk.id}`);
  await page.getByRole("button", { name: "Acknowledge" }).waitFor();

  await goOffline(page);
  await page.getByRole("button", { name: "Acknowledge" }).click();
  await page.getByText(`No connection: "Acknowledge #${disk.id}" will be sent when the server can be reached.`).waitFor();
  await page.locator("#outbox").getByText("1 change waiting to be sent").waitFor();
  // On a phone the note is behind More.
  await page.getByLabel("Actions").getByRole("button", { name: "More" }).click();
  await page.locator("#sheet .sheet-list").getByRole("button", { name: "Add note" }).click();
  await page.fill("#sheet textarea[name=note]", "Disk checked, logs rotated");
  await page.locator("#sheet").getByRole("button", { name: "Add note" }).click();
  await page.locator("#outbox").getByText("2 changes waiting to be sent").waitFor();

  await page.reload();
  await page.locator("#outbox").getByText("2 changes waiting to be sent").waitFor();
  await page.locator("#outbox").getByRole("button", { name: "Details" }).click();
  await page.locator("#sheet").getByText(`Acknowledge #${disk.id}`).waitFor();
  await page.locator("#sheet").getByText(`Add a note to #${disk.id}`).waitFor();
  await page.locator("#sheet").getByRole("button", { name: "Close" }).click();

  // Meanwhile somebody else resolved it: the acknowledgement can no longer
  // be done, and says so; the note still goes.
  srv.sql(`UPDATE incidents SET status = 'resolved', resolved_at = extract(epoch from now())::bigint, resolution_source = 'manual' WHERE id = ${disk.id}`);
  await goOnline(page);
  await page.locator("#outbox").getByText(`"Acknowledge #${disk.id}" was not done: incident is resolved`).waitFor();
  await page.getByText(`Sent: Add a note to #${disk.id}`).waitFor();
  const events = (await admin.get(`/api/incidents/${disk.id}/timeline`)).filter((e) => e.type === "note");
  assert.deepEqual(events.map((e) => [e.detail, e.user_id]), [["Disk checked, logs rotated", ada.id]]);
  assert.equal((await admin.get(`/api/incidents/${disk.id}`)).acknowledged_at ?? null, null);
  await page.locator("#outbox").getByRole("button", { name: `Dismiss "Acknowledge #${disk.id}"` }).click();
  await page.locator("#outbox").waitFor({ state: "hidden" });
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});

test("network: a change queued while the session ends is sent after signing in again, as that person", async () => {
  const slow = await incidentNamed("HighLatency");
  const cookie = await sessionCookie(srv.base, "ada");
  const page = await openPage(srv.base, phone, { cookie });
  await page.goto(`/incidents/${slow.id}`);
  await page.getByRole("button", { name: "Acknowledge" }).waitFor();
  await page.context().setOffline(true);
  await page.getByRole("button", { name: "Acknowledge" }).click();
  await page.locator("#outbox").getByText("1 change waiting to be sent").waitFor();
  // The session ends elsewhere while this browser is offline.
  await fetch(srv.base + "/api/logout", { method: "POST", headers: { Cookie: `mirvak_session=${cookie}` } });
  await page.context().setOffline(false);
  await page.locator("#signin-form").waitFor();
  assert.equal((await admin.get(`/api/incidents/${slow.id}`)).status, "triggered");
  await page.fill("#signin-form input[name=username]", "ada");
  await page.fill("#signin-form input[name=password]", PASSWORD);
  await page.locator("#signin-form").getByRole("button", { name: "Sign in" }).click();
  await page.getByText(`Sent: Acknowledge #${slow.id}`).waitFor();
  const acked = await admin.get(`/api/incidents/${slow.id}`);
  assert.deepEqual([acked.status, acked.acknowledged_by_id], ["acknowledged", ada.id]);
  await page.locator("#outbox").waitFor({ state: "hidden" });
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});

test("network: two tabs of one browser back online send a queued note once", async () => {
  const node = await incidentNamed("NodeDown");
  const page = await openPage(srv.base, phone, { cookie: await sessionCookie(srv.base, "ada") });
  const other = await page.context().newPage();
  await other.goto("/");
  await other.locator(".split-list .row").first().waitFor();
  await page.goto(`/incidents/${node.id}`);
  await page.getByLabel("Actions").getByRole("button", { name: "More" }).click();
  await page.context().setOffline(true);
  await page.locator("#sheet .sheet-list").getByRole("button", { name: "Add note" }).click();
  await page.fill("#sheet textarea[name=note]", "Rebooted node 7");
  await page.locator("#sheet").getByRole("button", { name: "Add note" }).click();
  await page.locator("#outbox").getByText("1 change waiting to be sent").waitFor();
  // The other tab shows the change waiting too: the outbox is the browser's.
  await other.locator("#outbox").getByText("1 change waiting to be sent").waitFor();

  await page.context().setOffline(false);
  const notes = async () => (await admin.get(`/api/incidents/${node.id}/timeline`)).filter((e) => e.type === "note" && e.detail === "Rebooted node 7");
  await eventually(async () => (await notes()).length > 0, "the note sent");
  for (const p of [page, other]) await p.locator("#outbox").waitFor({ state: "hidden" });
  // Both tabs saw the network come back; a second send would be there by now.
  await new Promise((r) => setTimeout(r, 500));
  assert.equal((await notes()).length, 1);
  await page.context().close();
});

// A loopback relay in front of the server that hands out sw.js with a
// change appended once told to, as a new build of the console would; ended
// with its server.
async function versionRelay(base) {
  const target = new URL(base);
  const relay = { extra: "" };
  const server = httpServer((req, res) => {
    const worker = req.url === "/sw.js" && relay.extra;
    const headers = { ...req.headers };
    if (worker) {
      headers["accept-encoding"] = "identity";
      delete headers["if-none-match"];
    }
    const up = httpRequest({ host: target.hostname, port: target.port, path: req.url, method: req.method, headers }, (r) => {
      if (!worker) {
        res.writeHead(r.statusCode, r.headers);
        r.pipe(res);
        return;
      }
      const chunks = [];
      r.on("data", (c) => chunks.push(c));
      r.on("end", () => {
        const body = Buffer.concat([...chunks, Buffer.from(relay.extra)]);
        const h = { ...r.headers, "content-length": String(body.length) };
        delete h.etag;
        res.writeHead(r.statusCode, h);
        res.end(body);
      });
    });
    up.on("error", () => res.destroy());
    req.pipe(up);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  relay.base = `http://127.0.0.1:${server.address().port}`;
  relay.stop = () => new Promise((r) => { server.closeAllConnections(); server.close(r); });
  return relay;
}

test("network: a change waiting for a sign-in is sent by the tab signed in again, not left to the tab that sent before", async () => {
  await fire(srv.base, hook, { group: { key: "QueueDepth", labels: { alertname: "QueueDepth", severity: "critical" } }, alerts: [{}] });
  const depth = await incidentNamed("QueueDepth");
  const cookie = await sessionCookie(srv.base, "ada");
  // The first tab open sends for both.
  const first = await openPage(srv.base, phone, { cookie });
  await first.goto("/");
  await first.locator(".split-list .row").first().waitFor();
  const second = await first.context().newPage();
  await second.goto(`/incidents/${depth.id}`);
  await first.context().setOffline(true);
  await second.getByRole("button", { name: "Acknowledge" }).click();
  await second.locator("#outbox").getByText("1 change waiting to be sent").waitFor();
  await fetch(srv.base + "/api/logout", { method: "POST", headers: { Cookie: `mirvak_session=${cookie}` } });
  await first.context().setOffline(false);
  // Both meet the ended session; the person signs in again in the second.
  for (const p of [first, second]) await p.locator("#signin-form").waitFor();
  await second.fill("#signin-form input[name=username]", "ada");
  await second.fill("#signin-form input[name=password]", PASSWORD);
  await second.locator("#signin-form").getByRole("button", { name: "Sign in" }).click();
  await second.getByText(`Sent: Acknowledge #${depth.id}`).waitFor();
  const acked = await admin.get(`/api/incidents/${depth.id}`);
  assert.deepEqual([acked.status, acked.acknowledged_by_id], ["acknowledged", ada.id]);
  await first.context().close();
});

test("network: a new version of the console taking over says so, with Reload", async () => {
  const relay = await versionRelay(srv.base);
  try {
    const page = await openPage(relay.base, phone, { cookie: await sessionCookie(srv.base, "ada"), worker: true });
    await page.goto("/");
    await page.locator(".split-list .row").first().waitFor();
    await until(page, () => !!navigator.serviceWorker.controller, null, "the service worker");
    // The first worker to take the page over is no new version.
    assert.equal(await page.locator("#new-version").count(), 0);
    relay.extra = "\n// another build\n";
    await page.evaluate(() => navigator.serviceWorker.getRegistration().then((r) => r.update()));
    const notice = page.locator("#new-version");
    await notice.getByText("A new version of the console is ready —").waitFor();
    await notice.getByRole("button", { name: "Reload" }).click();
    await page.locator(".split-list .row").first().waitFor();
    assert.equal(await page.locator("#new-version").count(), 0);
    assert.deepEqual(page.jsErrors, []);
    await page.context().close();
  } finally {
    await relay.stop();
  }
});

test("network: an incident never opened here opens offline with what the queue knew, and in full once back", async () => {
  await admin.post(`/api/incidents/${(await incidentNamed("NodeDown")).id}/notes`, { content: "seen", pinned: false });
  const node = await incidentNamed("NodeDown");
  const page = await openPage(srv.base, phone, { cookie: await sessionCookie(srv.base, "ada"), worker: true });
  await page.goto("/");
  await page.locator(".split-list .row").first().waitFor();
  await workerKeptQueue(page);
  await goOffline(page);
  await page.locator(".split-list .row", { hasText: "NodeDown" }).click();
  const detail = page.locator(".split-detail");
  await detail.locator("h2", { hasText: "NodeDown" }).waitFor();
  const said = await detail.locator(".banner.offline").textContent();
  assert.match(said, /^Offline: this is what the queue knew\. 1 alert · \d+ notes?\. The alerts and the timeline come when the server can be reached\.$/);
  assert.equal(await detail.locator(".labels .badge", { hasText: /^(Triggered|Acked)$/ }).count(), 1);
  assert.equal(await detail.locator("dl.facts").count(), 1);
  assert.equal(await detail.locator(".events").count(), 0);
  assert.equal(await page.locator(".split-detail .empty").count(), 0, "no failure drawn");

  await goOnline(page);
  await page.keyboard.press("r");
  await detail.locator(".events .timeline").first().waitFor();
  assert.equal(await detail.locator(".banner.offline").count(), 0);
  assert.equal(node.status === "resolved", false);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});

test("network: with the first steps all done, a refresh of the queue asks for the queue alone", async () => {
  const today = new Date().toISOString().slice(0, 10);
  await admin.put(`/api/users/${ada.id}/notify`, { ntfy_topic: "ada-pages" });
  await admin.post(`/api/teams/${team.id}/schedule`, { user_id: ada.id, dates: [today], replace: true });
  if ((await admin.get(`/api/teams/${team.id}/members`)).length < 2) {
    const u = await admin.post("/api/users", { username: "nia", email: "nia@example.test" });
    await admin.post(`/api/teams/${team.id}/members`, { user_id: u.id, role: "member" });
  }
  const page = await openPage(srv.base, SIZES[1], { cookie: await sessionCookie(srv.base, "ada") });
  await page.goto("/");
  await page.locator(".split-list .row").first().waitFor();
  await eventually(async () => page.locator(".checklist").isHidden(), "the checklist hidden");
  const seen = recordApi(page);
  for (let i = 0; i < 2; i++) {
    await page.keyboard.press("r");
    await until(page, () => !document.getElementById("view").hasAttribute("aria-busy"), null, "the refresh");
  }
  assert.deepEqual(seen, ["GET /api/incidents?sort=severity", "GET /api/incidents?sort=severity"]);
  await page.context().close();
});
