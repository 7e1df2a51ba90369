#!/usr/bin/env bash
# Builds the Debian packages of the build directory with CPack, checks what each holds and
# depends on, unpacks them into a scratch root with dpkg -x, builds examples/host_minimal.c
# against that root through pkg-config (shared and static), runs the unpacked orvix-host, and
# runs lintian on the packages when it is installed (errors fail, warnings are printed).
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR C_COMPILER [SANITIZERS]
# Fails with the line that installs them when dpkg-deb, dpkg-shlibdeps (dpkg-dev) or
# pkg-config is missing.
set -u
build=$1
src=$2
cc=$3
sanitize=${4:-}
for tool in dpkg-deb dpkg dpkg-shlibdeps pkg-config cpack; do
  command -v "$tool" > /dev/null || {
    echo "FAIL: $tool is not installed (apt-get install -y --no-install-recommends dpkg-dev pkgconf cmake)"
    exit 1
  }
done
. "$src/tools/host/test/lib.sh"

debs=$WORK/debs
root=$WORK/root
(cd "$build" && cpack -G DEB -B "$debs") > "$WORK/cpack.out" 2>&1 || { fail "cpack failed"; finish; }

# has PACKAGE PATH...: the package holds each path (as dpkg-deb -c lists it, without "./").
has() {
  local deb=$1 path
  shift
  dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||' > "$WORK/list"
  for path in "$@"; do
    grep -qx "$path" "$WORK/list" || fail "$(basename "$deb") lacks $path"
  done
}

lib_deb=$(ls "$debs"/liborvix1_*.deb 2>/dev/null)
dev_deb=$(ls "$debs"/liborvix-dev_*.deb 2>/dev/null)
tools_deb=$(ls "$debs"/orvix-tools_*.deb 2>/dev/null)
[ -f "$lib_deb" ] && [ -f "$dev_deb" ] && [ -f "$tools_deb" ] \
  || { fail "the three packages were not all built: $(ls "$debs")"; finish; }

has "$lib_deb" usr/lib/liborvix.so.1 usr/share/doc/liborvix1/copyright
grep -Eq '^usr/lib/liborvix\.so\.1\.[0-9]+\.[0-9]+$' "$WORK/list" \
  || fail "liborvix1 lacks the versioned library"
grep -q '^usr/lib/liborvix\.so$' "$WORK/list" && fail "liborvix1 holds the linker link"
has "$dev_deb" usr/include/orvix/orvix.h usr/include/orvix/orvix_records.h usr/lib/liborvix.so \
  usr/lib/liborvix.a usr/lib/pkgconfig/orvix.pc usr/lib/cmake/orvix/orvixConfig.cmake \
  usr/share/doc/liborvix-dev/USING.md usr/share/doc/liborvix-dev/copyright \
  usr/share/doc/liborvix-dev/examples/host_minimal.c usr/share/man/man3/Orvix_Init.3.gz \
  usr/share/man/man3/Orvix_Release.3.gz
has "$tools_deb" usr/bin/orvix-host usr/bin/orvix-devsim usr/share/man/man1/orvix-host.1.gz \
  usr/share/man/man1/orvix-devsim.1.gz usr/share/doc/orvix-tools/copyright
dpkg-deb -f "$dev_deb" Depends | grep -q 'liborvix1 (= ' || fail "liborvix-dev does not depend on liborvix1"
dpkg-deb -f "$tools_deb" Depends | grep -q 'liborvix1 ' || fail "orvix-tools does not depend on liborvix1"
dpkg-deb -f "$lib_deb" Depends | grep -q 'libc6' || fail "liborvix1 has no dependency on libc6"
shlibs=$(dpkg-deb --ctrl-tarfile "$lib_deb" | tar -xO ./shlibs 2>/dev/null)
[[ "$shlibs" == "liborvix 1 liborvix1 "* ]] || fail "liborvix1 has no shlibs entry for liborvix.so.1"

