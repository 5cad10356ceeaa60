// Approving a terminal's sign-in: with a code in the address (typed in lower
// case, with a blank) and without one; approve and refuse; a decided code is
// not offered again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, bootstrap, sessionCookie, openPage, closeBrowser, shot, axeProblems, Client, SIZES, noHorizontalScroll } from "./harness.js";

let srv, cookie, missing;

before(async () => {
  // Device login exists only beside single sign-on; the provider itself is
  // never contacted here (nothing listens on the discard port).
  srv = await startServer((base) => ({ MIRVAK_OIDC_ISSUER: "http://127.0.0.1:9", MIRVAK_OIDC_CLIENT_ID: "mirvak",
    MIRVAK_OIDC_CLIENT_SECRET: "browser-test-secret", MIRVAK_PUBLIC_URL: base }));
  await bootstrap(srv.base);
  cookie = await sessionCookie(srv.base, "ada");
  const r = await fetch(srv.base + "/api/oidc/device", { method: "POST" });
  missing = r.status === 404 ? "POST /api/oidc/device, /api/oidc/device/token, /api/oidc/device/approve and /api/oidc/device/deny are not on this server yet" : false;
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

const start = () => new Client(srv.base).post("/api/oidc/device");
const poll = (code) => fetch(srv.base + "/api/oidc/device/token", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ device_code: code }) });

test("device: a code in the address, typed in lower case with a blank, approved; the terminal signs in", async (t) => {
  if (missing) return t.skip(missing);
  for (const size of SIZES) {
    const d = await start();
    const typed = d.user_code.toLowerCase().replace("-", " ");
    const page = await openPage(srv.base, size, { cookie });
    await page.goto("/device?code=" + encodeURIComponent(typed));
    await page.getByText("Approve only a sign-in you started yourself", { exact: false }).waitFor();
    assert.equal(await page.locator(".code").textContent(), typed.toUpperCase());
    assert.ok(await noHorizontalScroll(page));
    await shot(page, `device-code-${size.name}`);
    assert.deepEqual(await axeProblems(page), []);
    await page.getByRole("button", { name: "Approve" }).click();
    await page.getByRole("heading", { name: "Approved" }).waitFor();
    await page.getByText("You can go back to your terminal. It signs in within a few seconds.").waitFor();
    assert.equal(new URL(page.url()).search, "", "the decided code leaves the address");
    assert.equal((await poll(d.device_code)).status, 200);
    await page.reload();
    await page.getByRole("button", { name: "Continue" }).waitFor();
    await page.context().close();
  }
});

test("device: without a code the form asks for one; refused; an unknown code gets the server's text", async (t) => {
  if (missing) return t.skip(missing);
  const d = await start();
  const page = await openPage(srv.base, SIZES[0], { cookie });
  await page.goto("/device");
  await shot(page, "device-form-phone");
  assert.deepEqual(await axeProblems(page), []);
  await page.fill("input[name=code]", d.user_code.replace("-", ""));
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("button", { name: "Refuse" }).click();
  await page.getByRole("heading", { name: "Refused" }).waitFor();
  assert.equal((await poll(d.device_code)).status, 410);
  // Back to the code's address: it is not offered again.
  await page.goBack();
  await page.getByRole("button", { name: "Continue" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Approve" }).count(), 0);

  await page.fill("input[name=code]", "BCDF-GHJK");
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("button", { name: "Approve" }).click();
  await page.getByText("that sign-in code is unknown, expired or already used").waitFor();
  await page.context().close();
});
