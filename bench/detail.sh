#!/usr/bin/env bash
# One very large incident read by many at once: what an answer weighs and
# what the server's memory does under that load and after it.
#
#   database  one incident of 65,000 alerts (and its 65,001 timeline events)
#             in the team of the one person the requests come from
#   case 1    one GET /api/incidents/{id}: answer size, alerts carried, total
#   case 2    64 concurrent GET /api/incidents/{id}, three rounds: statuses,
#             the slowest answer, the server's peak RSS (VmHWM)
#   case 3    the same for GET /api/incidents/{id}/timeline
#   case 4    every alert through GET /api/alerts?incident_id=...&cursor=...
#             (500 a page) and every event through the timeline's cursor:
#             pages, time, distinct ids (want all, each once)
#   after     the resident memory (VmRSS) 5 s after cases 2 and 3, and 5 s
#             after case 4
# Goals: peak RSS under 300 MB, memory given back after the load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

alerts=65000 concurrent=64 rounds=3 goal_kb=$((300 * 1024))

"$root/scripts/deps.sh" bench
"$root/scripts/build.sh" mirvak-server

work="" server_pid=""
pg_cleanup_on_exit bench_cleanup

work=$(mktemp -d /tmp/mirvak-bench-detail.XXXXXX)
bench_database
bench_start_server "$dsn"
base="http://127.0.0.1:$port"

# The reader: the bootstrapped administrator, a member of the incident's team.
key=$(curl -fs -X POST "$base/api/bootstrap" -H 'Content-Type: application/json' \
  -d "{\"username\":\"bench\",\"email\":\"bench@example.com\",\"password\":\"bench-password-$RANDOM$RANDOM\"}" |
  jq -r .api_key.key)
auth="Authorization: Bearer $key"

# Alerts the size of a real sender's (about 270 bytes of JSON each), all
# received in the same few seconds, so the order key has ties.
incident=$("${psql[@]}" -v n="$alerts" <<'SQL'
\set now 'floor(extract(epoch FROM now()))::bigint'
INSERT INTO teams (name) VALUES ('bench');
INSERT INTO team_members (team_id, user_id, role)
SELECT t.id, u.id, 'owner' FROM teams t, users u WHERE t.name = 'bench' AND u.username = 'bench';
INSERT INTO incidents (team_id, group_key, title, group_labels, status, triggered_at)
SELECT id, 'storm', 'NodeDown', '{"alertname":"NodeDown"}', 'triggered', :now - 600 FROM teams WHERE name = 'bench';
INSERT INTO alerts (team_id, fingerprint, name, status, labels, annotations, starts_at, received_at)
SELECT t.id, md5(g::text), 'NodeDown', 'firing',
       jsonb_build_object('alertname', 'NodeDown', 'instance', 'node-' || g || ':9100', 'severity', 'critical'),
       jsonb_build_object('summary', 'node-' || g || ' has been unreachable for 5 minutes'),
       :now - 600, :now - g % 5
FROM teams t, generate_series(1, :n) g WHERE t.name = 'bench';
INSERT INTO incident_alerts (incident_id, alert_id, added_at) SELECT i.id, a.id, :now FROM incidents i, alerts a;
INSERT INTO incident_events (incident_id, type, created_at) SELECT id, 'triggered', :now - 600 FROM incidents;
INSERT INTO incident_events (incident_id, type, alert_id, created_at)
SELECT i.id, 'alert_added', a.id, :now - 600 FROM incidents i, alerts a;
ANALYZE;
SELECT id FROM incidents;
SQL
)
events=$("${psql[@]}" -c "SELECT count(*) FROM incident_events WHERE incident_id = $incident")

kb() { awk -v f="$1" '$1 == f ":" { print $2 }' "/proc/$server_pid/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.0f MB", k / 1024 }'; }
rss_start=$(kb VmRSS)

# Case 1: one answer.
detail="$base/api/incidents/$incident"
curl -fs -H "$auth" "$detail" -o "$work/one.json"
one_bytes=$(wc -c <"$work/one.json")
one_alerts=$(jq '.alerts | length' "$work/one.json")
one_total=$(jq -r '.alerts_total // "absent"' "$work/one.json")

