#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs a small C project that uses tarvo, either through
# find_package against a scratch install of this build or by taking the
# source tree in with add_subdirectory; each links the shared and the static
# library.
# Usage: consumer_check.sh find_package|add_subdirectory BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR CC CXX
set -euo pipefail
mode=$1 build=$2 src=$3 work=$4 gen=$5 cc=$6 cxx=$7
rm -rf "$work" && mkdir -p "$work"
case "$mode" in
  find_package)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    cmake -S "$src/tests/consumers/find_package" -B "$work/build" -G "$gen" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; } ;;
  add_subdirectory)
    cmake -S "$src/tests/consumers/add_subdirectory" -B "$work/build" -G "$gen" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_CXX_COMPILER="$cxx" -DTARVO_SOURCE_DIR="$src" >"$work/configure.log" ||
      { cat "$work/configure.log"; exit 1; } ;;
  *) echo "consumer: unknown mode $mode" >&2; exit 2 ;;
esac
cmake --build "$work/build" -j2 --target consumer_shared consumer_static >"$work/build.log" ||
  { cat "$work/build.log"; exit 1; }
readelf -d "$work/build/consumer_shared" | grep -q 'NEEDED.*libtarvo.so.1' || { echo "consumer_shared: no libtarvo.so.1"; exit 1; }
readelf -d "$work/build/consumer_static" | grep -q 'NEEDED.*libtarvo' && { echo "consumer_static: loads libtarvo"; exit 1; }
"$work/build/consumer_shared"
"$work/build/consumer_static"
echo "consumer ($mode): ok"
