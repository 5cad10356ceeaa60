#!/usr/bin/env bash
# Webhook ingestion throughput, measured against the database's own speed for
# the same statements in the same run on the same machine.
#
#   case 1  one body of 10 firing alerts re-sent by 8 concurrent senders for
#           10 s: webhooks/s, alerts/s, p50 and p99 latency
#   case 2  storm: 10,000 distinct alerts in 200 groups, 50 per body, sent by
#           8 senders as fast as possible: wall time and alerts/s, then the
#           database is checked for 10,000 alerts, 200 incidents, 10,000 links
#   case 3  reference: the statements the server sends for one case-1 body,
#           as a pgbench transaction at the same concurrency on the same rows
#   case 4  large storm: 100,000 distinct alerts in 1,000 groups of 100, one
#           group per body, sent by 8 senders; checked like case 2
#   case 5  the largest body: as many small alerts as fit in 8 MiB, one
#           request that must be answered 200 within the 15-s deadline
# and prints case 1 / reference, and the server's peak resident memory.
# BENCH_ROTATIONS=1 runs it with the team's on-call from two rotation layers
# and overrides (every opening asks who is on call).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

senders=8 seconds=10

"$root/scripts/deps.sh" bench
"$root/scripts/build.sh" mirvak-server

work="" server_pid=""
pg_cleanup_on_exit bench_cleanup

work=$(mktemp -d /tmp/mirvak-bench-ingest.XXXXXX)
g++ -O2 -std=c++20 -pthread "$root/bench/ingest_load.cpp" -o "$work/ingest_load"

bench_database
bench_start_server "$dsn"

bench_team_integration

# BENCH_ROTATIONS=1: the team's on-call comes from two rotation layers (a
# weekly one round the clock, a daily business-hours one in another zone
# over it) with overrides around now, as a team that schedules itself has,
# so every opening resolves the whole stack.
if [[ ${BENCH_ROTATIONS:-0} == 1 ]]; then
  "${psql[@]}" -v team="$team" >/dev/null <<'SQL'
INSERT INTO users (username, email) SELECT 'bench-' || i, 'bench-' || i || '@example.com' FROM generate_series(1, 6) i;
INSERT INTO team_members (team_id, user_id, role) SELECT :team, id, 'member' FROM users WHERE username LIKE 'bench-%';
INSERT INTO rotations (team_id, name, user_ids, shift, shift_seconds, start_local, time_zone, layer, created_at)
  SELECT :team, 'primary', array_agg(id ORDER BY id), '1w', 604800, '2026-01-05T09:00', 'Europe/Berlin', 0, 0
    FROM users WHERE username LIKE 'bench-%';
INSERT INTO rotations (team_id, name, user_ids, shift, shift_seconds, start_local, time_zone, layer,
                       restrict_days, restrict_from, restrict_to, created_at)
  SELECT :team, 'business hours', array_agg(id ORDER BY id DESC), '1d', 86400, '2026-01-05T08:00',
         'America/New_York', 1, 31, 480, 1080, 0
    FROM users WHERE username LIKE 'bench-%';
INSERT INTO schedule_overrides (team_id, user_id, start_at, end_at, created_at)
  SELECT :team, (SELECT min(id) FROM users WHERE username LIKE 'bench-%') + (i % 6),
         extract(epoch FROM now())::bigint + i * 3600 - 43200, extract(epoch FROM now())::bigint + i * 3600 - 39600, 0
    FROM generate_series(0, 23) i WHERE i <> 12;
SQL
fi

# Case 1: the first send opens the incident; the measured re-sends find it.
"$work/ingest_load" once "$port" "$key" >/dev/null
read -r c1_n c1_rate c1_alerts c1_p50 c1_p99 c1_err < <("$work/ingest_load" resend "$port" "$key" "$seconds" "$senders")

