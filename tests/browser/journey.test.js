// The whole promise in one run: an administrator staffs a new team in the
// console, the real Alertmanager sends to the source's address, the on-call
// member is paged and acknowledges from a phone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, bootstrap, openPage, closeBrowser, shot, until, eventually, ntfyStandin, startAlertmanager, PASSWORD, SIZES } from "./harness.js";

let srv, ntfy, am;

before(async () => {
  ntfy = await ntfyStandin();
  srv = await startServer({ MIRVAK_NTFY_URL: ntfy.url });
});
after(async () => {
  await closeBrowser();
  if (am) await am.stop();
  await srv.stop();
  await ntfy.stop();
});

test("journey: a new team staffed in the console is paged through Alertmanager and acknowledges from a phone", async () => {
  await bootstrap(srv.base, "ada");

  // The administrator signs in at a desk and creates the team.
  const desk = await openPage(srv.base, SIZES[1], {
    init: (_, ctx) => ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: srv.base }),
  });
  await desk.goto("/");
  await desk.fill("#signin-form input[name=username]", "ada");
  await desk.fill("#signin-form input[name=password]", PASSWORD);
  await desk.locator("#signin-form").getByRole("button", { name: "Sign in" }).click();
  await desk.locator("#sidebar").getByRole("link", { name: "Admin" }).click();
  await desk.locator("#view").getByRole("link", { name: "Teams", exact: true }).click();
  await desk.fill("#view input[name=name]", "Checkout");
  await desk.locator("#view").getByRole("button", { name: "Create", exact: true }).click();
  await desk.waitForURL(/\/admin\/teams\/\d+$/);

  // ... invites a member, who signs up through the link on a phone.
  await desk.locator("#view").getByRole("button", { name: "Create invite" }).click();
  const invite = await desk.locator("code[data-invite]").textContent();
  assert.match(invite, /\/signup\?invite=[0-9a-f]{64}$/);
  const phone = await openPage(srv.base, SIZES[0]);
  await phone.goto(invite);
  await phone.getByText("You have been invited to Checkout.").waitFor();
  await phone.fill("#signup-form input[name=username]", "mia");
  await phone.fill("#signup-form input[name=email]", "mia@example.test");
  await phone.fill("#signup-form input[name=password]", PASSWORD);
  await phone.locator("#signup-form").getByRole("button", { name: "Create account" }).click();
  await phone.locator("#bottombar").waitFor();
  await phone.locator("#bottombar").getByRole("button", { name: "More" }).click();
  await phone.locator("#sheet").getByRole("link", { name: "Account" }).click();
  await phone.fill("input[name=ntfy_topic]", "mia-pages");
  await phone.getByRole("button", { name: "Save", exact: true }).click();
  await phone.getByText("Topic saved").waitFor();

  // ... puts her on today's rota, builds a one-level ladder, creates a source.
  await desk.locator("#sidebar").getByRole("link", { name: "Team" }).click();
  await desk.locator("#view").getByRole("link", { name: "Rota", exact: true }).click();
  await desk.locator("button.mday.today").click();
  await desk.locator("#sheet").getByRole("button", { name: "mia", exact: true }).click();
  await desk.locator("button.mday.today[aria-label$=': mia']").waitFor();
  await desk.locator("#view").getByRole("link", { name: "Escalation", exact: true }).click();
  await desk.getByRole("button", { name: "Build a ladder" }).click();
  await desk.getByRole("button", { name: "Add level" }).click();
  await desk.getByRole("button", { name: "Save ladder" }).click();
  await desk.locator(".ladder h3", { hasText: "Level 1" }).waitFor();
  await desk.locator("#view").getByRole("link", { name: "Alert sources", exact: true }).click();
  await desk.fill("#view input[name=name]", "prometheus");
  await desk.locator("#view").getByRole("button", { name: "Create", exact: true }).click();
  await desk.getByRole("button", { name: "Copy snippet" }).click();
  await desk.getByText("Snippet copied").waitFor();
  const snippet = await desk.evaluate(() => navigator.clipboard.readText());
  await desk.getByRole("button", { name: "Done" }).click();
  await desk.locator("#view").getByRole("link", { name: "Dead-man switches", exact: true }).click();
  await desk.fill("#view input[name=matcher]", "alertname=Watchdog");
  await desk.locator("#view").getByRole("button", { name: "Create", exact: true }).click();
  await desk.locator(".list .card", { hasText: "alertname=Watchdog" }).waitFor();
  await shot(desk, "journey-deadman-desktop");

  // The real Alertmanager, configured with the snippet as copied.
  am = await startAlertmanager(snippet);
  await am.post([{ labels: { alertname: "CheckoutDown", severity: "critical", cluster: "prod" }, annotations: { summary: "Checkout answers 500" } }]);
  const page = await eventually(() => ntfy.got.find((m) => m.topic === "mia-pages"), "the opening page", 600);
  assert.match(page.title, /CheckoutDown/);

  // The member sees it in the queue, with badge and title count, and acknowledges.
  await phone.locator("#bottombar").getByRole("link", { name: "Queue" }).click();
  await phone.keyboard.press("r");
  const row = phone.locator(".split-list .row", { hasText: "CheckoutDown" });
  await row.waitFor();
  assert.equal(await phone.locator(".navbadge:visible").first().textContent(), "1");
  assert.equal(await phone.title(), "(1) mirvak");
  await shot(phone, "journey-queue-phone");
  await row.click();
  await phone.getByRole("button", { name: "Acknowledge", exact: true }).click();
  await phone.locator(".timeline", { hasText: "You acknowledged" }).waitFor();
  await until(phone, () => [...document.querySelectorAll(".navbadge")].every((b) => b.hidden), null, "no triggered incident left");
  const timeline = await phone.locator(".timeline li").allTextContents();
  assert.ok(timeline.some((t) => t.includes("Paged you")), timeline.join(" | "));
  assert.ok(timeline.some((t) => t.includes("You acknowledged")), timeline.join(" | "));
  await shot(phone, "journey-incident-phone");
  assert.deepEqual([...desk.jsErrors, ...phone.jsErrors], []);
});
