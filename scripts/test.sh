#!/usr/bin/env bash
# make test: installs what is missing, builds everything, then runs the whole
# test suite (or the ctest selection given as arguments, e.g. -R '^http\.')
# against one throwaway PostgreSQL cluster that lives exactly as long as the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
[[ $build == /* ]] || build=$root/$build
# shellcheck source=scripts/pg.sh
source "$root/scripts/pg.sh"

"$root/scripts/deps.sh"
# BUILD_TARGETS (space-separated) builds only those, for a selection of tests.
# shellcheck disable=SC2086
"$root/scripts/build.sh" ${BUILD_TARGETS:-}

trap 'pg_throwaway_stop' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
pg_throwaway_start

export MIRVAK_TEST_PG="$PG_ADMIN_DSN"
# Far from UTC on purpose, like the cluster: local-zone mistakes show.
export TZ=Pacific/Kiritimati

# Tests mostly wait on the database and on sockets, so run more than one per core.
jobs=${TEST_JOBS:-$(( $(nproc) * 2 ))}
(( jobs >= 4 )) || jobs=4

status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" || status=$?
exit "$status"
