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
  curl
  prometheus-alertmanager
)
# Extra groups: "bench" adds the load generator and the reference web server.
for group in "$@"; do
  case "$group" in
    bench) want+=(wrk nginx-light postgresql-contrib) ;;
    *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
