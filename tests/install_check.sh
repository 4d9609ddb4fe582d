#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a C program against it
# with pkg-config, both against the shared library (default) and statically.
# Usage: install_check.sh BUILD_DIR WORK_DIR SOURCE_DIR
set -euo pipefail
build=$1 work=$2 src=$3
rm -rf "$work" && mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
export PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name tarvo.pc)")
for f in tarvo_lib.h crc.h unaligned.h; do test -f "$work/prefix/include/$f"; done
test -x "$work/prefix/bin/tarvo"
ls "$work/prefix"/lib*/libtarvo.so.1 >/dev/null
cc -std=c99 "$src/tests/c_header_check.c" $(pkg-config --cflags --libs tarvo) -o "$work/prog_shared"
LD_LIBRARY_PATH=$(dirname "$(ls "$work/prefix"/lib*/libtarvo.a)") "$work/prog_shared"
cc -std=c99 "$src/tests/c_header_check.c" $(pkg-config --cflags tarvo) \
  "$(ls "$work/prefix"/lib*/libtarvo.a)" $(pkg-config --static --libs-only-l tarvo | sed 's/-ltarvo//') -o "$work/prog_static"
"$work/prog_static"
echo "install: ok"
