// The API client: one function per endpoint, same origin, session cookie.
// Changes to incidents that cannot reach the server go to the outbox and
// are sent when it can be reached again.
import { outbox } from "./outbox.js";

let unauthorized = () => {};
export function onUnauthorized(fn) {
  unauthorized = fn;
}

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// A change kept in the outbox instead of sent: not a failure, not done yet.
export class Queued extends ApiError {
  constructor(label) {
    super(0, `No connection: "${label}" will be sent when the server can be reached.`);
    this.queued = true;
  }
}

// Where the last answers came from: the network, or (no network) the
// service worker's copy of an earlier answer, with the time of that answer.
let network = () => {};
export function onNetwork(fn) {
  network = fn;
}

// The reads js/early.js started while the modules were still loading, each
// taken once by the first call for the same address. A refused session makes
// them all worthless: they were asked without one.
function early(url, method) {
  const started = window.mirvakEarly;
  if (method !== "GET" || !started || !started[url]) return null;
  const p = started[url];
  delete started[url];
  return p;
}

export async function call(method, path, options = {}) {
  return (await send(method, path, options)).data;
}

// A page of a list, the next one's cursor (null at the end), the total if counted.
export async function page(path, query) {
  const { data, headers: hd } = await send("GET", path, { query });
  const total = hd.get("X-Total-Count");
  return { items: data || [], next: hd.get("X-Next-Cursor"), total: total && Number(total) };
}

async function send(method, path, { query, body, signal } = {}) {
  let url = "/api" + path;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query || {})) {
    if (v !== undefined && v !== null && v !== "") q.set(k, String(v));
  }
  const qs = q.toString();
  if (qs) url += "?" + qs;
  const headers = { Accept: "application/json" };
  const init = { method, headers, credentials: "same-origin", signal };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await (early(url, method) || fetch(url, init));
  } catch (e) {
    if (e && e.name === "AbortError") throw e;
    network({ offline: true });
    throw new ApiError(0, "Cannot reach the server.");
  }
  const cachedAt = res.headers.get("X-Mirvak-Cached-At");
  network(cachedAt ? { offline: true, asOf: new Date(cachedAt) } : { offline: false });
  if (res.status === 401) window.mirvakEarly = null;
  let data;
  if (res.status !== 204) {
    const text = await res.text().catch(() => "");
    try {
      data = text ? JSON.parse(text) : undefined;
    } catch {
      data = undefined;
    }
  }
  if (!res.ok) {
    const msg = data && typeof data.error === "string" ? data.error : `Server answered ${res.status}.`;
    if (res.status === 401 && path !== "/login") unauthorized();
    throw new ApiError(res.status, msg);
  }
  return { data, headers: res.headers };
}

const id = encodeURIComponent;

// A change to an incident: sent now when the outbox holds none of this
// person's, else (or when the network fails) queued behind them; a Queued
// refusal tells the caller.
async function change(verb, n, method, path, body) {
  const item = { label: `${verb} #${n}`, method, path, body };
  if (!navigator.onLine || outbox.items().some((i) => i.state !== "refused")) {
    outbox.add(item);
    outbox.flush();
    throw new Queued(item.label);
  }
  try {
    return await call(method, path, { body });
  } catch (e) {
    if (!(e instanceof ApiError) || e.status !== 0) throw e;
    outbox.add(item);
    outbox.flush();
    throw new Queued(item.label);
  }
}
outbox.setSender((i) => call(i.method, i.path, { body: i.body }));

