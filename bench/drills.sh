#!/usr/bin/env bash
# Reliability drills: each runs real server processes on a PostgreSQL
# cluster of its own, injects one fault under load and prints what it did
# and what was lost (the goal is nothing). Arguments pick drills by number
# (bench/drills.sh 1 3); none runs them all.
#
#   1  three servers on one database, 8 senders to shared groups: one
#      incident per group, one opening page per incident, the worker locks
#      never held twice at once
#   2  kill -9 of the server in the middle of a storm, then a restart
#   3  PostgreSQL stopped for 20 s under webhook and API traffic, then started
#   4  ntfy unreachable for an hour, with the clock moved instead of waited
#      for (the drills.NtfyOutage test, run here on its own cluster)
#   5  SIGTERM under load: requests in flight finish, exit status 0
#   6  1,100 idle connections from one address and PostgreSQL frozen
#      (SIGSTOP) for 15 s, on a server with an open-file limit of 1024:
#      /healthz and webhooks keep being answered
#   7  the database failing over: a synchronous standby promoted after an
#      immediate stop of the primary, under webhook and API traffic (the
#      drills.Failover test at a larger scale)
#   8  pg_dump of a database in use restored into a new cluster: a server on
#      it serves the same incidents and rota (drills.Restore, larger)
#   9  a rolling upgrade: one of two servers replaced by a build whose
#      migration adds a column while the other serves (drills.Upgrade, larger)
#
# "lost" counts bodies answered 200 whose alerts, links or opening pages are
# missing; "half stored" counts bodies not answered 200 that left some but
# not all of their alerts behind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
[[ $build == /* ]] || build=$root/$build
# shellcheck source=scripts/pg.sh
source "$root/scripts/pg.sh"

drills=("$@")
(( ${#drills[@]} )) || drills=(1 2 3 4 5 6 7 8 9)

"$root/scripts/deps.sh"
"$root/scripts/build.sh" mirvak-server
if [[ " ${drills[*]} " =~ " "[4789]" " ]]; then "$root/scripts/build.sh" test_drills; fi

work="" pids=() frozen=() failed=0
cleanup() {
  local p
  if (( ${#frozen[@]} )); then kill -CONT "${frozen[@]}" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do
    if kill -0 "$p" 2>/dev/null; then kill -KILL "$p" 2>/dev/null || true; fi
    wait "$p" 2>/dev/null || true
  done
  pg_throwaway_stop
  if [[ -n $work ]]; then rm -rf -- "$work"; fi
}
pg_cleanup_on_exit cleanup

work=$(mktemp -d /tmp/mirvak-drills.XXXXXX)
chmod 755 "$work"
g++ -O2 -std=c++20 -pthread "$root/bench/drills/drill_load.cpp" -o "$work/drill_load"
load=$work/drill_load

say() { printf '%s\n' "$*"; }
ms() { date +%s%3N; }
verdict() {  # verdict <name> <condition text> <ok?>
  if [[ $3 == 1 ]]; then say "  $1: ok"; else say "  $1: FAILED ($2)"; failed=1; fi
}

# A cluster of the drill's own and a database "mirvak" on it; sets dsn and psql.
fresh_cluster() {
  pg_throwaway_stop
  pg_throwaway_start
  local bindir; bindir=$(pg_bindir)
  "$bindir/createdb" -h 127.0.0.1 -p "$PG_PORT" -U postgres mirvak
  dsn="host=127.0.0.1 port=$PG_PORT user=postgres dbname=mirvak"
  psql=("$bindir/psql" -h 127.0.0.1 -p "$PG_PORT" -U postgres -d mirvak -qAtX -v ON_ERROR_STOP=1)
}

# start_server <name> <port>: build/mirvak-server with a clean MIRVAK_
# environment, paging through the stand-in to a fallback topic, run through
# the command in server_wrap when set (it must exec the server in place).
# Sets spid[<name>]; its log is $work/<name>.log.
declare -A spid sport_of
server_wrap=()
start_server() {
  local name=$1 sport=$2 v i
  (
    while IFS= read -r v; do unset "$v"; done < <(compgen -e | grep '^MIRVAK_' || true)
    export MIRVAK_ADDR=127.0.0.1:$sport MIRVAK_DB_DSN=$dsn MIRVAK_NTFY_URL=http://127.0.0.1:$ntfy_port \
      MIRVAK_NTFY_FALLBACK_TOPIC=drills MIRVAK_PUBLIC_URL=http://pager.example
    exec "${server_wrap[@]}" "$build/mirvak-server"
  ) 2>>"$work/$name.log" </dev/null &
  spid[$name]=$!
  sport_of[$name]=$sport
  pids+=($!)
  for ((i = 0; i < 300; i++)); do
    curl -fso /dev/null "http://127.0.0.1:$sport/healthz" && return 0
    if ! kill -0 "${spid[$name]}" 2>/dev/null; then break; fi
    sleep 0.1
  done
  say "drills: $name did not come up:" >&2
  tail -n 20 "$work/$name.log" >&2
  exit 1
}

# The ntfy stand-in on a free port; its publications go to $work/ntfy.log.
start_ntfy() {
  ntfy_port=$(pg_free_port)
  : >"$work/ntfy.log"
  "$load" ntfy "$ntfy_port" "$work/ntfy.log" "${1:-0}" &
  ntfy_pid=$!
  pids+=($!)
}

# (After the first server has migrated the database.) A team, its integration (key) and an administrator with an API key (apikey).
seed_team() {
  key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  apikey=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  "${psql[@]}" -v key="$key" -v apikey="$apikey" >/dev/null <<'SQL'
WITH t AS (INSERT INTO teams (name) VALUES ('drills') RETURNING id)
INSERT INTO integrations (team_id, kind, name, key_hash)
SELECT id, 'alertmanager', 'drills', encode(sha256(convert_to(:'key', 'UTF8')), 'hex') FROM t;
WITH u AS (INSERT INTO users (username, email, is_admin) VALUES ('drill-admin', 'drill@example.com', true) RETURNING id)
INSERT INTO api_keys (user_id, key_hash, name)
SELECT id, encode(sha256(convert_to(:'apikey', 'UTF8')), 'hex'), 'drills' FROM u;
SQL
}

# Waits until every page due now is delivered (at most 90 s).
drain_outbox() {
  local i n
  for ((i = 0; i < 900; i++)); do
    n=$("${psql[@]}" -c "SELECT count(*) FROM notifications WHERE sent_at IS NULL AND attempts < 8")
    [[ $n == 0 ]] && return 0
    sleep 0.1
  done
  say "  outbox: $n pages still pending after 90 s"
}

# check_bodies <journal> <tag> <per-body> <groups>: prints the figures and
# sets lost, half.
check_bodies() {
  local journal=$1 tag=$2 per=$3 groups=$4 row
  row=$("${psql[@]}" -F ' ' -v tag="$tag" -v per="$per" -v groups="$groups" <<SQL
CREATE TEMP TABLE j (i bigint, status int, at bigint, took bigint);
\copy j FROM '$journal' WITH (DELIMITER ' ')
CREATE TEMP TABLE stored AS
  SELECT split_part(fingerprint, '-', 2)::bigint AS i, count(*) AS n,
         count(*) FILTER (WHERE EXISTS (SELECT 1 FROM incident_alerts ia JOIN incidents inc ON inc.id = ia.incident_id
                                        WHERE ia.alert_id = a.id
                                          AND inc.group_key = :'tag' || '-g' || (split_part(fingerprint, '-', 2)::bigint % :groups)))
           AS linked
  FROM alerts a WHERE fingerprint LIKE :'tag' || '-%' GROUP BY 1;
WITH b AS (SELECT j.i, j.status, coalesce(s.n, 0) AS n, coalesce(s.linked, 0) AS linked FROM j LEFT JOIN stored s USING (i)),
     inc AS (SELECT i.id, i.group_key,
                    (SELECT count(*) FROM notifications n WHERE n.incident_id = i.id AND n.kind = 'triggered') AS pages
             FROM incidents i WHERE i.group_key LIKE :'tag' || '-g%')
SELECT (SELECT count(*) FROM b),
       (SELECT count(*) FROM b WHERE status = 200),
       (SELECT count(*) FROM b WHERE status <> 200),
       (SELECT count(*) FROM b WHERE status = 200 AND (n < :per OR linked < :per)),
       (SELECT count(*) FROM b WHERE status <> 200 AND n > 0 AND n < :per),
       (SELECT count(*) FROM b WHERE status <> 200 AND n = :per),
       (SELECT count(*) FROM inc),
       (SELECT count(DISTINCT group_key) FROM inc),
       (SELECT count(*) FROM inc WHERE pages <> 1),
       (SELECT coalesce(sum(n), 0) FROM b WHERE status = 200);
SQL
  )
  local sent ok notok partial whole incs groupsHit badPages alerts
  read -r sent ok notok lost half whole incs groupsHit badPages alerts <<<"$row"
  lost=$((lost + badPages))
  say "  bodies sent $sent: answered 200 $ok ($alerts alerts), otherwise $notok (of these fully stored $whole, half stored $half)"
  say "  incidents $incs for $groupsHit groups; incidents without exactly one opening page: $badPages"
  say "  lost (200 bodies with missing alerts or links, or pages missing): $lost"
  dup_incidents=$((incs - groupsHit))
}

# Publications of the stand-in per incident (from the incident link).
check_pages() {
  local total distinct
  total=$(wc -l <"$work/ntfy.log")
  distinct=$(grep -o '"click":"[^"]*"' "$work/ntfy.log" | sort -u | wc -l)
  say "  pages published $total for $distinct incidents ($((total - distinct)) published twice)"
  dup_pages=$((total - distinct))
}

# The verdicts every storm drill gives.
verdict_stored() {
  verdict "one incident per group" "$dup_incidents extra" $(( dup_incidents == 0 ))
  verdict "nothing lost, nothing half stored" "$lost lost, $half half stored" $(( lost == 0 && half == 0 ))
}

# stop_all <server name...>: SIGTERM to those servers and to the stand-in.
stop_all() {
  local n
  for n in "$@"; do kill -TERM "${spid[$n]}" 2>/dev/null || true; wait "${spid[$n]}" || true; done
  kill -TERM "$ntfy_pid"; wait "$ntfy_pid" 2>/dev/null || true
}

# slowest <journal> <from ms> <to ms>: the longest answer (ms) among the
# requests sent in the window and answered.
slowest() {
  awk -v from="$2" -v to="$3" '$3 - $4 >= from && $3 - $4 <= to && $2 > 0 { if ($4 > m) m = $4 } END { print m + 0 }' "$1"
}

statuses() {  # statuses <journal> [from ms] [to ms]: "status×count" list
  awk -v from="${2:-0}" -v to="${3:-99999999999999}" '$3 >= from && $3 <= to { c[$2]++ }
    END { s = ""; for (k in c) s = s sprintf("%s%s×%d", s == "" ? "" : " ", k == -1 ? "refused" : (k == 0 ? "no-answer" : k), c[k]); print (s == "" ? "none" : s) }' "$1"
}

drill1() {
  say "drill 1: three servers on one database, 8 senders, 3000 bodies of 5 alerts in 40 shared groups"
  fresh_cluster
  start_ntfy 0
  # One session samples who holds the sweeper and notifier locks, from
  # before the first start-up pass.
  (while [[ ! -e $work/d1.stop ]]; do
     echo "SELECT objid, count(*), string_agg(pid::text, ',') FROM pg_locks WHERE locktype = 'advisory' AND granted AND objid IN (72650001, 72650002) GROUP BY objid;"
     sleep 0.02
   done | "${psql[@]}" -F ' ' >"$work/locks.txt") &
  local sampler=$!
  local p1 p2 p3
  p1=$(pg_free_port); start_server d1a "$p1"
  seed_team
  p2=$(pg_free_port); start_server d1b "$p2"
  p3=$(pg_free_port); start_server d1c "$p3"
  local t0; t0=$(ms)
  "$load" storm "$work/d1.journal" "$p1,$p2,$p3" "$key" 8 40 5 d1 3000
  local t1; t1=$(ms)
  drain_outbox
  touch "$work/d1.stop"; wait "$sampler" || true
  say "  load: $(wc -l <"$work/d1.journal") bodies in $(( (t1 - t0) / 1000 )).$(( (t1 - t0) % 1000 / 100 )) s across 3 processes; answers: $(statuses "$work/d1.journal")"
  check_bodies "$work/d1.journal" d1 5 40
  check_pages
  local samples maxNotifier maxSweeper holders
  samples=$(wc -l <"$work/locks.txt")
  maxNotifier=$(awk '$1 == 72650002 { if ($2 > m) m = $2 } END { print m + 0 }' "$work/locks.txt")
  maxSweeper=$(awk '$1 == 72650001 { if ($2 > m) m = $2 } END { print m + 0 }' "$work/locks.txt")
  holders=$(awk '$1 == 72650002 { print $3 }' "$work/locks.txt" | sort -u | wc -l)
  # Passes each process ran, from its own counters.
  local passes=() n sp np
  for n in d1a d1b d1c; do
    read -r sp np < <(curl -fs -H "Authorization: Bearer $apikey" "http://127.0.0.1:${sport_of[$n]}/metrics" |
      awk '/^mirvak_worker_pass_duration_seconds_count/ { if ($0 ~ /sweeper/) s = $2; if ($0 ~ /notifier/) t = $2 }
           END { print s + 0, t + 0 }')
    passes+=("$n sweeper $sp notifier $np,")
  done
  say "  lock samples with a holder: $samples; most holders at once: notifier $maxNotifier, sweeper $maxSweeper; notifier lock seen in $holders sessions"
  say "  passes per process: ${passes[*]%,}"
  verdict_stored
  verdict "one page per incident on the wire" "$dup_pages twice" $(( dup_pages == 0 ))
  verdict "never two passes at once" "notifier $maxNotifier, sweeper $maxSweeper" $(( maxNotifier <= 1 && maxSweeper <= 1 ))
  stop_all d1a d1b d1c
}

drill2() {
  say "drill 2: kill -9 of the server 2 s into a storm of 8 senders (3000 bodies of 5 alerts, 40 groups), restart 1 s later"
  fresh_cluster
  start_ntfy 0
  local p; p=$(pg_free_port)
  start_server d2 "$p"
  seed_team
  "$load" storm "$work/d2.journal" "$p" "$key" 8 40 5 d2 3000 &
  local storm=$!
  sleep 2
  local before; before=$(wc -l <"$work/d2.journal")
  local tk; tk=$(ms)
  kill -KILL "${spid[d2]}"; wait "${spid[d2]}" 2>/dev/null || true
  sleep 1
  start_server d2 "$p"
  local tr; tr=$(ms)
  wait "$storm"
  drain_outbox
  say "  killed after $before answers; the new process answered /healthz $(( tr - tk )) ms later"
  say "  answers before the kill: $(statuses "$work/d2.journal" 0 "$tk"); from the kill until the new process served: $(statuses "$work/d2.journal" "$tk" "$tr"); after: $(statuses "$work/d2.journal" "$((tr + 1))")"
  check_bodies "$work/d2.journal" d2 5 40
  check_pages
  verdict_stored
  stop_all d2
}

drill3() {
  say "drill 3: PostgreSQL stopped for 20 s under 8 webhook senders and 2 API readers, then started"
  fresh_cluster
  start_ntfy 0
  local p; p=$(pg_free_port)
  start_server d3 "$p"
  seed_team
  local pid=${spid[d3]}
  "$load" storm "$work/d3.journal" "$p" "$key" 8 40 5 d3 0 &
  local storm=$!
  "$load" api "$work/d3api.journal" "$p" "$apikey" 2 &
  local api=$!
  sleep 4
  local ts; ts=$(ms)
  pg_stop_pid "$PG_PID"
  local tsd; tsd=$(ms)
  local ready=() i
  for ((i = 0; i < 20; i++)); do
    ready+=("$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$p/readyz")")
    sleep 1
  done
  local tu; tu=$(ms)
  pg_launch "$PG_TMP/data" "$PG_TMP" "$PG_PORT" "$PG_TMP/postgres.log" \
    -c fsync=off -c full_page_writes=off -c synchronous_commit=off \
    -c timezone=Pacific/Kiritimati -c max_connections=500
  local tup; tup=$(ms)
  # Until the first webhook is stored again.
  local first=""
  for ((i = 0; i < 300; i++)); do
    first=$(awk -v t="$tup" '$3 > t && $2 == 200 { print $3; exit }' "$work/d3.journal")
    [[ -n $first ]] && break
    sleep 0.1
  done
  sleep 5
  touch "$work/d3.journal.stop" "$work/d3api.journal.stop"
  wait "$storm" "$api"
  drain_outbox
  local readyAfter; readyAfter=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$p/readyz")
  say "  database down from +$(( (tsd - ts) )) ms (fast shutdown) for $(( (tup - tsd) / 1000 )) s; server pid $pid throughout: $(kill -0 "$pid" 2>/dev/null && echo yes || echo no)"
  say "  webhooks before: $(statuses "$work/d3.journal" 0 "$ts"); while down: $(statuses "$work/d3.journal" "$tsd" "$tu"); after: $(statuses "$work/d3.journal" "$tup")"
  say "  API reads before: $(statuses "$work/d3api.journal" 0 "$ts"); while down: $(statuses "$work/d3api.journal" "$tsd" "$tu"); after: $(statuses "$work/d3api.journal" "$tup")"
  say "  /readyz once a second while down: ${ready[*]}; after: $readyAfter"
  say "  first webhook stored $(( ${first:-$tup} - tup )) ms after the database accepted connections again"
  check_bodies "$work/d3.journal" d3 5 40
  check_pages
  local down500 api500
  down500=$(awk -v a="$tsd" -v b="$tu" '$3 >= a && $3 <= b && $2 != 503 && $2 > 0 { n++ } END { print n + 0 }' "$work/d3.journal")
  api500=$(awk -v a="$tsd" -v b="$tu" '$3 >= a && $3 <= b && $2 != 503 && $2 > 0 { n++ } END { print n + 0 }' "$work/d3api.journal")
  verdict "503 while down" "$down500 webhook and $api500 API answers other than 503" $(( down500 == 0 && api500 == 0 ))
  verdict "recovered without a restart" "no 200 after the database returned" $([[ -n $first ]] && kill -0 "$pid" 2>/dev/null && echo 1 || echo 0)
  verdict_stored
  stop_all d3
}

# drill_test <gtest filter> <name> <verdict>: a drill written as a test of
# test_drills, run here on a cluster of its own at the drill's scale; its
# "drill <name>:" line is printed one figure a line.
drill_test() {
  fresh_cluster
  local out status=0
  out=$(MIRVAK_TEST_PG="$PG_ADMIN_DSN" MIRVAK_DRILL_SCALE=drill TZ=Pacific/Kiritimati "$build/tests/test_drills" \
          --gtest_filter="$1" 2>&1) || status=$?
  grep "^drill $2:" <<<"$out" | sed "s/^drill $2: /  /; s/; /\n  /g" || true
  if (( status != 0 )); then say "$out" | grep -E 'Failure|Expected|Which is|row |Value of' | head -20; fi
  verdict "$3" "test_drills failed" $(( status == 0 ))
}

drill4() {
  say "drill 4: ntfy unreachable for an hour, the clock moved 30 s per notifier pass"
  drill_test 'NtfyOutage.*' ntfy-outage "every page delivered once or dead by the rules"
}

drill7() {
  say "drill 7: a primary and a synchronous standby (pg_basebackup) under 8 webhook senders and 2 API readers;"
  say "         the primary stopped with -m immediate, the standby promoted 5 s later; one server on both (multi-host DSN)"
  drill_test 'Failover.*' failover "the server carried on against the new primary, nothing answered 200 lost, every page out"
}

drill8() {
  say "drill 8: pg_dump of a database under 8 webhook senders, restored into a new cluster, a second server on it"
  drill_test 'Restore.*' restore "the same incidents and rota, one consistent instant, the restored server pages"
}

drill9() {
  say "drill 9: two servers on one database under 8 webhook senders and 2 API readers; one drained, stopped and"
  say "         replaced by the next release's build, whose migration adds a column, while the other serves"
  drill_test 'Upgrade.*' upgrade "nothing refused, nothing lost, the process that kept serving saw no fault"
}

drill5() {
  say "drill 5: SIGTERM 3 s into a storm of 8 senders, pages published by a stand-in that takes 200 ms each"
  fresh_cluster
  start_ntfy 200
  local p; p=$(pg_free_port)
  start_server d5 "$p"
  seed_team
  local pid=${spid[d5]}
  "$load" storm "$work/d5.journal" "$p" "$key" 8 40 5 d5 0 &
  local storm=$!
  sleep 3
  local tt; tt=$(ms)
  kill -TERM "$pid"
  local rc=0
  wait "$pid" || rc=$?
  local te; te=$(ms)
  touch "$work/d5.journal.stop"
  wait "$storm"
  say "  exit status $rc, $(( te - tt )) ms after SIGTERM"
  say "  answers before SIGTERM: $(statuses "$work/d5.journal" 0 "$tt"); between SIGTERM and exit: $(statuses "$work/d5.journal" "$tt" "$te"); after exit: $(statuses "$work/d5.journal" "$((te + 1))")"
  local cut; cut=$(awk -v a="$tt" -v b="$te" '$3 >= a && $3 <= b && $2 == 0 { n++ } END { print n + 0 }' "$work/d5.journal")
  check_bodies "$work/d5.journal" d5 5 40
  local pub sent unmarked
  pub=$(wc -l <"$work/ntfy.log")
  sent=$("${psql[@]}" -c "SELECT count(*) FROM notifications WHERE sent_at IS NOT NULL")
  unmarked=$(( pub - sent ))
  say "  pages published $pub, marked sent $sent, published but not marked (sent again by the next process): $unmarked"
  # After the signal: request lines of requests finishing, the notifier's
  # own lines (a publication cut short by the stop is left for the next
  # process), and nothing else.
  local after; after=$(sed -n '/shutting down/,$p' "$work/d5.log" | sed 1d)
  local finished cutPages others
  finished=$(grep -c '^[0-9/]* [0-9:]* "' <<<"$after" || true)
  cutPages=$(grep -c 'notifier: deliver .*: canceled' <<<"$after" || true)
  others=$(grep -v '^[0-9/]* [0-9:]* "' <<<"$after" | grep -v 'notifier: deliver .*: canceled' | grep -v 'notifier: delivered' || true)
  say "  after the signal: $finished requests finished, $cutPages publications cut short by the stop"
  if [[ -n $others ]]; then sed 's/^/    /' <<<"$others" | head -20; fi
  local errors; errors=$(grep -c . <<<"$others" || true)
  local counted; counted=$("${psql[@]}" -c "SELECT count(*) FROM notifications WHERE sent_at IS NULL AND attempts > 0")
  say "  pending pages with a failed attempt counted: $counted"
  # Pages queued by bodies answered 200 survive for the next process.
  verdict "exit status 0" "status $rc" $(( rc == 0 ))
  verdict "requests in flight answered" "$cut sent and never answered" $(( cut == 0 ))
  verdict_stored
  verdict "no error after the signal" "$errors log lines" $(( errors == 0 ))
  verdict "a stop uses up no attempt" "$counted rows" $(( counted == 0 ))
  stop_all
}

# The processes of the drill's own cluster: the postmaster and its children.
cluster_pids() { echo "$PG_PID"; ps -o pid= --ppid "$PG_PID" | tr -d ' '; }

drill6() {
  say "drill 6: 1,100 idle connections from 127.0.0.2 and PostgreSQL frozen (SIGSTOP) for 15 s under 16 webhook"
  say "         senders and a /healthz probe from 127.0.0.1, on a server whose open-file limit is 1024 (soft and hard)"
  if ! command -v prlimit >/dev/null; then say "  prlimit (util-linux) is missing"; failed=1; return; fi
  fresh_cluster
  start_ntfy 0
  local p; p=$(pg_free_port)
  server_wrap=(prlimit --nofile=1024:1024 --)
  start_server d6 "$p"
  server_wrap=()
  seed_team
  local pid=${spid[d6]}
  "$load" idle "$p" 127.0.0.2 1100 "$work/d6.idle" &
  local holder=$!
  pids+=($holder)
  sleep 2
  "$load" storm "$work/d6.journal" "$p" "$key" 16 40 5 d6 0 &
  local storm=$!
  "$load" probe "$work/d6health.journal" "$p" /healthz &
  local probe=$!
  sleep 3
  local ts tc
  mapfile -t frozen < <(cluster_pids)
  ts=$(ms)
  kill -STOP "${frozen[@]}"
  sleep 15
  kill -CONT "${frozen[@]}"
  tc=$(ms)
  local nfrozen=${#frozen[@]}
  frozen=()
  sleep 8
  touch "$work/d6.journal.stop" "$work/d6health.journal.stop" "$work/d6.idle.stop"
  wait "$storm" "$probe" "$holder"
  drain_outbox
  local opened atOnce later most
  read -r opened atOnce later most <"$work/d6.idle"
  local refused timeouts
  refused=$(curl -fs -H "Authorization: Bearer $apikey" "http://127.0.0.1:$p/metrics" |
    awk '/^mirvak_http_connections_refused_total/ { sub(/.*reason="/, ""); sub(/"} /, "="); printf "%s%s", s, $0; s = ", " }')
  timeouts=$(curl -fs -H "Authorization: Bearer $apikey" "http://127.0.0.1:$p/metrics" |
    awk '/^mirvak_db_pool_timeouts_total/ { print $2 }')
  say "  $(grep -o 'open files: .*' "$work/d6.log" | head -1)"
  say "  idle connections: $opened opened, at most $most kept open at once; the server closed $atOnce at once, $later later (the read time-out), each opened again a second later"
  say "  database frozen for $(( (tc - ts) / 1000 )) s ($nfrozen processes); server pid $pid throughout: $(kill -0 "$pid" 2>/dev/null && echo yes || echo no)"
  say "  /healthz every 100 ms, answered before: $(statuses "$work/d6health.journal" 0 "$ts"); while frozen: $(statuses "$work/d6health.journal" "$ts" "$tc") (slowest $(slowest "$work/d6health.journal" "$ts" "$tc") ms); after: $(statuses "$work/d6health.journal" "$tc")"
  # Webhooks by when they were sent (answer time less time taken).
  local hooksFrozen
  hooksFrozen=$(awk -v a="$ts" -v b="$tc" '$3 - $4 >= a && $3 - $4 <= b { c[$2]++ } END { for (k in c) printf "%s%s×%d", (n++ ? " " : ""), (k == 0 ? "no-answer" : k), c[k] }' "$work/d6.journal")
  say "  webhooks answered before: $(statuses "$work/d6.journal" 0 "$ts"); sent while frozen: ${hooksFrozen:-none} (slowest answered $(slowest "$work/d6.journal" "$ts" "$tc") ms); answered after: $(statuses "$work/d6.journal" "$tc")"
  say "  refused connections: ${refused:-none}; pool waits given up: ${timeouts:-?}"
  check_bodies "$work/d6.journal" d6 5 40
  local healthBad healthSlow hookAnswered hookLost hookSlow
  healthBad=$(awk -v a="$ts" -v b="$tc" '$3 - $4 >= a && $3 - $4 <= b && $2 != 200 { n++ } END { print n + 0 }' "$work/d6health.journal")
  healthSlow=$(slowest "$work/d6health.journal" "$ts" "$tc")
  hookAnswered=$(awk -v a="$ts" -v b="$tc" '$3 - $4 >= a && $3 - $4 <= b && $2 > 0 { n++ } END { print n + 0 }' "$work/d6.journal")
  hookLost=$(awk -v a="$ts" -v b="$tc" '$3 - $4 >= a && $3 - $4 <= b && $2 <= 0 { n++ } END { print n + 0 }' "$work/d6.journal")
  hookSlow=$(slowest "$work/d6.journal" "$ts" "$tc")
  verdict "/healthz answered at once while frozen" "$healthBad not 200, slowest $healthSlow ms" $(( healthBad == 0 && healthSlow < 1000 ))
  # At most one webhook per pool connection waits on the frozen database itself.
  verdict "webhooks answered while frozen" "$hookAnswered answered, $hookLost unanswered, slowest $hookSlow ms" \
    $(( hookAnswered > 0 && hookLost <= 10 && hookSlow <= 5000 ))
  verdict "one address holds at most its share" "$most open at once" $(( most <= 256 && atOnce > 0 ))
  verdict_stored
  stop_all d6
}

for d in "${drills[@]}"; do
  case "$d" in
    1|2|3|4|5|6|7|8|9) "drill$d"; say "" ;;
    *) say "drills: no drill $d (1-9)" >&2; exit 2 ;;
  esac
done
if (( failed )); then say "drills: some checks FAILED"; exit 1; fi
say "drills: every check passed"
