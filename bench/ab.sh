#!/usr/bin/env bash
# Two builds of mirvak-server against each other on one path, taking turns:
#   bench/ab.sh <reference binary> <candidate binary> [rounds]
# Each round runs the reference, then the candidate (the next round the
# other way round), with the server and its PostgreSQL pinned to the first
# AB_CORES (default 7) CPUs this script may use and wrk on the others.
# Prints each run's requests/s and p99 and the candidate/reference ratio of
# each pair, so a change is judged against a reference measured in the same
# minute on a machine that others may be loading.
# AB_PATH (default /api/me, with the bootstrap API key), AB_DURATION (10s),
# AB_CONNS (64).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

if (($# < 2)); then
  echo "usage: bench/ab.sh <reference binary> <candidate binary> [rounds]" >&2
  exit 2
fi
ref=$(realpath "$1") cand=$(realpath "$2") rounds=${3:-3}
cores=${AB_CORES:-7} path=${AB_PATH:-/api/me} duration=${AB_DURATION:-10s} conns=${AB_CONNS:-64}

work="" server_pid=""
pg_cleanup_on_exit bench_cleanup
work=$(mktemp -d /tmp/mirvak-ab.XXXXXX)

mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr , '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
if ((${#cpus[@]} <= cores)); then
  echo "bench: needs more than $cores CPUs (AB_CORES) to keep wrk apart" >&2
  exit 1
fi
join_cpus() { local IFS=,; echo "$*"; }
server_cpus=$(join_cpus "${cpus[@]:0:cores}") load_cpus=$(join_cpus "${cpus[@]:cores}")
nload=$((${#cpus[@]} - cores))
threads=$((nload < 8 ? nload : 8))
threads=$((threads < conns ? threads : conns))  # wrk wants a connection per thread at least

bench_database
pin_postgres "$server_cpus"

while IFS= read -r v; do unset "$v"; done < <(compgen -e | grep '^MIRVAK_' || true)
port=$(pg_free_port)
# start <binary>: pinned, its log in $work/server.log.
start() {
  MIRVAK_ADDR=127.0.0.1:$port MIRVAK_DB_DSN="$dsn" taskset -c "$server_cpus" "$1" 2>>"$work/server.log" </dev/null &
  server_pid=$!
  came_up mirvak-server "http://127.0.0.1:$port/healthz" "$server_pid" "$work/server.log"
}
stop() {
  kill -INT "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

start "$ref"
key=$(curl -fs -X POST "http://127.0.0.1:$port/api/bootstrap" -H 'Content-Type: application/json' \
  -d "{\"username\":\"bench\",\"email\":\"bench@example.com\",\"password\":\"bench-password-$RANDOM$RANDOM\"}" |
  sed -n 's/.*"key":"\([0-9a-f]*\)".*/\1/p')
stop
[[ -n $key ]] || { echo "bench: no API key from /api/bootstrap" >&2; exit 1; }

# run <binary>: "<requests/s> <p99 in ms>"
run() {
  start "$1"
  timeout 60 taskset -c "$load_cpus" wrk -t1 -c8 -d2s -H "Authorization: Bearer $key" \
    "http://127.0.0.1:$port$path" >/dev/null  # warm the database pool
  timeout 60 taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"$duration" --latency \
    -H "Authorization: Bearer $key" "http://127.0.0.1:$port$path" >"$work/wrk.txt"
  stop
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /s$/) return v * 1000
      return v + 0
    }
    /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx/ { bad += $NF }
    END { printf "%s %.2f %d\n", rps, p99, bad }' "$work/wrk.txt"
}

echo "== GET $path, server and PostgreSQL on CPUs $server_cpus, wrk -t$threads -c$conns -d$duration on CPUs $load_cpus"
printf '%-6s %14s %9s %14s %9s %7s\n' round "reference r/s" p99ms "candidate r/s" p99ms ratio
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then
    read -r a ap abad < <(run "$ref")
    read -r b bp bbad < <(run "$cand")
  else
    read -r b bp bbad < <(run "$cand")
    read -r a ap abad < <(run "$ref")
  fi
  ((abad + bbad == 0)) || echo "bench: non-2xx answers or errors: reference $abad, candidate $bbad" >&2
  printf '%-6s %14s %9s %14s %9s %7s\n' "$r" "$a" "$ap" "$b" "$bp" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", b / a }')"
done
