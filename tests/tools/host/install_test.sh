#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as an integrator would: checks the
# installed files and the library's SONAME links, builds the examples against the installed
# package with find_package(orvix) and with pkg-config (the C example as strict C99), runs each
# against an installed orvix-devsim, and runs the installed orvix-host without any library path.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER [SANITIZERS]
# Fails when pkg-config is not installed (after all other checks).
set -u
build=$1
src=$2
cc=$3
cxx=$4
sanitize=${5:-}
. "$src/tests/tools/host/lib.sh"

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
prefix=$WORK/prefix

cmake --install "$build" --prefix "$prefix" > "$WORK/install.out" 2>&1 \
  || { fail "cmake --install failed"; finish; }

lib=$(find "$prefix" -name liborvix.so | head -n 1)
[ -n "$lib" ] || { fail "liborvix.so not installed"; finish; }
libdir=$(dirname "$lib")
HOST_BIN=$prefix/bin/orvix-host
DEVSIM_BIN=$prefix/bin/orvix-devsim

# The library with its SONAME links: liborvix.so -> liborvix.so.1 -> liborvix.so.1.<minor>.<patch>.
[ -L "$libdir/liborvix.so" ] || fail "liborvix.so is not a link"
[ "$(readlink "$libdir/liborvix.so")" = liborvix.so.1 ] || fail "liborvix.so does not point to liborvix.so.1"
real=$(readlink "$libdir/liborvix.so.1")
[[ "$real" =~ ^liborvix\.so\.1\.[0-9]+\.[0-9]+$ ]] && [ -f "$libdir/$real" ] \
  || fail "liborvix.so.1 does not point to the versioned library (it points to '$real')"
readelf -d "$libdir/liborvix.so.1" 2>/dev/null | grep -q 'SONAME.*\[liborvix\.so\.1\]' \
  || fail "the library's SONAME is not liborvix.so.1"
for h in orvix.h orvix_export.h orvix_records.h orvix_json.h orvix_cipher.h orvix_counters.h; do
  [ -f "$prefix/include/orvix/$h" ] || fail "include/orvix/$h not installed"
done
for f in "$libdir/cmake/orvix/orvixConfig.cmake" "$libdir/cmake/orvix/orvixConfigVersion.cmake" \
  "$libdir/pkgconfig/orvix.pc" "$libdir/liborvix.a" "$prefix/share/doc/liborvix-dev/USING.md"; do
  [ -f "$f" ] || fail "$f not installed"
done
[ -x "$HOST_BIN" ] || fail "bin/orvix-host not installed"
[ -x "$DEVSIM_BIN" ] || fail "bin/orvix-devsim not installed"
examples=$prefix/share/doc/liborvix-dev/examples
for f in host_minimal.c host_read_time.cpp host_poll_async.c CMakeLists.txt; do
  [ -f "$examples/$f" ] || fail "the example $f is not installed"
done
[ "$FAILURES" -eq 0 ] || finish

