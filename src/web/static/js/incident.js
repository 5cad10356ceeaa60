// One incident: facts, alerts, similar incidents, the timeline, every action.
import { api, cachedUsers } from "./api.js";
import { state, isMe } from "./state.js";
import { h, badge, button, icon, toast, openSheet, closeSheet, confirmSheet, showError, copyText } from "./ui.js";
import { act } from "./action.js";
import { KEYMAPS, keyHandler, shortcut } from "./keys.js";
import { ago, duration, until, clock, iso, badgeClass, plural } from "./format.js";
import { alertLinks, describeIntake } from "./intake.js";

const NOTE_MAX = 10000;
const KEYS = KEYMAPS.incident;

function actorOf(ev) {
  if (ev.user_id != null) return isMe(ev.user_id) ? "you" : ev.username || "a deleted user";
  if (ev.service_account_id != null) return ev.service_account_name || "a service account";
  return null;
}

function assignerOf(ev) {
  if (ev.actor_user_id != null) return isMe(ev.actor_user_id) ? "you" : ev.actor_username || "a deleted user";
  if (ev.actor_service_account_id != null) return ev.actor_service_account_name || "a service account";
  return null;
}

const cap = (s) => s.charAt(0).toUpperCase() + s.slice(1);

// The next 09:00 local time: today before nine, else tomorrow.
export function nextNine(now = new Date()) {
  const d = new Date(now);
  d.setHours(9, 0, 0, 0);
  if (d <= now) d.setDate(d.getDate() + 1);
  return d;
}

// One sentence per event type; problems are drawn in the problem colour.
export function describe(ev, alertName) {
  const who = actorOf(ev);
  const by = who ? cap(who) : "Somebody";
  const d = ev.detail || "";
  const other = describeIntake(ev, who);
  if (other) return other;
  switch (ev.type) {
    case "triggered":
      return { text: "Incident triggered", icon: "bolt" };
    case "assigned": {
      const to = who || "somebody";
      const from = assignerOf(ev);
      return { text: `Assigned to ${to}` + (from ? ` by ${from}` : ""), icon: "user" };
    }
    case "alert_added":
      return { text: `Alert ${alertName(ev.alert_id)} fired`, icon: "alerts" };
    case "alert_resolved":
      return { text: `Alert ${alertName(ev.alert_id)} resolved`, icon: "check" };
    case "acknowledged":
      return { text: `${by} acknowledged`, icon: "check" };
    case "unacknowledged":
      return { text: `${by} cleared the acknowledgement`, icon: "x" };
    case "resolved":
      return { text: who ? `Resolved by ${who}` : "Resolved", icon: "check" };
    case "resolution_note":
      return { text: `${by} noted what fixed it`, icon: "note", note: d };
    case "note":
      return { text: `${by} added a note`, icon: "note", note: d };
    case "snoozed":
      return { text: `${by} snoozed until ${d ? clock(d) : "later"}`, icon: "clock" };
    case "unsnoozed":
      return { text: `${by} ended the snooze`, icon: "clock" };
    case "archived":
      return { text: `${by} archived it`, icon: "archive" };
    case "unarchived":
      return { text: `${by} brought it back from the archive`, icon: "archive" };
    case "escalated":
      return { text: "Escalated" + (d ? ": " + d : ""), icon: "up", problem: /exhausted/i.test(d) };
    case "notified":
      return { text: (d === "reminder" ? "Reminded " : "Paged ") + (who || "the fallback topic"), icon: "bell" };
    case "notify_failed":
      return {
        text: `Paging ${who || "the fallback topic"} failed` + (d ? ": " + d : ""),
        icon: "bell",
        problem: true,
      };
    case "deadman_silent":
      return { text: "Heartbeat went silent" + (d ? ": " + d : ""), icon: "alerts", problem: true };
    default:
      return { text: ev.type, icon: "bolt" };
  }
}

// Phases split at the first acknowledgement and at each resolution.
export function phases(events) {
  const sorted = [...events].sort((a, b) =>
    a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : a.id - b.id,
  );
  const out = [{ title: "Triggered", events: [] }];
  let acked = false;
  for (const ev of sorted) {
    if (ev.type === "acknowledged" && !acked) {
      acked = true;
      out.push({ title: "Acknowledged", events: [] });
    } else if (ev.type === "resolved") {
      out.push({ title: "Resolved", events: [] });
    }
    out[out.length - 1].events.push(ev);
  }
  return out.filter((p) => p.events.length);
}

