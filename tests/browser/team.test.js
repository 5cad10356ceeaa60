// The team's own settings: overview, rota, members, escalation, alert
// sources and dead-man switches, for owners and for members.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, bootstrap, sessionCookie, openPage, closeBrowser, shot, axeProblems, recordApi, until, fire, SIZES,
  noHorizontalScroll, smallTargets, PASSWORD } from "./harness.js";
import { person } from "./seed.js";
import { isoWeek } from "../../src/web/static/js/format.js";

let srv, admin, ada, bob, carol, pay, search, cookies;

const day = (d, n) => new Date(Date.parse(d + "T00:00:00Z") + n * 86400000).toISOString().slice(0, 10);
// The instant the test's days count from; pages that count from today are
// held at it, and bob holds today and tomorrow, so a midnight passing during
// the run changes nothing the tests see.
let T0;
const today = () => new Date(T0).toISOString().slice(0, 10);
const mondayOf = (d) => day(d, -((new Date(d + "T00:00:00Z").getUTCDay() + 6) % 7));
// A Monday in next month whose whole week lies in that month.
function mondayNextMonth() {
  const n = new Date(T0);
  const first = new Date(Date.UTC(n.getUTCFullYear(), n.getUTCMonth() + 1, 1)).toISOString().slice(0, 10);
  return mondayOf(day(first, 7));
}
// A day as the rota's labels write it (en-US, the pages' locale).
const dayLabel = (d) => new Date(d + "T00:00:00Z").toLocaleDateString("en-US", { timeZone: "UTC", weekday: "long", month: "long", day: "numeric" });
const rota = async (teamID, from, to) => Object.fromEntries((await admin.get(`/api/teams/${teamID}/schedule?from=${from}&to=${to}`)).map((e) => [e.date, e.username]));

before(async () => {
  T0 = Date.now();
  srv = await startServer();
  ({ user: ada, admin } = await bootstrap(srv.base));
  pay = await admin.post("/api/teams", { name: "Payments" });
  bob = await person(admin, "bob", [[pay.id, "member"]], "bob-pages");
  carol = await person(admin, "carol");
  // A team the administrator is not a member of.
  search = await admin.post("/api/teams", { name: "Search" });
  await admin.post(`/api/teams/${search.id}/members`, { user_id: bob.id, role: "owner" });
  await admin.del(`/api/teams/${search.id}/members/${ada.id}`);

  await admin.post(`/api/teams/${pay.id}/schedule`, { user_id: bob.id, dates: [today(), day(today(), 1)] });
  await admin.put(`/api/teams/${pay.id}/escalation`, { repeat_count: 0, fallback_topic: "", levels: [{ timeout_seconds: 600, targets: [{ kind: "oncall" }] }] });
  const src = await admin.post(`/api/teams/${pay.id}/integrations`, { name: "prometheus" });
  await admin.post(`/api/teams/${pay.id}/deadman/switches`, { name: "watchdog", matcher: "alertname=Watchdog", timeout_seconds: 900 });
  const path = new URL(src.url, srv.base).pathname;
  await fire(srv.base, path, { group: { key: "{}:{alertname=\"Watchdog\"}", labels: { alertname: "Watchdog" } },
    alerts: [{ labels: { cluster: "east" }, fingerprint: "wd-east" }, { labels: { cluster: "west" }, fingerprint: "wd-west" }] });
  await fire(srv.base, path, { group: { key: "{}:{alertname=\"PayErrors\"}", labels: { alertname: "PayErrors", severity: "critical" } }, alerts: [{}] });
  cookies = { ada: await sessionCookie(srv.base, "ada"), bob: await sessionCookie(srv.base, "bob") };
});
after(async () => {
  await closeBrowser();
  await srv.stop();
});

const SCREENS = [
  ["", "Days covered in the next 14"],
  ["/rota", "Fill a range of days"],
  ["/members", "Add a member"],
  ["/escalation", "Level 1"],
  ["/sources", "prometheus"],
  ["/deadman", "watchdog"],
];

for (const size of SIZES) {
  test(`team screens for an owner: drawn, no horizontal scroll, 44 px targets, axe (${size.name})`, async () => {
    const page = await openPage(srv.base, size, { cookie: cookies.ada });
    for (const [sub, marker] of SCREENS) {
      await page.goto("/team" + sub);
      await page.locator("#view").getByText(marker, { exact: true }).first().waitFor();
      assert.ok(await noHorizontalScroll(page), sub);
      assert.deepEqual(await smallTargets(page, "#view button, #view .chip, #view summary"), [], sub);
      await shot(page, `team${sub.replace("/", "-") || "-overview"}-${size.name}`);
      assert.deepEqual(await axeProblems(page), [], sub);
    }
    assert.deepEqual(page.jsErrors, []);
    await page.context().close();
  });
}

