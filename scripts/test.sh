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

# MIRVAK_TEST_AT="2027-03-31 23:59:00 UTC" moves the clock of everything
# started from here on (PostgreSQL, the test programs, the servers they
# start, node) to that instant, by libfaketime with one offset for all so
# that they agree with each other; the build above keeps the real clock.
# The monotonic clock stays real: time-outs and sleeps are unchanged (and
# without libfaketime's fix-up of monotonic waits, which makes chromium
# crawl). Known limit: a PostgreSQL backend that waits (a lock, a sleep)
# misses its own timers under libfaketime, so deadlock and lock time-outs
# are not detected; the one test that needs that skips itself.
if [[ -n ${MIRVAK_TEST_AT:-} ]]; then
  faketime_lib=$(dpkg -L libfaketime 2>/dev/null | grep '/libfaketime\.so\.1$' | head -n1)
  [[ -n $faketime_lib ]] || { echo "test.sh: libfaketime is not installed (scripts/deps.sh)" >&2; exit 2; }
  at=$(date -u -d "$MIRVAK_TEST_AT" +%s) || { echo "test.sh: MIRVAK_TEST_AT: not a date: $MIRVAK_TEST_AT" >&2; exit 2; }
  offset=$(( at - $(date -u +%s) ))
  (( offset < 0 )) && sign="" || sign="+"
  export FAKETIME="$sign$offset" FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME_FORCE_MONOTONIC_FIX=0
  export LD_PRELOAD="$faketime_lib${LD_PRELOAD:+:$LD_PRELOAD}"
  echo "test.sh: clocks moved to $(date -u -d "@$at" '+%F %T') UTC (offset ${sign}${offset} s)" >&2
fi

trap 'pg_throwaway_stop' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
pg_throwaway_start

export MIRVAK_TEST_PG="$PG_ADMIN_DSN"
# Far from UTC on purpose, like the cluster: local-zone mistakes show.
# MIRVAK_TEST_TZ picks another zone (make test-dates runs one far west too).
export TZ=${MIRVAK_TEST_TZ:-Pacific/Kiritimati}

# Tests mostly wait on the database and on sockets, so run more than one per core.
jobs=${TEST_JOBS:-$(( $(nproc) * 2 ))}
(( jobs >= 4 )) || jobs=4

status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" || status=$?

# A full run goes on with the tests that once depended on the day, again at
# ten seconds to the end of a month that ends mid-week, on a cluster of their
# own: a test that reads today from the machine's clock fails here, not on
# the one day of the month it meets (make test-dates tries every instant).
# MIRVAK_DATE_RERUN=0 leaves it out.
date_sensitive='^(browser\.(team|screens|signin|checklist)|cli\.|e2e\.)'
if (( $# == 0 )) && [[ -z ${MIRVAK_TEST_AT:-} && ${MIRVAK_DATE_RERUN:-1} != 0 ]]; then
  echo "test.sh: the day-sensitive tests again at a month's end" >&2
  MIRVAK_TEST_AT="2027-03-31 23:59:50 UTC" "$root/scripts/test.sh" -R "$date_sensitive" || status=$?
fi
exit "$status"
