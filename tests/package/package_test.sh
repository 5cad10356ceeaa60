#!/usr/bin/env bash
# The Debian package that scripts/deb.sh made of this build (ctest's
# package.* entries; package.build makes it first):
#   package_test.sh lintian DEB   lintian finds no error
#   package_test.sh unit DEB      systemd-analyze verifies the unit and rates
#                                 its hardening
#   package_test.sh install DEB   dpkg -i on this machine: files, user,
#                                 permissions, the conffile kept across a
#                                 reinstall, the installed server answering
#                                 /healthz on a test database, then remove
#                                 and purge leaving nothing behind
# Exit 77 is a skip (ctest's SKIP_RETURN_CODE), with the reason printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
what=$1 deb=$2
[[ -f $deb ]] || { echo "no package at $deb (package.build makes it)"; exit 1; }

failed=0
check() {  # check <what> <command...>
  local name=$1; shift
  if "$@"; then echo "  ok: $name"; else echo "  FAILED: $name"; failed=1; fi
}
skip() { echo "skipped: $*"; exit 77; }

work=$(mktemp -d /tmp/mirvak-package-test.XXXXXX)
cleanups=()
cleanup() {
  local c
  for ((c = ${#cleanups[@]} - 1; c >= 0; c--)); do eval "${cleanups[c]}" || true; done
  rm -rf -- "$work"
}
trap cleanup EXIT

lintian_test() {
  command -v lintian >/dev/null || { echo "lintian is not installed (scripts/deps.sh installs it)"; exit 1; }
  # Root is only warned about; the package is read, not installed.
  local out status=0
  out=$(lintian --fail-on error --display-info "$deb" 2>&1 | grep -v 'running with root privileges') || status=$?
  printf '%s\n' "${out:-lintian: no tags}"
  check "lintian reports no error" test "$status" = 0
}

unit_test() {
  local x=$work/x unit
  dpkg-deb -x "$deb" "$x"
  unit=$x/lib/systemd/system/mirvak-server.service
  [[ -f $unit ]] || { echo "no unit in the package"; exit 1; }
  # Verified where the package put the program; the man page is checked
  # once installed (package.install).
  sed "s|^ExecStart=/usr/bin/|ExecStart=$x/usr/bin/|" "$unit" >"$work/mirvak-server.service"
  check "systemd-analyze verify" systemd-analyze verify --man=no "$work/mirvak-server.service"
  local rating exposure
  rating=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1 | grep 'Overall exposure level') || true
  echo "  $rating"
  exposure=$(grep -o '[0-9]*\.[0-9]' <<<"$rating" | head -1)
  # 10 is an unprotected service, 0 a fully confined one.
  check "hardening exposure ${exposure:-?} at most 2.0" awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }'
  local key
  for key in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes Restart=on-failure \
             User=mirvak EnvironmentFile=/etc/mirvak/mirvak.env KillSignal=SIGTERM; do
    check "$key" grep -qx "$key" "$unit"
  done
}

# dpkg with the arguments, waiting while another apt or dpkg run holds the
# lock (a colleague's install on a shared machine).
dpkg_waiting() {
  local out i
  for ((i = 0; i < 100; i++)); do
    if out=$(DEBIAN_FRONTEND=noninteractive dpkg "$@" 2>&1); then return 0; fi
    if ! grep -q 'lock' <<<"$out"; then printf '%s\n' "$out"; return 1; fi
    sleep 3
  done
  printf '%s\n' "$out"
  return 1
}

installed() { dpkg-query -W -f='${Status}' mirvak 2>/dev/null | grep -q 'ok installed'; }
stat_is() { [[ $(stat -c '%a %U:%G' "$1") == "$2" ]] || { echo "    $1: $(stat -c '%a %U:%G' "$1"), not $2"; return 1; }; }
absent() { [[ ! -e $1 && ! -L $1 ]] || { echo "    $1 is still there"; return 1; }; }
no_user() { ! getent passwd mirvak >/dev/null && ! getent group mirvak >/dev/null; }

install_test() {
  [[ $(id -u) == 0 ]] || skip "dpkg -i needs root (make test runs as root in CI)"
  [[ -n ${MIRVAK_TEST_PG:-} ]] || { echo "MIRVAK_TEST_PG is not set (run through make test)"; exit 1; }
  # One package test at a time on this machine, whichever clone runs it.
  exec 9>/run/lock/mirvak-package-test.lock
  flock -w 900 9 || { echo "another package test held the lock for 15 minutes"; exit 1; }
  installed && skip "the package mirvak is installed on this machine; the test leaves it alone (dpkg --purge mirvak lets it run)"
  getent passwd mirvak >/dev/null && skip "a user mirvak exists on this machine; the test's purge would remove it"
  # shellcheck source=scripts/pg.sh
  source "$root/scripts/pg.sh"
  local version
  psql=("$(pg_bindir)/psql" -X -q -v ON_ERROR_STOP=1 "$MIRVAK_TEST_PG")
  version=$(dpkg-deb -f "$deb" Version)

  cleanups+=("installed && dpkg_waiting --purge mirvak")
  dpkg_waiting -i "$deb" || { echo "dpkg -i failed"; exit 1; }
  echo "installed $(dpkg-query -W -f='${Package} ${Version}' mirvak)"
  check "the server, 0755 root" stat_is /usr/bin/mirvak-server "755 root:root"
  check "the terminal client, 0755 root" stat_is /usr/bin/mirvak "755 root:root"
  check "the unit, 0644 root" stat_is /lib/systemd/system/mirvak-server.service "644 root:root"
  check "the environment file, 0640 root:mirvak" stat_is /etc/mirvak/mirvak.env "640 root:mirvak"
  check "the environment file is a conffile" grep -q '/etc/mirvak/mirvak.env' <(dpkg-query -W -f='${Conffiles}' mirvak)
  check "the man pages" test -f /usr/share/man/man8/mirvak-server.8.gz -a -f /usr/share/man/man1/mirvak.1.gz
  check "the alerting rules and the dashboard" test -f /usr/share/mirvak/prometheus/mirvak-rules.yml -a -f /usr/share/mirvak/grafana/mirvak.json
  local pw
  pw=$(getent passwd mirvak) || pw=""
  echo "  user: $pw"
  IFS=: read -r _ _ uid gid _ home shell <<<"$pw"
  check "a system user mirvak" test -n "$pw" -a "${uid:-1000}" -lt 1000
  check "its own group" test "$(getent group mirvak | cut -d: -f3)" = "${gid:-x}"
  check "no home, no login" test "${home:-}" = /nonexistent -a "${shell:-}" = /usr/sbin/nologin
  check "systemd-analyze verify of the installed unit" systemd-analyze verify /lib/systemd/system/mirvak-server.service

  # A local edit survives a reinstall, and so do its owner and mode.
  echo 'MIRVAK_LOG_LEVEL=debug  # local edit' >>/etc/mirvak/mirvak.env
  dpkg_waiting -i "$deb" || { echo "the second dpkg -i failed"; exit 1; }
  check "a local edit of the environment file kept by a reinstall" grep -q 'local edit' /etc/mirvak/mirvak.env
  check "and its mode and group" stat_is /etc/mirvak/mirvak.env "640 root:mirvak"

  # The installed server, as the service user, on a database of its own.
  local db port pid answer
  db=mirvak_package_$$
  "${psql[@]}" -c "CREATE DATABASE $db"
  cleanups+=("\"\${psql[@]}\" -c 'DROP DATABASE IF EXISTS $db WITH (FORCE)'")
  port=$(pg_free_port)
  setpriv --reuid=mirvak --regid=mirvak --init-groups --no-new-privs -- \
    env -i MIRVAK_DB_DSN="${MIRVAK_TEST_PG/dbname=postgres/dbname=$db}" MIRVAK_ADDR="127.0.0.1:$port" \
    /usr/bin/mirvak-server </dev/null 2>"$work/server.log" &
  pid=$!
  cleanups+=("kill -KILL $pid 2>/dev/null; wait $pid 2>/dev/null")
  answer=""
  for ((i = 0; i < 300; i++)); do
    answer=$(curl -fs "http://127.0.0.1:$port/healthz") && break
    pg_alive "$pid" || break
    sleep 0.1
  done
  check "the installed server answers /healthz as the user mirvak" test "$answer" = '{"status":"ok"}'
  check "and /readyz (its database)" curl -fso /dev/null "http://127.0.0.1:$port/readyz"
  check "and reports the package's version" grep -q "\"$version\"\|\"v$version\"" <(curl -fs "http://127.0.0.1:$port/api/version")
  check "it runs as mirvak" test "$(ps -o user= -p "$pid" 2>/dev/null)" = mirvak
  kill -TERM "$pid" 2>/dev/null || true
  local rc=0
  wait "$pid" || rc=$?
  check "SIGTERM: exit status 0" test "$rc" = 0
  [[ $failed == 0 && $rc == 0 ]] || sed 's/^/    server: /' "$work/server.log" | tail -20

  dpkg_waiting --remove mirvak || { echo "dpkg --remove failed"; exit 1; }
  check "remove: the programs are gone" absent /usr/bin/mirvak-server
  check "remove: the environment file stays until purge" test -f /etc/mirvak/mirvak.env
  dpkg_waiting --purge mirvak || { echo "dpkg --purge failed"; exit 1; }
  check "purge: /etc/mirvak is gone" absent /etc/mirvak
  check "purge: the user and group are gone" no_user
  check "purge: no stat override left" test -z "$(dpkg-statoverride --list /etc/mirvak/mirvak.env)"
  check "purge: no unit link or mask left" test -z "$(find /etc/systemd/system -name 'mirvak-server*' 2>/dev/null)"
  check "purge: dpkg forgets the package" test -z "$(dpkg-query -W -f='${Status}' mirvak 2>/dev/null | grep -v not-installed)"
}

case "$what" in
  lintian) lintian_test ;;
  unit) unit_test ;;
  install) install_test ;;
  *) echo "usage: package_test.sh lintian|unit|install DEB" >&2; exit 2 ;;
esac
(( failed == 0 )) || exit 1
