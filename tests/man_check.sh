#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual page formats without a single groff warning, and names every
# option that `tarvo -h` lists.
# Usage: man_check.sh TARVO_1 TARVO_BINARY GROFF
set -euo pipefail
page=$1 tool=$2 groff=$3
fail() { echo "man: $*" >&2; exit 1; }

warnings=$("$groff" -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warnings:
$warnings"

text=$("$groff" -man -Tascii -P-cbou "$page" 2>/dev/null)
options=$("$tool" -h | grep '^ ' | grep -oE '(^|[ ,])--?[A-Za-z#][A-Za-z-]*' | tr -d ' ,' | sort -u)
[ "$(echo "$options" | wc -l)" -ge 15 ] || fail "too few options read from tarvo -h: $options"
missing=""
for opt in $options; do
  grep -qE -- "(^|[^A-Za-z-])$opt([^A-Za-z-]|\$)" <<<"$text" || missing+=" $opt"
done
[ -z "$missing" ] || fail "options of tarvo -h missing from the page:$missing"
echo "man: ok ($(echo "$options" | wc -l) options)"
