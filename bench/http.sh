#!/usr/bin/env bash
# HTTP throughput and tail latency of mirvak-server against nginx serving the
# same bytes, measured in the same run on the same machine, so the ratio means
# something even where the absolute numbers do not.
#
# Both servers log every request to a file (fairness), both listen on
# 127.0.0.1, and wrk drives each in turn: GET /healthz (a fixed JSON body)
# and GET /js/app.js (a static file of the console). Takes about a minute
# once the build is up to date.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
[[ $build == /* ]] || build=$root/$build
# shellcheck source=scripts/pg.sh
source "$root/scripts/pg.sh"

threads=2 conns=64 duration=10s
paths=(/healthz /js/app.js)

"$root/scripts/deps.sh" bench
"$root/scripts/build.sh" mirvak-server

work="" server_pid="" nginx_pid=""
cleanup() {
  # Children first, by PID, then the database they talk to.
  if [[ -n $server_pid ]]; then kill -INT "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n $nginx_pid ]]; then kill -TERM "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  pg_throwaway_stop
  if [[ -n $work ]]; then rm -rf -- "$work"; fi
}
pg_cleanup_on_exit cleanup

work=$(mktemp -d /tmp/mirvak-bench.XXXXXX)
# nginx workers drop root privileges; they must be able to read the files.
chmod 755 "$work"

pg_throwaway_start
"$(pg_bindir)/createdb" -h 127.0.0.1 -p "$PG_PORT" -U postgres mirvak

# A controlled environment: only the address and the database.
while IFS= read -r v; do unset "$v"; done < <(compgen -e | grep '^MIRVAK_' || true)

wait_http() {  # wait_http <url> <pid>: until the URL answers, at most 30 s
  local i
  for ((i = 0; i < 300; i++)); do
    curl -fso /dev/null "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Our server, request log on standard error, kept in a file.
ours_port=$(pg_free_port)
MIRVAK_ADDR=127.0.0.1:$ours_port MIRVAK_DB_DSN="host=127.0.0.1 port=$PG_PORT user=postgres dbname=mirvak" \
  "$build/mirvak-server" 2>"$work/server.log" </dev/null &
server_pid=$!
if ! wait_http "http://127.0.0.1:$ours_port/healthz" "$server_pid"; then
  echo "bench: mirvak-server did not come up:" >&2
  tail -n 20 "$work/server.log" >&2
  exit 1
fi

# nginx: the same files, the same health body, an access log.
mkdir -p "$work/root" "$work/nginx"
cp -R "$root/src/web/static/." "$work/root/"
printf '{"status":"ok"}\n' >"$work/root/healthz"
chmod -R go+rX "$work/root"
nginx_port=$(pg_free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  types {
    text/html html;
    text/css css;
    text/javascript js;
    image/png png;
    image/svg+xml svg;
    application/manifest+json webmanifest;
  }
  default_type application/octet-stream;
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
    location = /healthz { default_type application/json; }
  }
}
CONF
nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' </dev/null &
nginx_pid=$!
if ! wait_http "http://127.0.0.1:$nginx_port/healthz" "$nginx_pid"; then
  echo "bench: nginx did not come up:" >&2
  tail -n 20 "$work/nginx/error.log" >&2
  exit 1
fi

# A benchmark of an error page would measure the wrong thing: both servers
# must answer 200 with the same bytes.
runnable=()
for p in "${paths[@]}"; do
  a=$(curl -s -o "$work/ours.body" -w '%{http_code}' "http://127.0.0.1:$ours_port$p" || true)
  b=$(curl -s -o "$work/nginx.body" -w '%{http_code}' "http://127.0.0.1:$nginx_port$p" || true)
  if [[ $a != 200 || $b != 200 ]]; then
    echo "bench: skipping $p: mirvak-server answered $a, nginx $b" >&2
  elif ! cmp -s "$work/ours.body" "$work/nginx.body"; then
    echo "bench: skipping $p: the two bodies differ" >&2
  else
    runnable+=("$p")
  fi
done

# wrk_run <url> <out> [header]: prints "<requests/s> <p99 in ms> <non-2xx+errors> <max in ms>".
wrk_run() {
  local hdr=()
  [[ -n ${3:-} ]] && hdr=(-H "$3")
  timeout 60 wrk -t"$threads" -c"$conns" -d"$duration" --latency "${hdr[@]}" "$1" >"$2"
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /s$/)  return v * 1000
      if (v ~ /m$/)  return v * 60000
      return v + 0
    }
    /^ +99%/            { p99 = ms($2) }
    /^ +Latency +[0-9]/ { max = ms($4) }
    /^Requests\/sec:/   { rps = $2 }
    /Non-2xx or 3xx/    { bad += $NF }
    /Socket errors:/    { gsub(/,/, ""); bad += $4 + $6 + $8 + $10 }
    END { printf "%s %.3f %d %.3f\n", rps, p99, bad, max }' "$2"
}

echo
echo "wrk -t$threads -c$conns -d$duration against 127.0.0.1 ($(nproc) cores, nginx worker_processes auto)"
rows=()
for p in "${runnable[@]}"; do
  ours=$(wrk_run "http://127.0.0.1:$ours_port$p" "$work/wrk-ours.txt")
  theirs=$(wrk_run "http://127.0.0.1:$nginx_port$p" "$work/wrk-nginx.txt")
  read -r o_rps o_p99 o_bad _ <<<"$ours"
  read -r n_rps n_p99 n_bad _ <<<"$theirs"
  rows+=("$p $o_rps $n_rps $o_p99 $n_p99 $o_bad $n_bad")
done

echo
printf '%-12s %14s %14s %8s %12s %12s %8s\n' path "ours req/s" "nginx req/s" ratio "ours p99" "nginx p99" ratio
for r in "${rows[@]}"; do
  read -r p o_rps n_rps o_p99 n_p99 o_bad n_bad <<<"$r"
  awk -v p="$p" -v orps="$o_rps" -v nrps="$n_rps" -v op="$o_p99" -v np="$n_p99" 'BEGIN {
    printf "%-12s %14.0f %14.0f %8.2f %10.2fms %10.2fms %8.2f\n", p, orps, nrps,
      (nrps > 0 ? orps / nrps : 0), op, np, (np > 0 ? op / np : 0) }'
  if (( o_bad || n_bad )); then
    echo "  warning: $p had $o_bad failed answers from mirvak-server and $n_bad from nginx" >&2
  fi
done
echo "(req/s ratio: higher is better for us; p99 ratio: lower is better)"

# The cost of authentication: GET /api/me with an API key and with a session
# cookie (one credential look-up and one read of the person with their teams
# on one connection, then the handler's read of the record), against GET
# /healthz on the same server in the same run, and against the bound on
# what it can reach: pgbench sending the same statements with the same
# parameters, prepared like the server does, at the same concurrency, on the
# same database. Keep the statements in step with src/identity.
password="bench-password-$RANDOM$RANDOM"
key=$(curl -fs -X POST "http://127.0.0.1:$ours_port/api/bootstrap" -H 'Content-Type: application/json' \
  -d "{\"username\":\"bench\",\"email\":\"bench@example.com\",\"password\":\"$password\"}" |
  sed -n 's/.*"key":"\([0-9a-f]*\)".*/\1/p')
cookie=$(curl -fs -o /dev/null -D - -X POST "http://127.0.0.1:$ours_port/api/login" -H 'Content-Type: application/json' \
  -d "{\"username\":\"bench\",\"password\":\"$password\"}" |
  sed -n 's/^[Ss]et-[Cc]ookie: \(mirvak_session=[0-9a-f]*\).*/\1/p')
uid=$(curl -fs "http://127.0.0.1:$ours_port/api/me" -H "Authorization: Bearer $key" |
  sed -n 's/.*"id":\([0-9]*\).*/\1/p')
if [[ -z $key || -z $cookie || -z $uid ]]; then
  echo "bench: could not bootstrap an account for the authenticated runs" >&2
  exit 1
fi

bindir=$(pg_bindir)
psql=("$bindir/psql" -h 127.0.0.1 -p "$PG_PORT" -U postgres -d mirvak -qAtX -v ON_ERROR_STOP=1)
# Backends started on the database so far (each psql call is one more).
# A backend reports its start once idle for a second, or when it ends.
sessions() { sleep 2; "${psql[@]}" -c "SELECT sessions FROM pg_stat_database WHERE datname = 'mirvak'"; }

# pgbench_run <script> <out>: prints "<transactions/s> <failed> <p99 in ms>".
pgbench_run() {
  local logs="$2.log"
  "$bindir/pgbench" -h 127.0.0.1 -p "$PG_PORT" -U postgres -n -M prepared -c "$conns" -j "$threads" \
    -T "${duration%s}" -D "keyhash=$(printf %s "$key" | sha256sum | cut -d' ' -f1)" \
    -D "sesshash=$(printf %s "${cookie#*=}" | sha256sum | cut -d' ' -f1)" -D "uid=$uid" \
    -l --log-prefix="$logs" -f "$1" mirvak >"$2" 2>&1 || { cat "$2" >&2; exit 1; }
  # One line per transaction, its latency in microseconds third.
  local p99
  p99=$(cat "$logs".* | awk '{ print $3 }' | sort -n | awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2f", v[i] / 1000 }')
  rm -f "$logs".*
  awk -v p99="$p99" '/^tps = / { tps = $3 } /^number of failed transactions: / { failed = $5 }
       END { printf "%s %d %s\n", tps, failed, p99 }' "$2"
}
# The server answers /api/me from its one authentication statement.
person='u.id, u.username, u.email, u.created_at, u.ntfy_topic, u.is_admin, u.admin_source, u.disabled_at, u.password_hash IS NOT NULL, u.onboarding_dismissed_at IS NOT NULL, m.team_id, m.role'
{
  echo '\set now '"$(date +%s)"
  echo "SELECT c.id, c.last_used_at, $person FROM api_keys c JOIN users u ON u.id = c.user_id LEFT JOIN team_members m ON m.user_id = u.id WHERE c.key_hash = :keyhash AND (c.expires_at IS NULL OR c.expires_at > :now) AND u.disabled_at IS NULL ORDER BY m.team_id;"
} >"$work/me-key.sql"
{
  echo '\set now '"$(date +%s)"
  echo "SELECT c.id, c.last_seen_at, $person FROM sessions c JOIN users u ON u.id = c.user_id LEFT JOIN team_members m ON m.user_id = u.id WHERE c.token_hash = :sesshash AND c.expires_at > :now AND u.disabled_at IS NULL ORDER BY m.team_id;"
} >"$work/me-cookie.sql"

base=$(wrk_run "http://127.0.0.1:$ours_port/healthz" "$work/wrk-base.txt")
s0=$(sessions)
bykey=$(wrk_run "http://127.0.0.1:$ours_port/api/me" "$work/wrk-key.txt" "Authorization: Bearer $key")
s1=$(sessions)
bycookie=$(wrk_run "http://127.0.0.1:$ours_port/api/me" "$work/wrk-cookie.txt" "Cookie: $cookie")
s2=$(sessions)
refkey=$(pgbench_run "$work/me-key.sql" "$work/pgbench-key.txt")
refcookie=$(pgbench_run "$work/me-cookie.sql" "$work/pgbench-cookie.txt")
# The psql call that reads the count is itself one session.
opened_key=$((s1 - s0 - 1))
opened_cookie=$((s2 - s1 - 1))

echo
printf '%-22s %12s %8s %12s %8s %10s %8s %10s\n' request "req/s" "/healthz" p99 max failed "/pgbench" backends
read -r b_rps _ <<<"$base"
for r in "GET_/healthz $base - -" \
         "GET_/api/me_(API_key) $bykey ${refkey%% *} $opened_key" \
         "GET_/api/me_(cookie) $bycookie ${refcookie%% *} $opened_cookie"; do
  read -r name rps p99 bad max ref opened <<<"$r"
  awk -v n="${name//_/ }" -v rps="$rps" -v b="$b_rps" -v p="$p99" -v m="$max" -v bad="$bad" -v ref="$ref" \
      -v opened="$opened" 'BEGIN {
    printf "%-22s %12.0f %8.2f %10.2fms %6.0fms %8d %10s %8s\n", n, rps, (b > 0 ? rps / b : 0), p, m, bad,
      (ref == "-" ? "-" : sprintf("%.2f", rps / ref)), opened }'
done
# Failed answers are a finding, not noise: say what they were and what the
# server logged besides its request lines.
if awk -v a="$bykey" -v b="$bycookie" 'BEGIN { split(a, x, " "); split(b, y, " "); exit !(x[3] + y[3] > 0) }'; then
  echo "  warning: failed answers to GET /api/me; the server's request lines by status, and its other lines:" >&2
  awk '$0 ~ /"\/api\/me" / && $(NF-1) ~ /B$/ && $(NF-2) !~ /^2/ { n[$(NF-2)]++ } END { for (s in n) printf "    status %s: %d\n", s, n[s] }' \
    "$work/server.log" >&2
  grep -v '" [0-9][0-9][0-9] [0-9]*B ' "$work/server.log" | cut -d' ' -f3- | sort | uniq -c | sort -rn | head -n 5 | sed 's/^/    /' >&2
fi
read -r rk_tps rk_failed rk_p99 <<<"$refkey"
read -r rc_tps rc_failed rc_p99 <<<"$refcookie"
printf 'pgbench reference (-M prepared -c%s -j%s -T%s, same statements): API key %.0f tx/s p99 %sms, cookie %.0f tx/s p99 %sms (%s and %s failed)\n' \
  "$conns" "$threads" "${duration%s}" "$rk_tps" "$rk_p99" "$rc_tps" "$rc_p99" "$rk_failed" "$rc_failed"
echo "(/healthz: against GET /healthz on mirvak-server; /pgbench: against pgbench sending the same"
echo " statements; backends: database sessions started during the run; load average: $(cut -d' ' -f1-3 /proc/loadavg))"
