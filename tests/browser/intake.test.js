// What other senders add to an incident: the links of an event's alert on
// its card (web links only), and the timeline's words for an integration's
// acknowledgement, a maintenance window's hold and its end, and a heartbeat
// check that went late.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, bootstrap, sessionCookie, openPage, closeBrowser, shot, axeProblems, eventually, ntfyStandin, SIZES } from "./harness.js";

let srv, ntfy, admin, team, key, cookie;

const enqueue = async (body) => {
  const r = await fetch(srv.base + "/v2/enqueue", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ routing_key: key, ...body }) });
  if (r.status !== 202) throw new Error(`enqueue: ${r.status} ${await r.text()}`);
};
const incidentTitled = async (title) => eventually(async () => (await admin.get("/api/incidents")).find((i) => i.title === title), title);
const hasEvent = (id, type) => eventually(async () => (await admin.get(`/api/incidents/${id}/timeline`)).some((e) => e.type === type), `${type} on #${id}`);
const trigger = (dedup, summary, extra = {}) => enqueue({ event_action: "trigger", dedup_key: dedup, payload: { summary, source: "db1", severity: "critical" }, ...extra });

// The sentences of the incident's timeline, and axe on the screen.
async function timelineOf(page, id, name) {
  await page.goto(`/incidents/${id}`);
  await page.locator(".events .timeline li").first().waitFor();
  await shot(page, name);
  assert.deepEqual(await axeProblems(page), [], name);
  return page.locator(".events .ev-text").evaluateAll((els) => els.map((e) => e.firstChild.textContent));
}

before(async () => {
  // The notification worker, which pages what an ended window held, runs
  // only with somewhere to page.
  ntfy = await ntfyStandin();
  srv = await startServer({ MIRVAK_NTFY_URL: ntfy.url });
  ({ admin } = await bootstrap(srv.base));
  team = await admin.post("/api/teams", { name: "Payments" });
  const src = await admin.post(`/api/teams/${team.id}/integrations`, { name: "prometheus", kind: "alertmanager" });
  key = new URL(src.url, srv.base).pathname.split("/").at(-2);
  cookie = await sessionCookie(srv.base, "ada");
});
after(async () => {
  await closeBrowser();
  await srv.stop();
  await ntfy.stop();
});

test("an event's links and images are links on its alert card; the integration's acknowledgement is said as such", async () => {
  await trigger("db1-disk", "Disk full on db1", {
    links: [{ href: "https://runbooks.example/disk", text: "Runbook" }, { href: "javascript:alert(1)", text: "Not a link" }, { href: "https://logs.example/db1" }],
    images: [{ src: "https://graphs.example/disk.png", href: "https://graphs.example/disk", alt: "Disk graph" }, { src: "https://graphs.example/io.png" }],
  });
  await enqueue({ event_action: "acknowledge", dedup_key: "db1-disk" });
  const inc = await incidentTitled("Disk full on db1");
  await hasEvent(inc.id, "acknowledged");
  for (const size of SIZES) {
    const page = await openPage(srv.base, size, { cookie });
    const texts = await timelineOf(page, inc.id, `intake-links-${size.name}`);
    const links = await page.locator(".alerts .card .links a").evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute("href"), a.rel]));
    assert.deepEqual(links, [
      ["Runbook", "https://runbooks.example/disk", "noopener noreferrer"],
      ["https://logs.example/db1", "https://logs.example/db1", "noopener noreferrer"],
      ["Disk graph", "https://graphs.example/disk", "noopener noreferrer"],
      ["https://graphs.example/io.png", "https://graphs.example/io.png", "noopener noreferrer"],
    ]);
    assert.equal(await page.locator("#view a[href^='javascript']").count(), 0);
    assert.ok(texts.includes("Acknowledged by integration prometheus"), JSON.stringify(texts));
    assert.deepEqual(page.jsErrors, []);
    await page.context().close();
  }
});

test("a held incident says its window, then that the window ended and it was paged; a late check says so", async () => {
  const now = Date.now();
  const end = new Date(now + 3600000).toISOString().replace(/\.\d+Z$/, "Z");
  const win = await admin.post(`/api/teams/${team.id}/maintenance`, { start: new Date(now - 60000).toISOString(), end, reason: "database upgrade" });
  await trigger("db2-load", "Load high on db2");
  const held = await incidentTitled("Load high on db2");
  await hasEvent(held.id, "maintenance");

  const page = await openPage(srv.base, SIZES[1], { cookie });
  const during = await timelineOf(page, held.id, "intake-held-desktop");
  const until = await page.evaluate(async (e) => (await import("/js/format.js")).clock(e), end);
  assert.ok(during.includes(`In maintenance: database upgrade until ${until}: nobody paged`), JSON.stringify(during));

  // A check whose last success was an hour ago is late; the maintenance
  // pass at the next start opens its incident, and the notification pass
  // pages what the ended window held.
  const check = await admin.post(`/api/teams/${team.id}/checks`, { name: "nightly backup", period: "1m", grace: "1m" });
  assert.equal((await fetch(new URL(check.ping_url, srv.base))).status, 200);
  srv.sql(`UPDATE checks SET last_success_at = last_success_at - 3600, last_ping_at = last_ping_at - 3600 WHERE id = ${Number(check.id)}`);
  await admin.del(`/api/teams/${team.id}/maintenance/${win.id}`);
  await srv.down();
  await srv.up();
  await hasEvent(held.id, "maintenance_ended");
  const late = await incidentTitled("Check nightly backup is late");
  await hasEvent(late.id, "check_down");

  const after = await timelineOf(page, held.id, "intake-released-desktop");
  assert.ok(after.includes("The maintenance window ended: paged now"), JSON.stringify(after));
  const down = await timelineOf(page, late.id, "intake-check-down-desktop");
  assert.ok(down.includes("Heartbeat check down: no success within its period and grace"), JSON.stringify(down));
  assert.equal(await page.locator(".events li.problem[data-type=check_down]").count(), 1);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});
