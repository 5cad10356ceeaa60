// The API client: one function per endpoint, same origin, session cookie.
// Changes to incidents that cannot reach the server go to the outbox and
// are sent when it can be reached again.
import { outbox } from "./outbox.js";
import { state, defaultAuth } from "./state.js";

let unauthorized = () => {};
export function onUnauthorized(fn) {
  unauthorized = fn;
}

// Every failure of a call: status 0 when the server could not be reached,
// else the answer's status, its "error" text and the rest of its body.
export class ApiError extends Error {
  constructor(status, message, body = {}) {
    super(message);
    this.status = status;
    this.body = body;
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

async function call(method, path, options = {}) {
  return (await send(method, path, options)).data;
}

// A page of a list, the next one's cursor (null at the end), the total if counted.
async function page(path, query) {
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
    throw new ApiError(res.status, msg, data && typeof data === "object" ? data : {});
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

const team = (teamID, rest = "") => `/teams/${id(teamID)}${rest}`;
const user = (userID, rest = "") => `/users/${id(userID)}${rest}`;

// One function per endpoint. Reads answer the body; a refusal throws an
// ApiError (status, the server's message, the rest of its body).
export const api = {
  // Session and sign-up.
  authConfig: () => call("GET", "/auth/config"),
  me: () => call("GET", "/me"),
  login: (username, password) => call("POST", "/login", { body: { username, password } }),
  logout: () => call("POST", "/logout"),
  signupInfo: (invite) => call("GET", "/signup", { query: { invite } }),
  signup: (body) => call("POST", "/signup", { body }),
  device: (decision, code) => call("POST", `/oidc/device/${id(decision)}`, { body: { user_code: code } }),
  // The provider's address to go to; the server finishes the link on the way back.
  linkSSO: () => call("POST", "/oidc/link"),

  // Incidents and alerts.
  incidents: (query) => call("GET", "/incidents", { query }),
  clusters: (teamID) => call("GET", "/incidents/clusters", { query: { team_id: teamID } }),
  incident: (n) => call("GET", `/incidents/${id(n)}`),
  timeline: (n, cursor) => page(`/incidents/${id(n)}/timeline`, { cursor }),
  // Alerts after those the incident carries, archived ones too.
  incidentAlerts: (n, cursor) => page("/alerts", { incident_id: n, archived: "all", cursor, limit: 100 }),
  similar: (n) => call("GET", `/incidents/${id(n)}/similar`),
  acknowledge: (n) => change("Acknowledge", n, "POST", `/incidents/${id(n)}/acknowledge`),
  unacknowledge: (n) => change("Clear acknowledgement of", n, "DELETE", `/incidents/${id(n)}/acknowledge`),
  resolve: (n, resolution) =>
    change("Resolve", n, "POST", `/incidents/${id(n)}/resolve`, resolution ? { resolution } : {}),
  assign: (n, userID) => change("Assign", n, "POST", `/incidents/${id(n)}/assign`, { user_id: userID }),
  snooze: (n, body) => change("Snooze", n, "POST", `/incidents/${id(n)}/snooze`, body),
  unsnooze: (n) => change("End the snooze of", n, "DELETE", `/incidents/${id(n)}/snooze`),
  archive: (n) => change("Archive", n, "POST", `/incidents/${id(n)}/archive`),
  unarchive: (n) => change("Unarchive", n, "DELETE", `/incidents/${id(n)}/archive`),
  addNote: (n, content, pinned) => change("Add a note to", n, "POST", `/incidents/${id(n)}/notes`, { content, pinned }),
  deleteNote: (n, eventID) => change("Delete a note of", n, "DELETE", `/incidents/${id(n)}/notes/${id(eventID)}`),
  alerts: (query) => call("GET", "/alerts", { query }),

  // Statistics.
  statsIncidents: (query) => call("GET", "/stats/incidents", { query }),
  statsTop: (query) => call("GET", "/stats/alerts/top", { query: { ...query, limit: 10 } }),
  statsByHour: (query) => call("GET", "/stats/alerts/by-hour", { query }),
  statsByDay: (query) => call("GET", "/stats/alerts/by-day", { query }),

  // People and the signed-in person.
  users: () => call("GET", "/users"),
  userTeams: (userID) => call("GET", user(userID, "/teams")),
  setNotify: (userID, topic) => call("PUT", user(userID, "/notify"), { body: { ntfy_topic: topic } }),
  setPassword: (userID, body) => call("PUT", user(userID, "/password"), { body }),
  setAdmin: (userID, isAdmin) => call("PUT", user(userID, "/admin"), { body: { is_admin: isAdmin } }),
  setDisabled: (userID, disabled) => call("PUT", user(userID, "/disabled"), { body: { disabled } }),
  deleteUser: (userID) => call("DELETE", user(userID)),
  // 204; Location names the rehearsal to wait for when the page has a button.
  testNotify: async () => {
    const { headers } = await send("POST", "/me/notify/test");
    const at = headers.get("Location");
    return at ? { id: Number(at.slice(at.lastIndexOf("/") + 1)) } : {};
  },
  // Whether the test page's Acknowledge button came back, and after how long.
  testPage: (testID) => call("GET", `/me/notify/test/${id(testID)}`),
  contactMethods: (userID) => call("GET", user(userID, "/contact-methods")),
  addContactMethod: (userID, kind, address) =>
    call("POST", user(userID, "/contact-methods"), { body: { kind, address } }),
  verifyContactMethod: (userID, cmID, code) =>
    call("POST", user(userID, `/contact-methods/${id(cmID)}/verify`), { body: { code } }),
  testContactMethod: (userID, cmID) => call("POST", user(userID, `/contact-methods/${id(cmID)}/test`)),
  deleteContactMethod: (userID, cmID) => call("DELETE", user(userID, `/contact-methods/${id(cmID)}`)),
  notificationRules: (userID) => call("GET", user(userID, "/notification-rules")),
  setNotificationRules: (userID, rules) => call("PUT", user(userID, "/notification-rules"), { body: rules }),
  dismissOnboarding: () => call("PUT", "/me/onboarding", { body: { dismissed: true } }),

  // Teams.
  teams: () => call("GET", "/teams"),
  createTeam: (name) => call("POST", "/teams", { body: { name } }),
  renameTeam: (teamID, name) => call("PUT", team(teamID), { body: { name } }),
  deleteTeam: (teamID) => call("DELETE", team(teamID)),
  members: (teamID) => call("GET", team(teamID, "/members")),
  setMember: (teamID, userID, role) => call("POST", team(teamID, "/members"), { body: { user_id: userID, role } }),
  removeMember: (teamID, userID) => call("DELETE", team(teamID, `/members/${id(userID)}`)),
  ssoGroups: (teamID) => call("GET", team(teamID, "/oidc-groups")),
  setSSOGroups: (teamID, body) => call("PUT", team(teamID, "/oidc-groups"), { body }),
  invites: (teamID) => call("GET", team(teamID, "/invites")),
  createInvite: (teamID, role) => call("POST", team(teamID, "/invites"), { body: { role, max_uses: 1 } }),
  revokeInvite: (teamID, inviteID) => call("DELETE", team(teamID, `/invites/${id(inviteID)}`)),
  // Where the team's incidents are announced (owners only).
  chatHooks: (teamID) => call("GET", team(teamID, "/chat-hooks")),
  addChatHook: (teamID, kind, url) => call("POST", team(teamID, "/chat-hooks"), { body: { kind, url } }),
  deleteChatHook: (teamID, hookID) => call("DELETE", team(teamID, `/chat-hooks/${id(hookID)}`)),

  // Who is on call: day entries, rotations, overrides, the resolved schedule.
  scheduleCurrent: () => call("GET", "/schedule/current"),
  teamSchedule: (teamID, from, to) => call("GET", team(teamID, "/schedule"), { query: { from, to } }),
  addSchedule: (teamID, userID, dates, replace) =>
    call("POST", team(teamID, "/schedule"), { body: { user_id: userID, dates, replace } }),
  deleteScheduleEntry: (teamID, entryID) => call("DELETE", team(teamID, `/schedule/${id(entryID)}`)),
  // The resolved schedule: overrides, day entries and rotations as ranges.
  teamShifts: (teamID, from, to) => call("GET", team(teamID, "/shifts"), { query: { from, to } }),
  addOverride: (teamID, userID, start, end) =>
    call("POST", team(teamID, "/overrides"), { body: { user_id: userID, start, end } }),
  rotations: (teamID) => call("GET", team(teamID, "/rotations")),
  createRotation: (teamID, body) => call("POST", team(teamID, "/rotations"), { body }),
  updateRotation: (teamID, rotationID, body) => call("PUT", team(teamID, `/rotations/${id(rotationID)}`), { body }),
  deleteRotation: (teamID, rotationID) => call("DELETE", team(teamID, `/rotations/${id(rotationID)}`)),

  // Paging: the escalation ladder.
  escalation: (teamID) => call("GET", team(teamID, "/escalation")),
  setEscalation: (teamID, body) => call("PUT", team(teamID, "/escalation"), { body }),

  // Where alerts come from: sources, dead-man switches, checks, maintenance.
  integrations: (teamID) => call("GET", team(teamID, "/integrations")),
  createIntegration: (teamID, name) =>
    call("POST", team(teamID, "/integrations"), { body: { name, kind: "alertmanager" } }),
  renameIntegration: (teamID, integrationID, name) =>
    call("PATCH", team(teamID, `/integrations/${id(integrationID)}`), { body: { name } }),
  revokeIntegration: (teamID, integrationID) => call("DELETE", team(teamID, `/integrations/${id(integrationID)}`)),
  testIntegration: (teamID, integrationID) => call("POST", team(teamID, `/integrations/${id(integrationID)}/test`)),
  switches: (teamID) => call("GET", team(teamID, "/deadman/switches")),
  createSwitch: (teamID, body) => call("POST", team(teamID, "/deadman/switches"), { body }),
  updateSwitch: (teamID, switchID, body) => call("PUT", team(teamID, `/deadman/switches/${id(switchID)}`), { body }),
  deleteSwitch: (teamID, switchID) => call("DELETE", team(teamID, `/deadman/switches/${id(switchID)}`)),
  checks: (teamID) => call("GET", team(teamID, "/checks")),
  createCheck: (teamID, body) => call("POST", team(teamID, "/checks"), { body }),
  deleteCheck: (teamID, checkID) => call("DELETE", team(teamID, `/checks/${id(checkID)}`)),
  maintenance: (teamID) => call("GET", team(teamID, "/maintenance")),
  planMaintenance: (teamID, body) => call("POST", team(teamID, "/maintenance"), { body }),
  endMaintenance: (teamID, windowID) => call("DELETE", team(teamID, `/maintenance/${id(windowID)}`)),

  // Administration.
  adminTeams: () => call("GET", "/admin/teams"),
  adminTeam: (teamID) => call("GET", `/admin/teams/${id(teamID)}`),
  undeliveredPages: () => call("GET", "/admin/undelivered-pages"),
  settings: () => call("GET", "/admin/settings"),
  setSettings: (body) => call("PUT", "/admin/settings", { body }),
};

// The people list changes rarely: read again at most every five minutes.
const USERS_TTL = 5 * 60 * 1000;
export async function cachedUsers() {
  if (!state.users || Date.now() - state.usersAt > USERS_TTL) {
    state.users = await api.users();
    state.usersAt = Date.now();
  }
  return state.users;
}

// How people sign in here (password, single sign-on); the defaults when unknown.
export async function loadAuth() {
  try {
    state.auth = { ...defaultAuth(), ...(await api.authConfig()) };
  } catch {
    state.auth = defaultAuth();
  }
}
