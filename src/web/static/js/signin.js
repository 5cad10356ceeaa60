// The gate before the shell: signing in (password or single sign-on, with
// the bootstrap hint on a server without accounts) and signing up (open
// sign-up or an invite). enter() is the shell's: it runs once signed in.
import { api, loadAuth } from "./api.js";
import { state } from "./state.js";
import { h, showError } from "./ui.js";
import { holdingWork } from "./action.js";

const $ = (id) => document.getElementById(id);

let enter = async () => {};

const SSO_TEXTS = {
  denied: (n) => `Signing in with ${n} was cancelled or refused.`,
  expired: () => "That sign-in expired or was already used. Try again.",
  failed: (n) => `Signing in with ${n} failed. Try again, and tell an administrator if it keeps happening.`,
  unavailable: (n) => `${n} could not be reached. Try again in a moment.`,
  not_allowed: () => "Your account is not allowed to use mirvak. Ask an administrator to add you to the right group.",
  no_email: (n) => `${n} did not send an email address for you, which mirvak needs.`,
  email_conflict: (n) =>
    `An account with your email address already exists. If it has a password, sign in with the password and link ${n} from your account page; otherwise ask an administrator.`,
  identity_in_use: (n) => `That ${n} identity already signs in to another account.`,
  already_linked: (n) => `This account is already linked to another ${n} identity.`,
  disabled: () => "Your account is disabled. Ask an administrator.",
  not_bootstrapped: () => "This install is still setting up. Try again in a moment.",
};

export function ssoErrorText(code, configuredName) {
  const name = configuredName || "single sign-on";
  const t = SSO_TEXTS[code];
  return t ? t(name) : `Signing in with ${name} failed.`;
}

// Once signed in: the provider's error (a link from the account page that
// failed comes back signed in), said once.
export function pendingSSOError() {
  const e = state.ssoError;
  state.ssoError = null;
  return e ? ssoErrorText(e, state.auth.oidc && state.auth.oidc.name) : null;
}

function showOnly(id) {
  for (const s of ["boot", "signin", "signup", "shell"]) $(s).hidden = s !== id;
}

// A server without any account yet: how to make the first administrator.
function showBootstrap(needed) {
  const box = $("signin-bootstrap");
  box.hidden = !needed;
  if (!needed) return box.replaceChildren();
  const cmd = `curl -X POST ${location.origin}/api/bootstrap -H 'Content-Type: application/json' -d '{"username":"admin","email":"admin@example.com","password":"..."}'`;
  box.replaceChildren(
    h("strong", {}, "This server has no administrator yet."),
    h("p", {}, "Create the first one from a terminal (the answer holds an API key, shown only once):"),
    h("pre", {}, h("code", {}, cmd)),
    h("p", {}, "Then sign in here with that username and password."),
  );
}

let signingIn = false;

export async function showSignIn() {
  if (signingIn) return;
  signingIn = true;
  try {
    await loadAuth();
    const a = state.auth;
    const sso = !!(a.oidc && a.oidc.enabled);
    const pw = a.password_login !== false;
    const link = $("signin-sso");
    link.hidden = !sso;
    if (sso) {
      link.textContent = "Sign in with " + (a.oidc.name || "SSO");
      const here = location.pathname + location.search;
      link.href = location.pathname === "/" ? "/api/oidc/login" : "/api/oidc/login?next=" + encodeURIComponent(here);
    }
    $("signin-or").hidden = !(sso && pw);
    $("signin-form").hidden = !pw;
    const said = state.ssoError
      ? ssoErrorText(state.ssoError, a.oidc && a.oidc.name)
      : holdingWork()
        ? "Your session expired; sign in to continue"
        : "";
    showError($("signin-sso-error"), said);
    showError($("signin-form").querySelector(".error"), "");
    $("signin-create").hidden = true;
    showOnly("signin");
    api.signupInfo().then(
      (info) => {
        $("signin-create").hidden = !(pw && info && info.mode === "open");
        showBootstrap(!!(info && info.bootstrap));
      },
      () => {},
    );
    if (pw) $("signin-form").elements.username.focus();
  } finally {
    signingIn = false;
  }
}

let signupAllowed = false;

export async function showSignUp() {
  showOnly("signup");
  const invite = new URLSearchParams(location.search).get("invite") || "";
  const form = $("signup-form");
  const intro = $("signup-intro");
  const submit = form.querySelector("button[type=submit]");
  const teamField = $("signup-team");
  try {
    const info = await api.signupInfo(invite);
    let text;
    let allowed = true;
    let needTeam = false;
    if (invite && info.invite_valid) text = `You have been invited to ${info.invite_team}.`;
    else if (invite) {
      text = "That invite link is not usable. Ask whoever sent it for a new one.";
      allowed = false;
    } else if (info.mode === "open") {
      text = "Create an account and a team to put your alerts in.";
      needTeam = true;
    } else {
      text = "Sign-up on this server is invite-only. Ask a team owner for a link.";
      allowed = false;
    }
    intro.textContent = text;
    teamField.hidden = !needTeam;
    form.elements.team_name.required = needTeam;
    signupAllowed = allowed;
  } catch (ex) {
    intro.textContent = ex.message;
    signupAllowed = false;
  }
  submit.disabled = !signupAllowed;
}

// A gate form's submit: the button rests, a refusal shows in the form.
function onSubmit(form, fn) {
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    const btn = form.querySelector("button[type=submit]");
    btn.disabled = true;
    try {
      await fn();
    } catch (ex) {
      showError(form.querySelector(".error"), ex.message);
    } finally {
      btn.disabled = false;
    }
  });
}

// Wires both forms; onEnter(me) opens the shell for who signed in.
export function wireGate(onEnter) {
  enter = onEnter;
  const signin = $("signin-form");
  onSubmit(signin, async () => {
    try {
      state.me = await api.login(signin.elements.username.value.trim(), signin.elements.password.value);
    } finally {
      state.ssoError = null;
      showError($("signin-sso-error"), "");
    }
    signin.reset();
    await enter();
  });
  const signup = $("signup-form");
  onSubmit(signup, async () => {
    if (!signupAllowed) return;
    const invite = new URLSearchParams(location.search).get("invite") || "";
    const body = {
      username: signup.elements.username.value.trim(),
      email: signup.elements.email.value.trim(),
      password: signup.elements.password.value,
    };
    if (invite) body.invite = invite;
    const team = signup.elements.team_name.value.trim();
    if (team) body.team_name = team;
    const answer = await api.signup(body);
    state.me = answer && answer.user ? answer : await api.me();
    history.replaceState({ depth: 0 }, "", "/");
    signup.reset();
    await enter();
  });
}
