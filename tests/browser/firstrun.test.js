// A server nobody has set up yet: the sign-in page says how to make the
// first administrator, and stops saying it once there is one.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, openPage, closeBrowser, shot, axeProblems, noHorizontalScroll, SIZES, PASSWORD } from "./harness.js";

let srv;

before(async () => {
  srv = await startServer();
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

test("first run: the sign-in page says there is no administrator yet and how to create one", async () => {
  const page = await openPage(srv.base, SIZES[0]);
  await page.goto("/");
  const box = page.locator("#signin-bootstrap");
  await box.getByText("This server has no administrator yet.").waitFor();
  const cmd = await box.locator("code").textContent();
  assert.match(cmd, new RegExp(`^curl -X POST ${srv.base}/api/bootstrap -H 'Content-Type: application/json' -d '\\{"username":"admin",`));
  assert.ok(await noHorizontalScroll(page));
  await shot(page, "firstrun-signin-phone");
  assert.deepEqual(await axeProblems(page), []);

  // What the command does, then a reload: the page is the usual sign-in.
  const r = await fetch(srv.base + "/api/bootstrap", { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username: "admin", email: "admin@example.com", password: PASSWORD }) });
  assert.equal(r.status, 201);
  const info = page.waitForResponse((res) => new URL(res.url()).pathname === "/api/signup");
  await page.reload();
  await info;
  await page.locator("#signin-form").waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
  assert.equal(await box.isVisible(), false);
  await page.fill("input[name=username]", "admin");
  await page.fill("input[name=password]", PASSWORD);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.locator("#shell").waitFor();
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});
