#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Test of bench/run: one run of every section on a tiny corpus (text, source
# and binary bytes, one file in a subfolder), with the tarvo and tarvo_bench
# of the build folder. Peers that are not built in or not installed must
# only be skipped; any failed codec or missing section fails the test.
# Usage: run_check.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
root=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work/corpus/sub"
corpus=$work/corpus

# Man-page-like text long enough for the 64 KiB messages, a source file and
# pseudo-random binary bytes, all fixed.
awk 'BEGIN { srand(7); split("the of stream block level output input buffer code table match length history", w, " ");
  for (i = 0; i < 1800; i++) { printf ".TP\n\\fB-%c\\fR ", 97 + i % 26;
    for (j = 0; j < 5 + i % 7; j++) printf "%s ", w[1 + int(rand() * 13)]; printf "%d\n", i } }' > "$corpus/page.1"
for i in $(seq 1 60); do
  printf 'static int f%d(const unsigned char *p, int n)\n{\n    return n > %d ? p[%d] ^ 0x%x : -1;\n}\n' "$i" "$i" "$i" "$((i * 37))"
done > "$corpus/sub/code.c"
LC_ALL=C awk 'BEGIN { x = 12345; for (i = 0; i < 3000; i++) { x = (x * 1103515245 + 12345) % 2147483648;
  printf "%c", (i % 5 ? int(x / 65536) % 256 : 0) } }' > "$corpus/table.bin"

fail() { printf '%s\n' "$out"; echo "run_check: $*" >&2; exit 1; }

out=$("$root/bench/run" 1 --bin "$build" --corpus "$corpus" --no-install --min-ms 1 --degenerate-size 20000 2>&1) ||
  fail "bench/run failed"
for want in "corpus: 3 files" "== compression in memory" "== inflate in memory" "== checksums" "== small messages" \
            "== degenerate valid stream" "== the tools as whole processes" "== speed goals" "benchmark took" \
            "sub/code.c (" "tarvo 1shot -3" "tarvo -d (tarvo -2)" "level 1, 200 B, vs libdeflate -1"; do
  grep -qF -- "$want" <<<"$out" || fail "missing: $want"
done
# Every message size found its 64 slices in the text.
for size in "200 B" "1 KiB" "4 KiB" "16 KiB" "64 KiB"; do
  grep -qE "^  3 +$size " <<<"$out" || fail "no level-3 row of small messages at $size"
  grep -qE "^  tarvo -2 +$size " <<<"$out" || fail "no inflate row of small messages at $size"
done
! grep -qF '!!' <<<"$out" || fail "a codec failed"

# --only runs just the sections named; an unknown one is refused.
out=$("$root/bench/run" 1 --bin "$build" --corpus "$corpus" --no-install --min-ms 1 --only checksums,small 2>&1) ||
  fail "bench/run --only failed"
grep -qF "== checksums" <<<"$out" && grep -qF "== small messages" <<<"$out" || fail "--only lost a section"
! grep -qF "== compression" <<<"$out" || fail "--only ran a section not asked for"
if out=$("$root/bench/run" 1 --bin "$build" --corpus "$corpus" --no-install --only nosuch 2>&1); then
  fail "an unknown section was accepted"
fi
echo "run_check: bench/run works"
