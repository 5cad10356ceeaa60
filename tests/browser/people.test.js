// Reaching people in the console: contact methods (a webhook's secret shown
// once and its test delivery against a receiver run here, an e-mail code with
// the server's own refusals), the notification rules editor, a team's chat
// hooks for owners, the undelivered pages on the administration overview,
// browser notifications, and the test page's rehearsal pressed from the push.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { startServer, bootstrap, sessionCookie, openPage, closeBrowser, shot, axeProblems, until, eventually, ntfyStandin, fire, SIZES, noHorizontalScroll } from "./harness.js";
import { person } from "./seed.js";

let srv, ntfy, admin, ada, ops, cookies, receiver;
const today = (days = 0) => new Date(Date.now() + days * 86400000).toISOString().slice(0, 10);

// A webhook receiver: records each delivery and answers 204.
async function webhookReceiver() {
  const got = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => { body += d; });
    req.on("end", () => {
      got.push({ headers: req.headers, body });
      res.writeHead(204);
      res.end();
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/hook`, got, stop: () => new Promise((r) => server.close(r)) };
}

before(async () => {
  ntfy = await ntfyStandin();
  receiver = await webhookReceiver();
  srv = await startServer((base) => ({ MIRVAK_NTFY_URL: ntfy.url, MIRVAK_PUBLIC_URL: base }));
  ({ admin, user: ada } = await bootstrap(srv.base));
  ops = await admin.post("/api/teams", { name: "Ops" });
  await person(admin, "bob", [[ops.id, "member"]], "bob-pages");
  await admin.post(`/api/teams/${ops.id}/members`, { user_id: ada.id, role: "owner" });
  cookies = { ada: await sessionCookie(srv.base, "ada"), bob: await sessionCookie(srv.base, "bob") };
});
after(async () => {
  await closeBrowser();
  await srv.stop();
  await ntfy.stop();
  await receiver.stop();
});

const methodCard = (page, text) => page.locator("#view li[data-method]", { hasText: text });

test("contact methods: a webhook's secret once and its test delivery, an e-mail's code, delete", async () => {
  const page = await openPage(srv.base, SIZES[0], {
    cookie: cookies.ada,
    init: (_, ctx) => ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: srv.base }),
  });
  await page.goto("/more");
  await page.getByRole("heading", { name: "Contact methods" }).waitFor();
  await page.getByText("No contact methods yet.").waitFor();
  assert.doesNotMatch(await page.locator("#view").textContent(), /null|undefined|\[object/, "no absent part is drawn as text");

  // A server without a mail server refuses e-mail, and says so at the form.
  await page.selectOption("select[name=kind]", "email");
  await page.fill("input[name=address]", "ada@example.test");
  await page.getByRole("button", { name: "Add method" }).click();
  await page.locator("form .error").getByText("this server has no mail server configured").waitFor();

  await page.selectOption("select[name=kind]", "webhook");
  await page.fill("input[name=address]", receiver.url);
  await page.getByRole("button", { name: "Add method" }).click();
  const secret = await page.locator("[data-secret] code").textContent();
  assert.match(secret, /^whsec_[A-Za-z0-9+/=]+$/);
  await page.getByRole("button", { name: "Copy secret" }).click();
  await page.getByText("Secret copied").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), secret);
  const hook = methodCard(page, receiver.url);
  await hook.locator(".badge", { hasText: "Not usable yet" }).waitFor();
  assert.ok(await noHorizontalScroll(page));
  await shot(page, "people-webhook-secret-phone");
  assert.deepEqual(await axeProblems(page), []);

  await hook.getByRole("button", { name: "Send test delivery" }).click();
  // Exactly "Usable": "Not usable yet" contains the word too.
  await hook.locator(".badge", { hasText: /^Usable$/ }).waitFor();
  assert.equal(receiver.got.length, 1);
  assert.equal(JSON.parse(receiver.got[0].body).type, "test");
  assert.match(receiver.got[0].headers["webhook-signature"], /^v1,/);
  await page.getByRole("button", { name: "Done" }).click();
  await page.reload();
  await methodCard(page, receiver.url).waitFor();
  assert.ok(!(await page.content()).includes(secret), "the secret is never shown again");

  // An address waiting for its code (as the mail would have brought it).
  const code = "482913";
  const digest = createHash("sha256").update(code).digest("hex");
  srv.sql(`INSERT INTO contact_methods (user_id, kind, address, code_hash, code_expires_at, created_at)
    VALUES (${ada.id}, 'email', 'ada@example.test', '${digest}', extract(epoch from now())::bigint + 3600, extract(epoch from now())::bigint)`);
  await page.reload();
  const mail = methodCard(page, "ada@example.test");
  await mail.getByText("Enter the six-digit code sent to this address.").waitFor();
  await mail.getByLabel("Code for ada@example.test").fill("000000");
  await mail.getByRole("button", { name: "Verify" }).click();
  await mail.getByRole("alert").getByText("code is wrong").waitFor();
  await mail.getByLabel("Code for ada@example.test").fill(code);
  await mail.getByRole("button", { name: "Verify" }).click();
  await methodCard(page, "ada@example.test").locator(".badge", { hasText: /^Usable$/ }).waitFor();

  // Five wrong codes void it; the server's words are shown at the address.
  srv.sql(`INSERT INTO contact_methods (user_id, kind, address, code_hash, code_expires_at, code_failures, created_at)
    VALUES (${ada.id}, 'email', 'old@example.test', '${digest}', extract(epoch from now())::bigint + 3600, 5, extract(epoch from now())::bigint)`);
  await page.reload();
  const old = methodCard(page, "old@example.test");
  await old.getByLabel("Code for old@example.test").fill(code);
  await old.getByRole("button", { name: "Verify" }).click();
  await old.getByRole("alert").getByText("code is void: remove the address and add it again for a new one").waitFor();

  await old.getByRole("button", { name: "Delete" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Delete" }).click();
  await page.getByText("Contact method deleted").waitFor();
  await until(page, () => !document.body.textContent.includes("old@example.test"), null, "the address gone");
  const left = await admin.get(`/api/users/${ada.id}/contact-methods`);
  assert.deepEqual(left.map((m) => [m.kind, m.verified]), [["webhook", true], ["email", true]]);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});

test("notification rules: the default, steps added, reordered and saved, a refusal at the step it names", async () => {
  const bob = (await admin.get("/api/users")).find((u) => u.username === "bob");
  const hook = await admin.post(`/api/users/${bob.id}/contact-methods`, { kind: "webhook", address: receiver.url });
  const [topic] = await admin.get(`/api/users/${bob.id}/contact-methods`);
  assert.equal(topic.kind, "ntfy");
  const page = await openPage(srv.base, SIZES[1], { cookie: cookies.bob });
  await page.goto("/more");
  await page.getByText("No rules: pages go to your ntfy topic at once.").waitFor();

  await page.getByRole("button", { name: "Add a step" }).click();
  await page.getByRole("button", { name: "Add a step" }).click();
  await page.getByLabel("Step 2: contact method").selectOption(String(hook.id));
  await page.getByLabel("Step 2: after").fill("25h");
  await page.getByRole("button", { name: "Save rules" }).click();
  const refusal = "rules[1].delay must be a duration from 0s to 24h, such as 0s or 5m";
  await page.locator("li[data-step='1'] .error").getByText(refusal).waitFor();
  assert.equal(await page.locator("li[data-step='0'] .error").isVisible(), false);

  await page.getByLabel("Step 2: after").fill("0s");
  await page.getByLabel("Step 1: after").fill("10m");
  await page.getByRole("button", { name: "Move step 2 up" }).click();
  assert.equal(await page.getByRole("button", { name: "Move step 1 up" }).isDisabled(), true);
  await page.getByRole("button", { name: "Save rules" }).click();
  await page.getByText("Rules saved").waitFor();
  const want = [[hook.id, "0s"], [topic.id, "10m0s"]];
  assert.deepEqual((await admin.get(`/api/users/${bob.id}/notification-rules`)).map((r) => [r.contact_method_id, r.delay]), want);
  await page.reload();
  await page.getByLabel("Step 2: after").waitFor();
  assert.equal(await page.getByLabel("Step 1: contact method").inputValue(), String(hook.id));
  assert.equal(await page.getByLabel("Step 2: after").inputValue(), "10m0s");
  assert.equal(await page.locator("[data-default]").count(), 0);
  await shot(page, "people-rules-desktop");
  assert.deepEqual(await axeProblems(page), []);

  await page.getByRole("button", { name: "Remove step 1" }).click();
  await page.getByRole("button", { name: "Remove step 1" }).click();
  await page.getByRole("button", { name: "Save rules" }).click();
  await page.getByText("No rules: pages go to your ntfy topic at once.").waitFor();
  assert.deepEqual(await admin.get(`/api/users/${bob.id}/notification-rules`), []);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();

  // An administrator sees and edits the same on the person's page.
  const desk = await openPage(srv.base, SIZES[1], { cookie: cookies.ada });
  await desk.goto(`/admin/users/${bob.id}`);
  await methodCard(desk, receiver.url).waitFor();
  await desk.getByText("No rules: pages go to their ntfy topic at once.").waitFor();
  await desk.context().close();
});

test("chat hooks: owners add and delete them (a webhook's secret once); members see no URL", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.ada });
  await page.goto("/team/chat");
  await page.getByText("No chat hooks").waitFor();
  await page.fill("#view input[name=url]", "https://chat.example.test/hooks/abc123");
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await page.locator("#view li[data-hook]", { hasText: "https://chat.example.test/hooks/abc123" }).locator(".badge", { hasText: "Slack-compatible" }).waitFor();
  await page.selectOption("#view select[name=kind]", "webhook");
  await page.fill("#view input[name=url]", "https://hooks.example.test/mirvak");
  await page.getByRole("button", { name: "Add", exact: true }).click();
  assert.match(await page.locator("[data-secret] code").textContent(), /^whsec_/);
  await page.locator("#view li[data-hook]", { hasText: "https://hooks.example.test/mirvak" }).waitFor();
  assert.ok(await noHorizontalScroll(page));
  assert.deepEqual(await axeProblems(page), []);
  await page.getByRole("button", { name: "Done" }).click();
  await page.locator("#view li[data-hook]", { hasText: "hooks.example.test" }).getByRole("button", { name: "Delete" }).click();
  await page.locator("#sheet").getByRole("button", { name: "Delete" }).click();
  await page.getByText("Chat hook deleted").waitFor();
  assert.deepEqual((await admin.get(`/api/teams/${ops.id}/chat-hooks`)).map((k) => k.url), ["https://chat.example.test/hooks/abc123"]);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();

  const member = await openPage(srv.base, SIZES[0], { cookie: cookies.bob });
  const asked = [];
  member.on("request", (r) => { if (r.url().includes("/chat-hooks")) asked.push(r.url()); });
  await member.goto("/team/chat");
  await member.getByText("Only an owner can see and change where this team's chat announcements go.").waitFor();
  assert.ok(!(await member.content()).includes("chat.example.test"));
  assert.deepEqual(asked, []);
  await member.context().close();
});

// A stand-in for window.Notification that records what the console shows,
// with the permission the browser context was given.
function recordNotifications() {
  const Real = window.Notification;
  window.shown = [];
  window.asked = 0;
  class Recorded {
    constructor(title, options) {
      this.title = title;
      this.options = options;
      window.shown.push(this);
    }
    close() {}
    static get permission() { return Real.permission; }
    static requestPermission() {
      window.asked++;
      return Real.requestPermission();
    }
  }
  window.Notification = Recorded;
}

// ada's desk, where the browser lets the console notify.
const notifyingPage = () => openPage(srv.base, SIZES[1], {
  cookie: cookies.ada,
  init: async (p, ctx) => {
    await ctx.grantPermissions(["notifications"], { origin: srv.base });
    await p.addInitScript(recordNotifications);
  },
});

test("browser notifications: asked only on the button; one per page to me, which opens the incident", async () => {
  const fresh = await openPage(srv.base, SIZES[1], { cookie: cookies.ada, init: (p) => p.addInitScript(recordNotifications) });
  await fresh.goto("/more");
  const ask = fresh.getByRole("button", { name: "Notify me in this browser" });
  await ask.waitFor();
  assert.equal(await fresh.evaluate(() => window.asked), 0);
  await ask.click();
  await until(fresh, () => window.asked === 1, null, "the permission asked");
  await fresh.context().close();

  const src = await admin.post(`/api/teams/${ops.id}/integrations`, { name: "prom", kind: "alertmanager" });
  // Tomorrow too: the later tests page ada as well, and a run may cross midnight.
  await admin.post(`/api/teams/${ops.id}/schedule`, { user_id: ada.id, dates: [today(), today(1)] });
  const page = await notifyingPage();
  await page.goto("/more");
  await page.getByText("This browser shows a notification for each page to you while a console tab is open.").waitFor();
  await page.goto("/");
  await page.locator("#open-pill", { hasText: "All clear" }).waitFor();
  const url = new URL(src.url, srv.base).pathname;
  await fire(srv.base, url, { group: { key: "{}:{alertname=\"DiskFull\"}", labels: { alertname: "DiskFull", severity: "critical" } },
    alerts: [{ labels: { instance: "db7" }, annotations: { summary: "Disk 99% full on db7" } }] });
  const inc = (await admin.get("/api/incidents?sort=severity")).find((i) => i.title.includes("DiskFull"));
  assert.equal(inc.assigned_to_id, ada.id);
  await page.keyboard.press("r");
  await until(page, () => window.shown.length === 1, null, "a notification");
  const n = await page.evaluate(() => ({ title: window.shown[0].title, body: window.shown[0].options.body, tag: window.shown[0].options.tag }));
  assert.equal(n.title, `#${inc.id} ${inc.title}`);
  assert.match(n.body, /Disk 99% full on db7/);
  assert.equal(n.tag, `mirvak-incident-${inc.id}`);
  for (let i = 0; i < 2; i++) {
    await page.keyboard.press("r");
    await until(page, () => !document.getElementById("view").hasAttribute("aria-busy"));
  }
  assert.equal(await page.evaluate(() => window.shown.length), 1, "one per incident, not one per refresh");
  await page.reload();
  await page.keyboard.press("r");
  await until(page, () => !document.getElementById("view").hasAttribute("aria-busy"));
  assert.equal(await page.evaluate(() => window.shown.length), 0, "not again after a reload");

  // A click on it opens the incident.
  const other = await notifyingPage();
  await other.goto("/");
  await other.locator("#view .split-list .row").first().waitFor();
  await fire(srv.base, url, { group: { key: "{}:{alertname=\"CPU\"}", labels: { alertname: "CPU", severity: "warning" } }, alerts: [{ labels: { instance: "db8" } }] });
  await other.keyboard.press("r");
  await until(other, () => window.shown.length === 1, null, "a notification");
  await other.evaluate(() => window.shown[0].onclick());
  await other.waitForURL(/\/incidents\/\d+$/);
  const cpu = (await admin.get("/api/incidents?sort=severity")).find((i) => i.title.includes("CPU"));
  assert.equal(new URL(other.url()).pathname, `/incidents/${cpu.id}`);
  assert.deepEqual(page.jsErrors, []);
  assert.deepEqual(other.jsErrors, []);
  await page.context().close();
  await other.context().close();
});

