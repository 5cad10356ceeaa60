// The API client: one function per endpoint, same origin, session cookie.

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
    res = await fetch(url, init);
  } catch (e) {
    if (e && e.name === "AbortError") throw e;
    throw new ApiError(0, "Cannot reach the server.");
  }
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

export const api = {
  authConfig: () => call("GET", "/auth/config"),
  me: () => call("GET", "/me"),
  teams: () => call("GET", "/teams"),
  login: (username, password) => call("POST", "/login", { body: { username, password } }),
  logout: () => call("POST", "/logout"),
  signupInfo: (invite) => call("GET", "/signup", { query: { invite } }),
  signup: (body) => call("POST", "/signup", { body }),

  incidents: (query) => call("GET", "/incidents", { query }),
  clusters: (teamID) => call("GET", "/incidents/clusters", { query: { team_id: teamID } }),
  incident: (n) => call("GET", `/incidents/${id(n)}`),
  timeline: (n, cursor) => page(`/incidents/${id(n)}/timeline`, { cursor }),
  // Alerts after those the incident carries, archived ones too.
  incidentAlerts: (n, cursor) => page("/alerts", { incident_id: n, archived: "all", cursor, limit: 100 }),
  similar: (n) => call("GET", `/incidents/${id(n)}/similar`),
  acknowledge: (n) => call("POST", `/incidents/${id(n)}/acknowledge`),
  unacknowledge: (n) => call("DELETE", `/incidents/${id(n)}/acknowledge`),
  resolve: (n, resolution) => call("POST", `/incidents/${id(n)}/resolve`, { body: resolution ? { resolution } : {} }),
  assign: (n, userID) => call("POST", `/incidents/${id(n)}/assign`, { body: { user_id: userID } }),
  snooze: (n, body) => call("POST", `/incidents/${id(n)}/snooze`, { body }),
  unsnooze: (n) => call("DELETE", `/incidents/${id(n)}/snooze`),
  archive: (n) => call("POST", `/incidents/${id(n)}/archive`),
  unarchive: (n) => call("DELETE", `/incidents/${id(n)}/archive`),
  addNote: (n, content, pinned) => call("POST", `/incidents/${id(n)}/notes`, { body: { content, pinned } }),
  deleteNote: (n, eventID) => call("DELETE", `/incidents/${id(n)}/notes/${id(eventID)}`),

  users: () => call("GET", "/users"),
  scheduleCurrent: () => call("GET", "/schedule/current"),
  teamSchedule: (teamID, from, to) => call("GET", `/teams/${id(teamID)}/schedule`, { query: { from, to } }),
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
