#!/usr/bin/env bash
# make test-asan / make test-tsan: builds everything with a sanitizer in its
# own build directory and runs the tests there, on a throwaway database.
#   scripts/sanitize.sh address [ctest args]   ASan + UBSan, the whole suite
#   scripts/sanitize.sh thread  [ctest args]   TSan, the server, pool and worker tests
# Any sanitizer report fails the test that provoked it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?address or thread}
shift

case $kind in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) echo "sanitize.sh: address or thread, not $kind" >&2; exit 2 ;;
esac
export BUILD_DIR=${BUILD_DIR:-$dir}
build=$BUILD_DIR
[[ $build == /* ]] || build=$root/$build

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVAK_SANITIZE="$kind" >/dev/null

supp=$root/scripts/sanitizers
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp}

if [[ $kind == thread && $# -eq 0 ]]; then
  # The code with threads of its own: the HTTP server and its worker pool,
  # the connection pool and listener, the periodic workers, and the
  # process tests that drive the real binary.
  set -- -R '^(http|db|core|paging\.Worker|process|e2e)\.'
  export BUILD_TARGETS=${BUILD_TARGETS:-mirvak-server test_http test_db test_core test_paging test_process test_e2e}
fi
exec "$root/scripts/test.sh" "$@"