test("overview: one card per sub-section with its count and sentence", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.ada, at: T0 });
  await page.goto("/team");
  await page.locator(".tiles .card").first().waitFor();
  const cards = await page.locator(".tiles .card").evaluateAll((cs) => cs.map((c) => [c.querySelector(".num").textContent, c.querySelector("p").textContent]));
  assert.deepEqual(cards, [
    ["2", "bob is on call today."],
    ["2", "Owners: ada."],
    ["1", "1 level, then the chain just ends."],
    ["1", "Every source has sent something."],
    ["1", "No switch is silent."],
  ]);
  // Bob holds today and tomorrow: the twelve days after are a gap, said ahead of the cards.
  assert.match(await page.locator("p.banner").textContent(), /^Nobody is on call for 12d in the next 14 days, first from .+\.$/);
  assert.equal(await page.locator("p.banner time").getAttribute("datetime"), day(today(), 2) + "T00:00:00.000Z");
  assert.equal(await page.getByText("Only an owner can change its settings", { exact: false }).count(), 0);
  await page.context().close();
});

test("a member sees no edit controls; an administrator who is not a member reaches the team only under Administration", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.bob });
  await page.goto("/team");
  // bob is in two teams: pick Payments, where he is a member.
  await page.evaluate((id) => localStorage.setItem("mirvak.selectedTeam", String(id)), pay.id);
  await page.reload();
  await page.getByText("You are a member of this team. Only an owner can change its settings.").waitFor();
  const controls = [
    ["/team/rota", ".rota-days .aday", "button.aday, button.wk, details"],
    ["/team/members", ".list .card", "form, .actions button"],
    ["/team/escalation", ".ladder", ".actions button"],
    ["/team/sources", ".list .row", "form, button.row"],
    ["/team/deadman", ".list .card", "form, .actions button"],
  ];
  for (const [path, drawn, forbidden] of controls) {
    await page.goto(path);
    await page.locator(drawn).first().waitFor();
    assert.equal(await page.locator("#view").locator(forbidden).count(), 0, path);
  }
  await page.context().close();

  const desk = await openPage(srv.base, SIZES[1], { cookie: cookies.ada });
  await desk.goto("/team");
  await desk.locator(".tiles").waitFor();
  assert.equal(await desk.locator("#view > p.muted").textContent(), " Payments");
  const status = await desk.evaluate((id) => fetch(`/api/teams/${id}/members`).then((r) => r.status), search.id);
  assert.equal(status, 404);
  await desk.goto("/admin/teams");
  await desk.getByRole("link", { name: /^Search/ }).click();
  await desk.waitForURL(`**/admin/teams/${search.id}`);
  await desk.locator(".list .card", { hasText: "bob" }).waitFor();
  assert.equal(await desk.title(), "Search · mirvak");
  await desk.context().close();
});

test("rota: the sheet of a day nobody holds says so and nothing else", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.ada, at: T0 });
  await page.goto("/team/rota");
  await page.locator(".rota-days button.aday[aria-label$=': nobody']").first().click();
  const sheet = page.locator("#sheet-body");
  await sheet.getByText("Nobody is on call.").waitFor();
  assert.doesNotMatch(await sheet.textContent(), /null|undefined/);
  assert.equal(await sheet.getByRole("button", { name: "Clear this day" }).count(), 0);
  await page.context().close();
});

