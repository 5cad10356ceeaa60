#!/usr/bin/env bash
# Paging: time to page, the cost of a delivery pass, an escalation pass over
# many incidents, and time to page behind a hung ntfy server. The server,
# the notifier and an ntfy stand-in run in one driver process against a
# throwaway PostgreSQL cluster (bench/paging_bench.cpp), with
# pg_stat_statements loaded so that the driver can count the statements a
# pass sends (a count that does not depend on the machine's load).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

"$root/scripts/deps.sh" bench
"$root/scripts/build.sh" bench_paging

work=""
pg_cleanup_on_exit bench_cleanup

work=$(mktemp -d /tmp/mirvak-bench-paging.XXXXXX)

bench_statements_database

echo
echo "paging benchmark: $(nproc) cores (CPUs $(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)), server, notifier, ntfy stand-in and database on them"
"$build/bench/bench_paging" "$dsn" 2>"$work/driver.log" | sed 's/^/  /' || {
  tail -n 30 "$work/driver.log" >&2
  exit 1
}
