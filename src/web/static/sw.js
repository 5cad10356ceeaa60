// The service worker: the console's own files come from its cache, so the
// console opens without a network; the reads the queue is drawn from go to
// the network first and fall back to the last good answer, marked with the
// time it was fetched (X-Mirvak-Cached-At), which the console shows; so do
// the incidents opened (their record and first page of events).
// The modules of the screens after the first are kept once they have been
// loaded, not at install, so a first visit does not pay for all of them.
// The build fills in the three lines below (cmake/console.cmake).
const VERSION = "";
const SHELL = [];
const LATER = [];

const SHELL_CACHE = "mirvak-shell-" + VERSION;
const DATA_CACHE = "mirvak-data";
const KEPT =
  /^\/api\/(me|teams|auth\/config|incidents|incidents\/clusters|incidents\/\d+|incidents\/\d+\/timeline|schedule\/current)$/;
const NOT_CONSOLE = /^\/(api\/|healthz$|readyz$|metrics$)/;

self.addEventListener("install", (e) => {
  e.waitUntil(
    (async () => {
      // A first install takes the files the page has just loaded from the HTTP
      // cache; an update asks the server again, so nothing stale is kept.
      const update = (await caches.keys()).some((k) => k.startsWith("mirvak-shell-"));
      const cache = await caches.open(SHELL_CACHE);
      await cache.addAll(SHELL.map((u) => new Request(u, { cache: update ? "no-cache" : "default" })));
      await self.skipWaiting();
    })(),
  );
});

self.addEventListener("activate", (e) => {
  e.waitUntil(
    (async () => {
      for (const k of await caches.keys())
        if (k.startsWith("mirvak-shell-") && k !== SHELL_CACHE) await caches.delete(k);
      await self.clients.claim();
    })(),
  );
});

self.addEventListener("fetch", (e) => {
  const req = e.request;
  if (req.method !== "GET") return;
  const url = new URL(req.url);
  if (url.origin !== self.location.origin) return;
  if (KEPT.test(url.pathname)) e.respondWith(lastGood(e));
  else if (NOT_CONSOLE.test(url.pathname)) return;
  else if (req.mode === "navigate") e.respondWith(fromShell(req, "/"));
  else if (SHELL.includes(url.pathname)) e.respondWith(fromShell(req, url.pathname));
  else if (LATER.includes(url.pathname)) e.respondWith(keptOnceLoaded(e, url.pathname));
});

async function keptOnceLoaded(e, key) {
  const hit = await caches.match(key, { cacheName: SHELL_CACHE });
  if (hit) return hit;
  const res = await fetch(e.request);
  if (res.ok) e.waitUntil(caches.open(SHELL_CACHE).then((c) => c.put(key, res.clone())));
  return res;
}

async function fromShell(req, key) {
  const hit = await caches.match(key, { cacheName: SHELL_CACHE });
  return hit || fetch(req);
}

// The network's answer, kept when good; without a network, the kept one.
async function lastGood(e) {
  const req = e.request;
  let res;
  try {
    res = await fetch(req);
  } catch (e) {
    const kept = await caches.match(req, { cacheName: DATA_CACHE, ignoreVary: true });
    if (kept) return kept;
    throw e;
  }
  if (res.status === 401) {
    // Signed out elsewhere or expired: nothing of this person stays.
    await caches.delete(DATA_CACHE);
  } else if (res.ok) {
    e.waitUntil(keep(req, res.clone()));
  }
  return res;
}

async function keep(req, res) {
  const headers = new Headers(res.headers);
  const date = Date.parse(res.headers.get("Date") || "");
  headers.set("X-Mirvak-Cached-At", new Date(Number.isNaN(date) ? Date.now() : date).toISOString());
  const copy = new Response(await res.arrayBuffer(), { status: res.status, statusText: res.statusText, headers });
  await (await caches.open(DATA_CACHE)).put(req, copy);
}
