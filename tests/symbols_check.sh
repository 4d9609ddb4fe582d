#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a C caller sees of the library: the shared library exports exactly the
# names the public headers mark TARVO_API (version TARVO_1) and needs no C++
# runtime; every other external symbol of the static library is in namespace
# tarvo; and a C program defining globals named like the internal tables
# links against either library with the C driver alone and works.
# Usage: symbols_check.sh LIBTARVO_SO LIBTARVO_A INCLUDE_DIR GENERATED_INCLUDE_DIR TEST_SOURCE_DIR WORK_DIR CC
set -euo pipefail
so=$1 ar=$2 inc=$3 gen=$4 tsrc=$5 work=$6 cc=$7
rm -rf "$work" && mkdir -p "$work"
fail() { echo "symbols: $*" >&2; exit 1; }

# Names the headers declare public: the identifier on each TARVO_API line.
grep -h '^[^#]*TARVO_API' "$inc"/*.h "$gen"/*.h | sed -E 's/\(.*//; s/;.*//; s/.*[ *]([A-Za-z_][A-Za-z0-9_]*)$/\1/' |
  sort -u >"$work/public"
test -s "$work/public" || fail "no TARVO_API declarations found in $inc"

nm -D --defined-only "$so" | awk '$2 != "A" {print $3}' >"$work/dynamic_versioned"
grep -v '@@TARVO_1$' "$work/dynamic_versioned" && fail "exported names without version TARVO_1 (above)"
sed 's/@@TARVO_1$//' "$work/dynamic_versioned" | sort -u >"$work/dynamic"
if ! diff -u "$work/public" "$work/dynamic"; then
  fail "exported names differ from the public declarations (- public only, + exported only)"
fi

if readelf -d "$so" | grep NEEDED | grep -q 'libstdc++'; then
  fail "libtarvo.so needs libstdc++"
fi

# Static library: defined externals are public names or tarvo::; undefined
# ones include nothing of the C++ runtime.
nm -g --defined-only "$ar" | awk 'NF == 3 {print $3}' | sort -u >"$work/static_defined"
# Judged on the mangled names: a demangled template instance starts with its
# return type ("unsigned int tarvo::f<...>"), which a text match would miss.
in_tarvo='^_Z(TV|TI|TS|TH|TW|GV)?Z?NK?5tarvo'
comm -23 "$work/static_defined" "$work/public" | grep -Ev "$in_tarvo" | c++filt | grep . &&
  fail "symbols outside namespace tarvo (above)"
nm -u "$ar" | awk '{print $2}' | sort -u >"$work/static_undefined"
grep -E '^(_Z|__cxa_|__gxx_|_Unwind_)' "$work/static_undefined" | grep -Ev "$in_tarvo" | c++filt | grep . &&
  fail "libtarvo.a refers to the C++ runtime (above)"

# The C caller, linked statically and dynamically by the C driver alone.
"$cc" -std=c99 -O1 -pthread -I"$inc" -I"$gen" "$tsrc/c_link_check.c" "$ar" -o "$work/prog_static"
"$cc" -std=c99 -O1 -pthread -I"$inc" -I"$gen" "$tsrc/c_link_check.c" -L"$(dirname "$so")" -ltarvo \
  -Wl,-rpath,"$(dirname "$so")" -o "$work/prog_shared"
readelf -d "$work/prog_shared" | grep -q 'NEEDED.*libtarvo.so' || fail "prog_shared does not load libtarvo.so"
"$work/prog_static"
"$work/prog_shared"
echo "symbols: ok ($(wc -l <"$work/public") public names)"
