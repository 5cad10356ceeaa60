#!/usr/bin/env bash
# One maintenance pass over a large database, and what it does to webhooks
# arriving at the same time.
#
#   database  100,000 alerts (10,000 stale), 10,000 incidents (2,000 settled,
#             3,000 old enough to archive), 500 dead-man switches over 2,000
#             heartbeat sources (100 of them silent)
#   case 1    the re-send load of bench/ingest.sh (8 senders, one body of 10
#             alerts) for 3 s without a sweep: p99
#   case 2    the same load for 3 s with one sweep started 0.2 s in: p99, and
#             the sweep's wall time
# Goals: the sweep under 3 s; case 2 p99 at most twice case 1 p99.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

senders=8 seconds=3

"$root/scripts/deps.sh" bench
"$root/scripts/build.sh" mirvak-server bench_sweep

work="" server_pid="" holder_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then kill -INT "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n $holder_pid ]]; then kill "$holder_pid" 2>/dev/null || true; wait "$holder_pid" 2>/dev/null || true; fi
  pg_throwaway_stop
  if [[ -n $work ]]; then rm -rf -- "$work"; fi
}
pg_cleanup_on_exit cleanup

work=$(mktemp -d /tmp/mirvak-bench-sweep.XXXXXX)
g++ -O2 -std=c++20 -pthread "$root/bench/ingest_load.cpp" -o "$work/ingest_load"

pg_throwaway_start
bindir=$(pg_bindir)
"$bindir/createdb" -h 127.0.0.1 -p "$PG_PORT" -U postgres mirvak
dsn="host=127.0.0.1 port=$PG_PORT user=postgres dbname=mirvak"
psql=("$bindir/psql" -h 127.0.0.1 -p "$PG_PORT" -U postgres -d mirvak -qAtX -v ON_ERROR_STOP=1)

# The server's own sweeper must not run the pass we measure: a session holds
# the sweeper's lock for the whole run, so the server skips its passes.
"${psql[@]}" -c "SELECT pg_advisory_lock(72650001); SELECT pg_sleep(86400)" >/dev/null 2>&1 &
holder_pid=$!

bench_start_server "$dsn"

# The sending team, with an integration whose key we know.
bench_team_integration

# The database to sweep, in ten other teams.
"${psql[@]}" >/dev/null <<'SQL'
\set now 'floor(extract(epoch FROM now()))::bigint'
INSERT INTO teams (name) SELECT 'seed-' || g FROM generate_series(0, 9) g;
CREATE TEMP TABLE t AS SELECT min(id) AS t0 FROM teams WHERE name LIKE 'seed-%';
-- 500 switches, 4 heartbeat sources each; source 0 of the first 100 is silent.
INSERT INTO deadman_switches (team_id, name, matcher, timeout_seconds)
SELECT t0 + k % 10, 'wd-' || k, 'alertname=Watchdog' || k, 600 FROM t, generate_series(1, 500) k;
INSERT INTO alerts (team_id, fingerprint, name, status, labels, starts_at, received_at)
SELECT t0 + k % 10, 'hb-' || k || '-' || c, 'Watchdog' || k, 'firing',
       jsonb_build_object('alertname', 'Watchdog' || k, 'cluster', 'c' || c), 0,
       CASE WHEN c = 0 AND k <= 100 THEN :now - 3600 ELSE :now END
FROM t, generate_series(1, 500) k, generate_series(0, 3) c;
-- 66,000 firing and fresh; 10,000 stale; 2,000 resolved members of settled
-- incidents; 20,000 resolved a week and a day ago.
INSERT INTO alerts (team_id, fingerprint, name, status, labels, starts_at, received_at)
SELECT t0 + g % 10, 'fresh-' || g, 'Load' || g % 50, 'firing',
       jsonb_build_object('alertname', 'Load' || g % 50, 'instance', 'h' || g), 0, :now
FROM t, generate_series(1, 66000) g;
INSERT INTO alerts (team_id, fingerprint, name, status, labels, starts_at, received_at)
SELECT t0 + g % 10, 'stale-' || g, 'Quiet', 'firing', jsonb_build_object('alertname', 'Quiet', 'instance', 'h' || g),
       0, :now - 7 * 3600
FROM t, generate_series(1, 10000) g;
INSERT INTO alerts (team_id, fingerprint, name, status, labels, starts_at, ends_at, received_at, resolution_source)
SELECT t0 + g % 10, 'done-' || g, 'Done', 'resolved', '{"alertname":"Done"}', 0, :now - 60, :now - 60, 'alertmanager'
FROM t, generate_series(1, 2000) g;
INSERT INTO alerts (team_id, fingerprint, name, status, labels, starts_at, ends_at, received_at, resolution_source)
SELECT t0 + g % 10, 'old-' || g, 'Old', 'resolved', '{"alertname":"Old"}', 0, :now - 8 * 86400, :now - 8 * 86400,
       'alertmanager'
