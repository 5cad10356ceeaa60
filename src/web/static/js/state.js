// Shared client state and browser storage. Storage may be off (private
// modes, policies): every access falls back to memory for this page view.

export const state = {
  me: null,
  auth: defaultAuth(),
  open: [],
  teams: [],
  selectedTeamID: null,
  // The team one-team screens show while "All teams" is selected.
  viewTeamID: null,
  // Today's rota entries of the viewer's teams (GET /api/schedule/current).
  onCall: [],
  onCallAt: 0,
  users: null,
  usersAt: 0,
  // The single sign-on error the provider's trip came back with, said once.
  ssoError: null,
};

export function defaultAuth() {
  return { password_login: true, oidc: { enabled: false }, device_login: false };
}

export function clearState() {
  state.me = null;
  state.open = [];
  state.teams = [];
  state.selectedTeamID = null;
  state.viewTeamID = null;
  state.onCall = [];
  state.onCallAt = 0;
  state.users = null;
  state.usersAt = 0;
}

const memory = { local: new Map(), session: new Map() };

function area(session) {
  try {
    return session ? window.sessionStorage : window.localStorage;
  } catch {
    return null;
  }
}

export const store = {
  get(key, session = false) {
    try {
      const s = area(session);
      if (s) return s.getItem(key);
    } catch {
      /* fall through to memory */
    }
    return memory[session ? "session" : "local"].get(key) ?? null;
  },
  set(key, value, session = false) {
    memory[session ? "session" : "local"].set(key, value);
    try {
      area(session)?.setItem(key, value);
    } catch {
      /* memory only */
    }
  },
  remove(key, session = false) {
    memory[session ? "session" : "local"].delete(key);
    try {
      area(session)?.removeItem(key);
    } catch {
      /* memory only */
    }
  },
  // The keys that start with prefix.
  keys(prefix, session = false) {
    const found = new Set([...memory[session ? "session" : "local"].keys()].filter((k) => k.startsWith(prefix)));
    try {
      const s = area(session);
      for (let i = 0; s && i < s.length; i++) if (s.key(i).startsWith(prefix)) found.add(s.key(i));
    } catch {
      /* memory only */
    }
    return [...found];
  },
};

export const KEYS = {
  team: "mirvak.selectedTeam",
  cluster: "mirvak.queue.cluster",
  filter: "mirvak.queue.filter",
  scope: "mirvak.queue.scope",
};

// A stored team the viewer no longer belongs to counts as "All teams".
export function loadSelectedTeam() {
  const raw = store.get(KEYS.team);
  const id = raw && /^\d+$/.test(raw) ? Number(raw) : null;
  state.selectedTeamID = state.teams.some((t) => t.id === id) ? id : null;
}

export function selectTeam(id) {
  state.selectedTeamID = id;
  if (id == null) store.remove(KEYS.team);
  else store.set(KEYS.team, String(id));
}

export function selectedTeam() {
  return state.teams.find((t) => t.id === state.selectedTeamID) || null;
}

// The team of team-bound views: the selected one, else the one chosen on
// such a screen, else the first.
export function currentTeam() {
  return selectedTeam() || state.teams.find((t) => t.id === state.viewTeamID) || state.teams[0] || null;
}

export function teamColor(id) {
  return "t" + (((Number(id) % 6) + 6) % 6);
}

export function isMe(userID) {
  return state.me != null && state.me.user.id === userID;
}

// Mine: assigned to me, or triggered in a team I am on call for today.
export function isMine(inc) {
  if (!state.me) return false;
  if (isMe(inc.assigned_to_id)) return true;
  return inc.status === "triggered" && state.onCall.some((e) => e.team_id === inc.team_id && isMe(e.user_id));
}
