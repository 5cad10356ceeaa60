// Shared kit of the browser tests: a real mirvak-server on a free loopback
// port with a database of its own in the test cluster, seeding through the
// API, Debian's Chromium driven by playwright-core, screenshots and axe.
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:net";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as httpServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

export const SERVER_BIN = process.env.MIRVAK_SERVER_BIN || join(root, "build", "mirvak-server");
export const SHOTS = process.env.MIRVAK_SCREENSHOTS || join(root, "build", "browser-screenshots");
export const CHROMIUM = process.env.MIRVAK_CHROMIUM || "/usr/bin/chromium";
export const SIZES = [
  { name: "phone", width: 390, height: 844 },
  { name: "desktop", width: 1280, height: 800 },
];
export const PASSWORD = "correct horse battery";

function adminDSN() {
  const dsn = process.env.MIRVAK_TEST_PG;
  if (!dsn) throw new Error("MIRVAK_TEST_PG is not set: run the browser tests through scripts/test.sh");
  return dsn;
}

function psql(sql, dsn = adminDSN()) {
  execFileSync("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", dsn, "-c", sql], { stdio: ["ignore", "ignore", "pipe"] });
}

export function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

async function waitHealthy(base, child) {
  for (let i = 0; i < 300; i++) {
    if (child.exitCode !== null) throw new Error(`mirvak-server exited with ${child.exitCode}`);
    try {
      const r = await fetch(base + "/healthz");
      if (r.ok) return;
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("mirvak-server did not become healthy");
}

let serial = 0;

// A moved clock (scripts/test.sh, MIRVAK_TEST_AT, by libfaketime) reaches
// the server too, so that it, the page and the test agree on the time.
function movedClock() {
  const names = ["LD_PRELOAD", "FAKETIME", "FAKETIME_DONT_FAKE_MONOTONIC", "FAKETIME_FORCE_MONOTONIC_FIX"];
  return Object.fromEntries(names.filter((n) => process.env[n] !== undefined).map((n) => [n, process.env[n]]));
}

// The real server with a throwaway database; stop() ends it by PID and drops
// the database. down() ends the process alone and up() starts it again on
// the same address and database (the server gone, as a network outage looks).
// extraEnv may be a function of the server's base address (for settings that
// name the server itself, such as its public URL).
export async function startServer(extraEnv = {}) {
  const db = `mirvak_b_${process.pid}_${serial++}_${Date.now() % 100000}`;
  psql(`CREATE DATABASE "${db}"`);
  const dsn = `${adminDSN()} dbname=${db}`;
  const port = await freePort();
  if (typeof extraEnv === "function") extraEnv = extraEnv(`http://127.0.0.1:${port}`);
  const log = [];
  const base = `http://127.0.0.1:${port}`;
  let child = null;
  const run = async () => {
    child = spawn(SERVER_BIN, [], {
      env: { PATH: process.env.PATH, TZ: process.env.TZ || "UTC", ...movedClock(), MIRVAK_ADDR: `127.0.0.1:${port}`, MIRVAK_DB_DSN: dsn, ...extraEnv },
      stdio: ["ignore", "ignore", "pipe"],
    });
    child.stderr.on("data", (d) => log.push(String(d)));
    try {
      await waitHealthy(base, child);
    } catch (e) {
      child.kill("SIGKILL");
      throw new Error(e.message + "\n" + log.join(""));
    }
  };
  try {
    await run();
  } catch (e) {
    psql(`DROP DATABASE IF EXISTS "${db}" WITH (FORCE)`);
    throw e;
  }
  return {
    base,
    log,
    sql: (q) => psql(q, dsn),
    down: () => stopChild(child),
    up: run,
    async stop() {
      await stopChild(child);
      psql(`DROP DATABASE IF EXISTS "${db}" WITH (FORCE)`);
    },
  };
}

// A JSON client for seeding, authenticated by an API key or a session cookie.
export class Client {
  constructor(base, auth = {}) {
    this.base = base;
    this.auth = auth;
  }
  async call(method, path, body) {
    const headers = { Accept: "application/json" };
    if (this.auth.key) headers.Authorization = "Bearer " + this.auth.key;
    if (this.auth.cookie) headers.Cookie = this.auth.cookie;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const r = await fetch(this.base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await r.text();
    const data = text ? JSON.parse(text) : undefined;
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
    return { data, headers: r.headers };
  }
  get(p) { return this.call("GET", p).then((r) => r.data); }
  post(p, b) { return this.call("POST", p, b).then((r) => r.data); }
  put(p, b) { return this.call("PUT", p, b).then((r) => r.data); }
  del(p) { return this.call("DELETE", p).then((r) => r.data); }
}

// The first administrator, with an API key for seeding.
export async function bootstrap(base, username = "ada") {
  const c = new Client(base);
  const out = await c.post("/api/bootstrap", { username, email: `${username}@example.test`, password: PASSWORD });
  return { user: out.user, admin: new Client(base, { key: out.api_key.key }) };
}

export async function sessionCookie(base, username, password = PASSWORD) {
  const r = await new Client(base).call("POST", "/api/login", { username, password });
  const set = r.headers.get("set-cookie") || "";
  const m = set.match(/mirvak_session=([^;]+)/);
  if (!m) throw new Error("no session cookie in " + set);
  return m[1];
}

// Posts one Alertmanager group to the team's integration.
export async function fire(base, url, { group, alerts, status = "firing" }) {
  const body = {
    version: "4", status, receiver: "mirvak", groupKey: group.key, groupLabels: group.labels,
    commonLabels: group.labels, commonAnnotations: {}, externalURL: "http://am.example.test",
    alerts: alerts.map((a, i) => ({
      status: a.status || status,
      labels: { ...group.labels, ...a.labels },
      annotations: a.annotations || {},
      startsAt: a.startsAt || new Date(Date.now() - 600000).toISOString(),
      endsAt: a.endsAt || "0001-01-01T00:00:00Z",
      generatorURL: "http://prometheus.example.test/graph",
      fingerprint: a.fingerprint || `${group.key}-${i}`,
    })),
  };
  const r = await fetch(base + url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  if (!r.ok) throw new Error(`webhook: ${r.status} ${await r.text()}`);
}

let browser = null;

// playwright gives every launch a fresh profile directory of its own
// (--user-data-dir in a new temporary folder) and removes it on close.
export async function launch() {
  if (browser) return browser;
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  return browser;
}

export async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}

// A fresh context (own cookies and storage) at one size, signed in when a
// session cookie is given. at (epoch ms) holds the page's clock at the
// instant a test chose, for screens that count from today: the day cannot
// change under the test, however long it runs. timezoneId names the page's
// zone (the machine's by default). The console's service worker is blocked
// unless worker is set: a page's routes (page.route) do not see what a
// worker answers.
export async function openPage(base, size, { cookie, colorScheme = "dark", init, at, timezoneId, worker = false } = {}) {
  const b = await launch();
  const context = await b.newContext({ viewport: { width: size.width, height: size.height }, colorScheme, baseURL: base,
    timezoneId, serviceWorkers: worker ? "allow" : "block" });
  if (cookie) await context.addCookies([{ name: "mirvak_session", value: cookie, url: base }]);
  const page = await context.newPage();
  if (at !== undefined) await page.clock.setFixedTime(at);
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  if (init) await init(page, context);
  page.jsErrors = errors;
  return page;
}

export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

// axe-core's serious and critical findings on the current screen.
export async function axeProblems(page) {
  await page.evaluate(axeSource);
  const res = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return res.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

// Every request the page makes to the API, as "METHOD /api/path?query".
export function recordApi(page) {
  const seen = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/")) seen.push(`${r.method()} ${u.pathname}${u.search}`);
  });
  return seen;
}

// Polls a function in the page until it returns something truthy. (The
// console's policy forbids eval, which page.waitForFunction needs.)
export async function until(page, fn, arg, what = "condition") {
  for (let i = 0; i < 500; i++) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error("timed out waiting for " + what);
}

export const rowCount = (page, n) =>
  until(page, (k) => document.querySelectorAll(".split-list .row").length === k, n, `${n} rows`);

export const noHorizontalScroll = (page) => page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth);

// Visible buttons, links and chips smaller than 44 px in either direction.
export async function smallTargets(page, selector) {
  return page.$$eval(selector, (els) => els
    .filter((e) => e.offsetParent !== null)
    .map((e) => ({ e, r: e.getBoundingClientRect() }))
    .filter(({ r }) => r.width < 44 || r.height < 44)
    .map(({ e, r }) => `${e.textContent.trim()} ${Math.round(r.width)}x${Math.round(r.height)}`));
}

// The ntfy stand-in: records every publication (the JSON body) and answers
// 200, or the status given to answer() from then on.
export async function ntfyStandin() {
  const got = [];
  let status = 200;
  const server = httpServer((req, res) => {
    let body = "";
    req.on("data", (d) => { body += d; });
    req.on("end", () => {
      try { got.push(JSON.parse(body)); } catch { got.push({ raw: body }); }
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end("{}");
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}`, got,
    answer: (s) => { status = s; },
    stop: () => new Promise((r) => server.close(r)),
  };
}

// Ends a child process by its PID and waits until it has gone.
async function stopChild(child) {
  if (child.exitCode !== null) return;
  const exited = new Promise((r) => child.once("exit", r));
  process.kill(child.pid, "SIGTERM");
  await exited;
}

// Polls url until it answers 2xx; a child that exits first, or is not ready
// within 15 s, is stopped and its output reported.
async function waitReady(child, url, what, log, stop) {
  for (let i = 0; ; i++) {
    if (child.exitCode !== null || i > 300) {
      await stop();
      throw new Error(`${what} did not start: ` + log.join(""));
    }
    try {
      if ((await fetch(url)).ok) return;
    } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
}

export const AM_BIN = process.env.MIRVAK_ALERTMANAGER || "/usr/bin/prometheus-alertmanager";

// The real Alertmanager with a route to the receivers given as YAML (the
// console's snippet); stopped by its PID.
export async function startAlertmanager(receiversYAML) {
  const dir = mkdtempSync(join(tmpdir(), "mirvak-am-"));
  writeFileSync(join(dir, "am.yml"), "route:\n  receiver: mirvak\n  group_by: ['alertname']\n  group_wait: 1s\n  group_interval: 1s\n  repeat_interval: 1h\n" + receiversYAML);
  const port = await freePort();
  const log = [];
  const child = spawn(AM_BIN, [`--config.file=${join(dir, "am.yml")}`, `--storage.path=${join(dir, "data")}`, "--cluster.listen-address=",
    `--web.listen-address=127.0.0.1:${port}`, "--log.level=warn"], { stdio: ["ignore", "ignore", "pipe"] });
  child.stderr.on("data", (d) => log.push(String(d)));
  const base = `http://127.0.0.1:${port}`;
  const stop = async () => {
    await stopChild(child);
    rmSync(dir, { recursive: true, force: true });
  };
  await waitReady(child, base + "/-/ready", "alertmanager", log, stop);
  return {
    log,
    stop,
    async post(alerts) {
      const r = await fetch(base + "/api/v2/alerts", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(alerts) });
      if (!r.ok) throw new Error(`alertmanager: ${r.status} ${await r.text()}`);
    },
  };
}

// The single sign-on tests' identity provider (tests/oidc/provider.mjs) on
// the given loopback port, sending people back to redirectURI; stopped by
// its PID. Its login form takes the subject and the claims to sign in with.
export async function startProvider(port, redirectURI, clientID, secret) {
  const log = [];
  const child = spawn(process.execPath, [join(root, "tests", "oidc", "provider.mjs")], {
    env: { PATH: process.env.PATH, ...movedClock(), OIDC_PORT: String(port), OIDC_CLIENT_ID: clientID, OIDC_CLIENT_SECRET: secret, OIDC_REDIRECT_URI: redirectURI },
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stdout.on("data", (d) => log.push(String(d)));
  child.stderr.on("data", (d) => log.push(String(d)));
  const issuer = `http://127.0.0.1:${port}`;
  const stop = () => stopChild(child);
  await waitReady(child, issuer + "/.well-known/openid-configuration", "the identity provider", log, stop);
  return { issuer, log, stop };
}

// Waits, polling, for fn() to return something truthy (outside the page).
export async function eventually(fn, what, tries = 600) {
  for (let i = 0; i < tries; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("timed out waiting for " + what);
}