# Case 3: the same statements through pgbench (prepared), on the same rows:
# the intake lookup and stamp, then one transaction with the dead-man
# switches, the alerts locked and upserted from arrays, the open-incident
# lookup, then the links with their events, severity and the commit in one
# pipeline (the incident keeps firing alerts, so settlement is not looked
# at). The server plans the lock statement at every run, pgbench reuses its
# plan: the reference is that much cheaper.
incident=$("${psql[@]}" -c "SELECT id FROM incidents WHERE team_id = $team AND group_key = 'bench-resend'")
# Array literals as the server writes them: every element double-quoted.
fps="" names="" statuses="" labs="" anns="" starts="" ends="" gens="" ids=""
for i in 0 1 2 3 4 5 6 7 8 9; do
  sep=${fps:+,}
  fps+="$sep\"bench-r-$i\"" names+="$sep\"BenchLoad\"" statuses+="$sep\"firing\""
  labs+="$sep\"{\\\"alertname\\\":\\\"BenchLoad\\\",\\\"instance\\\":\\\"host-$i\\\",\\\"severity\\\":\\\"warning\\\"}\""
  anns+="$sep\"{\\\"summary\\\":\\\"load on host-$i\\\"}\""
  starts+="${sep}1772359200" ends+="${sep}NULL" gens+="$sep\"http://prometheus.example/graph\""
  ids+="$sep$("${psql[@]}" -c "SELECT id FROM alerts WHERE team_id = $team AND fingerprint = 'bench-r-$i'")"
