// Administration: the refusal for others, overview, teams, users, settings,
// one person and one team with its invites.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, bootstrap, sessionCookie, openPage, closeBrowser, shot, axeProblems, SIZES, noHorizontalScroll, smallTargets, fire, until } from "./harness.js";
import { person } from "./seed.js";

let srv, admin, ada, bob, eve, ops, cookies;

before(async () => {
  srv = await startServer();
  ({ user: ada, admin } = await bootstrap(srv.base));
  ops = await admin.post("/api/teams", { name: "Ops" });
  bob = await person(admin, "bob", [[ops.id, "member"]]);
  eve = await person(admin, "eve");
  cookies = { ada: await sessionCookie(srv.base, "ada"), bob: await sessionCookie(srv.base, "bob") };
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

const SCREENS = (ids) => [
  ["/admin", "Open incidents"],
  ["/admin/teams", "Create a team"],
  ["/admin/users", "People are added only by inviting them into a team."],
  ["/admin/settings", "From the environment"],
  [`/admin/users/${ids.bob}`, "Set a password"],
  [`/admin/teams/${ids.ops}`, "Invites"],
];

for (const size of SIZES) {
  test(`administration screens: drawn, no horizontal scroll, 44 px targets, axe (${size.name})`, async () => {
    const page = await openPage(srv.base, size, { cookie: cookies.ada });
    for (const [path, marker] of SCREENS({ bob: bob.id, ops: ops.id })) {
      await page.goto(path);
      await page.locator("#view").getByText(marker, { exact: true }).first().waitFor();
      assert.ok(await noHorizontalScroll(page), path);
      assert.deepEqual(await smallTargets(page, "#view button, #view .chip, #view select"), [], path);
      await shot(page, `admin${path.replace(/\//g, "-").replace(/-\d+$/, "-one").replace("-admin", "")}-${size.name}`);
      assert.deepEqual(await axeProblems(page), [], path);
    }
    assert.deepEqual(page.jsErrors, []);
    await page.context().close();
  });
}

test("somebody who is not an administrator reads the refusal on every administration page", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.bob });
  for (const path of ["/admin", "/admin/settings", `/admin/users/${eve.id}`, `/admin/teams/${ops.id}`]) {
    await page.goto(path);
    await page.getByText("Administration is for system administrators. Ask one for access.").waitFor();
  }
  await page.locator("#bottombar").getByRole("button", { name: "More" }).click();
  assert.deepEqual(await page.locator("#sheet .sheet-list a").allTextContents(), ["Stats", "Account"]);
  await page.context().close();
});

test("settings: durations in the unit that divides them, saved in seconds; environment values read-only", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie: cookies.ada });
  await page.goto("/admin/settings");
  const value = (k) => Promise.all([page.inputValue(`input[name=${k}]`), page.inputValue(`select[name=${k}_unit]`)]);
  await page.locator("input[name=notify_repeat_seconds]").waitFor();
  assert.deepEqual(await value("notify_repeat_seconds"), ["15", "60"]);
  assert.deepEqual(await value("stale_after_seconds"), ["6", "3600"]);
  assert.deepEqual(await value("archive_after_seconds"), ["7", "86400"]);
  assert.equal(await page.inputValue("select[name=signup_mode]"), "invite_only");
  assert.equal(await page.locator("tr", { hasText: "public_url" }).locator("td").textContent(), "(unset)");

  await page.fill("input[name=notify_repeat_seconds]", "2");
  await page.selectOption("select[name=notify_repeat_seconds_unit]", "3600");
  await page.fill("input[name=stale_after_seconds]", "1");
  await page.selectOption("select[name=stale_after_seconds_unit]", "60");
  await page.getByRole("button", { name: "Save settings" }).click();
  await page.locator("form .error").getByText("stale_after_seconds must be between 5m0s and 720h0m0s").waitFor();

  await page.fill("input[name=stale_after_seconds]", "90");
  await page.selectOption("select[name=signup_mode]", "open");
  const put = page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith("/api/admin/settings"));
  await page.getByRole("button", { name: "Save settings" }).click();
  assert.deepEqual((await put).postDataJSON(), { signup_mode: "open", notify_repeat_seconds: 7200, stale_after_seconds: 5400, archive_after_seconds: 604800 });
  await page.getByText("Settings saved").waitFor();
  await page.reload();
  await page.locator("input[name=notify_repeat_seconds]").waitFor();
  assert.deepEqual(await value("notify_repeat_seconds"), ["2", "3600"]);
  assert.deepEqual(await value("stale_after_seconds"), ["90", "60"]);
  await page.context().close();
});

