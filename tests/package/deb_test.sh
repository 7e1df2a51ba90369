#!/usr/bin/env bash
# Builds the Debian packages of the build directory with CPack, checks what each holds and
# depends on, unpacks them into a scratch root with dpkg -x, builds examples/host_minimal.c
# against that root through pkg-config (shared and static), runs the unpacked orvix-host,
# imports the unpacked Python package, and runs lintian on the packages (errors fail,
# warnings are printed).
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
. "$src/tests/tools/host/lib.sh"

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
gateway_deb=$(ls "$debs"/orvix-gateway_*.deb 2>/dev/null)
python_deb=$(ls "$debs"/python3-orvix_*_all.deb 2>/dev/null)
[ -f "$lib_deb" ] && [ -f "$dev_deb" ] && [ -f "$tools_deb" ] && [ -f "$python_deb" ] \
  || { fail "the packages were not all built: $(ls "$debs")"; finish; }
# The gateway's package exists when the gateway was built (libmosquitto-dev).
if [ -x "$build/tools/orvix-gateway" ] && [ ! -f "$gateway_deb" ]; then
  fail "orvix-gateway was built but not packaged"
  finish
fi

# Libraries in the multiarch directory, as Debian keeps them.
arch=$("$cc" -print-multiarch)
[ -n "$arch" ] || { fail "$cc names no multiarch directory"; finish; }
ml=usr/lib/$arch
has "$lib_deb" "$ml/liborvix.so.1" usr/share/doc/liborvix1/copyright
grep -Eq "^$ml/liborvix\\.so\\.1\\.[0-9]+\\.[0-9]+\$" "$WORK/list" \
  || fail "liborvix1 lacks the versioned library"
grep -q "^$ml/liborvix\\.so\$" "$WORK/list" && fail "liborvix1 holds the linker link"
has "$dev_deb" usr/include/orvix/orvix.h usr/include/orvix/orvix_records.h "$ml/liborvix.so" \
  "$ml/liborvix.a" "$ml/pkgconfig/orvix.pc" "$ml/cmake/orvix/orvixConfig.cmake" \
  usr/share/doc/liborvix-dev/USING.md usr/share/doc/liborvix-dev/COMMANDS.md \
  usr/share/doc/liborvix-dev/DEBUGGING.md usr/share/doc/liborvix-dev/copyright \
  usr/share/doc/liborvix-dev/examples/host_minimal.c usr/share/man/man3/Orvix_Init.3.gz \
  usr/share/man/man3/Orvix_Release.3.gz
has "$tools_deb" usr/bin/orvix-host usr/bin/orvix-devsim usr/share/man/man1/orvix-host.1.gz \
  usr/share/man/man1/orvix-devsim.1.gz usr/share/doc/orvix-tools/copyright \
  "$ml/wireshark/plugins/orvix.lua"
grep -q 'orvix-gateway' "$WORK/list" && fail "orvix-tools still holds the gateway"
if [ -f "$gateway_deb" ]; then
  has "$gateway_deb" usr/bin/orvix-gateway usr/lib/systemd/system/orvix-gateway.service \
    usr/share/man/man1/orvix-gateway.1.gz usr/share/doc/orvix-gateway/GATEWAY.md \
    usr/share/doc/orvix-gateway/copyright etc/orvix-gateway/orvix-gateway.conf
  [ "$(dpkg-deb --ctrl-tarfile "$gateway_deb" | tar -xO ./conffiles 2>/dev/null)" = \
    /etc/orvix-gateway/orvix-gateway.conf ] || fail "orvix-gateway's configuration is no conffile"
  dpkg-deb -f "$gateway_deb" Depends | grep -q 'liborvix1 ' || fail "orvix-gateway does not depend on liborvix1"
fi
has "$python_deb" usr/lib/python3/dist-packages/orvix/__init__.py \
  usr/lib/python3/dist-packages/orvix/host.py usr/share/doc/python3-orvix/copyright
grep -q '__pycache__' "$WORK/list" && fail "python3-orvix holds compiled caches"
dpkg-deb -f "$dev_deb" Depends | grep -q 'liborvix1 (= ' || fail "liborvix-dev does not depend on liborvix1"
dpkg-deb -f "$tools_deb" Depends | grep -q 'liborvix1 ' || fail "orvix-tools does not depend on liborvix1"
dpkg-deb -f "$lib_deb" Depends | grep -q 'libc6' || fail "liborvix1 has no dependency on libc6"
dpkg-deb -f "$python_deb" Depends | grep -q 'python3.*liborvix1 ' \
  || fail "python3-orvix does not depend on python3 and liborvix1"
shlibs=$(dpkg-deb --ctrl-tarfile "$lib_deb" | tar -xO ./shlibs 2>/dev/null)
[[ "$shlibs" == "liborvix 1 liborvix1 "* ]] || fail "liborvix1 has no shlibs entry for liborvix.so.1"

packages=("$lib_deb" "$dev_deb" "$tools_deb" "$python_deb")
[ -f "$gateway_deb" ] && packages+=("$gateway_deb")
for deb in "${packages[@]}"; do
  dpkg -x "$deb" "$root" || fail "dpkg -x $(basename "$deb") failed"
done
libdir=$root/$ml
readelf -S "$libdir/liborvix.a" | grep -q '\.debug_' && fail "liborvix.a carries debug information"
unit=$root/usr/lib/systemd/system/orvix-gateway.service
if [ -f "$gateway_deb" ]; then
  grep -q '^ExecStart=/usr/bin/orvix-gateway ' "$unit" || fail "the unit does not start /usr/bin/orvix-gateway"
  grep -q '^LogsDirectory=orvix-gateway$' "$unit" || fail "the unit makes no log directory"
fi
for doc in $( [ -f "$unit" ] && sed -n 's/^Documentation=//p' "$unit"); do
  case $doc in
    man:orvix-gateway\(1\)) [ -f "$root/usr/share/man/man1/orvix-gateway.1.gz" ] || fail "$doc is not packaged" ;;
    file://*) [ -f "$root${doc#file://}" ] || fail "the unit's Documentation $doc is not packaged" ;;
    *) fail "unexpected Documentation $doc" ;;
  esac
done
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

# The unpacked Python package loads the unpacked library by the system's rules (a sanitized
# library needs its runtime loaded first, which an interpreter does not do: not tried there).
if [ -n "$sanitize" ]; then
  :
elif PYTHONPATH=$root/usr/lib/python3/dist-packages LD_LIBRARY_PATH=$libdir \
    python3 -c 'import orvix; print(orvix.library_version(), orvix.__file__)' \
    > "$WORK/python.out" 2>&1; then
  expect "$WORK/python.out" "^[0-9]+\\.[0-9]+\\.[0-9]+ $root/usr/lib/python3/dist-packages/orvix/__init__.py\$"
else
  fail "the unpacked python3-orvix did not import: $(cat "$WORK/python.out")"
fi

if command -v lintian > /dev/null; then
  lintian --allow-root "${packages[@]}" > "$WORK/lintian.out" 2>&1
  grep '^W: ' "$WORK/lintian.out"
  if grep -q '^E: ' "$WORK/lintian.out"; then
    fail "lintian found errors: $(grep '^E: ' "$WORK/lintian.out" | tr '\n' ' ')"
  fi
else
  echo "lintian is not installed: the packages were not linted"
fi
finish