test("rota: the day sheet replaces or clears, the week sheet keeps or takes held days, the range form", async () => {
  const mon = mondayNextMonth();
  const wed = day(mon, 2);
  await admin.post(`/api/teams/${pay.id}/schedule`, { user_id: bob.id, dates: [wed, day(mon, 8)] });
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.ada, at: T0 });
  await page.goto("/team/rota");
  await page.locator(".rota-days button.aday").first().waitFor();
  // Days from today to the month's end without anybody: today and tomorrow are bob's.
  const end = new Date(Date.UTC(new Date(T0).getUTCFullYear(), new Date(T0).getUTCMonth() + 1, 0)).toISOString().slice(0, 10);
  let gaps = 0;
  for (let d = day(today(), 2); d <= end; d = day(d, 1)) gaps++;
  assert.equal(await page.locator(".banner").isVisible(), gaps > 0);
  if (gaps) assert.equal(await page.locator(".banner").textContent(), `${gaps} ${gaps === 1 ? "day" : "days"} from today to the end of the month with nobody on call.`);

  await page.getByRole("button", { name: "Next month" }).click();
  await page.getByRole("button", { name: "This month" }).waitFor();
  assert.equal(await page.locator(".banner").isVisible(), false, "the banner counts the month that holds today");
  // The week is found by the Monday this test chose, never by where bob's
  // days fall: today is bob's too, and today's week may show in next month's grid.
  const weekButton = () => page.getByRole("button", { name: `Week ${isoWeek(mon)}`, exact: true });
  const week = page.locator(".aweek", { has: weekButton() });
  await weekButton().click();
  await page.locator("#sheet").getByText("Only fill days nobody has yet").click();
  await page.locator("#sheet").getByRole("button", { name: "ada", exact: true }).click();
  await page.getByText("Rota saved").waitFor();
  const kept = { [mon]: "ada", [day(mon, 1)]: "ada", [wed]: "bob", [day(mon, 3)]: "ada", [day(mon, 4)]: "ada", [day(mon, 5)]: "ada", [day(mon, 6)]: "ada" };
  assert.deepEqual(await rota(pay.id, mon, day(mon, 6)), kept);

  await weekButton().click();
  await page.locator("#sheet").getByRole("button", { name: "bob", exact: true }).click();
  await page.getByText("Rota saved").last().waitFor();
  await until(page, () => document.querySelectorAll('button.aday[aria-label$=": bob"]').length >= 7, null, "bob's week");
  assert.deepEqual(Object.values(await rota(pay.id, mon, day(mon, 6))), Array(7).fill("bob"));

  // One day: taken over, then cleared.
  const dayButton = week.locator(`button.aday[aria-label$=": bob"]`).first();
  const label = await dayButton.getAttribute("aria-label");
  await dayButton.click();
  await page.locator("#sheet").getByText("bob is on call.").waitFor();
  await page.locator("#sheet").getByRole("button", { name: "carol" }).count().then((n) => assert.equal(n, 0, "only members are offered"));
  await page.locator("#sheet").getByRole("button", { name: "ada", exact: true }).click();
  await page.locator(`button.aday[aria-label="${label.replace(": bob", ": ada")}"]`).click();
  await page.locator("#sheet").getByRole("button", { name: "Clear this day" }).click();
  await page.locator(`button.aday[aria-label="${label.replace(": bob", ": nobody")}"]`).waitFor();

  // The range form: held days are kept unless the box says otherwise.
  const next = day(mon, 7);
  await page.locator("summary", { hasText: "Fill a range of days" }).click();
  await page.locator("details select[name=user_id]").selectOption({ label: "ada" });
  await page.fill("details input[name=start]", next);
  await page.fill("details input[name=days]", "3");
  await page.locator("details").getByRole("button", { name: "Fill" }).click();
  await page.getByText("2 days saved").waitFor();
  assert.deepEqual(await rota(pay.id, next, day(next, 2)), { [next]: "ada", [day(next, 1)]: "bob", [day(next, 2)]: "ada" });
  await page.locator("details").getByRole("button", { name: "Fill" }).click();
  await page.locator("details .error").getByText("Every day in that range already has somebody.").waitFor();
  await page.locator("details").getByText("Take days somebody else holds").click();
  await page.locator("details").getByRole("button", { name: "Fill" }).click();
  await page.getByText("3 days saved").waitFor();
  assert.deepEqual(await rota(pay.id, next, day(next, 2)), { [next]: "ada", [day(next, 1)]: "ada", [day(next, 2)]: "ada" });
  await shot(page, "team-rota-sheets-phone");
  await page.context().close();
});

