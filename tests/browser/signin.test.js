// Boot, sign-in (password and single sign-on variants), SSO error texts and sign-up.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, bootstrap, sessionCookie, openPage, closeBrowser, shot, axeProblems, SIZES, PASSWORD, Client } from "./harness.js";

let srv, admin, team;

before(async () => {
  srv = await startServer();
  ({ admin } = await bootstrap(srv.base));
  team = await admin.post("/api/teams", { name: "Platform" });
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

// Answers /api/auth/config in the browser with the given options.
const authConfig = (cfg) => async (page) => {
  await page.route("**/api/auth/config", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(cfg) }));
};
const SSO_ONLY = { password_login: false, oidc: { enabled: true, name: "Acme ID" }, device_login: true, operator_mode: false };
const BOTH = { password_login: true, oidc: { enabled: true, name: "Acme ID" }, device_login: true, operator_mode: false };

for (const size of SIZES) {
  test(`without a session the password sign-in shows and signs in (${size.name})`, async () => {
    const page = await openPage(srv.base, size);
    await page.goto("/");
    await page.locator("#signin-form").waitFor();
    assert.equal(await page.locator("#signin-sso").isVisible(), false);
    assert.equal(await page.locator("#signin-or").isVisible(), false);
    await shot(page, `signin-${size.name}`);
    assert.deepEqual(await axeProblems(page), []);

    await page.fill("input[name=username]", "ada");
    await page.fill("input[name=password]", "wrong password");
    await page.click("#signin-form button[type=submit]");
    await page.locator("#signin-form .error").waitFor();
    assert.equal(await page.locator("#signin-form .error").textContent(), "invalid username or password");

    await page.fill("input[name=password]", PASSWORD);
    await page.click("#signin-form button[type=submit]");
    await page.locator("#shell").waitFor();
    assert.equal(await page.title(), "mirvak");
    assert.deepEqual(page.jsErrors, []);
    await page.context().close();
  });
}

test("with a session the app shows at once, and signing out returns to sign-in", async () => {
  const cookie = await sessionCookie(srv.base, "ada");
  const page = await openPage(srv.base, SIZES[1], { cookie });
  await page.goto("/more");
  await page.locator("#shell").waitFor();
  // The account's module may still be on its way when the shell shows.
  await page.locator("#page-title", { hasText: "Account" }).waitFor();
  assert.equal(await page.locator("#page-title").textContent(), "Account");
  assert.equal(await page.locator("#signin").isVisible(), false);
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.locator("#signin-form").waitFor();
  // The session is gone on the server too.
  const r = await fetch(srv.base + "/api/me", { headers: { Cookie: `mirvak_session=${cookie}` } });
  assert.equal(r.status, 401);
  await page.context().close();
});

test("a stored team id the account no longer belongs to shows All teams", async () => {
  await admin.post("/api/teams", { name: "Storage" });
  const cookie = await sessionCookie(srv.base, "ada");
  const page = await openPage(srv.base, SIZES[0], {
    cookie,
    init: (p) => p.addInitScript(() => localStorage.setItem("mirvak.selectedTeam", "987654")),
  });
  await page.goto("/");
  await page.locator("#team-pill").waitFor();
  assert.equal((await page.locator("#team-pill").textContent()).trim(), "All teams");
  await page.context().close();
});

test("with password login off only the SSO link shows, carrying the current path in next", async () => {
  const page = await openPage(srv.base, SIZES[0], { init: authConfig(SSO_ONLY) });
  await page.goto("/device?code=ABCD-EFGH");
  await page.locator("#signin-sso").waitFor();
  assert.equal(await page.locator("#signin-sso").textContent(), "Sign in with Acme ID");
  assert.equal(await page.locator("#signin-sso").getAttribute("href"), "/api/oidc/login?next=" + encodeURIComponent("/device?code=ABCD-EFGH"));
  assert.equal(await page.locator("#signin-form").isVisible(), false);
  assert.equal(await page.locator("#signin-or").isVisible(), false);
  await shot(page, "signin-sso-phone");

  await page.goto("/");
  await page.locator("#signin-sso").waitFor();
  assert.equal(await page.locator("#signin-sso").getAttribute("href"), "/api/oidc/login");
  await page.context().close();
});

test("with both offered the divider shows between the SSO link and the form", async () => {
  const page = await openPage(srv.base, SIZES[1], { init: authConfig(BOTH) });
  await page.goto("/");
  await page.locator("#signin-form").waitFor();
  assert.equal(await page.locator("#signin-sso").isVisible(), true);
  assert.equal(await page.locator("#signin-or").isVisible(), true);
  await page.context().close();
});

