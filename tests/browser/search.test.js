// Searching the queue and past incidents by title words and key=value labels,
// answered by the server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, sessionCookie, openPage, closeBrowser, recordApi, until, SIZES } from "./harness.js";
import { seedWorld } from "./seed.js";

let srv, cookie;

before(async () => {
  srv = await startServer();
  await seedWorld(srv);
  cookie = await sessionCookie(srv.base, "ada");
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

const names = (page) => page.locator(".split-list .row .row-title").evaluateAll((els) => els.map((e) => e.textContent.split(" ")[0]));
const rowsAre = (page, want) => until(page, (w) => JSON.stringify([...document.querySelectorAll(".split-list .row .row-title")]
  .map((e) => e.textContent.split(" ")[0])) === w, JSON.stringify(want), want.join(", "));

test(`search: words and labels of open and past incidents, asked of the server (${SIZES[1].name})`, async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie });
  const seen = recordApi(page);
  await page.goto("/");
  await rowsAre(page, ["HighLoad", "DiskFull", "Latency"]);
  const box = page.getByRole("searchbox", { name: "Search incidents" });

  const cases = [
    // A word of the title, any case.
    ["disk", "open", "GET /api/incidents?sort=severity&q=disk", ["DiskFull"]],
    // A label only an alert of the incident carries.
    ["instance=s3", "open", "GET /api/incidents?sort=severity&q=instance%3Ds3", ["Latency"]],
    ["cluster=prod", "open", "GET /api/incidents?sort=severity&q=cluster%3Dprod", ["HighLoad", "Latency"]],
    // Past incidents, under Resolved.
    ["cluster=prod", "resolved", "GET /api/incidents?status=resolved&q=cluster%3Dprod", ["OldThing"]],
    ["oldthing instance=x", "resolved", "GET /api/incidents?status=resolved&q=oldthing+instance%3Dx", ["OldThing"]],
    ["instance=db1", "resolved", "GET /api/incidents?status=resolved&q=instance%3Ddb1", []],
  ];
  for (const [q, chip, request, want] of cases) {
    const asked = page.waitForRequest((r) => { const u = new URL(r.url()); return `GET ${u.pathname}${u.search}` === request; });
    await page.click(`.chip[data-filter=${chip}]`);
    await box.fill(q);
    await asked;
    await rowsAre(page, want);
    if (!want.length) assert.match(await page.locator(".split-list .empty").textContent(), /No match/);
  }

  // A malformed label says what is wrong beside the box and keeps the rows.
  await page.click(".chip[data-filter=open]");
  await box.fill("disk");
  await rowsAre(page, ["DiskFull"]);
  await box.fill("=staging");
  await page.getByRole("alert").filter({ hasText: "invalid q" }).waitFor();
  assert.deepEqual(await names(page), ["DiskFull"]);

  // An empty box is the plain queue again, from the list the badge keeps.
  const asked = seen.filter((s) => s.startsWith("GET /api/incidents?")).length;
  await box.fill("");
  await rowsAre(page, ["HighLoad", "DiskFull", "Latency"]);
  assert.equal(await page.getByRole("alert").filter({ hasText: "invalid q" }).count(), 0);
  assert.equal(seen.filter((s) => s.startsWith("GET /api/incidents?")).length, asked);

  // "/" takes the keyboard to the box.
  await page.locator("body").click({ position: { x: 1, y: 1 } });
  await page.keyboard.press("/");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Search incidents");
  assert.deepEqual(page.jsErrors, []);
});
