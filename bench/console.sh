#!/usr/bin/env bash
# The console's budgets: its size (HTML, style sheet and every module,
# uncompressed) and the time from navigation to the queue's first row in
# headless chromium against the real server, over 50 incidents.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
[[ $build == /* ]] || build=$root/$build
# shellcheck source=scripts/pg.sh
source "$root/scripts/pg.sh"

"$root/scripts/deps.sh"
"$root/scripts/build.sh" mirvak-server

static=$root/src/web/static
bytes=$(cat "$static"/index.html "$static"/app.css "$static"/js/*.js | wc -c)
echo "console size: $bytes bytes (budget 153600)"

pg_cleanup_on_exit 'pg_throwaway_stop'
pg_throwaway_start
export MIRVAK_TEST_PG="$PG_ADMIN_DSN"
export MIRVAK_SERVER_BIN="$build/mirvak-server"
cd "$root/tests" && node browser/time_to_data.js
