#!/usr/bin/env bash
# Local PostgreSQL clusters for development, tests and benchmarks.
#
# Sourced by scripts/run.sh, scripts/test.sh and bench/*.sh for its functions:
#   pg_throwaway_start / pg_throwaway_stop   a fast, disposable cluster in a
#                                            fresh /tmp directory (tests, benches)
#   pg_dev_start / pg_dev_stop               the developer cluster that keeps
#                                            its data between runs (make run)
#   pg_cleanup_on_exit CMD                   runs CMD however the script ends
# Run directly, it manages the developer cluster by hand:
#   scripts/pg.sh start    start it in the background and print its DSNs
#   scripts/pg.sh stop     stop it (fast shutdown)
#   scripts/pg.sh status   say whether it runs, and where
#
# Every cluster listens on 127.0.0.1 only (plus a unix socket in its own
# directory) with trust authentication: acceptable for a developer machine
# because nothing outside this host can reach it. Run as root, initdb and
# postgres run as the "postgres" user, in a directory that user owns.

PG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# pg_cleanup_on_exit CMD: runs CMD (a cleanup that stops clusters and
# servers) when the script exits, and turns Ctrl-C, TERM and HUP into such
# an exit (status 130, 143, 129) so that no cluster outlives its script. A
# second signal during the cleanup is ignored: it would cut the cleanup short.
pg_cleanup_on_exit() {
  # shellcheck disable=SC2064  # CMD is fixed now, on purpose
  trap "trap '' INT TERM HUP; $1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

pg_log() { echo "pg: $*" >&2; }

# Debian keeps the server binaries off PATH, under /usr/lib/postgresql/<v>/bin.
pg_bindir() {
  if [[ -n ${PG_BINDIR:-} ]]; then
    echo "$PG_BINDIR"
    return
  fi
  local d
  d=$(pg_config --bindir 2>/dev/null || true)
  if [[ -z $d || ! -x $d/postgres ]]; then
    d=""
    for c in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
      if [[ -x $c/postgres ]]; then d=$c; break; fi
    done
  fi
  if [[ -z $d ]]; then
    pg_log "no PostgreSQL server binaries found (run scripts/deps.sh)"
    return 1
  fi
  PG_BINDIR=$d
  echo "$d"
}

pg_is_root() { [[ $(id -u) -eq 0 ]]; }

# PG_OWNER: the command prefix that runs a program as the cluster's owner:
# setpriv to the postgres user when we are root (postgres refuses to run as
# root), else nothing. setpriv and env exec in place, so a backgrounded call
# keeps the server's own PID in $!. Under a moved clock (scripts/test.sh)
# every libfaketime process shares a segment with its children, and one made
# by root is closed to the postgres user: the owner's programs start afresh.
pg_owner_prefix() {
  PG_OWNER=()
  pg_is_root || return 0
  if [[ -n ${FAKETIME:-} && -n ${LD_PRELOAD:-} ]]; then
    PG_OWNER=(env -u LD_PRELOAD -u FAKETIME_SHARED setpriv --reuid=postgres --regid=postgres --init-groups
              env "LD_PRELOAD=$LD_PRELOAD")
  else
    PG_OWNER=(setpriv --reuid=postgres --regid=postgres --init-groups)
  fi
}

# Runs a command as the cluster's owner.
pg_as_owner() {
  pg_owner_prefix
  "${PG_OWNER[@]}" "$@"
}

# Gives the directory to the cluster's owner when we are root.
pg_own() {
  if pg_is_root; then chown -R postgres:postgres "$@"; fi
}

# A TCP port on 127.0.0.1 that is free right now, chosen by the kernel.
# Another process could take it before we bind it: callers retry on failure.
pg_free_port() {
  perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0,
                                  Proto => "tcp", Listen => 1) or die "free port: $!\n";
    print $s->sockport, "\n";'
}

