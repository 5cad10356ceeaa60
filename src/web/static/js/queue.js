// The incident queue: filter chips with counts, clusters, rows, keys, and
// the incident detail beside the list (or instead of it on phones).
import { api, ApiError } from "./api.js";
import { state, store, KEYS, isMe, isMine } from "./state.js";
import { h, fill, badge, button, empty, confirmSheet, scrollHint } from "./ui.js";
import { act } from "./action.js";
import { KEYMAPS, keyHandler, shortcut } from "./keys.js";
import { age, until, severityClass, severityRank, badgeClass, titleWithoutCluster, plural } from "./format.js";
import { mountIncident } from "./incident.js";
import { mountOnboarding } from "./onboarding.js";
import { maintenanceBanner } from "./maintenance.js";

export const FILTERS = [
  { id: "open", label: "Open", query: { sort: "severity" }, empty: ["All clear", "Nothing open right now."] },
  {
    id: "triggered",
    label: "Triggered",
    query: { status: "triggered", sort: "severity" },
    status: "triggered",
    empty: ["Nothing triggered", "Every open incident has somebody on it."],
  },
  {
    id: "acknowledged",
    label: "Acked",
    query: { status: "acknowledged", sort: "severity" },
    status: "acknowledged",
    empty: ["Nothing acknowledged", "No open incident is being worked on."],
  },
  {
    id: "snoozed",
    label: "Snoozed",
    query: { snoozed: "true" },
    status: "snoozed",
    empty: ["Nothing snoozed", "No incident is snoozed."],
  },
  {
    id: "resolved",
    label: "Resolved",
    query: { status: "resolved" },
    status: "resolved",
    empty: ["Nothing resolved", "No resolved incidents yet."],
  },
  {
    id: "archived",
    label: "Archived",
    query: { status: "resolved", archived: "true" },
    status: "resolved",
    empty: ["Nothing archived", "The archive is empty."],
  },
];
// Whose incidents: mine (assigned to me or paging me), the selected team's, or every team's.
export const SCOPES = [
  ["mine", "Mine"],
  ["teams", "My teams"],
  ["all", "All"],
];
const COUNTED = {
  open: () => true,
  triggered: (i) => i.status === "triggered",
  acknowledged: (i) => i.status === "acknowledged",
};
const CLUSTER_TTL = 5 * 60 * 1000;

const clusterOf = (inc) => (inc.group_labels && inc.group_labels.cluster) || "";
const STATUS_ORDER = { triggered: 0, acknowledged: 1 };

// Within each severity, what nobody has taken yet comes first; otherwise
// the server's order (newest first) stands.
export function needsMeFirst(list) {
  return [...list].sort(
    (a, b) =>
      severityRank(b.severity) - severityRank(a.severity) ||
      (STATUS_ORDER[a.status] ?? 2) - (STATUS_ORDER[b.status] ?? 2),
  );
}

