// Time from navigation start to the queue's first row, as the browser
// measures it (performance.now() when the row is inserted); run by
// bench/console.sh, not by the test suite, since it is a figure, not a check.
import { startServer, bootstrap, sessionCookie, openPage, closeBrowser, fire, SIZES } from "./harness.js";

const srv = await startServer();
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
  for (const size of SIZES) {
    const times = [];
    for (let run = 0; run < 7; run++) {
      const page = await openPage(srv.base, size, {
        cookie,
        init: (p) => p.addInitScript(() => {
          new MutationObserver((_, obs) => {
            if (document.querySelector(".split-list .row")) {
              window.__firstRow = performance.now();
              obs.disconnect();
            }
          }).observe(document, { childList: true, subtree: true });
        }),
      });
      await page.goto("/");
      await page.locator(".split-list .row").first().waitFor();
      times.push(await page.evaluate(() => window.__firstRow));
      await page.context().close();
    }
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    console.log(`time to data, ${size.name} ${size.width}x${size.height}: median ${median.toFixed(0)} ms, worst ${times[times.length - 1].toFixed(0)} ms over ${times.length} fresh loads (budget 1000 ms)`);
  }
} finally {
  await closeBrowser();
  await srv.stop();
}
