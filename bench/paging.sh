#!/usr/bin/env bash
# Paging: time to page, the cost of a delivery pass, an escalation pass over
# many incidents, and time to page behind a hung ntfy server. The server,
# the notifier and an ntfy stand-in run in one driver process against a
# throwaway PostgreSQL cluster (bench/paging_bench.cpp).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
[[ $build == /* ]] || build=$root/$build
# shellcheck source=scripts/pg.sh
source "$root/scripts/pg.sh"

"$root/scripts/deps.sh" bench
"$root/scripts/build.sh" bench_paging

work=""
cleanup() {
  pg_throwaway_stop
  if [[ -n $work ]]; then rm -rf -- "$work"; fi
}
pg_cleanup_on_exit cleanup

work=$(mktemp -d /tmp/mirvak-bench-paging.XXXXXX)

pg_throwaway_start
"$(pg_bindir)/createdb" -h 127.0.0.1 -p "$PG_PORT" -U postgres mirvak

echo
echo "paging benchmark: $(nproc) cores (CPUs $(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)), server, notifier, ntfy stand-in and database on them"
"$build/bench/bench_paging" "host=127.0.0.1 port=$PG_PORT user=postgres dbname=mirvak" 2>"$work/driver.log" | sed 's/^/  /' || {
  tail -n 30 "$work/driver.log" >&2
  exit 1
}