FROM t, generate_series(1, 20000) g;
-- 5,000 open incidents, each with one fresh and two stale members.
INSERT INTO incidents (team_id, group_key, title, status, triggered_at)
SELECT t0 + g % 10, 'open-' || g, 'Load', 'triggered', :now - 3600 FROM t, generate_series(1, 5000) g;
INSERT INTO incident_alerts (incident_id, alert_id, added_at)
SELECT i.id, a.id, 0 FROM incidents i JOIN alerts a ON a.team_id = i.team_id
  AND a.fingerprint IN ('fresh-' || substr(i.group_key, 6), 'stale-' || substr(i.group_key, 6),
                        'stale-' || (substr(i.group_key, 6)::int + 5000))
WHERE i.group_key LIKE 'open-%';
-- 2,000 settled: unresolved, every member resolved.
INSERT INTO incidents (team_id, group_key, title, status, triggered_at)
SELECT t0 + g % 10, 'settled-' || g, 'Done', 'triggered', :now - 3600 FROM t, generate_series(1, 2000) g;
INSERT INTO incident_alerts (incident_id, alert_id, added_at)
SELECT i.id, a.id, 0 FROM incidents i JOIN alerts a ON a.team_id = i.team_id
  AND a.fingerprint = 'done-' || substr(i.group_key, 9)
WHERE i.group_key LIKE 'settled-%';
-- 3,000 resolved a week and a day ago.
INSERT INTO incidents (team_id, group_key, title, status, triggered_at, resolved_at, resolution_source)
SELECT t0 + g % 10, 'past-' || g, 'Past', 'resolved', :now - 9 * 86400, :now - 8 * 86400, 'alerts'
FROM t, generate_series(1, 3000) g;
ANALYZE;
SQL
counts=$("${psql[@]}" -c "SELECT (SELECT count(*) FROM alerts) || ' alerts, ' || (SELECT count(*) FROM incidents) || ' incidents, ' || (SELECT count(*) FROM deadman_switches) || ' switches'")

# The first send opens the re-send incident; case 1 without a sweep.
"$work/ingest_load" once "$port" "$key" >/dev/null
read -r c1_n c1_rate c1_alerts c1_p50 c1_p99 c1_err < <("$work/ingest_load" resend "$port" "$key" "$seconds" "$senders")

# Case 2: the same load with the sweep running.
"$work/ingest_load" resend "$port" "$key" "$seconds" "$senders" >"$work/case2.out" &
load_pid=$!
sleep 0.2
sweep_s=$("$build/bench/bench_sweep" "$dsn" 2>"$work/sweep.log")
wait "$load_pid"
read -r c2_n c2_rate c2_alerts c2_p50 c2_p99 c2_err <"$work/case2.out"

after=$("${psql[@]}" -c "SELECT (SELECT count(*) FROM alerts WHERE resolution_source = 'expiry') || ' expired, ' || (SELECT count(*) FROM incidents WHERE resolution_source = 'alerts' AND group_key LIKE 'settled-%') || ' settled, ' || (SELECT count(*) FROM alerts WHERE archived_at IS NOT NULL) || ' alerts and ' || (SELECT count(*) FROM incidents WHERE archived_at IS NOT NULL) || ' incidents archived, ' || (SELECT count(*) FROM incidents WHERE group_key LIKE 'deadman:%') || ' dead-man incidents'")

echo
echo "sweep benchmark: $(nproc) cores, server, sweep and database on this machine"
echo "  database: $counts"
printf '  one sweep: %s s (goal under 3 s): %s\n' "$sweep_s" "$after"
printf '  case 1 re-send without a sweep (%ss, %s senders): %s webhooks, p50 %s ms, p99 %s ms, %s errors\n' \
  "$seconds" "$senders" "$c1_n" "$c1_p50" "$c1_p99" "$c1_err"
printf '  case 2 re-send during the sweep:                 %s webhooks, p50 %s ms, p99 %s ms, %s errors\n' \
  "$c2_n" "$c2_p50" "$c2_p99" "$c2_err"
printf '  p99 during / without: %s (goal at most 2)\n' "$(awk -v a="$c2_p99" -v b="$c1_p99" 'BEGIN { printf "%.2f", a / b }')"