test("members: add, change role, remove, statuses, the last owner kept, a refusal shown", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie: cookies.ada });
  await page.goto("/team/members");
  const row = (name) => page.locator(".list .card", { has: page.locator(".row-title", { hasText: name }) });
  await row("bob").waitFor();
  assert.deepEqual(await row("bob").locator(".badge").allTextContents(), ["On call", "Member"]);
  assert.deepEqual(await row("ada").locator(".meta").textContent(), "Cannot be pagedhas no ntfy topicOwner");
  assert.equal(await row("ada").getByText("The last owner cannot be removed.").count(), 1);
  assert.equal(await row("ada").getByRole("button").count(), 0);

  await page.locator("select[name=user_id]").selectOption({ label: "carol" });
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await row("carol").waitFor();
  await row("carol").getByRole("button", { name: "Make owner" }).click();
  await row("carol").locator(".badge", { hasText: "Owner" }).waitFor();
  // With two owners either may now be removed or demoted.
  await row("ada").getByRole("button", { name: "Make member" }).waitFor();
  await row("carol").getByRole("button", { name: "Make member" }).click();
  await row("carol").locator(".badge", { hasText: "Member" }).waitFor();

  // Removed behind the page's back: the server's refusal is the toast.
  await admin.del(`/api/teams/${pay.id}/members/${carol.id}`);
  await row("carol").getByRole("button", { name: "Remove" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Remove" }).click();
  await page.locator(".toast.error", { hasText: "not a member of this team" }).waitFor();
  await until(page, () => ![...document.querySelectorAll(".row-title")].some((e) => e.textContent.startsWith("carol")), null, "carol gone");

  await admin.post(`/api/teams/${pay.id}/members`, { user_id: carol.id, role: "member" });
  await page.reload();
  await row("carol").getByRole("button", { name: "Remove" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Remove" }).click();
  await page.getByText("Member removed").waitFor();
  assert.deepEqual((await admin.get(`/api/teams/${pay.id}/members`)).map((m) => m.username), ["ada", "bob"]);
  await page.context().close();
});

test("escalation: the editor works on a copy, survives the refresh loop, sends the whole ladder and reads it back", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.ada, init: (p) => p.clock.install() });
  const seen = recordApi(page);
  await page.goto("/team/escalation");
  await page.getByRole("button", { name: "Edit ladder" }).click();
  const wait0 = page.locator("input[name=wait0]");
  assert.equal(await wait0.inputValue(), "10");

  await wait0.fill("0");
  await page.getByRole("button", { name: "Save ladder" }).click();
  await page.locator(".editor .error").getByText("Level 1: the wait must be a whole number of minutes, at least 1.").waitFor();
  await wait0.fill("3");
  await page.getByRole("button", { name: "Add target" }).click();
  await page.getByLabel("Level 1, target 2").selectOption({ label: "bob" });
  await page.getByRole("button", { name: "Add level" }).click();
  assert.equal(await page.locator("input[name=wait1]").inputValue(), "5");
  await page.fill("input[name=repeat]", "2");
  await page.fill("input[name=fallback]", " payments-fallback ");

  // A refresh of the loop leaves the editor and its values alone.
  const polls = () => seen.filter((s) => s.startsWith("GET /api/teams/") && s.endsWith("/escalation")).length;
  const before = polls();
  await page.clock.runFor(20000);
  await until(page, () => !document.getElementById("view").hasAttribute("aria-busy"));
  for (let i = 0; i < 100 && polls() === before; i++) await new Promise((r) => setTimeout(r, 20));
  assert.ok(polls() > before);
  assert.equal(await wait0.inputValue(), "3");
  assert.equal(await page.locator("input[name=repeat]").inputValue(), "2");

  // The server's refusal: a level without targets.
  await page.getByRole("button", { name: "Remove target 1 of level 2" }).click();
  await page.getByRole("button", { name: "Save ladder" }).click();
  await page.locator(".editor .error").getByText("level 2 has no targets").waitFor();
  await page.getByRole("button", { name: "Add target" }).nth(1).click();

  const put = page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith(`/api/teams/${pay.id}/escalation`));
  await page.getByRole("button", { name: "Save ladder" }).click();
  assert.deepEqual((await put).postDataJSON(), {
    repeat_count: 2, fallback_topic: "payments-fallback", levels: [
      { timeout_seconds: 180, targets: [{ kind: "oncall" }, { kind: "user", user_id: bob.id }] },
      { timeout_seconds: 300, targets: [{ kind: "oncall" }] },
    ],
  });
  await page.getByText("The ladder runs 3 times in all.").waitFor();
  assert.deepEqual(await page.locator(".ladder h3").allTextContents(), ["Level 1", "Level 2"]);
  assert.equal(await page.locator(".ladder code, .card code").first().textContent(), "payments-fallback");
  await shot(page, "team-escalation-saved-phone");

  await page.getByRole("button", { name: "Edit ladder" }).click();
  assert.deepEqual([await wait0.inputValue(), await page.locator("input[name=wait1]").inputValue()], ["3", "5"]);
  assert.equal(await page.getByLabel("Level 1, target 2").inputValue(), String(bob.id));
  await shot(page, "team-escalation-editor-phone");
  assert.deepEqual(await axeProblems(page), []);
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.getByRole("button", { name: "Edit ladder" }).waitFor();
  await page.context().close();
});

