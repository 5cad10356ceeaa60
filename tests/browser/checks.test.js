// Heartbeat checks in the console: an owner creates one, its ping URL and
// the crontab's curl line are shown once and work as copied; the list says
// each check's last ping and status; owners delete; members only read.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { startServer, bootstrap, sessionCookie, openPage, closeBrowser, shot, axeProblems, until, SIZES, noHorizontalScroll, smallTargets } from "./harness.js";
import { person } from "./seed.js";

let srv, admin, pay, cookies;

before(async () => {
  srv = await startServer();
  ({ admin } = await bootstrap(srv.base));
  pay = await admin.post("/api/teams", { name: "Payments" });
  await person(admin, "bob", [[pay.id, "member"]]);
  cookies = { ada: await sessionCookie(srv.base, "ada"), bob: await sessionCookie(srv.base, "bob") };
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

test("Checks: created with its ping URL shown once, the copied curl line pings it, the list says so; delete", async () => {
  const failing = await admin.post(`/api/teams/${pay.id}/checks`, { name: "weekly report", period: "7d", grace: "2h" });
  const pingURL = new URL(failing.ping_url, srv.base).href;
  const r = await fetch(pingURL + "/3", { method: "POST", body: "disk quota exceeded" });
  assert.equal(r.status, 200);

  const page = await openPage(srv.base, SIZES[0], {
    cookie: cookies.ada,
    init: (_, ctx) => ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: srv.base }),
  });
  await page.goto("/team/checks");
  const card = (name) => page.locator("#view .list .card", { hasText: name });
  await card("weekly report").locator(".badge", { hasText: "Failed" }).waitFor();
  assert.match(await card("weekly report").locator(".row-sub").textContent(), /^Last ping just now · last failure just now \(exit status 3\)$/);
  await card("weekly report").locator("summary").click();
  assert.equal(await card("weekly report").locator("details pre").textContent(), "disk quota exceeded");

  await page.fill("input[name=name]", "nightly backup");
  await page.fill("input[name=period]", "1 day");
  await page.getByRole("button", { name: "Create", exact: true }).click();
  await page.locator("form .error").getByText("period must be a duration from 1m to 365d, as in 1d or 12h").waitFor();
  await page.fill("input[name=period]", "1d");
  await page.getByRole("button", { name: "Create", exact: true }).click();
  const url = await page.locator("code[data-url]").textContent();
  assert.match(url, new RegExp(`^${srv.base}/ping/[0-9a-f]+$`));
  const line = await page.locator("pre[data-curl]").textContent();
  assert.equal(line, `curl -fsS -m 10 --retry 3 ${url}`);
  await page.getByRole("button", { name: "Copy curl line" }).click();
  await page.getByText("Line copied").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), line);
  await card("nightly backup").locator(".badge", { hasText: "New" }).waitFor();
  assert.ok(await noHorizontalScroll(page));
  assert.deepEqual(await smallTargets(page, "#view button, #view .chip, #view summary"), []);
  await shot(page, "checks-created-phone");
  assert.deepEqual(await axeProblems(page), []);

  // The line as cron would run it.
  assert.equal(execFileSync("sh", ["-c", line], { encoding: "utf8" }).trim(), "OK");
  await page.getByRole("button", { name: "Done" }).click();
  await page.reload();
  await card("nightly backup").locator(".badge", { hasText: "Up" }).waitFor();
  assert.match(await card("nightly backup").locator(".row-sub").textContent(), /^Last ping just now · last success just now$/);
  assert.equal(await card("nightly backup").locator(".meta span:not(.badge)").textContent(), "every 1d, grace 1h");
  assert.ok(!(await page.content()).includes(url.split("/").pop()), "the token is never shown again");

  await card("weekly report").getByRole("button", { name: "Delete" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Delete" }).click();
  await page.getByText("Check deleted").waitFor();
  await until(page, () => document.querySelectorAll("#view .list .card").length === 1, null, "one check left");
  assert.equal((await fetch(pingURL)).status, 404);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();

  const member = await openPage(srv.base, SIZES[1], { cookie: cookies.bob });
  await member.goto("/team/checks");
  await member.locator("#view .list .card", { hasText: "nightly backup" }).waitFor();
  assert.equal(await member.locator("#view form, #view .actions button").count(), 0);
  assert.deepEqual(await axeProblems(member), []);
  await member.context().close();
});