test("an sso_error is shown once with its text and is gone after a reload", async () => {
  const cases = [
    ["denied", BOTH, "Signing in with Acme ID was cancelled or refused."],
    ["expired", BOTH, "That sign-in expired or was already used. Try again."],
    ["unavailable", BOTH, "Acme ID could not be reached. Try again in a moment."],
    ["no_email", BOTH, "Acme ID did not send an email address for you, which mirvak needs."],
    ["something_new", BOTH, "Signing in with Acme ID failed."],
    ["something_new", { ...BOTH, oidc: { enabled: true } }, "Signing in with single sign-on failed."],
    ["disabled", BOTH, "Your account is disabled. Ask an administrator."],
  ];
  for (const [code, cfg, text] of cases) {
    const page = await openPage(srv.base, SIZES[0], { init: authConfig(cfg) });
    await page.goto(`/?sso_error=${code}`);
    await page.locator("#signin-sso-error").waitFor();
    assert.equal(await page.locator("#signin-sso-error").textContent(), text, code);
    assert.equal(new URL(page.url()).search, "", "the code leaves the address");
    await page.reload();
    await page.locator("#signin-form").waitFor();
    assert.equal(await page.locator("#signin-sso-error").isVisible(), false, code);
    await page.context().close();
  }
});

test("a failing /api/me shows Cannot load mirvak with a Retry button", async () => {
  const page = await openPage(srv.base, SIZES[0], {
    init: (p) => p.route("**/api/me", (r) => r.fulfill({ status: 500, contentType: "application/json", body: '{"error":"internal error"}' })),
  });
  await page.goto("/");
  await page.getByText("Cannot load mirvak").waitFor();
  assert.equal(await page.getByText("internal error").isVisible(), true);
  assert.equal(await page.getByRole("button", { name: "Retry" }).isVisible(), true);
  await page.context().close();
});

test("sign-up covers its four cases and signs the new person in", async () => {
  const invite = await admin.post(`/api/teams/${team.id}/invites`, { role: "member", max_uses: 1 });
  const token = invite.token || new URL(invite.url, srv.base).searchParams.get("invite");
  const cases = [
    [`/signup?invite=${token}`, "You have been invited to Platform.", true, false],
    ["/signup?invite=0000", "That invite link is not usable. Ask whoever sent it for a new one.", false, false],
    ["/signup", "Sign-up on this server is invite-only. Ask a team owner for a link.", false, false],
  ];
  for (const [path, intro, enabled, teamField] of cases) {
    const page = await openPage(srv.base, SIZES[0]);
    await page.goto(path);
    await page.locator("#signup-intro").getByText(intro).waitFor();
    assert.equal(await page.locator("#signup-form button[type=submit]").isEnabled(), enabled, path);
    assert.equal(await page.locator("#signup-team").isVisible(), teamField, path);
    if (path === "/signup") {
      await shot(page, "signup-phone");
      assert.deepEqual(await axeProblems(page), []);
    }
    await page.context().close();
  }

  await admin.put("/api/admin/settings", { signup_mode: "open" });
  const page = await openPage(srv.base, SIZES[1]);
  await page.goto("/");
  await page.getByRole("link", { name: "Create one" }).click();
  await page.locator("#signup-intro").getByText("Create an account and a team to put your alerts in.").waitFor();
  assert.equal(await page.locator("#signup-team").isVisible(), true);
  await page.fill("#signup-form input[name=username]", "  grace ");
  await page.fill("#signup-form input[name=email]", "grace@example.test");
  await page.fill("#signup-form input[name=password]", "long enough password");
  await page.fill("#signup-form input[name=team_name]", " Compilers ");
  await page.click("#signup-form button[type=submit]");
  await page.locator("#shell").waitFor();
  assert.equal(new URL(page.url()).pathname, "/");
  const teams = await page.evaluate(() => fetch("/api/teams").then((r) => r.json()));
  assert.deepEqual(teams.map((t) => [t.name, t.role]), [["Compilers", "owner"]]);
  const me = await page.evaluate(() => fetch("/api/me").then((r) => r.json()));
  assert.equal(me.user.username, "grace");
  await page.context().close();
  await admin.put("/api/admin/settings", { signup_mode: "invite_only" });
});

test("the manifest and icons are served as the installed app needs them", async () => {
  const c = new Client(srv.base);
  const m = await c.get("/manifest.webmanifest");
  assert.equal(m.name, "mirvak");
  assert.equal(m.short_name, "mirvak");
  assert.equal(m.start_url, "/");
  assert.equal(m.scope, "/");
  assert.equal(m.display, "standalone");
  assert.equal(m.background_color, "#0f1115");
  assert.equal(m.theme_color, "#1b1e25");
  assert.deepEqual(m.icons.map((i) => [i.src, i.sizes, i.purpose ?? null]), [
    ["/icon.svg", "any", null], ["/icon-192.png", "192x192", null], ["/icon-512.png", "512x512", "any"], ["/icon-512.png", "512x512", "maskable"],
  ]);
  const page = await openPage(srv.base, SIZES[0]);
  for (const [path, w] of [["/icon-192.png", 192], ["/icon-512.png", 512], ["/apple-touch-icon.png", 180], ["/icon.svg", null]]) {
    const r = await fetch(srv.base + path);
    assert.equal(r.status, 200, path);
    if (w) {
      // PNG header: width at bytes 16-19.
      const b = Buffer.from(await r.arrayBuffer());
      assert.equal(b.readUInt32BE(16), w, path);
      assert.equal(b.readUInt32BE(20), w, path);
    }
  }
  await page.context().close();
});
