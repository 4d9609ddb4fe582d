#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every tracked source, header, script and build file names its license in
# an SPDX line near its top (prose, data files and fuzz seeds excepted).
# Usage: tests/license_check.sh   (from anywhere inside a git checkout)
set -euo pipefail
cd "$(dirname "$0")/.."
git rev-parse --git-dir >/dev/null 2>&1 || { echo "license: not a git checkout, nothing to check"; exit 0; }
missing=0
while IFS= read -r f; do
  case "$f" in
    *.md|*.txt|LICENSE|.gitignore|tests/fuzz/corpus/*) [ "$(basename "$f")" = CMakeLists.txt ] || continue ;;
  esac
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  grep -Iq . "$f" || continue # binary
  if ! head -n 5 "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
    echo "license: no SPDX line in $f"
    missing=1
  fi
done < <(git ls-files)
[ $missing = 0 ] && echo "license: every source file has its SPDX line"
exit $missing
