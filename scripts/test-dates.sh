#!/usr/bin/env bash
# make test-dates: the whole suite (or the ctest selection given as
# arguments) once at each awkward instant, in a zone far east and one far
# west of UTC, with every clock the tests start moved there (scripts/test.sh,
# MIRVAK_TEST_AT). Each run starts its own throwaway cluster; the runs go one
# after the other and a summary names the failed ones.
# MIRVAK_TEST_INSTANTS / MIRVAK_TEST_ZONES (newline-separated / space-separated)
# replace the lists below.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

instants=${MIRVAK_TEST_INSTANTS:-"2027-03-31 23:59:00 UTC
2026-12-31 23:59:30 UTC
2028-02-29 12:00:00 UTC
2027-01-04 00:00:05 UTC"}
# A month that ends on a Wednesday; the year's end inside ISO week 53; a leap
# day; a Monday just after midnight. UTC+14 and UTC-11.
zones=${MIRVAK_TEST_ZONES:-"Pacific/Kiritimati Pacific/Pago_Pago"}

"$root/scripts/deps.sh"
# shellcheck disable=SC2086
"$root/scripts/build.sh" ${BUILD_TARGETS:-}

failed=()
while IFS= read -r at; do
  [[ -n $at ]] || continue
  for zone in $zones; do
    echo "== test-dates: $at, TZ=$zone" >&2
    if ! MIRVAK_TEST_AT="$at" MIRVAK_TEST_TZ="$zone" "$root/scripts/test.sh" "$@"; then
      failed+=("$at, TZ=$zone")
    fi
  done
done <<<"$instants"

if (( ${#failed[@]} )); then
  echo "test-dates: failed at:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "test-dates: every instant passed" >&2
