#!/usr/bin/env bash
# HTTP throughput and tail latency of mirvak-server against references
# measured in the same run on the same machine, so the ratios mean something
# even where the absolute numbers do not.
#
# Each core set runs as the fair set-up: our server, its PostgreSQL and nginx
# (worker_processes = the set's core count) pinned to the same cores with
# taskset, and the load generators (wrk, pgbench) pinned to the other cores.
# The sets are 2 cores and half of the cores this script may use; on fewer
# than 4 cores there is one set and everything shares those cores.
#
# Per set:
#   GET /healthz and GET /js/app.js on our server and on nginx serving the
#   same bytes (both log every request to a file);
#   GET /api/me with an API key and with a session cookie, against "the
#   limit" of an authenticated read on those cores: what PostgreSQL alone
#   and nginx alone reach there, combined,
#     1 / (1 / pgbench tx/s of the statements one request sends
#          + 1 / nginx req/s for one exchange (GET /healthz)).
#   The statements are the ones the server really sent: their texts and
#   parameters as PostgreSQL logged them for one request, their count per
#   request from pg_stat_statements over the whole wrk run.
# Takes about three minutes once the build is up to date.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

conns=64 duration=10s
paths=(/healthz /js/app.js)

"$root/scripts/deps.sh" bench
"$root/scripts/build.sh" mirvak-server

work="" server_pid="" nginx_pid=""
cleanup() {
  # Children first, by PID, then the database they talk to.
  if [[ -n $nginx_pid ]]; then stop_pid TERM "$nginx_pid"; fi
  bench_cleanup
}
pg_cleanup_on_exit cleanup

work=$(mktemp -d /tmp/mirvak-bench.XXXXXX)
# nginx workers drop root privileges; they must be able to read the files.
chmod 755 "$work"

# ---- cores ------------------------------------------------------------------

