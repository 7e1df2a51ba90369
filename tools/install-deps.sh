#!/usr/bin/env bash
# Installs the Debian packages that a make target needs, or says which are missing.
#   usage: tools/install-deps.sh demo|demo-gateway|test [--check]
# Run as root, it installs what is missing, non-interactively (apt-get update once, then
# apt-get install -y --no-install-recommends). Run as another user, or with --check, it prints
# the one apt-get install line that would install the missing packages and exits 1. Exits 0
# when nothing is missing. `make demo`, `make demo-gateway`, `make test` and .ci/run call it.
set -euo pipefail

target=${1:-}
mode=${2:-install}
case $target in
  demo | demo-gateway | test) ;;
  *) echo "usage: $0 demo|demo-gateway|test [--check]" >&2; exit 2 ;;
esac

missing=()
add() { [[ " ${missing[*]} " == *" $1 "* ]] || missing+=("$1"); }
# need_cmd COMMAND PACKAGE: the command on PATH (or in /usr/sbin).
need_cmd() { command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ] || add "$2"; }
# need_file PATH PACKAGE
need_file() { [ -e "$1" ] || add "$2"; }
# need_glob PATTERN PACKAGE: at least one file matches.
need_glob() { compgen -G "$1" >/dev/null || add "$2"; }
# need_py MODULE PACKAGE: Debian's interpreter imports the module.
need_py() { /usr/bin/python3 -c "import $1" >/dev/null 2>&1 || add "$2"; }

# Building the library and the tools (every target): the simulator's cipher is OpenSSL's.
need_cmd cmake cmake
need_cmd make make
need_cmd g++ g++
need_cmd pkg-config pkgconf
need_cmd iconv libc-bin
need_file /usr/include/openssl/evp.h libssl-dev
need_file /usr/include/editline/readline.h libedit-dev

gateway() {
  need_file /usr/include/mosquitto.h libmosquitto-dev
  need_file /usr/include/microhttpd.h libmicrohttpd-dev
  need_cmd mosquitto mosquitto
  need_cmd mosquitto_rr mosquitto-clients
  need_cmd mosquitto_sub mosquitto-clients
}

case $target in
  demo) ;;
  demo-gateway) gateway ;;
  test)
    gateway
    # clang builds the sanitizer and fuzz runs; its runtimes are a package of their own.
    need_cmd clang++ clang
    need_glob '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a' libclang-rt-dev
    need_glob '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.asan-*.a' libclang-rt-dev
    need_file /usr/include/gtest/gtest.h libgtest-dev
    need_file /usr/include/benchmark/benchmark.h libbenchmark-dev
    need_file /usr/include/cjson/cJSON.h libcjson-dev
    # Man pages and the Debian packages.
    need_cmd scdoc scdoc
    need_cmd man man-db
    need_cmd gzip gzip
    need_cmd dpkg-shlibdeps dpkg-dev
    need_cmd lintian lintian
    # Discovery tests in network namespaces.
    need_cmd ip iproute2
    need_cmd unshare util-linux
    need_cmd openssl openssl
    # The capture dissector.
    need_cmd tshark tshark
    need_cmd tcpdump tcpdump
    need_cmd lua5.2 lua5.2
    need_cmd lua5.4 lua5.4
    # The fleet (a clustered broker, a TCP balancer) and the web console's browser tests.
    need_cmd nats-server nats-server
    need_cmd haproxy haproxy
    need_cmd chromium chromium
    need_cmd chromedriver chromium-driver
    need_py selenium python3-selenium
    # The Python package: Debian's interpreter with pytest, venv, setuptools and wheel, so that
    # it builds and installs into a virtual environment without downloading.
    need_cmd /usr/bin/python3 python3
    need_py pytest python3-pytest
    need_py 'venv, ensurepip' python3-venv
    need_py setuptools python3-setuptools
    need_py wheel python3-wheel
    ;;
esac

[ ${#missing[@]} -eq 0 ] && exit 0
line="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$mode" = --check ] || [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: make $target needs Debian packages that are missing; as root, run:" >&2
  echo "  apt-get update && $line" >&2
  exit 1
fi
echo "install-deps: installing for make $target: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