done
defs=(-D "team=$team" -D "integ=$integ" -D "incident=$incident" -D "gkey=bench-resend"
      -D "keyhash=$(printf %s "$key" | sha256sum | cut -d' ' -f1)" -D "sev=severity" -D "added=alert_added"
      -D "fps={$fps}" -D "names={$names}" -D "statuses={$statuses}" -D "labs={$labs}" -D "anns={$anns}"
      -D "starts={$starts}" -D "ends={$ends}" -D "gens={$gens}" -D "ids={$ids}" -D "none={}")
{
  echo '\set now 1772359200'
  echo 'SELECT id, team_id FROM integrations WHERE key_hash = :keyhash;'
  echo 'UPDATE integrations SET last_used_at = :now WHERE id = :integ;'
  echo 'BEGIN;'
  echo 'SELECT id, team_id, name, matcher, timeout_seconds, severity FROM deadman_switches WHERE team_id = :team ORDER BY id;'
  echo 'SELECT f.n, a.id, a.status, a.starts_at, a.resolution_source FROM unnest(:fps::text[]) WITH ORDINALITY AS f(fp, n) CROSS JOIN LATERAL (SELECT s.id, s.status, s.starts_at, s.resolution_source FROM alerts s WHERE s.team_id = :team AND md5(s.fingerprint) = md5(f.fp) AND s.fingerprint = f.fp FOR UPDATE) a ORDER BY f.n;'
  echo "INSERT INTO alerts AS a (team_id, fingerprint, name, status, labels, annotations, starts_at, ends_at, generator_url, received_at, resolution_source, integration_id) SELECT :team, v.fp, v.name, v.status, v.labels::jsonb, v.annotations::jsonb, v.starts_at, v.ends_at, v.generator_url, :now, CASE WHEN v.status = 'resolved' THEN 'alertmanager' END, :integ FROM unnest(:fps::text[], :names::text[], :statuses::text[], :labs::text[], :anns::text[], :starts::bigint[], :ends::bigint[], :gens::text[]) WITH ORDINALITY AS v(fp, name, status, labels, annotations, starts_at, ends_at, generator_url, n) ORDER BY v.n ON CONFLICT (team_id, md5(fingerprint)) DO UPDATE SET status = EXCLUDED.status, labels = EXCLUDED.labels, annotations = EXCLUDED.annotations, starts_at = EXCLUDED.starts_at, ends_at = EXCLUDED.ends_at, generator_url = EXCLUDED.generator_url, received_at = EXCLUDED.received_at, resolution_source = EXCLUDED.resolution_source, integration_id = EXCLUDED.integration_id, archived_at = CASE WHEN EXCLUDED.status = 'firing' OR a.id = ANY(:none::bigint[]) THEN NULL ELSE a.archived_at END WHERE EXCLUDED.starts_at > a.starts_at OR (EXCLUDED.starts_at = a.starts_at AND (COALESCE(a.resolution_source = 'deadman', false) OR NOT (a.status = 'resolved' AND EXCLUDED.status = 'firing'))) RETURNING a.fingerprint, a.id;"
  echo 'SELECT id FROM incidents WHERE team_id = :team AND md5(group_key) = md5(:gkey) AND group_key = :gkey AND resolved_at IS NULL;'
  # The last writes and the commit in one round trip, as the server sends them.
  echo '\startpipeline'
  echo 'WITH added AS (INSERT INTO incident_alerts (incident_id, alert_id, added_at) SELECT :incident, x.id, :now FROM unnest(:ids::bigint[]) WITH ORDINALITY AS x(id, n) ORDER BY x.n ON CONFLICT (incident_id, alert_id) DO NOTHING RETURNING alert_id) INSERT INTO incident_events (incident_id, type, alert_id, created_at) SELECT :incident, :added, alert_id, :now FROM added;'
  echo "UPDATE incidents i SET severity = b.sev FROM (SELECT a.labels ->> :sev AS sev, (CASE lower(COALESCE(a.labels ->> :sev, '')) WHEN 'critical' THEN 4 WHEN 'error' THEN 3 WHEN 'warning' THEN 2 WHEN 'info' THEN 1 ELSE 0 END) AS r FROM incident_alerts ia JOIN alerts a ON a.id = ia.alert_id WHERE ia.incident_id = :incident ORDER BY r DESC LIMIT 1) b WHERE i.id = :incident AND b.r > 0 AND (i.severity IS NULL OR (CASE lower(COALESCE(i.severity, '')) WHEN 'critical' THEN 4 WHEN 'error' THEN 3 WHEN 'warning' THEN 2 WHEN 'info' THEN 1 ELSE 0 END) < b.r);"
  echo 'COMMIT;'
  echo '\endpipeline'
} >"$work/resend.sql"
"$bindir/pgbench" -h 127.0.0.1 -p "$PG_PORT" -U postgres -n -M prepared -c "$senders" -j 2 -T "$seconds" \
  "${defs[@]}" -f "$work/resend.sql" mirvak >"$work/pgbench.out" 2>&1 || { cat "$work/pgbench.out" >&2; exit 1; }
ref_tps=$(awk '/^tps = / { print $3; exit }' "$work/pgbench.out")
ref_lat=$(awk '/^latency average = / { print $4; exit }' "$work/pgbench.out")
ref_failed=$(awk '/^number of failed transactions: / { print $5; exit }' "$work/pgbench.out")

# Case 2: the storm, then what it left in the database.
read -r c2_bodies c2_secs c2_rate c2_err < <("$work/ingest_load" storm "$port" "$key" "$senders" 10000 200 50)
c2_alerts=$("${psql[@]}" -c "SELECT count(*) FROM alerts WHERE team_id = $team AND fingerprint LIKE 'storm-%'")
c2_incidents=$("${psql[@]}" -c "SELECT count(*) FROM incidents WHERE team_id = $team AND group_key LIKE 'storm-%'")
c2_links=$("${psql[@]}" -c "SELECT count(*) FROM incident_alerts l JOIN incidents i ON i.id = l.incident_id WHERE i.team_id = $team AND i.group_key LIKE 'storm-%'")