test("alert sources: the address shown once with a copy button and the receiver snippet; rename and revoke", async () => {
  const page = await openPage(srv.base, SIZES[1], {
    cookie: cookies.ada,
    init: (_, ctx) => ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: srv.base }),
  });
  await page.goto("/team/sources");
  await page.fill("input[name=name]", "prometheus");
  await page.getByRole("button", { name: "Create", exact: true }).click();
  await page.locator("form .error").getByText("an integration with that name already exists in this team").waitFor();

  await page.fill("input[name=name]", "  grafana-am ");
  await page.getByRole("button", { name: "Create", exact: true }).click();
  const url = await page.locator("code[data-url]").textContent();
  assert.match(url, new RegExp(`^${srv.base}/api/integrations/[0-9a-f]{64}/alertmanager$`));
  const snippet = await page.locator("pre[data-snippet]").textContent();
  assert.equal(snippet, `receivers:\n  - name: mirvak\n    webhook_configs:\n      - url: '${url}'\n        send_resolved: true\n`);
  await page.getByRole("button", { name: "Copy URL" }).click();
  await page.getByText("URL copied").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
  await page.getByRole("button", { name: "Copy snippet" }).click();
  await page.getByText("Snippet copied").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), snippet);
  await page.locator(".list .row", { hasText: "grafana-am" }).locator(".badge", { hasText: "Never used" }).waitFor();
  await shot(page, "team-sources-created-desktop");
  assert.deepEqual(await axeProblems(page), []);

  const key = url.split("/")[5];
  await page.getByRole("button", { name: "Done" }).click();
  assert.equal(await page.locator("code[data-url]").count(), 0);
  await page.reload();
  await page.locator(".list .row", { hasText: "grafana-am" }).waitFor();
  assert.ok(!(await page.content()).includes(key), "the key is never shown again");

  await page.locator("button.row", { hasText: "grafana-am" }).click();
  await page.locator("#sheet input[name=name]").fill("grafana");
  await page.locator("#sheet").getByRole("button", { name: "Rename" }).click();
  await page.locator(".list .row-title", { hasText: /^grafana$/ }).waitFor();
  await page.locator("button.row", { hasText: /^grafana/ }).click();
  await page.locator("#sheet").getByRole("button", { name: "Revoke" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Revoke" }).click();
  await page.getByText("Source revoked").waitFor();
  assert.deepEqual((await admin.get(`/api/teams/${pay.id}/integrations`)).map((s) => s.name), ["prometheus"]);
  await page.context().close();
});

test("dead-man switches: a row per heartbeat source, the form with its refusals, edit and delete", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.ada });
  await page.goto("/team/deadman");
  const wd = page.locator(".list .card", { hasText: "watchdog" });
  await wd.waitFor();
  assert.deepEqual(await wd.locator(".meta .badge").allTextContents(), ["Healthy", "critical"]);
  assert.equal(await wd.locator(".sources li").count(), 2);
  assert.match(await wd.locator(".sources li").first().textContent(), /^Healthy cluster=east · /);

  await page.fill("form input[name=matcher]", "cluster=prod");
  await page.getByRole("button", { name: "Create", exact: true }).click();
  await page.locator("form .error").getByText(/^unusable matcher \(/).waitFor();

  await page.fill("form input[name=matcher]", " alertname=Heartbeat, cluster=prod ");
  await page.fill("form input[name=timeout]", "1.5");
  await page.locator("form select[name=severity]").selectOption("warning");
  const post = page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/deadman/switches"));
  await page.getByRole("button", { name: "Create", exact: true }).click();
  const sent = (await post).postDataJSON();
  assert.deepEqual(sent, { name: "", matcher: "alertname=Heartbeat, cluster=prod", timeout_seconds: 90, severity: "warning" });
  const hb = page.locator(".list .card", { hasText: "Dormant" });
  await hb.waitFor();
  // Shown as set: 90 s is not "1m".
  assert.match(await hb.locator(".row-sub").textContent(), /Silent after 1m 30s · /);

  await hb.getByRole("button", { name: "Edit" }).click();
  await page.locator("#sheet input[name=timeout]").fill("30");
  const put = page.waitForRequest((r) => r.method() === "PUT");
  await page.locator("#sheet").getByRole("button", { name: "Save" }).click();
  assert.equal((await put).postDataJSON().timeout_seconds, 1800);
  await hb.locator(".row-sub", { hasText: "Silent after 30m" }).waitFor();
  await hb.getByRole("button", { name: "Delete" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Delete" }).click();
  await page.getByText("Switch deleted").waitFor();
  assert.deepEqual((await admin.get(`/api/teams/${pay.id}/deadman/switches`)).map((s) => s.name), ["watchdog"]);
  await page.context().close();
});

test("dead-man switches: a silent switch the sweeper has not looked at yet says when it will", async () => {
  await admin.post(`/api/teams/${pay.id}/deadman/switches`, { name: "beacon", matcher: "alertname=Beacon", timeout_seconds: 120 });
  const [src] = await admin.get(`/api/teams/${pay.id}/integrations`);
  const path = new URL(src.url ?? (await admin.post(`/api/teams/${pay.id}/integrations`, { name: "beacons" })).url, srv.base).pathname;
  await fire(srv.base, path, { group: { key: "{}:{alertname=\"Beacon\"}", labels: { alertname: "Beacon" } }, alerts: [{ fingerprint: "beacon" }] });
  // Its only heartbeat, an hour ago.
  srv.sql("UPDATE alerts SET received_at = received_at - 3600 WHERE name = 'Beacon'");
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.ada });
  await page.goto("/team/deadman");
  const card = page.locator(".list .card", { hasText: "beacon" });
  await card.waitFor();
  assert.deepEqual(await card.locator(".meta .badge").allTextContents(), ["Silent", "critical"]);
  assert.match(await card.locator(".row-sub").textContent(), /Silent after 2m · not paged yet — next check within 15 min$/);
  await admin.del(`/api/teams/${pay.id}/deadman/switches/${(await admin.get(`/api/teams/${pay.id}/deadman/switches`)).find((s) => s.name === "beacon").id}`);
  await page.context().close();
});

