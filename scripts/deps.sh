#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the benchmarks need.
# Idempotent: only missing packages are installed, and apt-get update runs once
# and only when something is missing.
set -euo pipefail

want=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpq-dev postgresql-15
  libssl-dev libcurl4-openssl-dev libfmt-dev libcrypt-dev
  libgtest-dev libgmock-dev
  libqrencode-dev
  # The console's files are compressed at build time (gzip is always there);
  # the static handler's tests decode them.
  brotli libbrotli-dev zlib1g-dev
  # Rotations' hand-offs in their own zones (the system's tz database).
  libhowardhinnant-date-dev tzdata
  # The calendar feed's tests read it with a real iCalendar parser.
  python3-icalendar
  # The fuzzing header alone, so that every test run replays the fuzz corpora.
  libclang-rt-14-dev
  curl
  # A real mail server for the e-mail tests: each test runs its own exim
  # (own configuration, spool and port) in the foreground; no other MTA is
  # replaced, and the system daemon the package may start is never used.
  exim4-daemon-light
  # The terminal client's full-screen view is driven in it by the tests.
  tmux
  prometheus-alertmanager
  prometheus-cpp-dev prometheus
  chromium
  # Moves the tests' clocks to awkward instants (make test-dates, and the
  # date-sensitive tests in every make test).
  faketime
  # make deb and its tests: the package's checker, the unit verifier
  # (systemd-analyze) and the system user the package creates.
  lintian systemd adduser
)
# node and npm for the browser tests, unless they are already there (a node
# from elsewhere brings its own npm, which Debian's npm package conflicts with).
command -v node >/dev/null || want+=(nodejs)
command -v npm >/dev/null || want+=(npm)
# Extra groups: "bench" adds the load generator, the reference web server,
# jq (bench/detail.sh reads answers with it) and perf (to see where the time
# of a benchmark goes); "format" the C++ formatter.
for group in "$@"; do
  case "$group" in
    bench) want+=(wrk nginx-light postgresql-contrib jq linux-perf) ;;
    fuzz) want+=(clang-14 libfuzzer-14-dev) ;;
    format) want+=(clang-format-14) ;;
    *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The browser tests' node packages (playwright-core drives Debian's chromium,
# axe-core checks the screens), pinned by tests/package-lock.json. npm ci
# leaves its own copy of the lock file in node_modules: newer lock, new install.
npm_packages() {
  local tests
  tests=$(cd "$(dirname "$0")/../tests" && pwd)
  if [[ ! -f $tests/node_modules/.package-lock.json || $tests/package-lock.json -nt $tests/node_modules/.package-lock.json ]]; then
    echo "deps.sh: npm ci in tests/" >&2
    (cd "$tests" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  npm_packages
  exit 0
fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Another apt or dpkg run (an unattended upgrade, a colleague's install)
# holds the lock for a while: wait for it instead of failing at once. apt
# waits for the dpkg lock itself; the package lists' lock (update) it does
# not, so update is retried while that lock is what stops it.
lock_timeout=${APT_LOCK_TIMEOUT:-600}
lock_wait=(-o DPkg::Lock::Timeout="$lock_timeout")
deadline=$((SECONDS + lock_timeout))
until out=$($sudo apt-get "${lock_wait[@]}" update -qq 2>&1); do
  if ! grep -q 'Could not get lock\|Unable to lock' <<<"$out" || (( SECONDS >= deadline )); then
    printf '%s\n' "$out" >&2
    exit 1
  fi
  echo "deps.sh: another apt process holds the package lists, waiting" >&2
  sleep 3
done
[[ -z $out ]] || printf '%s\n' "$out" >&2
$sudo apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
npm_packages
