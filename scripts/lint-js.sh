#!/usr/bin/env bash
# The console's JavaScript (src/web/static): ESLint's rules
# (tests/eslint.config.js) and Prettier's layout (tests/prettier.config.json),
# both pinned in tests/package.json. --fix lets both change the files;
# without it nothing is changed and the run fails naming what is off.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
bin=tests/node_modules/.bin
files=(src/web/static/sw.js src/web/static/js)
if [[ ${1:-} == --fix ]]; then
  "$bin/prettier" --config tests/prettier.config.json --log-level warn --write "${files[@]}"
  "$bin/eslint" --config tests/eslint.config.js --fix "${files[@]}"
  exit
fi
status=0
"$bin/eslint" --config tests/eslint.config.js --max-warnings 0 "${files[@]}" || status=1
if ! "$bin/prettier" --config tests/prettier.config.json --log-level warn --check "${files[@]}"; then
  echo "lint-js: make format (or scripts/lint-js.sh --fix) lays the files out" >&2
  status=1
fi
(( status == 0 )) && echo "lint-js: $(find "${files[@]}" -name '*.js' | wc -l) files clean"
exit $status