test("dead-man switches: the incident a silent heartbeat opened leads to its switch", async () => {
  srv.sql(`INSERT INTO incidents (team_id, group_key, title, status, triggered_at, severity)
    VALUES (${pay.id}, 'deadman:wd-east', 'No heartbeat from Watchdog', 'triggered', floor(extract(epoch FROM now()))::bigint, 'critical')`);
  const inc = (await admin.get("/api/incidents")).find((i) => i.group_key === "deadman:wd-east");
  const other = (await admin.get("/api/incidents")).find((i) => i.title.startsWith("PayErrors"));
  for (const size of SIZES) {
    const page = await openPage(srv.base, size, { cookie: cookies.ada });
    await page.goto(`/incidents/${other.id}`);
    await page.locator(".facts").first().waitFor();
    assert.equal(await page.getByRole("link", { name: "Show the switch" }).count(), 0, "an incident of alerts has no switch");
    await page.goto(`/incidents/${inc.id}`);
    await page.getByRole("link", { name: "Show the switch" }).click();
    await page.waitForURL(`**/team/deadman?incident=${inc.id}`);
    const card = page.locator(".list .card[aria-current=true]");
    await card.waitFor();
    assert.equal(await card.locator(".row-title").textContent(), "watchdog");
    assert.equal(await page.locator(".list .card[aria-current=true]").count(), 1);
    assert.deepEqual(page.jsErrors, []);
    await page.context().close();
  }
  srv.sql(`DELETE FROM incidents WHERE id = ${inc.id}`);
});

test("rota: a day's cell shows the initials of whoever holds it, the name in its label", async () => {
  for (const size of SIZES) {
    const page = await openPage(srv.base, size, { cookie: cookies.ada, at: T0 });
    await page.goto("/team/rota");
    if (size.width < 600) {
      // Phones list the days: the whole name, the label the same.
      const row = page.locator(`.rota-days button.aday[aria-label$=": bob"]`).first();
      await row.waitFor();
      assert.match(await row.locator(".who").textContent(), /^bob all day · day entry/);
      await page.context().close();
      continue;
    }
    const cell = page.locator(`.month button.mday[aria-label$=": bob"]`).first();
    await cell.waitFor();
    assert.equal(await cell.locator(".shift").textContent(), "BO");
    assert.equal(await cell.locator(".shift").getAttribute("title"), "bob");
    await page.context().close();
  }
  const { initials } = await import("../../src/web/static/js/format.js");
  assert.deepEqual(["mia.jones", "bob", "Ana María", "x", "", "élodie-roux"].map(initials), ["MJ", "BO", "AM", "X", "?", "ÉR"]);
});

test("any button's change cut off by an expired session waits for the same person's sign-in, then is made", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie: await sessionCookie(srv.base, "ada") });
  await page.goto("/team/sources");
  await page.locator("button.row", { hasText: "prometheus" }).click();
  srv.sql(`DELETE FROM sessions WHERE user_id = ${ada.id}`);
  await page.locator("#sheet").getByRole("button", { name: "Send a test alert" }).click();
  await page.locator("#signin").getByText("Your session expired; sign in to continue").waitFor();
  assert.equal(await page.locator(".toast.error").count(), 0);
  const sent = page.waitForRequest((r) => r.method() === "POST" && /\/api\/teams\/\d+\/integrations\/\d+\/test$/.test(r.url()));
  await page.fill("#signin-form input[name=username]", "ada");
  await page.fill("#signin-form input[name=password]", PASSWORD);
  await page.locator("#signin-form").getByRole("button", { name: "Sign in" }).click();
  await sent;
  await page.getByText("Test alert sent").waitFor();
  const test = await admin.get(`/api/incidents?team_id=${pay.id}&q=alertname%3DMirvakTest`);
  assert.equal(test.length, 1);
  await admin.post(`/api/incidents/${test[0].id}/resolve`, {});
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
  cookies.ada = await sessionCookie(srv.base, "ada");
});

