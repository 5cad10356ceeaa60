#!/usr/bin/env bash
# Formats the C++ sources git tracks with the house style (.clang-format);
# --check changes nothing and fails, naming the files, when one is off.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh format
mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
if [[ ${1:-} == --check ]]; then
  if ! out=$(clang-format-14 --dry-run -Werror "${files[@]}" 2>&1); then
    grep -o '^[^:]*:[0-9]*:[0-9]*: error' <<<"$out" | cut -d: -f1 | sort -u |
      sed 's/^/format: not formatted: /' >&2
    echo "format: make format fixes it" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files formatted"
else
  clang-format-14 -i "${files[@]}"
fi
