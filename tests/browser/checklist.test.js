// The first-run checklist on the queue: four steps read from live data,
// a test push once a topic is saved, "Hide" for good.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, bootstrap, sessionCookie, openPage, closeBrowser, shot, axeProblems, fire, eventually, ntfyStandin, SIZES, noHorizontalScroll } from "./harness.js";
import { person } from "./seed.js";

let srv, ntfy, admin, ada, core, cookie;

before(async () => {
  ntfy = await ntfyStandin();
  srv = await startServer({ MIRVAK_NTFY_URL: ntfy.url });
  ({ user: ada, admin } = await bootstrap(srv.base));
  core = await admin.post("/api/teams", { name: "Core" });
  cookie = await sessionCookie(srv.base, "ada");
});
after(async () => {
  await closeBrowser();
  await srv.stop();
  await ntfy.stop();
});

const steps = (page) => page.locator(".checklist li").evaluateAll((ls) => ls.map((l) => (l.classList.contains("done") ? "done " : "open ") + l.querySelector("a, span:not(.sr):not(.todo)")?.textContent));

test("checklist: the steps follow the live data, the topic step offers a test push, and it goes when all are done", async () => {
  for (const size of SIZES) {
    const page = await openPage(srv.base, size, { cookie });
    await page.goto("/");
    await page.locator(".checklist li").first().waitFor();
    assert.deepEqual(await steps(page), [
      "done Create a team",
      "open Invite people",
      "open Set your ntfy topic so pages reach your phone",
      "open Put somebody on the rota for today",
      "open Add an alert source and point Alertmanager at it",
      "open Receive a first alert",
    ]);
    assert.ok(await noHorizontalScroll(page));
    await shot(page, `checklist-${size.name}`);
    assert.deepEqual(await axeProblems(page), []);
    await page.context().close();
  }

  const page = await openPage(srv.base, SIZES[0], { cookie });
  await page.goto("/");
  await page.locator(".checklist").getByRole("link", { name: "Set your ntfy topic so pages reach your phone" }).click();
  await page.waitForURL("**/more");
  await page.fill("input[name=ntfy_topic]", "ada-pages");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Topic saved").waitFor();
  await page.locator("#bottombar").getByRole("link", { name: "Queue" }).click();
  await page.locator(".checklist li.done").first().waitFor();
  await page.locator(".checklist").getByRole("button", { name: "Send a test push" }).click();
  await page.getByText("Test push sent").waitFor();
  assert.deepEqual(ntfy.got.map((m) => [m.topic, m.title]), [["ada-pages", "mirvak test"]]);

  const today = new Date().toISOString().slice(0, 10);
  await admin.post(`/api/teams/${core.id}/schedule`, { user_id: ada.id, dates: [today] });
  const src = await admin.post(`/api/teams/${core.id}/integrations`, { name: "am" });
  await page.keyboard.press("r");
  await eventually(async () => (await steps(page)).filter((s) => s.startsWith("done")).length === 4, "four steps done");
  assert.deepEqual((await steps(page)).filter((s) => s.startsWith("open")), ["open Invite people", "open Receive a first alert"]);
  await person(admin, "carol", [[core.id, "member"]]);

  await fire(srv.base, new URL(src.url, srv.base).pathname, { group: { key: "{}:{alertname=\"First\"}", labels: { alertname: "First" } }, alerts: [{}] });
  await page.keyboard.press("r");
  await page.locator(".checklist").waitFor({ state: "hidden" });
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});

test("checklist: Hide dismisses it for good", async () => {
  await person(admin, "bob", [[core.id, "member"]]);
  await admin.del(`/api/teams/${core.id}/integrations/${(await admin.get(`/api/teams/${core.id}/integrations`))[0].id}`);
  const page = await openPage(srv.base, SIZES[1], { cookie: await sessionCookie(srv.base, "bob") });
  const put = page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith("/api/me/onboarding"));
  await page.goto("/");
  // A member's steps are their own: the team is the owners' to set up.
  await page.locator(".checklist li").first().waitFor();
  assert.deepEqual(await steps(page), ["open Set your ntfy topic so pages reach your phone"]);
  await page.locator(".checklist").getByRole("button", { name: "Hide" }).click();
  assert.deepEqual((await put).postDataJSON(), { dismissed: true });
  await page.locator(".checklist").waitFor({ state: "hidden" });
  await page.reload();
  await page.locator(".split-list .row").first().waitFor();
  assert.equal(await page.locator(".checklist").isVisible(), false);
  await page.context().close();
});
