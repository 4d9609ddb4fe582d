#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and builds a C program against it
# with pkg-config, both against the shared library (default) and statically;
# then installs it as for /usr (into a staging root) and checks that
# pkg-config prints the plain system paths.
# Usage: install_check.sh BUILD_DIR WORK_DIR SOURCE_DIR
set -euo pipefail
build=$1 work=$2 src=$3
rm -rf "$work" && mkdir -p "$work"
fail() { echo "install: $*" >&2; exit 1; }
cmake --install "$build" --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -name tarvo.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
for f in tarvo_lib.h crc.h tarvo_version.h; do test -f "$work/prefix/include/tarvo/$f" || fail "no include/tarvo/$f"; done
ls "$work/prefix/include" | grep -qv '^tarvo$' && fail "headers outside include/tarvo: $(ls "$work/prefix/include")"
test -x "$work/prefix/bin/tarvo"
ls "$work/prefix"/lib*/libtarvo.so.1 >/dev/null
[ "$(echo $(pkg-config --cflags tarvo))" = "-I$work/prefix/include/tarvo" ] || fail "cflags: $(pkg-config --cflags tarvo)"
cc -std=c99 "$src/tests/c_header_check.c" $(pkg-config --cflags --libs tarvo) -o "$work/prog_shared"
LD_LIBRARY_PATH=$(dirname "$(ls "$work/prefix"/lib*/libtarvo.a)") "$work/prog_shared"
cc -std=c99 "$src/tests/c_header_check.c" $(pkg-config --cflags tarvo) \
  "$(ls "$work/prefix"/lib*/libtarvo.a)" $(pkg-config --static --libs-only-l tarvo | sed 's/-ltarvo//') -o "$work/prog_static"
"$work/prog_static"

# As a distribution installs it: prefix /usr, files under a staging root.
DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
export PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$(dirname "$(find "$work/root" -name tarvo.pc)")
[ "$(echo $(pkg-config --cflags tarvo))" = "-I/usr/include/tarvo" ] || fail "/usr cflags: $(pkg-config --cflags tarvo)"
libs=$(echo $(pkg-config --libs tarvo))
case "$libs" in
  "-ltarvo" | "-L/usr/lib"*" -ltarvo") ;;
  *) fail "/usr libs: $libs" ;;
esac
echo "install: ok"
