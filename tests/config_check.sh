#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configure-time behaviour without the test dependencies: with GoogleTest
# (or zlib) hidden, the default configure succeeds and says the tests are
# off, and -DTARVO_TESTS=ON stops with an error naming what is missing.
# Usage: config_check.sh SOURCE_DIR WORK_DIR GENERATOR CC CXX
set -euo pipefail
src=$1 work=$2 gen=$3 cc=$4 cxx=$5
rm -rf "$work" && mkdir -p "$work"
fail() { echo "config: $*" >&2; exit 1; }
configure() { # DIR ARGS...: runs cmake, keeps its output in DIR.log
  local dir=$1; shift
  cmake -S "$src" -B "$work/$dir" -G "$gen" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "$@" \
    >"$work/$dir.log" 2>&1
}
for pkg in GTest ZLIB; do
  configure "auto-$pkg" -DCMAKE_DISABLE_FIND_PACKAGE_$pkg=ON || { cat "$work/auto-$pkg.log"; fail "configure without $pkg failed"; }
  grep -q "tarvo: tests are off" "$work/auto-$pkg.log" || fail "no 'tests are off' message without $pkg"
  grep -q '^build tarvo:' "$work/auto-$pkg/build.ninja" 2>/dev/null || [ "$gen" != Ninja ] || fail "no tool target without $pkg"
  if configure "on-$pkg" -DCMAKE_DISABLE_FIND_PACKAGE_$pkg=ON -DTARVO_TESTS=ON; then
    fail "-DTARVO_TESTS=ON without $pkg configured"
  fi
  grep -q "TARVO_TESTS=ON but" "$work/on-$pkg.log" || { cat "$work/on-$pkg.log"; fail "no error message for ON without $pkg"; }
done
echo "config: ok"
