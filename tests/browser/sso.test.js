// A server with single sign-on: memberships granted by groups are marked and
// cannot be edited by hand, administration granted by them can be withdrawn,
// the team's group card; approving a terminal's sign-in: with a code in the
// address (typed in lower case, with a blank) and without one; approve and
// refuse; a decided code is not offered again. And, with the real identity
// provider, an account with a password: the sign-in that will not link it,
// and the link from the account page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, bootstrap, sessionCookie, openPage, closeBrowser, shot, axeProblems, Client, SIZES, noHorizontalScroll, freePort, startProvider, PASSWORD } from "./harness.js";
import { person } from "./seed.js";

let srv, admin, cookie;

before(async () => {
  // Device login exists only beside single sign-on; the provider itself is
  // never contacted here (nothing listens on the discard port).
  srv = await startServer((base) => ({ MIRVAK_OIDC_ISSUER: "http://127.0.0.1:9", MIRVAK_OIDC_CLIENT_ID: "mirvak",
    MIRVAK_OIDC_CLIENT_SECRET: "browser-test-secret", MIRVAK_PUBLIC_URL: base }));
  ({ admin } = await bootstrap(srv.base));
  cookie = await sessionCookie(srv.base, "ada");
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

const start = () => new Client(srv.base).post("/api/oidc/device");
const poll = (code) => fetch(srv.base + "/api/oidc/device/token", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ device_code: code }) });

test("device: a code in the address, typed in lower case with a blank, approved; the terminal signs in", async () => {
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

test("device: without a code the form asks for one; refused; an unknown code gets the server's text", async () => {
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

test("single sign-on: group-granted memberships and administration are marked and left alone; owners edit the group card", async () => {
  const team = await admin.post("/api/teams", { name: "Edge" });
  const gail = await person(admin, "gail");
  await person(admin, "hal", [[team.id, "member"]]);
  // What a sign-in through the provider would have granted.
  srv.sql(`INSERT INTO team_members (team_id, user_id, role, source) VALUES (${team.id}, ${gail.id}, 'owner', 'oidc')`);
  srv.sql(`UPDATE users SET is_admin = true, admin_source = 'oidc' WHERE id = ${gail.id}`);

  const page = await openPage(srv.base, SIZES[0], { cookie });
  await page.goto("/team/members");
  const row = page.locator(".list .card", { has: page.locator(".row-title", { hasText: /^gail/ }) });
  await row.waitFor();
  assert.deepEqual(await row.locator(".badge").allTextContents(), ["Cannot be paged", "Owner", "SSO"]);
  assert.equal(await row.getByRole("button").count(), 0);
  await row.getByText("Granted by single sign-on groups", { exact: false }).waitFor();

  await page.fill("input[name=member_group]", "  edge-members ");
  await page.fill("input[name=owner_group]", "edge-owners");
  await page.getByRole("button", { name: "Save groups" }).click();
  await page.getByText("Groups saved").waitFor();
  assert.deepEqual(await admin.get(`/api/teams/${team.id}/oidc-groups`), { member_group: "edge-members", owner_group: "edge-owners" });
  await shot(page, "team-members-sso-phone");
  assert.deepEqual(await axeProblems(page), []);

  await page.goto("/admin/users");
  const card = page.locator(".list .card", { has: page.locator(".row-title", { hasText: /^gail$/ }) });
  await card.locator(".badge", { hasText: "Admin · SSO" }).waitFor();
  // Withdrawn at once if need be; the groups grant it again at the next sign-in only if they still say so.
  assert.deepEqual(await card.getByRole("button").allTextContents(), ["Revoke admin", "Disable"]);
  await page.context().close();

  // A member reads the groups but cannot change them.
  const member = await openPage(srv.base, SIZES[1], { cookie: await sessionCookie(srv.base, "hal") });
  await member.goto("/team/members");
  await member.locator("input[name=owner_group]").waitFor();
  assert.equal(await member.inputValue("input[name=member_group]"), "edge-members");
  assert.equal(await member.locator("input[name=member_group]").evaluate((i) => i.readOnly), true);
  assert.equal(await member.getByRole("button", { name: "Save groups" }).count(), 0);
  await member.context().close();
});

test("single sign-on: a password account is not linked at sign-in; the account page links it through the provider", async () => {
  const port = await freePort();
  const secret = "browser-link-secret";
  const server = await startServer((base) => ({ MIRVAK_OIDC_ISSUER: `http://127.0.0.1:${port}`, MIRVAK_OIDC_CLIENT_ID: "mirvak",
    MIRVAK_OIDC_CLIENT_SECRET: secret, MIRVAK_PUBLIC_URL: base }));
  const idp = await startProvider(port, server.base + "/api/oidc/callback", "mirvak", secret);
  try {
    await bootstrap(server.base, "ada");
    const claims = JSON.stringify({ preferred_username: "ada.sso", email: "ada@example.test", email_verified: true });
    const atProvider = async (page) => {
      await page.locator("input[name=sub]").waitFor();
      await page.fill("input[name=sub]", "sub-ada");
      await page.fill("textarea[name=claims]", claims);
      await page.getByRole("button", { name: "Sign in" }).click();
    };

    const first = await openPage(server.base, SIZES[0]);
    await first.goto("/");
    await first.locator("#signin-sso").click();
    await atProvider(first);
    const said = first.locator("#signin-sso-error");
    await said.waitFor();
    assert.equal(await said.textContent(), "An account with your email address already exists. If it has a password, sign in with the password and link SSO from your account page; otherwise ask an administrator.");
    await shot(first, "signin-email-conflict-phone");
    assert.deepEqual(await axeProblems(first), []);
    await first.context().close();

    const page = await openPage(server.base, SIZES[1]);
    await page.goto("/more");
    await page.fill("input[name=username]", "ada");
    await page.fill("input[name=password]", PASSWORD);
    await page.click("#signin-form button[type=submit]");
    const linkButton = page.getByRole("button", { name: "Link single sign-on" });
    await linkButton.waitFor();
    await shot(page, "account-link-sso-desktop");
    assert.deepEqual(await axeProblems(page), []);
    await linkButton.click();
    await atProvider(page);
    await page.getByText("You sign in with SSO.").waitFor();
    assert.equal(new URL(page.url()).pathname, "/more");
    await page.getByText("You sign in with single sign-on, so this account has no password.").waitFor();
    assert.equal(await linkButton.count(), 0);
    const me = await page.evaluate(() => fetch("/api/me").then((r) => r.json()));
    assert.equal(me.sso_linked, true);
    assert.equal(me.has_password, false);
    assert.deepEqual(page.jsErrors, []);
    await page.context().close();
  } finally {
    await idp.stop();
    await server.stop();
  }
});