// A tab in the background: the document says hidden, as when another tab is in front.
function hideTab() {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
  Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
  document.dispatchEvent(new Event("visibilitychange"));
}

test("browser notifications: a tab in the background keeps looking, and notifies", async () => {
  const page = await openPage(srv.base, SIZES[1], {
    cookie: cookies.ada,
    init: async (p, ctx) => {
      await ctx.grantPermissions(["notifications"], { origin: srv.base });
      await p.addInitScript(recordNotifications);
      await p.clock.install();
    },
  });
  await page.goto("/");
  await page.locator("#view .split-list .row").first().waitFor();
  const seen = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/incidents") seen.push(r.url()); });
  await page.evaluate(hideTab);
  const src = await admin.post(`/api/teams/${ops.id}/integrations`, { name: "night", kind: "alertmanager" });
  await fire(srv.base, new URL(src.url, srv.base).pathname, { group: { key: "{}:{alertname=\"Night\"}", labels: { alertname: "Night", severity: "critical" } }, alerts: [{ labels: { instance: "n1" } }] });
  await page.clock.runFor(21000);
  await until(page, () => window.shown.length === 1, null, "a notification in the hidden tab");
  assert.match(await page.evaluate(() => window.shown[0].title), /Night/);
  assert.ok(seen.length >= 1, "the hidden tab asked for the queue");
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});

