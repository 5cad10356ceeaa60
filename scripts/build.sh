#!/usr/bin/env bash
# Configures the build directory (Ninja, RelWithDebInfo on first configure)
# and builds the given targets, or every target when none is given.
# BUILD_DIR picks the build directory (default: build, relative to the clone).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
[[ $build == /* ]] || build=$root/$build

configure=(cmake -S "$root" -B "$build" -G Ninja)
# Only on the first configure, so that a type chosen later by hand sticks.
[[ -f $build/CMakeCache.txt ]] || configure+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
"${configure[@]}" >/dev/null

if (( $# )); then
  cmake --build "$build" --target "$@"
else
  cmake --build "$build"
fi