# burst <url> <name>: $rounds rounds of $concurrent requests started together;
# prints "<answers 200> <requests> <slowest in s> <bytes of one answer>".
burst() {
  local url=$1 name=$2 r i
  for ((r = 0; r < rounds; r++)); do
    for ((i = 0; i < concurrent; i++)); do
      curl -s -o /dev/null -H "$auth" -w '%{http_code} %{time_total} %{size_download}\n' "$url" >"$work/$name.$r.$i" &
    done
    wait
  done
  cat "$work/$name".* | awk -v n=$((rounds * concurrent)) '
    $1 == 200 { ok++ } $2 > max { max = $2 } { size = $3 }
    END { printf "%d %d %.2f %d\n", ok, n, max, size }'
}
read -r c2_ok c2_n c2_max c2_size < <(burst "$detail" detail)
c2_hwm=$(kb VmHWM)
read -r c3_ok c3_n c3_max c3_size < <(burst "$detail/timeline" timeline)
c3_hwm=$(kb VmHWM)
sleep 5
rss_bursts=$(kb VmRSS)

# walk <url>: follows X-Next-Cursor from the first page to the last; writes
# every id to $work/ids and prints "<pages> <seconds>".
walk() {
  local url=$1 cursor="" pages=0 sep start
  sep='?'
  [[ $url == *\?* ]] && sep='&'
  : >"$work/ids"
  start=$(date +%s.%N)
  while :; do
    curl -fs -H "$auth" -D "$work/head" -o "$work/page.json" "$url${cursor:+${sep}cursor=$cursor}"
    jq '.[].id' "$work/page.json" >>"$work/ids"
    pages=$((pages + 1))
    cursor=$(awk 'tolower($1) == "x-next-cursor:" { sub(/\r$/, "", $2); print $2 }' "$work/head")
    [[ -n $cursor ]] || break
  done
  awk -v p="$pages" -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%d %.1f\n", p, e - s }'
}
read -r c4_pages c4_secs < <(walk "$base/api/alerts?incident_id=$incident&archived=all&limit=500")
c4_seen=$(wc -l <"$work/ids")
c4_distinct=$(sort -u "$work/ids" | wc -l)
read -r c4t_pages c4t_secs < <(walk "$base/api/incidents/$incident/timeline?limit=500")
c4t_seen=$(wc -l <"$work/ids")
c4t_distinct=$(sort -u "$work/ids" | wc -l)

hwm=$(kb VmHWM)
sleep 5
rss_after=$(kb VmRSS)

echo
echo "detail benchmark: one incident of $alerts alerts and $events events, $(nproc) cores, server and database on this machine"
printf '  case 1 one GET /api/incidents/{id}: %s bytes, %s alerts carried, alerts_total %s\n' \
  "$one_bytes" "$one_alerts" "$one_total"
printf '  case 2 %s x %s concurrent details: %s of %s answered 200, slowest %s s, %s bytes each; peak RSS %s\n' \
  "$rounds" "$concurrent" "$c2_ok" "$c2_n" "$c2_max" "$c2_size" "$(mb "$c2_hwm")"
printf '  case 3 %s x %s concurrent timelines: %s of %s answered 200, slowest %s s, %s bytes each; peak RSS %s\n' \
  "$rounds" "$concurrent" "$c3_ok" "$c3_n" "$c3_max" "$c3_size" "$(mb "$c3_hwm")"
printf '  case 4 every alert by cursor: %s pages in %s s, %s ids, %s distinct (want %s)\n' \
  "$c4_pages" "$c4_secs" "$c4_seen" "$c4_distinct" "$alerts"
printf '         every event by cursor: %s pages in %s s, %s ids, %s distinct (want %s)\n' \
  "$c4t_pages" "$c4t_secs" "$c4t_seen" "$c4t_distinct" "$events"
printf '  server RSS: %s at start, peak %s (goal under %s); 5 s after cases 2 and 3 %s, after case 4 %s\n' \
  "$(mb "$rss_start")" "$(mb "$hwm")" "$(mb "$goal_kb")" "$(mb "$rss_bursts")" "$(mb "$rss_after")"
fail=0
if ((c2_ok != c2_n || c3_ok != c3_n)); then echo "bench: some requests were not answered 200" >&2; fail=1; fi
if ((hwm >= goal_kb)); then echo "bench: peak RSS over the goal" >&2; fail=1; fi
if ((c4_seen != alerts || c4_distinct != alerts || c4t_seen != events || c4t_distinct != events)); then
  echo "bench: paging did not give every alert and event exactly once" >&2
  fail=1
fi
exit "$fail"