test("the test page rehearses a page: pressing its Acknowledge says how long the phone took", async () => {
  const page = await openPage(srv.base, SIZES[0], { cookie: cookies.bob });
  await page.goto("/more");
  const before = ntfy.got.length;
  await page.getByRole("button", { name: "Send a test push" }).click();
  await page.getByText("Waiting for your phone: press Acknowledge on the test push.").waitFor();
  const sent = await eventually(() => ntfy.got.slice(before).find((m) => m.title === "mirvak test"), "the test push");
  assert.equal(sent.priority, 5);
  assert.equal(sent.actions[0].label, "Acknowledge");
  assert.equal(sent.actions[0].method, "POST");
  // The phone presses the button.
  const pressed = await fetch(sent.actions[0].url, { method: "POST" });
  assert.equal(pressed.status, 200);
  const line = await until(page, () => {
    const t = document.querySelector(".rehearsal").textContent;
    return t.startsWith("Your phone acknowledged") && t;
  }, null, "the rehearsal's line");
  assert.match(line, /^Your phone acknowledged in \d+ s$/);
  assert.equal((await fetch(sent.actions[0].url, { method: "POST" })).status, 404, "the button works once");
  assert.deepEqual(await axeProblems(page), []);
  await page.context().close();
});

test("administration overview: the pages of the last 24 h that never arrived", async () => {
  const page = await openPage(srv.base, SIZES[1], { cookie: cookies.ada });
  await page.goto("/admin");
  await page.getByText("Every page of the last 24 hours was delivered.").waitFor();
  await admin.put(`/api/users/${ada.id}/notify`, { ntfy_topic: "ada-pages" });
  ntfy.answer(500);
  try {
    const src = await admin.post(`/api/teams/${ops.id}/integrations`, { name: "lost", kind: "alertmanager" });
    await fire(srv.base, new URL(src.url, srv.base).pathname, { group: { key: "{}:{alertname=\"Lost\"}", labels: { alertname: "Lost", severity: "critical" } }, alerts: [{ labels: { instance: "x1" } }] });
    const lost = (await admin.get("/api/incidents?sort=severity")).find((i) => i.title.includes("Lost"));
    await eventually(async () => (await admin.get("/api/admin/undelivered-pages")).some((p) => p.incident_id === lost.id), "a failed page");
    await page.reload();
    const row = page.locator("[data-undelivered] li", { hasText: `#${lost.id}` });
    await row.locator(".badge", { hasText: "Retrying" }).waitFor();
    assert.match(await row.textContent(), /to ada by ntfy · \d+ attempts? · /);
    assert.match(await row.locator(".row-sub").textContent(), /500/);
    await shot(page, "people-undelivered-desktop");
    assert.deepEqual(await axeProblems(page), []);
  } finally {
    ntfy.answer(200);
  }
  await page.context().close();
});