# Case 4: the large storm, checked the same way.
read -r c4_bodies c4_secs c4_rate c4_err < <("$work/ingest_load" storm "$port" "$key" "$senders" 100000 1000 100 big-)
c4_alerts=$("${psql[@]}" -c "SELECT count(*) FROM alerts WHERE team_id = $team AND fingerprint LIKE 'big-%'")
c4_incidents=$("${psql[@]}" -c "SELECT count(*) FROM incidents WHERE team_id = $team AND group_key LIKE 'big-%'")
c4_links=$("${psql[@]}" -c "SELECT count(*) FROM incident_alerts l JOIN incidents i ON i.id = l.incident_id WHERE i.team_id = $team AND i.group_key LIKE 'big-%'")

# Case 5: the largest body the webhook takes, answered within the deadline.
read -r c5_alerts c5_bytes c5_secs c5_status < <("$work/ingest_load" large "$port" "$key" 8388608)
c5_stored=$("${psql[@]}" -c "SELECT count(*) FROM alerts WHERE team_id = $team AND fingerprint LIKE 'large-%'")

rss=$(awk '/^VmHWM:/ { print $2 " " $3 }' "/proc/$server_pid/status")
# With rotations, every storm incident must have been assigned from them.
assigned=$("${psql[@]}" -c "SELECT count(*) FROM incidents WHERE team_id = $team AND assigned_to IS NOT NULL AND (group_key LIKE 'storm-%' OR group_key LIKE 'big-%')")

echo
echo "ingest benchmark: $senders senders, $(nproc) cores (CPUs $(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)), server and database on them$([[ ${BENCH_ROTATIONS:-0} == 1 ]] && echo ", on-call from two rotation layers and overrides")"
printf '  case 1 re-send (10 alerts/body, %ss): %s webhooks, %s webhooks/s, %s alerts/s, p50 %s ms, p99 %s ms, %s errors\n' \
  "$seconds" "$c1_n" "$c1_rate" "$c1_alerts" "$c1_p50" "$c1_p99" "$c1_err"
printf '  case 3 reference (pgbench, same statements): %s tx/s, latency avg %s ms, %s failed\n' \
  "$ref_tps" "$ref_lat" "${ref_failed:-0}"
printf '  case 1 / reference: %s\n' "$(awk -v a="$c1_rate" -v b="$ref_tps" 'BEGIN { printf "%.2f", a / b }')"
printf '  case 2 storm (%s bodies of 50): %s s, %s alerts/s, %s errors\n' "$c2_bodies" "$c2_secs" "$c2_rate" "$c2_err"
printf '         stored: %s alerts (want 10000), %s incidents (want 200), %s links (want 10000)\n' \
  "$c2_alerts" "$c2_incidents" "$c2_links"
printf '  case 4 large storm (%s bodies of 100): %s s, %s alerts/s, %s errors\n' "$c4_bodies" "$c4_secs" "$c4_rate" "$c4_err"
printf '         stored: %s alerts (want 100000), %s incidents (want 1000), %s links (want 100000)\n' \
  "$c4_alerts" "$c4_incidents" "$c4_links"
printf '  case 5 largest body (%s alerts, %s bytes): status %s after %s s; %s alerts stored\n' \
  "$c5_alerts" "$c5_bytes" "$c5_status" "$c5_secs" "$c5_stored"
printf '  server peak RSS: %s\n' "$rss"
[[ ${BENCH_ROTATIONS:-0} == 1 ]] && printf '  storm incidents assigned from the schedule: %s (want 1200)\n' "$assigned"
if [[ $c2_alerts != 10000 || $c2_incidents != 200 || $c2_links != 10000 ||
      $c4_alerts != 100000 || $c4_incidents != 1000 || $c4_links != 100000 ||
      $c5_status != 200 || $c5_stored != "$c5_alerts" ||
      ( ${BENCH_ROTATIONS:-0} == 1 && $assigned != 1200 ) ]]; then
  echo "bench: a storm or the largest body was not stored whole (or not answered in time)" >&2
  exit 1
fi
