// The console's figures on the wire: the bytes a cold and a warm load take
// (counted by a TCP relay between the browser and the server, so the service
// worker's own fetches count too) and the time from navigation start to the
// queue's first row (performance.now() when the row is inserted), on loopback
// and on chromium's emulated slow 4G link. Run by bench/console.sh, not by the
// test suite, since these are figures, not checks.
import { createServer, connect } from "node:net";
import { startServer, bootstrap, sessionCookie, launch, closeBrowser, fire, SIZES } from "./harness.js";

const RUNS = 5;
const COLD_BUDGET = 60 * 1024;
const SLOW_BUDGET = 1200;
// Round trip 150 ms, 1.6 Mbit/s down, 750 kbit/s up (bytes per second).
const SLOW_4G = { offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8 };

// A relay on a free loopback port that counts what the server sends.
async function relay(port) {
  const counter = { down: 0, up: 0 };
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = connect(port, "127.0.0.1");
    sockets.add(client).add(upstream);
    client.on("data", (d) => { counter.up += d.length; });
    upstream.on("data", (d) => { counter.down += d.length; });
    client.pipe(upstream).pipe(client);
    const end = () => { client.destroy(); upstream.destroy(); sockets.delete(client); sockets.delete(upstream); };
    client.on("error", end).on("close", end);
    upstream.on("error", end).on("close", end);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    counter,
    stop: () => { for (const s of sockets) s.destroy(); return new Promise((r) => server.close(r)); },
  };
}

// Waits until nothing has crossed the relay for 750 ms (the service worker
// fills its cache after the first rows are up).
async function quiet(counter) {
  let last = -1;
  for (let i = 0; i < 200 && counter.down !== last; i++) {
    last = counter.down;
    await new Promise((r) => setTimeout(r, 750));
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const worst = (xs) => Math.max(...xs);

async function firstRows(page) {
  await page.goto("/");
  await page.locator(".split-list .row").first().waitFor({ timeout: 30000 });
  return page.evaluate(() => window.__firstRow);
}

// One fresh profile: a cold load, then (once the page is quiet) a warm one.
async function loadTwice(rel, cookie, size, link) {
  const browser = await launch();
  const context = await browser.newContext({ viewport: { width: size.width, height: size.height }, baseURL: rel.base });
  await context.addCookies([{ name: "mirvak_session", value: cookie, url: rel.base }]);
  await context.addInitScript(() => {
    new MutationObserver((_, obs) => {
      if (document.querySelector(".split-list .row")) {
        window.__firstRow = performance.now();
        obs.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  const page = await context.newPage();
  if (link) {
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions", link);
  }
  try {
    rel.counter.down = 0;
    const coldMs = await firstRows(page);
    await quiet(rel.counter);
    const coldBytes = rel.counter.down;
    rel.counter.down = 0;
    const warmMs = await firstRows(page);
    await quiet(rel.counter);
    return { coldMs, coldBytes, warmMs, warmBytes: rel.counter.down };
  } finally {
    await context.close();
  }
}

const srv = await startServer();
const rel = await relay(Number(new URL(srv.base).port));
try {
  const { admin } = await bootstrap(srv.base);
  const team = await admin.post("/api/teams", { name: "Bench" });
  const integ = await admin.post(`/api/teams/${team.id}/integrations`, { name: "prometheus", kind: "alertmanager" });
  const url = new URL(integ.url, srv.base).pathname;
  for (let i = 0; i < 50; i++) {
    const labels = { alertname: `Alert${i}`, cluster: i % 2 ? "prod" : "staging", severity: ["critical", "warning", "info"][i % 3] };
    await fire(srv.base, url, { group: { key: `g${i}`, labels }, alerts: [{ labels: { instance: `host${i}` }, annotations: { summary: `Alert number ${i}` } }] });
  }
  const cookie = await sessionCookie(srv.base, "ada");
  const phone = SIZES.find((s) => s.name === "phone");
  const loopback = [], slow = [];
  for (let run = 0; run < RUNS; run++) {
    loopback.push(await loadTwice(rel, cookie, phone, null));
    slow.push(await loadTwice(rel, cookie, phone, SLOW_4G));
  }
  const ms = (xs) => `median ${median(xs).toFixed(0)} ms, worst ${worst(xs).toFixed(0)} ms`;
  const of = (runs, k) => runs.map((r) => r[k]);
  console.log(`console on the wire, cold load: median ${median(of(loopback, "coldBytes"))} bytes, worst ${worst(of(loopback, "coldBytes"))} (budget ${COLD_BUDGET})`);
  console.log(`console on the wire, warm load: median ${median(of(loopback, "warmBytes"))} bytes, worst ${worst(of(loopback, "warmBytes"))}`);
  console.log(`first rows, loopback, cold: ${ms(of(loopback, "coldMs"))}; warm: ${ms(of(loopback, "warmMs"))} (phone ${phone.width}x${phone.height}, ${RUNS} fresh profiles)`);
  console.log(`first rows, slow 4G (150 ms RTT, 1.6 Mbit/s), cold: ${ms(of(slow, "coldMs"))} (budget ${SLOW_BUDGET} ms)`);
} finally {
  await closeBrowser();
  await rel.stop();
  await srv.stop();
}