test("rota: the month is the resolved schedule, a grid on desktops and a list day by day on phones, each shift with its source", async () => {
  // From a day of next month on, a daily rotation of ada; bob takes four hours of the day after.
  const first = day(mondayNextMonth(), 14);
  const second = day(first, 1);
  const rot = await admin.post(`/api/teams/${pay.id}/rotations`, { name: "daily", user_ids: [ada.id], shift: "1d", start: first + "T00:00", time_zone: "UTC", layer: 0 });
  const over = await admin.post(`/api/teams/${pay.id}/overrides`, { user_id: bob.id, start: second + "T10:00:00Z", end: second + "T14:00:00Z" });
  for (const size of SIZES) {
    const page = await openPage(srv.base, size, { cookie: cookies.ada, at: T0 });
    await page.goto("/team/rota");
    await page.getByRole("button", { name: "Next month" }).click();
    const phone = size.width < 600;
    const cell = (d) => page.locator(`#view ${phone ? ".rota-days button.aday" : ".month button.mday"}[aria-label^="${dayLabel(d)}:"]`);
    await cell(first).and(page.locator('[aria-label$=": ada (rotation)"]')).waitFor();
    assert.equal(await cell(second).getAttribute("aria-label"), `${dayLabel(second)}: ada (rotation), bob (override)`);
    assert.equal(await page.locator("#view .month").count(), phone ? 0 : 1, size.name);
    if (phone) {
      assert.deepEqual((await cell(second).locator(".ashift").allTextContents()).map((x) => x.replace(/ .* · /, " · ")),
        ["ada · rotation", "bob · override", "ada · rotation"]);
    } else {
      assert.deepEqual(await cell(second).locator(".shift").evaluateAll((es) => es.map((e) => `${e.textContent} ${e.className.split(" ")[1]}`)),
        ["AD src-rotation", "BO src-override"]);
    }
    // A day's entry is still what the sheet edits.
    await cell(first).click();
    await page.locator("#sheet").getByText("Nobody holds this day's entry.").waitFor();
    await page.locator("#sheet").getByText("From the schedule: ada (rotation) all day.").waitFor();
    await page.keyboard.press("Escape");
    assert.deepEqual(page.jsErrors, []);
    await shot(page, `team-rota-resolved-${size.name}`);
    await page.context().close();
  }
  await admin.del(`/api/teams/${pay.id}/overrides/${over.id}`);
  await admin.del(`/api/teams/${pay.id}/rotations/${rot.id}`);
});

test("alert sources: an owner sends a test alert through a source, which opens an incident", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.ada });
  await page.goto("/team/sources");
  await page.locator("button.row", { hasText: "prometheus" }).click();
  const sent = page.waitForRequest((r) => r.method() === "POST" && /\/api\/teams\/\d+\/integrations\/\d+\/test$/.test(r.url()));
  await page.locator("#sheet").getByRole("button", { name: "Send a test alert" }).click();
  await sent;
  await page.getByText("Test alert sent").waitFor();
  const test = (await admin.get(`/api/incidents?team_id=${pay.id}&q=alertname%3DMirvakTest`));
  assert.equal(test.length, 1);
  assert.equal(test[0].status, "triggered");
  await admin.post(`/api/incidents/${test[0].id}/resolve`, {});
  // A member has no such button: the source is the owners'.
  const bobs = await openPage(srv.base, SIZES[1], { cookie: cookies.bob });
  await bobs.goto("/");
  await bobs.evaluate((id) => localStorage.setItem("mirvak.selectedTeam", String(id)), pay.id);
  await bobs.goto("/team/sources");
  await bobs.locator(".list .row").first().waitFor();
  assert.equal(await bobs.locator("button.row").count(), 0);
  await page.context().close();
  await bobs.context().close();
});