export function mountQueue(el, route, ctx) {
  let filter = FILTERS.find((f) => f.id === store.get(KEYS.filter, true)) || FILTERS[0];
  let scope = SCOPES.some(([id]) => id === store.get(KEYS.scope)) ? store.get(KEYS.scope) : "teams";
  let cluster = store.get(KEYS.cluster) || "";
  let known = new Set();
  let serverClusters = null;
  let clustersAt = 0;
  let rows = [];
  // The keyboard cursor and the selection hold incidents, not positions.
  let cursorID = null;
  let picked = new Set();
  let detail = null;
  let detailID = null;
  let listScroll = 0;
  let loaded = false;
  // Words of the title and key=value labels, asked of the server.
  let search = "";
  let searchTimer = 0;

  const scopes = h("div", { class: "chips", role: "group", "aria-label": "Whose" });
  const chips = scrollHint(h("div", { class: "chips", role: "group", "aria-label": "Filter" }));
  const searchBox = h("input", {
    type: "search",
    class: "search",
    "aria-label": "Search incidents",
    placeholder: "Search: words or key=value",
    enterkeyhint: "search",
    autocomplete: "off",
    "aria-keyshortcuts": shortcut(KEYMAPS.queue, "search"),
    oninput: () => {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(setSearch, 300);
    },
    onkeydown: (e) => {
      if (e.key === "Enter") {
        clearTimeout(searchTimer);
        setSearch();
      }
    },
  });
  const searchError = h("p", { class: "error", role: "alert", hidden: true });
  const clusterSel = h("select", { "aria-label": "Cluster", onchange: () => setCluster(clusterSel.value) });
  const clusterBox = h("div", { class: "toolbar", hidden: true }, clusterSel);
  const list = h("ul", { class: "list", "aria-label": "Incidents" });
  const bulk = h("div", {
    class: "actions actionbar",
    role: "toolbar",
    "aria-label": "Selected incidents",
    hidden: true,
  });
  const checklist = mountOnboarding();
  const held = maintenanceBanner();
  const listWrap = h(
    "div",
    { class: "split-list" },
    held.el,
    checklist.el,
    scopes,
    searchBox,
    searchError,
    chips,
    clusterBox,
    list,
    bulk,
  );
  const detailWrap = h("div", { class: "split-detail" });
  const split = h("div", { class: "split" }, listWrap, detailWrap);
  el.append(split);

  function teamID() {
    return scope === "teams" ? (state.selectedTeamID ?? undefined) : undefined;
  }

  const scoped = (list) => (scope === "mine" ? list.filter(isMine) : list);

  function narrowed() {
    const t = teamID();
    return scoped(
      state.open.filter((i) => (t === undefined || i.team_id === t) && (!cluster || clusterOf(i) === cluster)),
    );
  }

  function drawScopes() {
    scopes.replaceChildren(
      ...SCOPES.map(([id, label]) =>
        h(
          "button",
          {
            type: "button",
            class: "scope",
            "aria-pressed": String(id === scope),
            "data-scope": id,
            onclick: () => {
              scope = id;
              store.set(KEYS.scope, id);
              cursorID = null;
              drawScopes();
              reload().catch(showFailure);
            },
          },
          label,
        ),
      ),
    );
  }

  function drawChips() {
    const base = narrowed();
    chips.replaceChildren(
      ...FILTERS.map((f) => {
        const count = COUNTED[f.id] ? base.filter(COUNTED[f.id]).length : null;
        return h(
          "button",
          {
            type: "button",
            class: "chip",
            "aria-pressed": String(f.id === filter.id),
            "data-filter": f.id,
            onclick: () => setFilter(f),
          },
          f.label,
          count === null ? null : h("span", { class: "count" }, String(count)),
        );
      }),
    );
  }

  function drawClusters() {
    for (const i of rows) if (clusterOf(i)) known.add(clusterOf(i));
    const all = [...known].sort();
    clusterBox.hidden = all.length < 2;
    clusterSel.replaceChildren(
      h("option", { value: "" }, "All clusters"),
      ...all.map((c) => h("option", { value: c }, c)),
    );
    clusterSel.value = cluster;
  }

  async function loadClusters(force) {
    if (!force && serverClusters && Date.now() - clustersAt < CLUSTER_TTL) return;
    const list = await api.clusters(teamID());
    serverClusters = list;
    clustersAt = Date.now();
    known = new Set(list);
    // A remembered cluster the server no longer lists is dropped.
    if (cluster && !list.includes(cluster)) {
      cluster = "";
      store.remove(KEYS.cluster);
    }
  }

  async function loadRows() {
    const r =
      filter.id === "open" && teamID() === undefined && !cluster && !search
        ? state.open
        : await api.incidents({
            ...filter.query,
            team_id: teamID(),
            cluster: cluster || undefined,
            q: search || undefined,
          });
    return filter.query.sort === "severity" ? needsMeFirst(scoped(r)) : scoped(r);
  }

  function row(inc) {
    const cl = clusterOf(inc);
    const meta = h("div", { class: "meta" });
    if (cl && !cluster) meta.append(badge(cl));
    const snoozed = inc.snoozed_until && new Date(inc.snoozed_until) > Date.now();
    if (filter.status !== "snoozed" && snoozed) meta.append(badge("Snoozed · " + until(inc.snoozed_until)));
    if (inc.status === "acknowledged" && filter.status !== "acknowledged") {
      const who = isMe(inc.acknowledged_by_id)
        ? "you"
        : inc.acknowledged_by || inc.acknowledged_by_service_account || "";
      meta.prepend(badge(who ? "Acked · " + who : "Acked", "warn"));
    }
    if (inc.status === "triggered" && filter.status !== "triggered" && !snoozed)
      meta.prepend(badge("Triggered", "fill"));
    if (inc.status === "resolved" && filter.status !== "resolved") meta.append(badge("Resolved", "ok"));
    if (inc.severity) meta.append(badge(inc.severity, badgeClass(inc.severity)));
    if (inc.alert_count) meta.append(h("span", {}, plural(inc.alert_count, "alert", "alerts")));
    if (inc.status === "triggered" && inc.escalation_due_at && !snoozed) {
      const due = new Date(inc.escalation_due_at);
      meta.append(badge(due > Date.now() ? "Escalates in " + until(due) : "Escalation due", "crit"));
    }
    if (inc.note_count) meta.append(badge(plural(inc.note_count, "note", "notes")));
    if (inc.resolution_note_count) meta.append(badge(plural(inc.resolution_note_count, "fix", "fixes"), "ok"));
    if (inc.assigned_to_id)
      meta.append(h("span", {}, "→ " + (isMe(inc.assigned_to_id) ? "you" : inc.assigned_to || "")));
    if (state.teams.length > 1 && teamID() === undefined && inc.team_name)
      meta.append(h("span", { class: "muted" }, inc.team_name));
    const title = titleWithoutCluster(inc.title, cl);
    for (const [k, v] of Object.entries(inc.group_labels || {})) {
      if (k === "cluster" || k === "alertname" || title.includes(`${k}=${v}`)) continue;
      meta.append(badge(`${k}=${v}`));
    }
    const sev = severityClass(inc.severity);
    const a = h(
      "a",
      {
        class: `row st-${inc.status}` + (sev ? " sev-" + sev : "") + (inc.id === cursorID ? " cursor" : ""),
        href: `/incidents/${inc.id}`,
        "data-id": String(inc.id),
      },
      h("div", { class: "row-title" }, title),
      inc.summary ? h("div", { class: "row-summary" }, inc.summary) : null,
      h("div", { class: "row-sub" }, "Triggered " + age(inc.triggered_at)),
      meta,
    );
    if (inc.id === detailID) a.setAttribute("aria-current", "true");
    if (inc.status === "resolved") return h("li", {}, a);
    const box = h("input", {
      type: "checkbox",
      "aria-label": "Select " + title,
      checked: picked.has(inc.id),
      onchange: () => {
        if (box.checked) picked.add(inc.id);
        else picked.delete(inc.id);
        drawBulk();
      },
    });
    return h("li", { class: "pick" }, h("label", { class: "tick" }, box), a);
  }

  // Several incidents at once: "Acknowledge 6", "Resolve 3".
  function drawBulk() {
    const sel = rows.filter((i) => picked.has(i.id));
    const trig = sel.filter((i) => i.status === "triggered");
    const open = sel.filter((i) => i.status !== "resolved");
    bulk.hidden = sel.length === 0;
    fill(
      bulk,
      trig.length
        ? button(`Acknowledge ${trig.length}`, () => runAll(trig, api.acknowledge, "acknowledged"), "primary")
        : null,
      open.length
        ? button(`Resolve ${open.length}`, async () => {
            if (
              await confirmSheet(
                `Resolve ${plural(open.length, "incident", "incidents")}`,
                "Resolving is final: they cannot be reopened. New alerts open new incidents.",
                "Resolve",
                false,
              )
            ) {
              runAll(open, (id) => api.resolve(id), "resolved");
            }
          })
        : null,
      button("Clear selection", () => {
        picked.clear();
        drawList();
      }),
    );
  }

  // One change per incident, all at once; the outcome said once for all.
  function runAll(list, fn, done) {
    return act(
      async () => {
        const results = await Promise.allSettled(list.map((i) => fn(i.id)));
        const failed = results.filter((r) => r.status === "rejected");
        if (failed.length) throw new Error(`${failed.length} of ${list.length} failed: ${failed[0].reason.message}`);
      },
      {
        ok: `${plural(list.length, "incident", "incidents")} ${done}`,
        busy: bulk,
        after: () => {
          picked.clear();
          return ctx.refresh();
        },
      },
    );
  }

  function drawList() {
    drawChips();
    drawClusters();
    if (rows.length === 0)
      list.replaceChildren(
        h(
          "li",
          {},
          search ? empty("No match", `Nothing under ${filter.label} matches “${search}”.`) : empty(...filter.empty),
        ),
      );
    else list.replaceChildren(...rows.map(row));
    drawBulk();
  }

  async function reload() {
    // A remembered cluster must be checked against the server's list before
    // it narrows the query.
    if (cluster) await loadClusters(false).catch(() => {});
    const [r] = await Promise.all([loadRows(), loadClusters(false).catch(() => {})]);
    rows = r;
    picked = new Set(rows.filter((i) => picked.has(i.id)).map((i) => i.id));
    loaded = true;
    drawList();
  }

  function setFilter(f) {
    filter = f;
    store.set(KEYS.filter, f.id, true);
    cursorID = null;
    drawChips();
    reload().catch(showFailure);
  }

  function setSearch() {
    const q = searchBox.value.trim();
    if (q === search) return;
    const before = search;
    search = q;
    cursorID = null;
    reload().then(
      () => {
        searchError.hidden = true;
      },
      (e) => {
        if (!(e instanceof ApiError) || e.status !== 400) return showFailure(e);
        // The refreshes go on with the last search the server took.
        search = before;
        searchError.textContent = e.message;
        searchError.hidden = false;
      },
    );
  }

  function setCluster(c) {
    cluster = c;
    if (c) store.set(KEYS.cluster, c);
    else store.remove(KEYS.cluster);
    reload().catch(showFailure);
  }

  function showFailure(e) {
    if (!loaded) list.replaceChildren(h("li", {}, empty("Cannot load incidents", e.message)));
  }

  function openDetail(id, confirmAck = false) {
    if (id === detailID) return;
    if (detailID === null) listScroll = window.scrollY;
    if (detail && detail.destroy) detail.destroy();
    detailID = id;
    split.classList.add("has-detail");
    detail = mountIncident(
      detailWrap,
      id,
      ctx,
      () => rows.find((r) => r.id === id) || state.open.find((r) => r.id === id),
      { confirmAck },
    );
    window.scrollTo(0, 0);
    for (const a of list.querySelectorAll(".row")) {
      if (a.dataset.id === String(id)) a.setAttribute("aria-current", "true");
      else a.removeAttribute("aria-current");
    }
  }

  function closeDetail() {
    if (detailID === null) return;
    if (detail && detail.destroy) detail.destroy();
    detail = null;
    detailID = null;
    detailWrap.replaceChildren();
    split.classList.remove("has-detail");
    ctx.setTitle("Queue", true);
    for (const a of list.querySelectorAll(".row[aria-current]")) a.removeAttribute("aria-current");
    const y = listScroll;
    requestAnimationFrame(() => window.scrollTo(0, y));
  }

  function applyRoute(r) {
    if (r.incident) openDetail(r.incident, r.confirmAck);
    else closeDetail();
  }

  function moveCursor(d) {
    if (!rows.length) return;
    const i = rows.findIndex((r) => r.id === cursorID);
    cursorID = rows[Math.max(0, Math.min(rows.length - 1, i + d))].id;
    let a = null;
    for (const x of list.querySelectorAll(".row")) {
      x.classList.toggle("cursor", x.dataset.id === String(cursorID));
      if (x.dataset.id === String(cursorID)) a = x;
    }
    if (a) {
      a.focus({ preventScroll: true });
      a.scrollIntoView({ block: "nearest" });
    }
  }

  const keys = keyHandler(KEYMAPS.queue, {
    next: () => moveCursor(1),
    previous: () => moveCursor(-1),
    open: () => rows.some((r) => r.id === cursorID) && ctx.navigate(`/incidents/${cursorID}`) !== false,
    search: () => searchBox.focus(),
    filter: () => setFilter(FILTERS[(FILTERS.indexOf(filter) + 1) % FILTERS.length]),
  });

  ctx.setTitle("Queue", true);
  drawScopes();
  drawChips();
  applyRoute(route);
  reload().catch(showFailure);
  checklist.refresh().catch(() => {});
  held.refresh().catch(() => {});

  return {
    route: applyRoute,
    async refresh() {
      await Promise.all([reload(), checklist.refresh(), held.refresh().catch(() => {})]);
      if (detail && detail.refresh) await detail.refresh();
    },
    teamChanged() {
      cursorID = null;
      loadClusters(true)
        .catch(() => {})
        .then(() => reload())
        .catch(showFailure);
      checklist.refresh().catch(() => {});
      held.refresh().catch(() => {});
    },
    key: (e) => (detail && detail.key && detail.key(e)) || keys(e),
    destroy() {
      if (detail && detail.destroy) detail.destroy();
    },
  };
}