test("users: administration granted and revoked, accounts disabled and enabled with confirmation, none for oneself", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.ada });
  await page.goto("/admin/users");
  const card = (name) => page.locator(".list .card", { has: page.locator(".row-title", { hasText: new RegExp(`^${name}$`) }) });
  await card("eve").waitFor();
  assert.deepEqual(await card("ada").locator(".badge").allTextContents(), ["Admin", "You"]);
  assert.equal(await card("ada").getByRole("button").count(), 0);

  await card("eve").getByRole("button", { name: "Make admin" }).click();
  await card("eve").locator(".badge", { hasText: "Admin" }).waitFor();
  await card("eve").getByRole("button", { name: "Revoke admin" }).click();
  await card("eve").getByRole("button", { name: "Make admin" }).waitFor();

  await card("eve").getByRole("button", { name: "Disable" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Cancel" }).click();
  assert.equal((await admin.get("/api/users")).find((u) => u.id === eve.id).disabled_at, undefined);
  await card("eve").getByRole("button", { name: "Disable" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Disable" }).click();
  await card("eve").locator(".badge", { hasText: "Disabled" }).waitFor();
  await card("eve").getByRole("button", { name: "Enable" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Enable" }).click();
  await card("eve").getByRole("button", { name: "Disable" }).waitFor();
  await page.context().close();
});

test("teams: a name taken is refused; a new team opens on its own page", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie: cookies.ada });
  await page.goto("/admin/teams");
  await page.fill("input[name=name]", "Ops");
  await page.getByRole("button", { name: "Create", exact: true }).click();
  await page.locator("form .error").getByText("a team with that name already exists").waitFor();
  await page.fill("input[name=name]", "Data");
  await page.getByRole("button", { name: "Create", exact: true }).click();
  await page.waitForURL(/\/admin\/teams\/\d+$/);
  await page.getByRole("heading", { name: "Invites" }).waitFor();
  assert.equal(await page.title(), "Data · mirvak");
  await page.context().close();
});

test("one person: teams and roles, added to a team, a password set, deleted", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.ada });
  await page.goto(`/admin/users/${eve.id}`);
  await page.getByText("Not in any team.").waitFor();
  await page.selectOption("select[name=team]", { label: "Ops" });
  await page.selectOption("select[name=role]", "owner");
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await page.locator(".list li", { hasText: "Ops" }).locator(".badge", { hasText: "Owner" }).waitFor();

  await page.fill("#view input[name=password]", "short");
  await page.evaluate(() => { document.querySelector("#view input[name=password]").minLength = 0; });
  await page.getByRole("button", { name: "Set password" }).click();
  await page.locator("form .error").getByText(/password/).waitFor();
  await page.fill("#view input[name=password]", "another long password");
  await page.getByRole("button", { name: "Set password" }).click();
  await page.getByText("Password set").waitFor();
  assert.ok(await sessionCookie(srv.base, "eve", "another long password"));

  await page.getByRole("button", { name: "Delete account" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Delete" }).click();
  await page.waitForURL("**/admin/users");
  await page.locator(".list .card").first().waitFor();
  assert.equal(await page.locator(".row-title", { hasText: /^eve$/ }).count(), 0);
  await page.context().close();
});

test("one team: rename, role toggles, an invite link shown once until the page is left, revoke, delete", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie: cookies.ada });
  const team = await admin.post("/api/teams", { name: "Scratch" });
  await admin.post(`/api/teams/${team.id}/members`, { user_id: bob.id, role: "member" });
  await page.goto(`/admin/teams/${team.id}`);
  await page.fill("input[name=name]", "Scratchpad");
  await page.getByRole("button", { name: "Rename" }).click();
  await until(page, () => document.title === "Scratchpad · mirvak", null, "the new name in the title");

  const bobRow = page.locator(".list .card", { hasText: "bob" });
  await bobRow.getByRole("button", { name: "Make owner" }).click();
  await bobRow.locator(".badge", { hasText: "Owner" }).waitFor();

  await page.selectOption("select[name=role]", "owner");
  await page.getByRole("button", { name: "Create invite" }).click();
  const link = await page.locator("code[data-invite]").textContent();
  assert.match(link, new RegExp(`^${srv.base}/signup\\?invite=[0-9a-f]{64}$`));
  const row = page.locator(".list li.row", { hasText: "Owner invite" });
  await row.waitFor();
  await shot(page, "admin-team-invite-desktop");
  await page.goto("/admin/teams");
  await page.goto(`/admin/teams/${team.id}`);
  await row.waitFor();
  assert.equal(await page.locator("code[data-invite]").count(), 0);
  assert.ok(!(await page.content()).includes(link.split("=")[1]));
  await row.getByRole("button", { name: "Revoke" }).click();
  await row.locator(".badge", { hasText: "Revoked" }).waitFor();

  // A team with an open incident cannot go; the refusal is the server's.
  const src = await admin.post(`/api/teams/${team.id}/integrations`, { name: "am" });
  await fire(srv.base, new URL(src.url, srv.base).pathname, { group: { key: "{}:{alertname=\"X\"}", labels: { alertname: "X" } }, alerts: [{}] });
  await page.getByRole("button", { name: "Delete team" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Delete" }).click();
  await page.locator(".toast.error", { hasText: "team still has open incidents" }).waitFor();
  const [inc] = await admin.get(`/api/incidents?team_id=${team.id}`);
  await admin.post(`/api/incidents/${inc.id}/resolve`, {});
  await page.getByRole("button", { name: "Delete team" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Delete" }).click();
  await page.waitForURL("**/admin/teams");
  assert.ok(!(await admin.get("/api/admin/teams")).some((t) => t.id === team.id));
  await page.context().close();
});