test("rota: the rotation editor takes members in turn order, one twice, and shows the next hand-offs before saving", async () => {
  // The page's clock two days before a weekly Berlin rotation starts; its
  // second hand-off falls after the spring change (09:00 local stays 09:00).
  const page = await openPage(srv.base, SIZES[1], { cookie: cookies.ada, at: Date.parse("2027-03-20T12:00:00Z"), timezoneId: "UTC" });
  await page.goto("/team/rota");
  await page.getByText("Add a rotation").click();
  const form = page.locator("details", { hasText: "Add a rotation" });
  await form.getByLabel("Name").fill("follow");
  await form.getByLabel("Shift", { exact: false }).fill("1w");
  await form.getByLabel("First hand-off", { exact: false }).fill("2027-03-22T09:00");
  await form.getByLabel("Time zone").fill("Europe/Berlin");
  await form.getByText("The next hand-offs show here once there are members", { exact: false }).waitFor();
  for (const who of ["ada", "bob", "ada"]) {
    await form.getByLabel("Member to add").selectOption({ label: who });
    await form.getByRole("button", { name: "Add to the turns" }).click();
  }
  await form.getByRole("button", { name: "Move bob (turn 2) up" }).click();
  assert.deepEqual(await form.getByRole("list", { name: "Turns" }).locator("li > span").allTextContents(), ["bob", "ada", "ada"]);
  const handoffs = () => form.locator(".preview li").evaluateAll((ls) => ls.map((l) => `${l.querySelector("time").getAttribute("datetime")} ${l.textContent.split(" → ")[1]}`));
  assert.deepEqual(await handoffs(), ["2027-03-22T08:00:00Z bob", "2027-03-29T07:00:00Z ada", "2027-04-05T07:00:00Z ada", "2027-04-12T07:00:00Z bob"]);
  assert.match(await form.locator(".preview li time").nth(1).textContent(), /09:00/);
  // Typing the shift redraws it at once.
  await form.getByLabel("Shift", { exact: false }).fill("1d");
  assert.deepEqual((await handoffs()).slice(0, 2), ["2027-03-22T08:00:00Z bob", "2027-03-23T08:00:00Z ada"]);
  await form.getByRole("button", { name: "Remove ada (turn 3)" }).click();
  await form.getByLabel("Shift", { exact: false }).fill("1w");
  await form.getByRole("button", { name: "Add", exact: true }).click();
  await page.locator(".rotation", { hasText: "follow" }).waitFor();
  const saved = (await admin.get(`/api/teams/${pay.id}/rotations`)).find((r) => r.name === "follow");
  assert.deepEqual(saved.user_ids, [bob.id, ada.id]);
  assert.equal(saved.start, "2027-03-22T09:00");
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
  await admin.del(`/api/teams/${pay.id}/rotations/${saved.id}`);
});

test("rota: an owner adds a rotation with its hand-offs shown, and takes a shift from the list of the month's shifts", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie: cookies.ada, at: T0 });
  await page.goto("/team/rota");
  await page.getByText("Add a rotation").click();
  const form = page.locator("details", { hasText: "Add a rotation" });
  // Only the team's members are offered.
  assert.deepEqual(await form.getByLabel("Member to add").locator("option").allTextContents(), ["ada", "bob"]);
  await form.getByLabel("Time zone").fill("UTC");
  await form.getByLabel("First hand-off", { exact: false }).fill(today() + "T00:00");
  await form.getByLabel("Shift", { exact: false }).fill("1d");
  await form.getByRole("button", { name: "Add", exact: true }).click();
  await form.getByText("Add at least one member to the turns.").waitFor();
  for (const who of ["ada", "bob"]) {
    await form.getByLabel("Member to add").selectOption({ label: who });
    await form.getByRole("button", { name: "Add to the turns" }).click();
  }
  await form.getByLabel("Time zone").fill("Mars/Olympus");
  await form.getByRole("button", { name: "Add", exact: true }).click();
  await form.getByText("unknown time_zone: Mars/Olympus").waitFor();
  await form.getByLabel("Time zone").fill("UTC");
  await form.getByRole("button", { name: "Add", exact: true }).click();
  const card = page.locator(".rotation", { hasText: "primary" });
  await card.waitFor();
  assert.match(await card.textContent(), /Every 1d from .+ UTC · layer 0/);
  assert.equal(await card.locator("time").count(), 3, "the next three hand-offs");

  // Bob's day entries beat the rotation today; ada takes the rest of his day.
  const bobs = page.locator(".agenda li", { hasText: "bob" }).filter({ hasText: "day entry" }).first();
  await bobs.getByRole("button", { name: "Take this shift" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Take it" }).click();
  await page.getByText("The shift is yours").waitFor();
  // From today's start: the run may have crossed the midnight the override ends at.
  const overrides = await admin.get(`/api/teams/${pay.id}/overrides?from=${today()}`);
  assert.equal(overrides.length, 1);
  assert.equal(overrides[0].user_id, ada.id);
  assert.equal(overrides[0].end, day(today(), 1) + "T00:00:00Z");
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
  await admin.del(`/api/teams/${pay.id}/overrides/${overrides[0].id}`);
  for (const r of await admin.get(`/api/teams/${pay.id}/rotations`)) await admin.del(`/api/teams/${pay.id}/rotations/${r.id}`);
});