// Runs of these events in a row are folded into one line.
const FOLDS = {
  alert_added: (n) => `${n} alerts fired`,
  alert_resolved: (n) => `${n} alerts resolved`,
  notified: (n) => `${n} pages sent`,
};

export function foldRuns(events) {
  const out = [];
  for (const ev of events) {
    const last = out[out.length - 1];
    if (last && FOLDS[ev.type] && last[0].type === ev.type) last.push(ev);
    else out.push([ev]);
  }
  return out;
}

function resolvedHow(inc) {
  if (inc.resolution_source === "manual") return "by hand";
  if (inc.resolution_source === "alerts") return "alerts stopped firing";
  if (inc.resolution_source === "recovered") return "the heartbeat came back";
  return "";
}

function responsible(inc) {
  if (inc.assigned_to_id) return isMe(inc.assigned_to_id) ? "you" : inc.assigned_to;
  if (inc.acknowledged_by_id) return isMe(inc.acknowledged_by_id) ? "you" : inc.acknowledged_by;
  if (inc.acknowledged_by_service_account) return inc.acknowledged_by_service_account;
  return "Unassigned";
}

function acknowledger(inc) {
  if (inc.acknowledged_by_id) return isMe(inc.acknowledged_by_id) ? "you" : inc.acknowledged_by;
  return inc.acknowledged_by_service_account || "";
}

const snoozedNow = (inc) => inc.snoozed_until && new Date(inc.snoozed_until) > Date.now();

const count = (n) => n.toLocaleString("en");
const partly = (l, what) =>
  l.total > l.rows.length ? ["", `_${count(l.rows.length)} of ${count(l.total)} ${what}_`] : [];

// The Markdown text of "Copy" (of the alerts and events loaded).
export function incidentMarkdown(inc, lists, similar, now = new Date()) {
  const alerts = lists.alerts.rows;
  const L = [];
  const fence = (obj) => {
    const keys = Object.keys(obj || {}).sort();
    return ["```", ...keys.map((k) => `${k}=${obj[k]}`), "```"];
  };
  L.push(`# Incident #${inc.id}: ${inc.title}`, "");
  L.push(`- Status: ${inc.status}`);
  if (inc.severity) L.push(`- Severity: ${inc.severity}`);
  if (inc.team_name) L.push(`- Team: ${inc.team_name}`);
  L.push(`- Triggered: ${iso(inc.triggered_at)}`);
  if (inc.acknowledged_at) L.push(`- Acknowledged: ${iso(inc.acknowledged_at)} by ${acknowledger(inc)}`);
  if (inc.assigned_to) L.push(`- Assigned to: ${inc.assigned_to}`);
  if (inc.snoozed_until) L.push(`- Snoozed until: ${iso(inc.snoozed_until)}`);
  if (inc.resolved_at) L.push(`- Resolved: ${iso(inc.resolved_at)} (${resolvedHow(inc)})`);
  if (inc.archived_at) L.push(`- Archived: ${iso(inc.archived_at)}`);
  L.push("", "## Grouping labels", "", ...fence(inc.group_labels));
  L.push(...partly(lists.alerts, "alerts"));
  for (const a of alerts) {
    L.push("", `## Alert: ${a.name} (${a.status})`, "", `Started ${iso(a.starts_at)}, last seen ${iso(a.received_at)}`);
    if (a.generator_url) L.push(`Source: ${a.generator_url}`);
    L.push("", "Labels:", "", ...fence(a.labels), "", "Annotations:", "", ...fence(a.annotations));
  }
  L.push("", "## Timeline", "");
  for (const ev of phases(lists.events.rows).flatMap((p) => p.events)) {
    const d = describe(ev, (id) => alertName(alerts, id));
    L.push(`- ${iso(ev.created_at)} ${d.text}`);
    if (d.note) L.push(...d.note.split("\n").map((l) => `  > ${l}`));
  }
  L.push(...partly(lists.events, "events"));
  if (similar.length) {
    L.push("", "## Seen before", "");
    for (const s of similar) {
      L.push(`- #${s.id} ${s.title}, resolved ${iso(s.resolved_at)}`);
      for (const n of s.resolution_notes || [])
        L.push(
          ...String(n.detail || "")
            .split("\n")
            .map((l) => `  > ${l}`),
        );
    }
  }
  L.push("", `_Copied ${iso(now)}_`);
  return L.join("\n") + "\n";
}

