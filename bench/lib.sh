# Shared steps of the benchmark scripts, sourced with $root (the clone) set:
# sets $build (the build directory, BUILD_DIR) and brings in scripts/pg.sh.
# The steps below also want $work (a scratch folder).
build=${BUILD_DIR:-build}
[[ $build == /* ]] || build=$root/$build
# shellcheck source=scripts/pg.sh
source "$root/scripts/pg.sh"

# bench_cleanup: the exit trap of a script that starts one server: stops it
# (server_pid) by PID, then the cluster, and removes $work.
bench_cleanup() {
  if [[ -n ${server_pid:-} ]]; then kill -INT "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  pg_throwaway_stop
  if [[ -n ${work:-} ]]; then rm -rf -- "$work"; fi
}

# bench_database: a throwaway cluster holding the database "mirvak". Sets
# bindir, dsn and the psql array (unaligned tuples, stops at an error).
bench_database() {
  pg_throwaway_start
  bindir=$(pg_bindir)
  "$bindir/createdb" -h 127.0.0.1 -p "$PG_PORT" -U postgres mirvak
  dsn="host=127.0.0.1 port=$PG_PORT user=postgres dbname=mirvak"
  psql=("$bindir/psql" -h 127.0.0.1 -p "$PG_PORT" -U postgres -d mirvak -qAtX -v ON_ERROR_STOP=1)
}

# bench_statements_database: bench_database, restarted once with
# pg_stat_statements loaded (it can only be loaded at start) and with the
# settings it was started with; the extension is created in "mirvak".
bench_statements_database() {
  local pg_settings pg_opts s
  bench_database
  mapfile -t pg_settings < <("${psql[@]}" -c "SELECT name || '=' || current_setting(name) FROM pg_settings
    WHERE source = 'command line' AND name NOT IN ('port', 'listen_addresses', 'unix_socket_directories')")
  pg_opts=(-c shared_preload_libraries=pg_stat_statements -c pg_stat_statements.max=1000)
  for s in "${pg_settings[@]}"; do pg_opts+=(-c "$s"); done
  pg_stop_pid "$PG_PID"
  PG_PID=""
  pg_launch "$PG_TMP/data" "$PG_TMP" "$PG_PORT" "$PG_TMP/postgres.log" "${pg_opts[@]}" || {
    echo "bench: PostgreSQL did not restart with pg_stat_statements:" >&2
    tail -n 20 "$PG_TMP/postgres.log" >&2
    exit 1
  }
  "${psql[@]}" -c 'CREATE EXTENSION pg_stat_statements'
}

# came_up <what> <url> <pid> <log>: until the URL answers, at most 30 s;
# otherwise the end of the log, and the run ends.
came_up() {
  local i
  for ((i = 0; i < 300; i++)); do
    curl -fso /dev/null "$2" && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: $1 did not come up:" >&2
  tail -n 20 "$4" >&2
  exit 1
}
# pin_postgres <cpus>: the postmaster and every process it started so far;
# backends started later inherit the postmaster's affinity.
pin_postgres() {
  local pid
  taskset -a -cp "$1" "$PG_PID" >/dev/null
  for pid in $(ps -o pid= --ppid "$PG_PID"); do
    taskset -a -cp "$1" "$pid" >/dev/null 2>&1 || true  # it may have ended meanwhile
  done
}

# bench_start_server DSN: starts build/mirvak-server on a free loopback port
# with a clean MIRVAK_ environment and waits for /healthz. Sets port and
# server_pid; the server's log goes to $work/server.log.
bench_start_server() {
  local dsn=$1 v
  while IFS= read -r v; do unset "$v"; done < <(compgen -e | grep '^MIRVAK_' || true)
  port=$(pg_free_port)
  MIRVAK_ADDR=127.0.0.1:$port MIRVAK_DB_DSN="$dsn" "$build/mirvak-server" 2>"$work/server.log" </dev/null &
  server_pid=$!
  came_up mirvak-server "http://127.0.0.1:$port/healthz" "$server_pid" "$work/server.log"
}

# bench_team_integration: one team "bench" with an integration whose key we
# know (only its digest is stored). Needs the psql array. Sets key, team, integ.
bench_team_integration() {
  key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  team=$("${psql[@]}" -c "INSERT INTO teams (name) VALUES ('bench') RETURNING id")
  integ=$("${psql[@]}" -v key="$key" -v team="$team" <<'SQL'
INSERT INTO integrations (team_id, kind, name, key_hash)
VALUES (:team, 'alertmanager', 'bench', encode(sha256(convert_to(:'key', 'UTF8')), 'hex')) RETURNING id;
SQL
  )
}