for deb in "$lib_deb" "$dev_deb" "$tools_deb"; do
  dpkg -x "$deb" "$root" || fail "dpkg -x $(basename "$deb") failed"
done
libdir=$root/usr/lib
readelf -d "$root/usr/bin/orvix-host" | grep -Eq 'R(UN)?PATH' && fail "the packaged orvix-host has a runpath"

# host_minimal.c through pkg-config, finding only the unpacked orvix.pc (it is relocatable).
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
[ "$(pkg-config --variable=includedir orvix)" -ef "$root/usr/include" ] \
  || fail "orvix.pc's includedir is not the unpacked one: $(pkg-config --variable=includedir orvix)"
san_flags=""
san_link=""
if [ -n "$sanitize" ]; then
  san_flags="-fsanitize=$sanitize -fno-omit-frame-pointer"
  san_link=$san_flags
  # clang links its sanitizer runtimes into the program, and a C link leaves out their C++
  # part, which the sanitized C++ library needs.
  if "$cc" --version 2>/dev/null | grep -q clang; then
    san_link="$san_flags -fsanitize-link-c++-runtime -lstdc++"
  fi
fi
example=$root/usr/share/doc/liborvix-dev/examples/host_minimal.c
strict="-std=c99 -Wall -Wextra -Werror -pedantic $san_flags"
# shellcheck disable=SC2046,SC2086
if "$cc" $strict $(pkg-config --cflags orvix) "$example" -o "$WORK/host_minimal" \
    $(pkg-config --libs orvix) $san_link > "$WORK/build-shared.out" 2>&1; then
  readelf -d "$WORK/host_minimal" | grep -q 'NEEDED.*\[liborvix\.so\.1\]' \
    || fail "host_minimal does not need liborvix.so.1"
  LD_LIBRARY_PATH=$libdir "$WORK/host_minimal" > "$WORK/usage.out" 2>&1
  expect "$WORK/usage.out" "host_minimal PORT DEVICE_ID" "host_minimal did not run"
else
  fail "host_minimal did not build against the unpacked packages (see build-shared.out)"
fi
# The static library, with the extra libraries that pkg-config --static names. A sanitized
# build's C++ objects need the C++ sanitizer runtime, which a C link does not bring.
if [ -z "$sanitize" ]; then
  # shellcheck disable=SC2046,SC2086
  if "$cc" $strict $(pkg-config --cflags orvix) "$example" -o "$WORK/host_minimal_static" \
      $(pkg-config --static --libs orvix | sed 's/-lorvix\b/-l:liborvix.a/') \
      > "$WORK/build-static.out" 2>&1; then
    readelf -d "$WORK/host_minimal_static" | grep -q 'liborvix' \
      && fail "host_minimal linked statically still needs liborvix"
  else
    fail "host_minimal did not link against liborvix.a (see build-static.out)"
  fi
fi

# The unpacked console starts and stops, with the library found through LD_LIBRARY_PATH.
HOST_BIN=$root/usr/bin/orvix-host
echo quit > "$WORK/quit.txt"
export LD_LIBRARY_PATH=$libdir
if start_host "$WORK/host.out" "$WORK/quit.txt"; then
  wait_exit "$HOST_PID" 30
  [ "$EXIT_STATUS" -eq 0 ] || fail "the unpacked orvix-host exited with status $EXIT_STATUS"
  expect "$WORK/host.out" "^orvix-host: stopped\$"
else
  fail "the unpacked orvix-host did not start"
fi
unset LD_LIBRARY_PATH

if command -v lintian > /dev/null; then
  lintian --allow-root "$lib_deb" "$dev_deb" "$tools_deb" > "$WORK/lintian.out" 2>&1
  grep '^W: ' "$WORK/lintian.out"
  if grep -q '^E: ' "$WORK/lintian.out"; then
    fail "lintian found errors: $(grep '^E: ' "$WORK/lintian.out" | tr '\n' ' ')"
  fi
else
  echo "lintian is not installed: the packages were not linted"
fi
finish