function alertName(alerts, id) {
  const a = alerts.find((x) => x.id === id);
  return a ? a.name : id != null ? "#" + id : "";
}

// A fresh first page, then the rows of later pages it does not hold.
function withFirstPage(first, shown) {
  const seen = new Set(first.map((x) => x.id));
  return first.concat(shown.filter((x) => !seen.has(x.id)));
}

// known(): the queue's record of the incident, if it has one. confirmAck:
// opened from a mail's Acknowledge link, the screen asks before acting.
export function mountIncident(el, id, ctx, known = () => null, { confirmAck = false } = {}) {
  let inc = null;
  // Drawn from the queue's record alone: the server could not be reached.
  let partial = false;
  // Alerts and events come a page at a time: Show more appends the next, a
  // reload renews the first and keeps the rest.
  const lists = { alerts: { rows: [] }, events: { rows: [] } };
  let similar = [];
  let busy = false;
  let gone = false;
  const bar = h("div", { class: "actions actionbar", role: "toolbar", "aria-label": "Actions" });
  // Sections opened by hand stay open when the view is drawn again.
  const opened = new Set();
  const keep = (key, el) => {
    el.open = opened.has(key);
    el.addEventListener("toggle", () => (el.open ? opened.add(key) : opened.delete(key)));
    return el;
  };

  async function load() {
    const [i, t, s] = await Promise.all([api.incident(id), api.timeline(id), api.similar(id).catch(() => [])]);
    inc = i;
    partial = false;
    renew(lists.alerts, i.alerts || [], i.alerts_next_cursor, i.alerts_total);
    renew(lists.events, t.items, t.next, t.total);
    similar = s;
  }

  function renew(l, first, next, total) {
    l.rows = l.more ? withFirstPage(first, l.rows) : first;
    if (!l.more) l.next = next;
    l.total = total ?? l.rows.length;
  }

  async function more(btn, what) {
    const l = lists[what];
    btn.disabled = true;
    try {
      const p = await (what === "alerts" ? api.incidentAlerts(id, l.next) : api.timeline(id, l.next));
      l.rows = withFirstPage(l.rows, p.items);
      l.next = p.next;
      l.more = true;
      draw();
    } catch (e) {
      toast(e.message, true);
      btn.disabled = false;
    }
  }

  const heading = (title, l) =>
    h(
      "h3",
      {},
      title,
      l.total > l.rows.length
        ? h("span", { class: "small muted" }, ` · ${count(l.rows.length)} of ${count(l.total)}`)
        : null,
    );
  const pager = (what) =>
    lists[what].next ? button("Show more", (e) => more(e.currentTarget, what), "more", { "data-more": what }) : null;

  function facts() {
    const rows = [];
    const add = (k, v) => {
      if (v) rows.push(h("dt", {}, k), h("dd", {}, v));
    };
    const end = inc.resolved_at ? new Date(inc.resolved_at) : new Date();
    add("Elapsed", duration((end - new Date(inc.triggered_at)) / 1000));
    add("Severity", inc.severity || "none");
    add("Responsible", responsible(inc));
    add("Triggered", clock(inc.triggered_at));
    if (inc.acknowledged_at) add("Acknowledged", `${clock(inc.acknowledged_at)} by ${acknowledger(inc)}`);
    if (inc.assigned_to_id) add("Assigned", isMe(inc.assigned_to_id) ? "you" : inc.assigned_to);
    if (snoozedNow(inc)) add("Snoozed until", clock(inc.snoozed_until));
    if (inc.escalation_due_at && !inc.resolved_at) add("Next escalation", clock(inc.escalation_due_at));
    if (inc.resolved_at) add("Resolved", `${clock(inc.resolved_at)}, ${resolvedHow(inc)}`);
    if (inc.archived_at) add("Archived", clock(inc.archived_at));
    // Opened by a silent heartbeat: the switch is where to look next.
    if ((inc.group_key || "").startsWith("deadman:")) {
      add(
        "Dead-man switch",
        h(
          "a",
          {
            href: `/team/deadman?incident=${inc.id}`,
            onclick: () => {
              state.viewTeamID = inc.team_id;
            },
          },
          "Show the switch",
        ),
      );
    }
    return h("dl", { class: "facts" }, rows);
  }

  function badges() {
    const b = [];
    const cl = inc.group_labels && inc.group_labels.cluster;
    if (cl) b.push(badge(cl));
    if (inc.severity) b.push(badge(inc.severity, badgeClass(inc.severity)));
    b.push(
      badge(
        { triggered: "Triggered", acknowledged: "Acked", resolved: "Resolved" }[inc.status] || inc.status,
        { triggered: "crit", acknowledged: "warn", resolved: "ok" }[inc.status] || "",
      ),
    );
    if (snoozedNow(inc)) b.push(badge("Snoozed · " + until(inc.snoozed_until)));
    if (inc.escalation_level > 0 && !inc.resolved_at) {
      let t = "Escalating · level " + inc.escalation_level;
      if (inc.escalation_due_at) {
        const due = new Date(inc.escalation_due_at);
        t += due > Date.now() ? " · next in " + until(due) : " · next page due";
      }
      b.push(badge(t, "crit"));
    }
    if (inc.archived_at) b.push(badge("Archived"));
    return h("div", { class: "labels" }, b);
  }

  function labelList(obj) {
    return h(
      "div",
      { class: "labels" },
      Object.keys(obj || {})
        .sort()
        .map((k) => badge(`${k}=${obj[k]}`)),
    );
  }

  // The label keys whose values are not the same on every alert shown.
  function differing() {
    const rows = lists.alerts.rows;
    if (rows.length < 2) return [];
    const keys = new Set(rows.flatMap((a) => Object.keys(a.labels || {})));
    return [...keys].sort().filter((k) => rows.some((a) => (a.labels || {})[k] !== (rows[0].labels || {})[k]));
  }

  function alertCard(a, keys) {
    const { summary, description } = a.annotations || {};
    return h(
      "div",
      { class: "card" },
      h(
        "div",
        { class: "row-title" },
        a.name,
        " ",
        badge(a.status === "firing" ? "firing" : "resolved", a.status === "firing" ? "crit" : "ok"),
      ),
      keys.length
        ? h(
            "div",
            { class: "labels differ" },
            keys.filter((k) => (a.labels || {})[k] !== undefined).map((k) => badge(`${k}=${a.labels[k]}`)),
          )
        : null,
      summary ? h("p", {}, summary) : null,
      description && description !== summary ? h("p", { class: "muted" }, description) : null,
      h("p", { class: "small muted" }, `Started ${clock(a.starts_at)} · last seen ${ago(a.received_at)}`),
      /^https?:\/\//.test(a.generator_url || "")
        ? h(
            "p",
            { class: "small" },
            h("a", { href: a.generator_url, target: "_blank", rel: "noopener noreferrer" }, "Open source"),
          )
        : null,
      alertLinks(a),
      keep("alert-" + a.id, h("details", {}, h("summary", {}, "Labels"), labelList(a.labels))),
    );
  }

  function timeline() {
    const ph = phases(lists.events.rows);
    const out = [];
    const item = (ev) => {
      const d = describe(ev, (aid) => alertName(lists.alerts.rows, aid));
      const own = (ev.type === "note" || ev.type === "resolution_note") && isMe(ev.user_id);
      return h(
        "li",
        { class: d.problem ? "problem" : "", "data-type": ev.type },
        h("span", { class: "ev-icon" }, icon(d.icon)),
        h(
          "div",
          {},
          h("div", { class: "ev-text" }, d.text, " ", h("span", { class: "small muted" }, clock(ev.created_at))),
          d.note != null ? h("div", { class: "note" }, d.note) : null,
          own ? button("Delete", () => deleteNote(ev), "danger small") : null,
        ),
      );
    };
    for (const p of ph) {
      if (ph.length > 1) out.push(h("h4", { class: "phase" }, p.title));
      out.push(
        h(
          "ol",
          { class: "timeline" },
          foldRuns(p.events).map((run) =>
            run.length < 2
              ? item(run[0])
              : h(
                  "li",
                  { class: "fold", "data-type": run[0].type },
                  h("span", { class: "ev-icon" }, icon(describe(run[0], () => "").icon)),
                  keep(
                    "fold-" + run[0].id,
                    h(
                      "details",
                      {},
                      h(
                        "summary",
                        {},
                        FOLDS[run[0].type](run.length),
                        " ",
                        h(
                          "span",
                          { class: "small muted" },
                          `${clock(run[0].created_at)} – ${clock(run[run.length - 1].created_at)}`,
                        ),
                      ),
                      h("ol", { class: "timeline" }, run.map(item)),
                    ),
                  ),
                ),
          ),
        ),
      );
    }
    return out;
  }

  function seenBefore() {
    if (!similar.length) return null;
    return h(
      "section",
      {},
      h("h3", {}, "Seen before"),
      similar.map((s) =>
        h(
          "div",
          { class: "card" },
          h("a", { href: `/incidents/${s.id}` }, `#${s.id} ${s.title}`),
          h(
            "p",
            { class: "small muted" },
            `Resolved ${clock(s.resolved_at)}` + (s.note_count ? ` · ${s.note_count} notes` : ""),
          ),
          (s.resolution_notes || []).map((n) => h("div", { class: "note" }, n.detail)),
        ),
      ),
    );
  }

  // The bar: the state's primary action and the runbook first; on phones the
  // rest sit behind "More".
  function actions() {
    const list = [];
    const more = [];
    const add = (label, fn, primary, key) => {
      list.push(
        button(label, fn, primary ? "primary" : "secondary", {
          "aria-keyshortcuts": shortcut(KEYS, key),
          "data-action": label,
        }),
      );
      if (!primary) more.push([label, fn]);
      if (primary && runbook())
        list.push(
          h("a", { class: "button", href: runbook(), target: "_blank", rel: "noopener noreferrer" }, "Runbook"),
        );
    };
    const open = inc.status !== "resolved";
    if (inc.status === "triggered") add("Acknowledge", acknowledge, true, "acknowledge");
    if (inc.status === "acknowledged") add("Resolve", resolveSheet, true, "resolve");
    if (!open) add(inc.archived_at ? "Unarchive" : "Archive", toggleArchive, true, "archive");
    if (inc.status === "triggered") add("Resolve", resolveSheet, false, "resolve");
    if (inc.status === "acknowledged") add("Clear acknowledgement", unacknowledge, false, "unacknowledge");
    if (open) add("Assign", assignSheet, false, "assign");
    if (open && snoozedNow(inc)) add("Unsnooze", unsnooze, false, "unsnooze");
    else if (open) add("Snooze", snoozeSheet, false, "snooze");
    add("Add note", noteSheet, false, "note");
    add("Copy", copy, false, "copy");
    list.push(
      button(
        "More",
        () =>
          openSheet(
            "Actions",
            h(
              "ul",
              { class: "sheet-list" },
              more.map(([label, fn]) =>
                h(
                  "li",
                  {},
                  button(
                    label,
                    () => {
                      closeSheet();
                      fn();
                    },
                    "wide",
                  ),
                ),
              ),
            ),
          ),
        "more-actions",
      ),
    );
    bar.replaceChildren(...list);
  }

  // runbook_url, else runbook, of the first alert that has one (web links only).
  function runbook() {
    for (const a of lists.alerts.rows) {
      const u = a.annotations && (a.annotations.runbook_url || a.annotations.runbook);
      if (/^https?:\/\//.test(u || "")) return u;
    }
    return null;
  }

  function draw() {
    if (gone) return;
    ctx.setTitle(`#${inc.id} ${inc.title}`);
    actions();
    const keys = differing();
    el.replaceChildren(
      ...[
        h(
          "div",
          { class: "toolbar" },
          button("Latest events", latest, "", { "aria-keyshortcuts": shortcut(KEYS, "latest") }),
        ),
        confirmAck && inc.status === "triggered"
          ? h(
              "div",
              { class: "card", role: "group", "aria-label": "Confirm" },
              h("p", {}, `Acknowledge ${inc.title}?`),
              button("Acknowledge", acknowledge, "primary", { "data-confirm": "acknowledge" }),
            )
          : null,
        h("h2", {}, inc.title),
        badges(),
        partial
          ? h(
              "p",
              { class: "banner offline", role: "status" },
              "Offline: this is what the queue knew. ",
              [
                inc.alert_count ? plural(inc.alert_count, "alert", "alerts") : null,
                inc.note_count ? plural(inc.note_count, "note", "notes") : null,
              ]
                .filter(Boolean)
                .join(" · "),
              inc.alert_count || inc.note_count ? ". " : "",
              "The alerts and the timeline come when the server can be reached.",
            )
          : null,
        h("div", { class: "card" }, facts()),
        keep(
          "group",
          h("details", { class: "card" }, h("summary", {}, "Grouping labels"), labelList(inc.group_labels)),
        ),
        lists.alerts.rows.length
          ? h(
              "section",
              { class: "alerts" },
              heading("Alerts", lists.alerts),
              lists.alerts.rows.map((a) => alertCard(a, keys)),
              pager("alerts"),
            )
          : null,
        seenBefore(),
        partial
          ? null
          : h("section", { class: "events" }, heading("Timeline", lists.events), timeline(), pager("events")),
        bar,
      ].filter(Boolean),
    );
  }

  // The newest event without scrolling past everything above it.
  function latest() {
    const last = [...el.querySelectorAll(".events .timeline > li")].pop();
    if (last) last.scrollIntoView({ block: "center" });
  }

  // Every action of the screen: the bar rests meanwhile, and the refresh
  // loop leaves the incident alone until it is drawn again.
  async function run(fn, message) {
    if (busy || !inc) return;
    busy = true;
    try {
      await act(fn, {
        ok: message,
        busy: bar,
        after: async () => {
          await load();
          draw();
          ctx.refresh();
        },
      });
    } finally {
      busy = false;
    }
  }

  const acknowledge = () =>
    run(async () => {
      await api.acknowledge(id);
      // Answered: the address no longer asks.
      if (confirmAck) history.replaceState(history.state, "", `/incidents/${id}`);
      confirmAck = false;
    }, "Acknowledged");
  const unacknowledge = () => run(() => api.unacknowledge(id), "Acknowledgement cleared");
  const unsnooze = () => run(() => api.unsnooze(id), "Snooze ended");
  const toggleArchive = () =>
    inc.archived_at ? run(() => api.unarchive(id), "Back from the archive") : run(() => api.archive(id), "Archived");

  function resolveSheet() {
    if (!inc || inc.status === "resolved") return;
    const ta = h("textarea", { maxlength: NOTE_MAX, name: "resolution" });
    openSheet("Resolve this incident", [
      h("p", {}, "Resolving is final: the incident cannot be reopened. New alerts open a new incident."),
      h("label", {}, "What fixed it (optional)", ta),
      h(
        "div",
        { class: "actions" },
        button(
          "Resolve",
          () => {
            closeSheet();
            run(() => api.resolve(id, ta.value.trim()), "Resolved");
          },
          "primary",
        ),
        button("Cancel", closeSheet),
      ),
    ]);
  }

  function snoozeSheet() {
    if (!inc || inc.status === "resolved") return;
    const opts = [
      ["30 minutes", "30m"],
      ["1 hour", "1h"],
      ["2 hours", "2h"],
      ["4 hours", "4h"],
      ["8 hours", "8h"],
    ];
    const pick = (body, label) => {
      closeSheet();
      run(() => api.snooze(id, body), "Snoozed " + label);
    };
    const now = new Date();
    const nine = nextNine(now);
    const when = "until 09:00 " + (nine.toDateString() === now.toDateString() ? "today" : "tomorrow");
    openSheet(
      "Snooze",
      h(
        "ul",
        { class: "sheet-list" },
        opts.map(([label, dur]) =>
          h(
            "li",
            {},
            button(label, () => pick({ duration: dur }, "for " + label), "wide"),
          ),
        ),
        h(
          "li",
          {},
          button(cap(when), () => pick({ until: nine.toISOString() }, when), "wide"),
        ),
      ),
    );
  }

  async function assignSheet() {
    if (!inc || inc.status === "resolved") return;
    const body = h("div", {}, h("p", { class: "muted" }, "Loading people…"));
    openSheet("Assign", body);
    try {
      const [users, current] = await Promise.all([cachedUsers(), api.scheduleCurrent().catch(() => [])]);
      const mine = new Set(state.teams.map((t) => t.id));
      const onCall = new Set(current.filter((e) => mine.has(e.team_id)).map((e) => e.user_id));
      const people = users
        .filter((u) => !u.disabled_at)
        .sort((a, b) => (isMe(a.id) ? -1 : isMe(b.id) ? 1 : a.username.localeCompare(b.username)));
      body.replaceChildren(
        h(
          "ul",
          { class: "sheet-list" },
          people.map((u) =>
            h(
              "li",
              {},
              button(
                [
                  isMe(u.id) ? `${u.username} (you)` : u.username,
                  onCall.has(u.id) ? h("span", { class: "badge ok" }, "on call") : null,
                ],
                () => {
                  closeSheet();
                  run(() => api.assign(id, u.id), "Assigned to " + (isMe(u.id) ? "you" : u.username));
                },
                "wide",
              ),
            ),
          ),
        ),
      );
    } catch (e) {
      body.replaceChildren(h("p", { class: "error" }, e.message));
    }
  }

  function noteSheet() {
    if (!inc) return;
    const ta = h("textarea", { maxlength: NOTE_MAX, name: "note", required: true });
    const pinned = h("input", { type: "checkbox", name: "pinned" });
    const err = h("p", { class: "error", hidden: true });
    openSheet("Add note", [
      h("label", {}, "Note", ta),
      h("label", { class: "check" }, pinned, "This is what fixed it"),
      err,
      h(
        "div",
        { class: "actions" },
        button(
          "Add note",
          () => {
            if (!ta.value) return showError(err, "Write something first.");
            closeSheet();
            run(() => api.addNote(id, ta.value, pinned.checked), "Note added");
          },
          "primary",
        ),
        button("Cancel", closeSheet),
      ),
    ]);
  }

  async function deleteNote(ev) {
    if (await confirmSheet("Delete note", "Delete this note? This cannot be undone.", "Delete")) {
      run(() => api.deleteNote(id, ev.id), "Note deleted");
    }
  }

  function copy() {
    if (!inc) return;
    act(() => copyText(incidentMarkdown(inc, lists, similar)), { ok: "Copied as text" });
  }

  const keys = keyHandler(KEYS, {
    back: () => ctx.back(),
    latest: () => inc && latest(),
    acknowledge: () => inc && inc.status === "triggered" && acknowledge(),
    unacknowledge: () => inc && inc.status === "acknowledged" && unacknowledge(),
    resolve: () => inc && resolveSheet(),
    assign: () => inc && assignSheet(),
    snooze: () => inc && !snoozedNow(inc) && snoozeSheet(),
    unsnooze: () => inc && snoozedNow(inc) && unsnooze(),
    note: () => inc && noteSheet(),
    copy: () => inc && copy(),
    archive: () => inc && inc.status === "resolved" && toggleArchive(),
  });

  el.replaceChildren(h("div", { class: "empty" }, "Loading…"));
  load().then(draw, (e) => {
    if (gone) return;
    const rec = e.status === 0 ? known() : null;
    if (rec) {
      inc = { ...rec };
      partial = true;
      draw();
      return;
    }
    el.replaceChildren(
      h("div", { class: "empty" }, h("strong", {}, e.status === 404 ? "This incident does not exist." : e.message)),
    );
    ctx.setTitle("Incident");
  });

  return {
    async refresh() {
      if (!inc || busy) return;
      try {
        await load();
      } catch (e) {
        // Still offline: the queue's record stays, and says so.
        if (partial && e.status === 0) return;
        throw e;
      }
      draw();
    },
    key: (e) => keys(e),
    destroy() {
      gone = true;
    },
  };
}
