#!/usr/bin/env bash
# make fuzz: builds the libFuzzer targets with clang (ASan + UBSan) in their
# own build directory and runs each for FUZZ_SECONDS (default 600), growing
# its corpus under tests/fuzz/corpus/<name>/. Arguments pick targets by name
# (webhook_body ...); none runs them all. FUZZ_REPLAY=1 only replays each
# corpus once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-600}

"$root/scripts/deps.sh" fuzz

[[ -f $build/CMakeCache.txt ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DMIRVAK_FUZZ=ON -DMIRVAK_TESTS=OFF >/dev/null

names=("$@")
if (( ${#names[@]} == 0 )); then
  for src in "$root"/tests/fuzz/*_fuzz.cpp; do
    n=$(basename "$src" _fuzz.cpp)
    names+=("$n")
  done
fi
cmake --build "$build" --target "${names[@]/#/fuzz_}"

for n in "${names[@]}"; do
  corpus=$root/tests/fuzz/corpus/$n
  mkdir -p "$corpus"
  if [[ ${FUZZ_REPLAY:-} == 1 ]]; then
    echo "fuzz: replaying $n ($(ls "$corpus" | wc -l) inputs)"
    "$build/fuzz_$n" -runs=0 "$corpus"
  else
    echo "fuzz: $n for ${seconds}s"
    # New inputs go to a scratch directory first; -merge keeps those that add coverage.
    scratch=$(mktemp -d)
    trap 'rm -rf -- "$scratch"' EXIT
    "$build/fuzz_$n" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/crash-$n-" "$scratch" "$corpus"
    "$build/fuzz_$n" -merge=1 "$corpus" "$scratch" >/dev/null 2>&1
    rm -rf -- "$scratch"
    trap - EXIT
  fi
done
