#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (tarvo, libtarvo1, libtarvo-dev) with CPack
# from a Release build for /usr with threads, shows and checks them
# (dpkg-deb --info/--contents, lintian: no errors), unpacks them into a
# scratch root with dpkg -x (the machine's own packages stay untouched) and
# from there runs the tool on a file and builds a pkg-config consumer and a
# find_package consumer.
# Usage: tests/check_debs.sh [BUILD_DIR]   (default build-deb)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$src/build-deb}") # absolute: consumer builds run in other folders
fail() { echo "debs: $*" >&2; exit 1; }

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTARVO_TESTS=OFF -DTARVO_THREADS=ON >/dev/null
cmake --build "$build"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^#define TARVO_VERSION_STRING "\(.*\)"$/\1/p' "$build/include/tarvo/tarvo_version.h")
arch=$(dpkg --print-architecture)
multiarch=$(gcc -print-multiarch 2>/dev/null || echo "$arch-linux-gnu")
tool_deb=$build/tarvo_${version}_$arch.deb lib_deb=$build/libtarvo1_${version}_$arch.deb
dev_deb=$build/libtarvo-dev_${version}_$arch.deb
for deb in "$tool_deb" "$lib_deb" "$dev_deb"; do test -f "$deb" || fail "missing $(basename "$deb")"; done

# ---- control fields and contents ----
for deb in "$tool_deb" "$lib_deb" "$dev_deb"; do
  echo "== $(basename "$deb")"
  dpkg-deb --info "$deb"
  dpkg-deb --contents "$deb"
  for field in Package Version Architecture Section Priority Maintainer Homepage Depends Description; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "$(basename "$deb") has no $field"
  done
  pkg=$(dpkg-deb -f "$deb" Package)
  dpkg-deb --contents "$deb" >"$deb.contents"
  grep -q "usr/share/doc/$pkg/copyright$" "$deb.contents" || fail "$pkg has no copyright file"
done
has() { grep -qE "$2" "$1.contents" || fail "$(basename "$1") lacks $2"; }
has "$tool_deb" ' \./usr/bin/tarvo$'
has "$tool_deb" 'usr/share/man/man1/tarvo\.1\.gz$'
has "$lib_deb" "usr/lib/$multiarch/libtarvo\.so\.1 -> "
has "$lib_deb" 'usr/share/doc/tarvo/LICENSE$'
has "$dev_deb" 'usr/include/tarvo/tarvo_lib\.h$'
has "$dev_deb" "usr/lib/$multiarch/libtarvo\.a$"
has "$dev_deb" "usr/lib/$multiarch/pkgconfig/tarvo\.pc$"
has "$dev_deb" "usr/lib/$multiarch/cmake/tarvo/tarvoConfigVersion\.cmake$"
[ "$(dpkg-deb -f "$dev_deb" Depends)" = "libtarvo1 (= $version)" ] || fail "libtarvo-dev Depends: $(dpkg-deb -f "$dev_deb" Depends)"
dpkg-deb -f "$tool_deb" Depends | grep -q libc6 || fail "tarvo Depends lacks libc6 (shlibdeps)"
dpkg-deb -f "$lib_deb" Depends | grep -q libc6 || fail "libtarvo1 Depends lacks libc6 (shlibdeps)"

# ---- lintian: errors fail, warnings are listed (README) ----
echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$tool_deb" "$lib_deb" "$dev_deb" 2>&1 |
  { grep -v 'running with root privileges' || true; }

# ---- unpacked into a scratch root ----
root=$build/debroot work=$build/debcheck
rm -rf "$root" "$work" && mkdir -p "$root" "$work"
for deb in "$tool_deb" "$lib_deb" "$dev_deb"; do dpkg -x "$deb" "$root"; done
libdir=$root/usr/lib/$multiarch

cp "$src/README.md" "$work/sample"
"$root/usr/bin/tarvo" -V
"$root/usr/bin/tarvo" -T 2 "$work/sample"
gzip -t "$work/sample.gz"
"$root/usr/bin/tarvo" -dc "$work/sample.gz" | cmp - "$work/sample"
zcat "$root/usr/share/man/man1/tarvo.1.gz" | groff -man -ww -z

# pkg-config: the .pc says /usr, the sysroot points it at the scratch root.
export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_PATH=
[ "$(echo $(pkg-config --cflags tarvo))" = "-I$root/usr/include/tarvo" ] || fail "cflags: $(pkg-config --cflags tarvo)"
cc -std=c99 "$src/tests/consumers/consumer.c" $(pkg-config --cflags --libs tarvo) -o "$work/pc_shared"
LD_LIBRARY_PATH=$libdir ldd "$work/pc_shared" | grep -q "$libdir/libtarvo.so.1" || fail "pc_shared does not load the unpacked library"
LD_LIBRARY_PATH=$libdir "$work/pc_shared"
cc -std=c99 "$src/tests/consumers/consumer.c" $(pkg-config --cflags tarvo) "$libdir/libtarvo.a" -o "$work/pc_static"
"$work/pc_static"
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR PKG_CONFIG_PATH

# find_package against the unpacked /usr.
cmake -S "$src/tests/consumers/find_package" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/cmake" >/dev/null
grep -q "$root/usr/lib/$multiarch/cmake/tarvo" "$work/cmake/CMakeCache.txt" || fail "find_package did not use the unpacked package"
"$work/cmake/consumer_shared"
"$work/cmake/consumer_static"
echo "debs: ok ($(basename "$tool_deb"), $(basename "$lib_deb"), $(basename "$dev_deb"))"
