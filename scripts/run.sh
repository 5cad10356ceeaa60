#!/usr/bin/env bash
# make run: installs what is missing, builds the server and starts it. Without
# MIRVAK_DB_DSN it first starts the developer PostgreSQL cluster (created on
# first use, reused afterwards) and stops it again when the server exits.
# Ctrl-C stops the server, then the cluster.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
[[ $build == /* ]] || build=$root/$build
# shellcheck source=scripts/pg.sh
source "$root/scripts/pg.sh"

"$root/scripts/deps.sh"
"$root/scripts/build.sh" mirvak-server

pg_cleanup_on_exit 'pg_dev_stop'

db="MIRVAK_DB_DSN from the environment"  # may hold a password: not shown
if [[ -z ${MIRVAK_DB_DSN:-} ]]; then
  if port=$(pg_dev_running_port); then
    # Started by hand (scripts/pg.sh start) or by another make run: use it
    # and leave it running.
    pg_log "using the running cluster in $(pg_dev_dir) on port $port"
    pg_dev_create_db "$port"
  else
    pg_dev_start
    port=$PG_PORT
    pg_log "cluster $PG_DIR started on 127.0.0.1:$port (log: $PG_DIR/postgres.log)"
  fi
  export MIRVAK_DB_DSN; MIRVAK_DB_DSN=$(pg_dev_dsn "$port")
  db=$MIRVAK_DB_DSN
fi

# Where the server listens, as a URL a browser on this machine can open.
addr=${MIRVAK_ADDR:-:8080}
host=${addr%:*}
case "$host" in
  "" | 0.0.0.0 | "[::]") host=localhost ;;
esac
url="http://$host:${addr##*:}"

cat <<MSG
mirvak-server will listen on $addr: $url
Database: $db
Create the first administrator (only once, on an empty database):
  curl -X POST $url/api/bootstrap -H 'Content-Type: application/json' -d '{"username":"admin","email":"admin@example.com","password":"..."}'
Ctrl-C stops the server and then the database.

MSG

# From here on Ctrl-C is the server's to handle: it shuts down gracefully and
# exits 0, then this script stops the cluster.
trap ':' INT
status=0
"$build/mirvak-server" || status=$?
exit "$status"