# The CPUs this script may run on (its affinity), one per line.
cpu_list() {
  local spec part a b
  spec=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
  IFS=, read -ra parts <<<"$spec"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      a=${part%-*} b=${part#*-}
      seq "$a" "$b"
    else
      echo "$part"
    fi
  done
}
mapfile -t cpus < <(cpu_list)
ncpus=${#cpus[@]}
join_cpus() { local IFS=,; echo "$*"; }
shared=0
if ((ncpus < 4)); then
  shared=1
  sets=("$ncpus")
else
  sets=(2)
  ((ncpus / 2 > 2)) && sets+=($((ncpus / 2)))
fi

# ---- database ---------------------------------------------------------------

bench_statements_database

# ---- servers ----------------------------------------------------------------

# stop_pid <signal> <pid>: and waits for it.
stop_pid() {
  kill -"$1" "$2" 2>/dev/null || true
  wait "$2" 2>/dev/null || true
}

# A controlled environment: only the address and the database.
while IFS= read -r v; do unset "$v"; done < <(compgen -e | grep '^MIRVAK_' || true)
ours_port=$(pg_free_port)
nginx_port=$(pg_free_port)

# start_ours <cpus> <log>: the server pinned to the CPUs, its request log on
# standard error, kept in a file.
start_ours() {
  MIRVAK_ADDR=127.0.0.1:$ours_port MIRVAK_DB_DSN="$dsn" \
    taskset -c "$1" "$build/mirvak-server" 2>"$2" </dev/null &
  server_pid=$!
  came_up mirvak-server "http://127.0.0.1:$ours_port/healthz" "$server_pid" "$2"
}
stop_ours() {
  stop_pid INT "$server_pid"
  server_pid=""
}

# nginx: the same files, the same health body, an access log.
mkdir -p "$work/root" "$work/nginx"
cp -R "$root/src/web/static/." "$work/root/"
printf '{"status":"ok"}\n' >"$work/root/healthz"
chmod -R go+rX "$work/root"
# start_nginx <cpus> <workers>
start_nginx() {
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $2;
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
  taskset -c "$1" nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    -g 'daemon off;' </dev/null &
  nginx_pid=$!
  came_up nginx "http://127.0.0.1:$nginx_port/healthz" "$nginx_pid" "$work/nginx/error.log"
}
stop_nginx() {
  stop_pid TERM "$nginx_pid"
  nginx_pid=""
}

# ---- load -------------------------------------------------------------------

# wrk_run <url> <out> [header]: prints "<requests/s> <p99 in ms> <non-2xx+errors> <max in ms> <requests>".
wrk_run() {
  local hdr=()
  [[ -n ${3:-} ]] && hdr=(-H "$3")
  timeout 60 taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"$duration" --latency "${hdr[@]}" "$1" >"$2"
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
    / requests in /     { n = $1 }
    /Non-2xx or 3xx/    { bad += $NF }
    /Socket errors:/    { gsub(/,/, ""); bad += $4 + $6 + $8 + $10 }
    END { printf "%s %.3f %d %.3f %d\n", rps, p99, bad, max, n }' "$2"
}

bindir=$(pg_bindir)
# Backends started on the database so far (each psql call is one more).
# A backend reports its start once idle for a second, or when it ends.
sessions() { sleep 2; "${psql[@]}" -c "SELECT sessions FROM pg_stat_database WHERE datname = 'mirvak'"; }
# Statements sent to the database "mirvak" since the last reset, by anyone
# but psql (which reads and resets them).
statements() {
  "${psql[@]}" -c "SELECT COALESCE(sum(s.calls), 0) FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid
    WHERE d.datname = 'mirvak' AND s.query NOT LIKE '%pg_stat_statements%' AND s.query NOT LIKE '%pg_stat_database%'"
}
reset_statements() { "${psql[@]}" -c 'SELECT pg_stat_statements_reset()' >/dev/null; }

# logged_request <out.sql> <out.defs> <curl args...>: the statements one
# request sends, as PostgreSQL logs them (log_statement = all while it
# runs), turned into a pgbench script: each parameter a pgbench variable
# whose value is in out.defs ("name=value" per line). Prints their count.
logged_request() {
  local sql=$1 defs=$2 log=$PG_TMP/postgres.log from to
  shift 2
  curl -fso /dev/null "$@"  # a warm connection: nothing of its set-up is logged
  "${psql[@]}" -c "ALTER SYSTEM SET log_statement = 'all'" -c 'SELECT pg_reload_conf()' >/dev/null
  sleep 1
  from=$(stat -c %s "$log")
  curl -fso /dev/null "$@"
  to=$(stat -c %s "$log")
  "${psql[@]}" -c 'ALTER SYSTEM RESET log_statement' -c 'SELECT pg_reload_conf()' >/dev/null
  sleep 1
  tail -c +"$((from + 1))" "$log" | head -c "$((to - from))" | awk -v sql="$sql" -v defs="$defs" -v q="'" '
    function flush() {
      if (stmt == "") return
      n++
      # $10 before $1: the higher numbers first.
      for (k = np; k >= 1; k--) gsub("\\$" k, ":s" n "p" k, stmt)
      for (k = 1; k <= np; k++) print "s" n "p" k "=" pv[k] > defs
      print stmt ";" > sql
      stmt = ""; np = 0
    }
    # "$1 = '\''a'\'', $2 = NULL": values unquoted (doubled quotes undone).
    function params(s,   i, c, v, k) {
      np = 0
      while ((i = index(s, "$")) > 0) {
        s = substr(s, i + 1)
        k = s + 0
        s = substr(s, index(s, "= ") + 2)
        if (substr(s, 1, 1) != q) { pv[k] = ""; np = k; continue }
        v = ""; s = substr(s, 2)
        for (;;) {
          c = index(s, q)
          v = v substr(s, 1, c - 1)
          s = substr(s, c + 1)
          if (substr(s, 1, 1) != q) break
          v = v q; s = substr(s, 2)
        }
        pv[k] = v; np = k
      }
    }
    /LOG:  (statement|execute [^:]*): / {
      flush()
      sub(/.*LOG:  (statement|execute [^:]*): /, "")
      stmt = $0; inside = 1; next
    }
    /^\t/ && inside { sub(/^\t/, " "); stmt = stmt $0; next }
    /DETAIL:  parameters: / && inside { sub(/.*DETAIL:  parameters: /, ""); params($0); inside = 0; next }
    { inside = 0 }
    END { flush(); print n + 0 }'
}

# pgbench_run <script> <defs> <out>: prints "<transactions/s> <failed> <p99 in ms>".
pgbench_run() {
  local logs="$3.log" d defs=()
  while IFS= read -r d; do defs+=(-D "$d"); done <"$2"
  taskset -c "$load_cpus" "$bindir/pgbench" -h 127.0.0.1 -p "$PG_PORT" -U postgres -n -M prepared \
    -c "$conns" -j "$threads" -T "${duration%s}" "${defs[@]}" \
    -l --log-prefix="$logs" -f "$1" mirvak >"$3" 2>&1 || { cat "$3" >&2; exit 1; }
  # One line per transaction, its latency in microseconds third.
  local p99
  p99=$(cat "$logs".* | awk '{ print $3 }' | sort -n | awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2f", v[i] / 1000 }')
  rm -f "$logs".*
  awk -v p99="$p99" '/^tps = / { tps = $3 } /^number of failed transactions: / { failed = $5 }
       END { printf "%s %d %s\n", tps, failed, p99 }' "$3"
}

# ---- one core set -----------------------------------------------------------

key="" cookie="" summary=()
run_set() {
  local k=$1 tag=$1c
  local server_cpus
  if ((shared)); then
    server_cpus=$(join_cpus "${cpus[@]}") load_cpus=$server_cpus
  else
    server_cpus=$(join_cpus "${cpus[@]:0:k}") load_cpus=$(join_cpus "${cpus[@]:k}")
  fi
  local nload=$(( shared ? ncpus : ncpus - k ))
  threads=$(( nload < 8 ? nload : 8 ))
  pin_postgres "$server_cpus"
  start_ours "$server_cpus" "$work/server-$tag.log"
  start_nginx "$server_cpus" "$k"

  if [[ -z $key ]]; then
    local password="bench-password-$RANDOM$RANDOM"
    key=$(curl -fs -X POST "http://127.0.0.1:$ours_port/api/bootstrap" -H 'Content-Type: application/json' \
      -d "{\"username\":\"bench\",\"email\":\"bench@example.com\",\"password\":\"$password\"}" |
      sed -n 's/.*"key":"\([0-9a-f]*\)".*/\1/p')
    cookie=$(curl -fs -o /dev/null -D - -X POST "http://127.0.0.1:$ours_port/api/login" -H 'Content-Type: application/json' \
      -d "{\"username\":\"bench\",\"password\":\"$password\"}" |
      sed -n 's/^[Ss]et-[Cc]ookie: \(mirvak_session=[0-9a-f]*\).*/\1/p')
    if [[ -z $key || -z $cookie ]]; then
      echo "bench: could not bootstrap an account for the authenticated runs" >&2
      exit 1
    fi
  fi

  echo
  if ((shared)); then
    echo "== $k cores, shared by everything (fewer than 4 here): server, PostgreSQL, nginx (worker_processes $k), wrk -t$threads -c$conns -d$duration and pgbench on CPUs $server_cpus"
  else
    echo "== $k cores: server, its PostgreSQL and nginx (worker_processes $k) on CPUs $server_cpus; wrk -t$threads -c$conns -d$duration and pgbench on CPUs $load_cpus"
  fi

  # A benchmark of an error page would measure the wrong thing: both servers
  # must answer 200 with the same bytes.
  local p a b rows=() n_health=""
  for p in "${paths[@]}"; do
    a=$(curl -s -o "$work/ours.body" -w '%{http_code}' "http://127.0.0.1:$ours_port$p" || true)
    b=$(curl -s -o "$work/nginx.body" -w '%{http_code}' "http://127.0.0.1:$nginx_port$p" || true)
    if [[ $a != 200 || $b != 200 ]]; then
      echo "bench: skipping $p: mirvak-server answered $a, nginx $b" >&2
      continue
    elif ! cmp -s "$work/ours.body" "$work/nginx.body"; then
      echo "bench: skipping $p: the two bodies differ" >&2
      continue
    fi
    local ours theirs o_rps o_p99 o_bad n_rps n_p99 n_bad
    ours=$(wrk_run "http://127.0.0.1:$ours_port$p" "$work/wrk-ours.txt")
    theirs=$(wrk_run "http://127.0.0.1:$nginx_port$p" "$work/wrk-nginx.txt")
    read -r o_rps o_p99 o_bad _ <<<"$ours"
    read -r n_rps n_p99 n_bad _ <<<"$theirs"
    [[ $p == /healthz ]] && n_health=$n_rps
    rows+=("$p $o_rps $n_rps $o_p99 $n_p99 $o_bad $n_bad")
  done
  printf '%-22s %12s %12s %7s %10s %10s %7s  %s\n' request "ours req/s" "nginx req/s" ratio "ours p99" "nginx p99" ratio \
    "goal: >= 0.80, p99 <= 1.50"
  local r
  for r in "${rows[@]}"; do
    read -r p o_rps n_rps o_p99 n_p99 o_bad n_bad <<<"$r"
    local line
    line=$(awk -v p="GET $p" -v orps="$o_rps" -v nrps="$n_rps" -v op="$o_p99" -v np="$n_p99" 'BEGIN {
      x = (nrps > 0 ? orps / nrps : 0); y = (np > 0 ? op / np : 0)
      printf "%-22s %12.0f %12.0f %7.2f %8.2fms %8.2fms %7.2f  %s\n", p, orps, nrps, x, op, np, y,
        (x >= 0.8 && y <= 1.5 ? "holds" : "misses") }')
    echo "$line"
    summary+=("$k cores: GET $p ${line##* }")
    if (( o_bad || n_bad )); then
      echo "  warning: $p had $o_bad failed answers from mirvak-server and $n_bad from nginx" >&2
    fi
  done

  # The authenticated reads, each against its own limit.
  local name hdr out s0 s1 sent opened nst ref tps rfailed rp99 rps p99 bad max reqs
  printf '%-22s %10s %9s %7s %7s %11s %10s %10s %7s %9s\n' request "req/s" p99 max failed "statements" "pgbench" limit ratio backends
  for name in key cookie; do
    if [[ $name == key ]]; then hdr="Authorization: Bearer $key"; else hdr="Cookie: $cookie"; fi
    nst=$(logged_request "$work/me-$name-$tag.sql" "$work/me-$name-$tag.defs" \
      "http://127.0.0.1:$ours_port/api/me" -H "$hdr")
    s0=$(sessions)
    reset_statements
    out=$(wrk_run "http://127.0.0.1:$ours_port/api/me" "$work/wrk-$name.txt" "$hdr")
    sent=$(statements)
    s1=$(sessions)
    # The psql calls that read and reset the counts are sessions too.
    opened=$((s1 - s0 - 3))
    ref=$(pgbench_run "$work/me-$name-$tag.sql" "$work/me-$name-$tag.defs" "$work/pgbench-$name.txt")
    read -r rps p99 bad max reqs <<<"$out"
    read -r tps rfailed rp99 <<<"$ref"
    local label="GET /api/me (API key)"
    [[ $name == cookie ]] && label="GET /api/me (cookie)"
    local line
    line=$(awk -v n="$label" -v rps="$rps" -v p="$p99" -v m="$max" -v bad="$bad" -v sent="$sent" -v reqs="$reqs" \
        -v tps="$tps" -v ng="$n_health" -v opened="$opened" 'BEGIN {
      limit = (tps > 0 && ng > 0 ? 1 / (1 / tps + 1 / ng) : 0)
      x = (limit > 0 ? rps / limit : 0)
      printf "%-22s %10.0f %7.2fms %5.0fms %7d %11.2f %10.0f %10.0f %7.2f %9s  %s\n", n, rps, p, m, bad,
        (reqs > 0 ? sent / reqs : 0), tps, limit, x, opened, (x >= 0.8 && p < 10 ? "holds" : "misses") }')
    echo "$line"
    summary+=("$k cores: $label ${line##* }")
    if ((rfailed)); then echo "  warning: $rfailed pgbench transactions failed" >&2; fi
    echo "  $label sends $nst statements (logged for one request): pgbench p99 ${rp99}ms" \
         "over $(wc -l <"$work/me-$name-$tag.sql") statements per transaction"
  done
  echo "(statements: per request, from pg_stat_statements over the wrk run; limit: 1 / (1/pgbench + 1/nginx"
  echo " /healthz); goal: ratio >= 0.80, p99 < 10 ms; backends: database sessions started during the run)"

  # Failed answers are a finding, not noise: say what they were and what the
  # server logged besides its request lines.
  if grep -q '" [45][0-9][0-9] [0-9]*B ' "$work/server-$tag.log"; then
    echo "  warning: failed answers; the server's request lines by status, and its other lines:" >&2
    awk '$(NF-1) ~ /B$/ && $(NF-2) !~ /^[23]/ { n[$(NF-3) " " $(NF-2)]++ } END { for (s in n) printf "    %s: %d\n", s, n[s] }' \
      "$work/server-$tag.log" >&2
    grep -v '" [0-9][0-9][0-9] [0-9]*B ' "$work/server-$tag.log" | cut -d' ' -f3- | sort | uniq -c | sort -rn | head -n 5 | sed 's/^/    /' >&2
  fi
  stop_nginx
  stop_ours
}

echo
echo "http benchmark: $ncpus cores allowed (CPUs $(join_cpus "${cpus[@]}")); load average $(cut -d' ' -f1-3 /proc/loadavg)"
for k in "${sets[@]}"; do run_set "$k"; done
echo
echo "goals:"
printf '  %s\n' "${summary[@]}"
echo "(load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
