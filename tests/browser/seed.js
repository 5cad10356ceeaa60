// A small world for the console tests: two teams, alerts in two clusters,
// one incident acknowledged and one resolved.
import { bootstrap, fire, PASSWORD } from "./harness.js";

export async function seedWorld(srv) {
  const { user, admin } = await bootstrap(srv.base);
  const platform = await admin.post("/api/teams", { name: "Platform" });
  const storage = await admin.post("/api/teams", { name: "Storage" });
  const ip = await admin.post(`/api/teams/${platform.id}/integrations`, { name: "prometheus", kind: "alertmanager" });
  const is = await admin.post(`/api/teams/${storage.id}/integrations`, { name: "prometheus", kind: "alertmanager" });
  const urlOf = (i) => new URL(i.url, srv.base).pathname;
  const groups = {
    high: { key: "{}:{alertname=\"HighLoad\"}", labels: { alertname: "HighLoad", cluster: "prod", severity: "critical" } },
    disk: { key: "{}:{alertname=\"DiskFull\"}", labels: { alertname: "DiskFull", cluster: "staging", severity: "warning" } },
    old: { key: "{}:{alertname=\"OldThing\"}", labels: { alertname: "OldThing", cluster: "prod", severity: "info" } },
    lat: { key: "{}:{alertname=\"Latency\"}", labels: { alertname: "Latency", cluster: "prod", severity: "info" } },
  };
  await fire(srv.base, urlOf(ip), { group: groups.high, alerts: [{ labels: { instance: "db1" }, annotations: { summary: "Load is above 8 on db1" } }] });
  await fire(srv.base, urlOf(ip), { group: groups.disk, alerts: [{ labels: { instance: "fs2" }, annotations: { summary: "Disk 97% full" } }] });
  await fire(srv.base, urlOf(ip), { group: groups.old, alerts: [{ labels: { instance: "x" } }] });
  await fire(srv.base, urlOf(ip), { group: groups.old, status: "resolved", alerts: [{ labels: { instance: "x" }, endsAt: new Date().toISOString() }] });
  await fire(srv.base, urlOf(is), { group: groups.lat, alerts: [{ labels: { instance: "s3" }, annotations: { summary: "p99 above 2 s" } }] });
  const open = await admin.get("/api/incidents?sort=severity");
  const byName = (n) => open.find((i) => i.group_labels.alertname === n);
  await admin.post(`/api/incidents/${byName("DiskFull").id}/acknowledge`);
  return { user, admin, platform, storage, high: byName("HighLoad"), disk: byName("DiskFull"), lat: byName("Latency") };
}

// GET /api/users through the real server, or a directory built from what the
// test knows while that endpoint is not on this server yet.
export async function usersOrStandIn(page, users) {
  await page.route("**/api/users", async (route) => {
    const real = await route.fetch();
    if (real.status() !== 404) return route.fulfill({ response: real });
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(users) });
  });
}

// Another person with a password, in the given teams ([teamID, role] pairs).
export async function person(admin, name, teams = [], topic) {
  const u = await admin.post("/api/users", { username: name, email: `${name}@example.test` });
  await admin.put(`/api/users/${u.id}/password`, { password: PASSWORD });
  if (topic) await admin.put(`/api/users/${u.id}/notify`, { ntfy_topic: topic });
  for (const [teamID, role] of teams) await admin.post(`/api/teams/${teamID}/members`, { user_id: u.id, role });
  return u;
}
