#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles every C example of README.md as a C99 program against the built
# library and runs it; the streaming examples get a round trip through gzip.
# Usage: readme_examples.sh README SOURCE_DIR LIBTARVO_A WORK_DIR GENERATED_INCLUDE_DIR
set -euo pipefail
readme=$1 src=$2 lib=$3 work=$4 gen=$5
rm -rf "$work" && mkdir -p "$work"
awk -v dir="$work" '/^```c$/ {n++; out=sprintf("%s/example%d.c", dir, n); next}
                    /^```$/ {out=""; next}
                    out != "" {print > out}' "$readme"
sample="$src/README.md"
for c in "$work"/example*.c; do
  exe=${c%.c}
  cc -std=c99 -Wall -Wextra -Werror -I"$src/include/tarvo" -I"$gen" "$c" "$lib" -o "$exe"
  case "$(basename "$exe")" in
    example1) "$exe" < "$sample" > "$work/out.gz"; gzip -dc "$work/out.gz" | cmp - "$sample" ;;
    example3) gzip -c "$sample" | "$exe" | cmp - "$sample" ;;
    *) "$exe" ;;
  esac
  echo "$(basename "$exe"): ok"
done
