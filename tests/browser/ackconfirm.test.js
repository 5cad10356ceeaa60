// A mail's "Acknowledge" link opens the incident with a question: mail
// scanners open every link, so opening it acknowledges nothing; the button
// does, for the signed-in person.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, sessionCookie, openPage, closeBrowser, recordApi, until, SIZES, PASSWORD } from "./harness.js";
import { seedWorld } from "./seed.js";

let srv, cookie, world;

before(async () => {
  srv = await startServer();
  world = await seedWorld(srv);
  cookie = await sessionCookie(srv.base, "ada");
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

test("ackconfirm: signed out, the link asks for the sign-in first, then the question", async () => {
  const target = world.high;
  const page = await openPage(srv.base, SIZES[1]);
  const seen = recordApi(page);
  await page.goto(`/incidents/${target.id}/acknowledge`);
  await page.locator("#signin-form").waitFor();
  await page.fill("input[name=username]", "ada");
  await page.fill("input[name=password]", PASSWORD);
  await page.click("#signin-form button[type=submit]");
  const confirm = page.getByRole("group", { name: "Confirm" });
  await confirm.getByText(`Acknowledge ${target.title}?`).waitFor();
  assert.equal((await world.admin.get(`/api/incidents/${target.id}`)).status, "triggered");
  assert.deepEqual(seen.filter((s) => s.startsWith("POST /api/incidents")), []);
  assert.deepEqual(page.jsErrors, []);
});

for (const size of [SIZES[0], SIZES[1]]) {
  test(`ackconfirm: opening the link asks, the button acknowledges (${size.name})`, async () => {
    const inc = size === SIZES[0] ? world.high : world.lat;
    const page = await openPage(srv.base, size, { cookie });
    const seen = recordApi(page);
    await page.goto(`/incidents/${inc.id}/acknowledge`);
    const confirm = page.getByRole("group", { name: "Confirm" });
    await confirm.getByText(`Acknowledge ${inc.title}?`).waitFor();
    // The incident loaded and was left as it was.
    await until(page, () => document.querySelector("h2") !== null, undefined, "the incident");
    assert.equal((await world.admin.get(`/api/incidents/${inc.id}`)).status, "triggered");
    assert.deepEqual(seen.filter((s) => s.startsWith("POST ")), []);

    await confirm.getByRole("button", { name: "Acknowledge" }).click();
    await until(page, () => !document.querySelector("[data-confirm]"), undefined, "the question to go");
    assert.equal((await world.admin.get(`/api/incidents/${inc.id}`)).status, "acknowledged");
    assert.deepEqual(seen.filter((s) => s.startsWith("POST ")), [`POST /api/incidents/${inc.id}/acknowledge`]);
    assert.equal(new URL(page.url()).pathname, `/incidents/${inc.id}`);
    assert.deepEqual(page.jsErrors, []);
  });
}

test("ackconfirm: an incident acknowledged already is not asked about again", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie });
  await page.goto(`/incidents/${world.disk.id}/acknowledge`);
  await until(page, () => document.querySelector("h2") !== null, undefined, "the incident");
  assert.equal(await page.getByRole("group", { name: "Confirm" }).count(), 0);
  assert.deepEqual(page.jsErrors, []);
});