# True while the process exists and is not a zombie.
pg_alive() {
  local state
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

# initdb <datadir> [initdb options...] when the directory holds no cluster yet.
pg_init() {
  local data=$1; shift
  [[ -f $data/PG_VERSION ]] && return 0
  local bindir; bindir=$(pg_bindir)
  local log; log=$(dirname "$data")/initdb.log
  if ! (cd / && pg_as_owner "$bindir/initdb" -D "$data" -A trust -U postgres -E UTF8 \
          --no-locale --no-instructions "$@") >"$log" 2>&1; then
    pg_log "initdb failed:"
    tail -n 20 "$log" >&2
    return 1
  fi
}

# pg_launch <datadir> <socketdir> <port> <logfile> [-c name=value...]
# Starts the postmaster as a background child of this shell and waits until it
# accepts connections. Sets PG_PID. The postmaster gets a process group of its
# own so that a Ctrl-C on the terminal reaches the server and the tests first;
# the caller stops the cluster afterwards with pg_stop_pid.
pg_launch() {
  local data=$1 sock=$2 port=$3 log=$4; shift 4
  local bindir; bindir=$(pg_bindir)
  local opts=(-D "$data" -c listen_addresses=127.0.0.1 -c "port=$port"
              -c "unix_socket_directories=$sock" "$@")
  pg_owner_prefix
  set -m
  (cd / && exec "${PG_OWNER[@]}" "$bindir/postgres" "${opts[@]}") </dev/null >>"$log" 2>&1 &
  PG_PID=$!
  set +m
  local i
  for ((i = 0; i < 600; i++)); do
    if ! pg_alive "$PG_PID"; then
      wait "$PG_PID" 2>/dev/null || true
      PG_PID=""
      return 1
    fi
    if "$bindir/pg_isready" -q -h 127.0.0.1 -p "$port" -U postgres -d postgres; then
      return 0
    fi
    sleep 0.1
  done
  pg_log "postgres did not accept connections within 60 s"
  pg_stop_pid "$PG_PID"
  PG_PID=""
  return 1
}

# Fast shutdown: SIGINT makes the postmaster end every session and stop at
# once (SIGTERM would wait for every client to leave). Falls back to an
# immediate shutdown if that takes more than 30 s.
pg_stop_pid() {
  local pid=$1 i
  [[ -n $pid ]] || return 0
  kill -INT "$pid" 2>/dev/null || true
  for ((i = 0; i < 300; i++)); do
    pg_alive "$pid" || break
    sleep 0.1
  done
  if pg_alive "$pid"; then
    pg_log "postgres $pid ignored the fast shutdown; stopping it immediately"
    kill -QUIT "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# pg_launch on a kernel-chosen port, retrying if another process took it.
pg_launch_free() {
  local data=$1 sock=$2 log=$3; shift 3
  local attempt
  for _ in 1 2 3 4 5; do
    PG_PORT=$(pg_free_port)
    if pg_launch "$data" "$sock" "$PG_PORT" "$log" "$@"; then
      return 0
    fi
    grep -q 'could not bind\|could not create any TCP/IP sockets' "$log" || break
  done
  pg_log "postgres failed to start:"
  tail -n 20 "$log" >&2
  return 1
}

# ---------------------------------------------------------------------------
# Throwaway cluster: a fresh directory under /tmp, tuned for speed (no
# durability needed), with the time zone far from UTC (+14) so that code
# reading the local zone instead of UTC shows up in the tests.
# Sets PG_TMP, PG_PID, PG_PORT and PG_ADMIN_DSN.

pg_throwaway_start() {
  PG_TMP=$(mktemp -d /tmp/mirvak-pg.XXXXXX)
  pg_own "$PG_TMP"
  pg_init "$PG_TMP/data" --no-sync
  pg_launch_free "$PG_TMP/data" "$PG_TMP" "$PG_TMP/postgres.log" \
    -c fsync=off -c full_page_writes=off -c synchronous_commit=off \
    -c timezone=Pacific/Kiritimati -c max_connections=500
  PG_ADMIN_DSN="host=127.0.0.1 port=$PG_PORT user=postgres dbname=postgres"
}

# Safe to call more than once and after a failed start.
pg_throwaway_stop() {
  if [[ -n ${PG_PID:-} ]]; then
    pg_stop_pid "$PG_PID"
    PG_PID=""
  fi
  if [[ -n ${PG_TMP:-} && -d $PG_TMP ]]; then
    rm -rf -- "$PG_TMP"
  fi
  PG_TMP=""
}

# ---------------------------------------------------------------------------
# Developer cluster: keeps its data between runs. Under .data/pg of the clone
# for a normal user; as root under /var/lib/mirvak (one per clone), since the
# postgres user cannot reach a clone under /root. MIRVAK_PG_DIR overrides the
# place, MIRVAK_PG_PORT the port (default: a free one on every start).
#   <dir>/data      the cluster
#   <dir>/run       its unix socket
#   <dir>/postgres.log

pg_dev_dir() {
  if [[ -n ${MIRVAK_PG_DIR:-} ]]; then
    echo "$MIRVAK_PG_DIR"
  elif pg_is_root; then
    echo "/var/lib/mirvak/pg-$(printf '%s' "$PG_ROOT" | cksum | cut -d' ' -f1)"
  else
    echo "$PG_ROOT/.data/pg"
  fi
}

pg_dev_prepare() {
  PG_DIR=$(pg_dev_dir)
  local parent; parent=$(dirname "$PG_DIR")
  # The postgres user must be able to pass through the parent.
  [[ -d $parent ]] || mkdir -p -m 755 "$parent"
  mkdir -p "$PG_DIR/run"
  if pg_is_root; then
    printf '%s\n' "$PG_ROOT" >"$PG_DIR/clone"
    chown postgres:postgres "$PG_DIR" "$PG_DIR/run"
    chmod 700 "$PG_DIR"
  fi
  # A unix socket path is limited to 107 bytes.
  if (( ${#PG_DIR} > 80 )); then
    pg_log "$PG_DIR is too long for a unix socket path; set MIRVAK_PG_DIR to a shorter directory"
    return 1
  fi
  pg_init "$PG_DIR/data"
}

# Prints the port of the developer cluster if its postmaster is running.
pg_dev_running_port() {
  local pidfile; pidfile=$(pg_dev_dir)/data/postmaster.pid
  [[ -r $pidfile ]] || return 1
  local pid port
  pid=$(sed -n 1p "$pidfile")
  port=$(sed -n 4p "$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] && pg_alive "$pid" || return 1
  [[ $(cat "/proc/$pid/comm" 2>/dev/null) == postgres ]] || return 1
  echo "$port"
}

# Starts the developer cluster as a child of this shell (PG_PID, PG_PORT),
# and creates the database "mirvak" on first use.
pg_dev_start() {
  pg_dev_prepare
  local log=$PG_DIR/postgres.log
  if [[ -n ${MIRVAK_PG_PORT:-} ]]; then
    PG_PORT=$MIRVAK_PG_PORT
    if ! pg_launch "$PG_DIR/data" "$PG_DIR/run" "$PG_PORT" "$log"; then
      pg_log "postgres failed to start on port $PG_PORT:"
      tail -n 20 "$log" >&2
      return 1
    fi
  else
    pg_launch_free "$PG_DIR/data" "$PG_DIR/run" "$log"
  fi
  pg_dev_create_db "$PG_PORT"
}

pg_dev_create_db() {
  local port=$1 bindir; bindir=$(pg_bindir)
  local have
  have=$("$bindir/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -tA \
           -c "SELECT 1 FROM pg_database WHERE datname = 'mirvak'")
  if [[ $have != 1 ]]; then
    "$bindir/createdb" -h 127.0.0.1 -p "$port" -U postgres mirvak
  fi
}

pg_dev_stop() {
  if [[ -n ${PG_PID:-} ]]; then
    pg_stop_pid "$PG_PID"
    PG_PID=""
  fi
}

pg_dev_dsn() { echo "host=127.0.0.1 port=$1 user=postgres dbname=${2:-mirvak}"; }

# ---------------------------------------------------------------------------

pg_main() {
  set -euo pipefail
  case "${1:-}" in
    start)
      local port
      if port=$(pg_dev_running_port); then
        pg_log "already running on port $port"
      else
        pg_dev_start
        port=$PG_PORT
        disown "$PG_PID" 2>/dev/null || true
      fi
      echo "export MIRVAK_DB_DSN='$(pg_dev_dsn "$port")'"
      echo "export MIRVAK_TEST_PG='$(pg_dev_dsn "$port" postgres)'"
      ;;
    stop)
      local pid pidfile; pidfile=$(pg_dev_dir)/data/postmaster.pid
      if ! pg_dev_running_port >/dev/null; then
        pg_log "not running"
        return 0
      fi
      pid=$(sed -n 1p "$pidfile")
      kill -INT "$pid"
      local i
      for ((i = 0; i < 300; i++)); do
        pg_alive "$pid" || { pg_log "stopped"; return 0; }
        sleep 0.1
      done
      pg_log "postgres $pid is still running"
      return 1
      ;;
    status)
      local port
      if port=$(pg_dev_running_port); then
        echo "running: $(pg_dev_dir) on 127.0.0.1:$port"
      else
        echo "stopped: $(pg_dev_dir)"
        return 1
      fi
      ;;
    *)
      echo "usage: scripts/pg.sh start|stop|status" >&2
      return 2
      ;;
  esac
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  pg_main "$@"
fi