# run_example NAME BINARY DEVICE_PREFIX REGEX [ENV...]: runs an example on a free port with
# one simulated device and checks its exit status and output.
run_example() {
  local name=$1 bin=$2 prefix=$3 regex=$4 out=$WORK/$1.out attempt candidate i pid
  shift 4
  for attempt in 1 2 3 4 5 6 7 8; do
    candidate=$((20100 + RANDOM % 12000))
    if (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then continue; fi
    (cd "$WORK" && env "$@" "$bin" "$candidate" "$(device_id "$prefix")" 20) > "$out" 2>&1 &
    pid=$!
    for i in $(seq 1 200); do
      grep -q "^listening on port" "$out" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if grep -q "^listening on port" "$out"; then
      PIDS+=("$pid")
      PORT=$candidate
      start_devsim "$WORK/$name-devsim.out" "$prefix" --heartbeat-ms 500 --record-every-ms 200
      wait_exit "$pid" 40
      [ "$EXIT_STATUS" -eq 0 ] || fail "$name exited with status $EXIT_STATUS"
      expect "$out" "$regex" "$name did not print /$regex/"
      kill -TERM "$SIM_PID" 2>/dev/null
      return
    fi
    wait "$pid" 2>/dev/null
  done
  fail "$name could not start on any port tried"
}

# find_package(orvix), the C example compiled as strict C99.
strict="-Wall -Wextra -Werror -pedantic $san_flags"
if cmake -S "$examples" -B "$WORK/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$strict" \
    -DCMAKE_CXX_FLAGS="$strict" -DCMAKE_EXE_LINKER_FLAGS="$san_link" > "$WORK/cmake-build.out" 2>&1 \
  && cmake --build "$WORK/cmake-build" >> "$WORK/cmake-build.out" 2>&1; then
  run_example cmake-c "$WORK/cmake-build/host_minimal" CMAKEC \
    "^LED display answered \(result code 0\): .*\"text\":\"Hello from a C host\""
  run_example cmake-cxx "$WORK/cmake-build/host_read_time" CMAKECXX \
    "^CMAKECXX0+1: the device's clock reads [0-9]{4}-[0-9]{2}-[0-9]{2} "
  run_example cmake-poll "$WORK/cmake-build/host_poll_async" CMAKEPOLL \
    "^CMAKEPOLL0+1: the device's clock reads [0-9]{4}-[0-9]{2}-[0-9]{2} "
  expect_count "$WORK/cmake-poll.out" "^CMAKEPOLL0+1: the device's clock reads " 3
else
  fail "the examples did not build with find_package (see cmake-build.out)"
fi

# The installed console starts and stops without any library path set.
echo quit > "$WORK/quit.txt"
if start_host "$WORK/installed-host.out" "$WORK/quit.txt"; then
  wait_exit "$HOST_PID" 30
  [ "$EXIT_STATUS" -eq 0 ] || fail "the installed orvix-host exited with status $EXIT_STATUS"
  expect "$WORK/installed-host.out" "^orvix-host: stopped\$"
else
  fail "the installed orvix-host did not start"
fi

if ! command -v pkg-config > /dev/null; then
  [ "$FAILURES" -eq 0 ] || finish
  fail "pkg-config is not installed (apt-get install -y --no-install-recommends pkgconf)"
  finish
fi
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion orvix)" = "$(readlink "$libdir/liborvix.so.1" | sed 's/^liborvix\.so\.//')" ] \
  || fail "pkg-config --modversion orvix does not give the library's version"
# shellcheck disable=SC2046
if "$cc" -std=c99 $strict $(pkg-config --cflags orvix) "$examples/host_minimal.c" \
    -o "$WORK/pc-c" $(pkg-config --libs orvix) $san_link > "$WORK/pc-build.out" 2>&1 \
  && "$cxx" -std=c++17 $strict $(pkg-config --cflags orvix) "$examples/host_read_time.cpp" \
    -o "$WORK/pc-cxx" $(pkg-config --libs orvix) $san_link >> "$WORK/pc-build.out" 2>&1 \
  && "$cc" -std=c99 $strict $(pkg-config --cflags orvix) "$examples/host_poll_async.c" \
    -o "$WORK/pc-poll" $(pkg-config --libs orvix) -lpthread $san_link >> "$WORK/pc-build.out" 2>&1; then
  run_example pc-c "$WORK/pc-c" PKGC \
    "^LED display answered \(result code 0\): .*\"text\":\"Hello from a C host\"" \
    LD_LIBRARY_PATH="$libdir"
  run_example pc-cxx "$WORK/pc-cxx" PKGCXX \
    "^PKGCXX0+1: the device's clock reads [0-9]{4}-[0-9]{2}-[0-9]{2} " LD_LIBRARY_PATH="$libdir"
  run_example pc-poll "$WORK/pc-poll" PKGPOLL \
    "^PKGPOLL0+1: the device's clock reads [0-9]{4}-[0-9]{2}-[0-9]{2} " LD_LIBRARY_PATH="$libdir"
else
  fail "the examples did not build with pkg-config (see pc-build.out)"
fi
finish
