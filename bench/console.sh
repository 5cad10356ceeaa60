#!/usr/bin/env bash
# The console's budgets in headless chromium against the real server, over
# 50 incidents: the bytes a cold and a warm load take on the wire, and the
# time from navigation to the queue's first row on loopback and on an
# emulated slow 4G link (tests/browser/time_to_data.js).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
[[ $build == /* ]] || build=$root/$build
# shellcheck source=scripts/pg.sh
source "$root/scripts/pg.sh"

"$root/scripts/deps.sh"
"$root/scripts/build.sh" mirvak-server

pg_cleanup_on_exit 'pg_throwaway_stop'
pg_throwaway_start
export MIRVAK_TEST_PG="$PG_ADMIN_DSN"
export MIRVAK_SERVER_BIN="$build/mirvak-server"
cd "$root/tests" && node browser/time_to_data.js