export const api = {
  authConfig: () => call("GET", "/auth/config"),
  me: () => call("GET", "/me"),
  teams: () => call("GET", "/teams"),
  login: (username, password) => call("POST", "/login", { body: { username, password } }),
  logout: () => call("POST", "/logout"),
  signupInfo: (invite) => call("GET", "/signup", { query: { invite } }),
  signup: (body) => call("POST", "/signup", { body }),

  testIntegration: (teamID, n) => call("POST", `/teams/${id(teamID)}/integrations/${id(n)}/test`),
  incidents: (query) => call("GET", "/incidents", { query }),
  clusters: (teamID) => call("GET", "/incidents/clusters", { query: { team_id: teamID } }),
  incident: (n) => call("GET", `/incidents/${id(n)}`),
  timeline: (n, cursor) => page(`/incidents/${id(n)}/timeline`, { cursor }),
  // Alerts after those the incident carries, archived ones too.
  incidentAlerts: (n, cursor) => page("/alerts", { incident_id: n, archived: "all", cursor, limit: 100 }),
  similar: (n) => call("GET", `/incidents/${id(n)}/similar`),
  acknowledge: (n) => change("Acknowledge", n, "POST", `/incidents/${id(n)}/acknowledge`),
  unacknowledge: (n) => change("Clear acknowledgement of", n, "DELETE", `/incidents/${id(n)}/acknowledge`),
  resolve: (n, resolution) => change("Resolve", n, "POST", `/incidents/${id(n)}/resolve`, resolution ? { resolution } : {}),
  assign: (n, userID) => change("Assign", n, "POST", `/incidents/${id(n)}/assign`, { user_id: userID }),
  snooze: (n, body) => change("Snooze", n, "POST", `/incidents/${id(n)}/snooze`, body),
  unsnooze: (n) => change("End the snooze of", n, "DELETE", `/incidents/${id(n)}/snooze`),
  archive: (n) => change("Archive", n, "POST", `/incidents/${id(n)}/archive`),
  unarchive: (n) => change("Unarchive", n, "DELETE", `/incidents/${id(n)}/archive`),
  addNote: (n, content, pinned) => change("Add a note to", n, "POST", `/incidents/${id(n)}/notes`, { content, pinned }),
  deleteNote: (n, eventID) => change("Delete a note of", n, "DELETE", `/incidents/${id(n)}/notes/${id(eventID)}`),

  users: () => call("GET", "/users"),
  scheduleCurrent: () => call("GET", "/schedule/current"),
  teamSchedule: (teamID, from, to) => call("GET", `/teams/${id(teamID)}/schedule`, { query: { from, to } }),
  // The resolved schedule: overrides, day entries and rotations as ranges.
  teamShifts: (teamID, from, to) => call("GET", `/teams/${id(teamID)}/shifts`, { query: { from, to } }),
  addOverride: (teamID, userID, start, end) => call("POST", `/teams/${id(teamID)}/overrides`, { body: { user_id: userID, start, end } }),
  alerts: (query) => call("GET", "/alerts", { query }),

  statsIncidents: (query) => call("GET", "/stats/incidents", { query }),
  statsTop: (query) => call("GET", "/stats/alerts/top", { query: { ...query, limit: 10 } }),
  statsByHour: (query) => call("GET", "/stats/alerts/by-hour", { query }),
  statsByDay: (query) => call("GET", "/stats/alerts/by-day", { query }),

  setNotify: (userID, topic) => call("PUT", `/users/${id(userID)}/notify`, { body: { ntfy_topic: topic } }),
  testNotify: () => call("POST", "/me/notify/test"),
  setPassword: (userID, body) => call("PUT", `/users/${id(userID)}/password`, { body }),
  dismissOnboarding: () => call("PUT", "/me/onboarding", { body: { dismissed: true } }),

  // A team's own settings, under /teams/{id}/...
  team: (teamID, method, sub, body) => call(method, `/teams/${id(teamID)}${sub}`, { body }),
  addSchedule: (teamID, userID, dates, replace) => call("POST", `/teams/${id(teamID)}/schedule`, { body: { user_id: userID, dates, replace } }),
  setMember: (teamID, userID, role) => call("POST", `/teams/${id(teamID)}/members`, { body: { user_id: userID, role } }),

  createTeam: (name) => call("POST", "/teams", { body: { name } }),
  adminTeams: () => call("GET", "/admin/teams"),
  adminTeam: (teamID) => call("GET", `/admin/teams/${id(teamID)}`),
  userTeams: (userID) => call("GET", `/users/${id(userID)}/teams`),
  user: (userID, method, sub, body) => call(method, `/users/${id(userID)}${sub}`, { body }),
  settings: () => call("GET", "/admin/settings"),
  setSettings: (body) => call("PUT", "/admin/settings", { body }),

  device: (decision, code) => call("POST", `/oidc/device/${decision}`, { body: { user_code: code } }),
  // The provider's address to go to; the server finishes the link on the way back.
  linkSSO: () => call("POST", "/oidc/link"),
};
