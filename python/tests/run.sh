#!/usr/bin/env bash
# Tests the Python package as a user gets it: the build's wheel installs with `pip install FILE`
# into a plain virtual environment (no packages of the system's, no index: nothing is
# downloaded), and into a fresh environment where pytest runs against the built library and
# orvix-devsim.
#   usage: python/tests/run.sh SOURCE_DIR LIBRARY DEVSIM WHEEL [pytest arguments]
# (LIBRARY: the built liborvix.so.1; DEVSIM: the built orvix-devsim; WHEEL: the built wheel)
# The interpreter is $ORVIX_PYTHON, else the first of /usr/bin/python3 and python3 that has
# pytest, venv, setuptools and wheel (Debian: python3-pytest, python3-venv, python3-setuptools,
# python3-wheel). The environment sees the interpreter's own packages (--system-site-packages)
# for pytest, setuptools and wheel. ORVIX_TEST_PRELOAD (set by python.cmake for sanitized
# builds) names sanitizer runtimes that pytest's interpreter loads first; leak detection is
# off there, since the interpreter keeps its memory to the end.
set -euo pipefail
src=$(cd "$1" && pwd)
library=$(realpath "$2")
devsim=$(realpath "$3")
wheel=$(realpath "$4")
shift 4

python=""
for candidate in ${ORVIX_PYTHON:-} /usr/bin/python3 python3; do
  if command -v "$candidate" >/dev/null &&
     "$candidate" -c 'import pytest, venv, ensurepip, setuptools, wheel' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "run.sh: no Python 3 with pytest, venv, setuptools and wheel (Debian: apt-get" \
       "install python3-pytest python3-venv python3-setuptools python3-wheel)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orvix-python.XXXXXX")
trap 'rm -rf "$work"' EXIT
preload=()
if [ -n "${ORVIX_TEST_PRELOAD:-}" ]; then
  preload=("LD_PRELOAD=$ORVIX_TEST_PRELOAD"
           "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
fi
export PIP_DISABLE_PIP_VERSION_CHECK=1
"$python" -m venv "$work/plain"
"$work/plain/bin/python" -m pip install --quiet --no-index "$wheel"
(cd "$work" && env "${preload[@]}" ORVIX_LIBRARY="$library" "$work/plain/bin/python" -c \
  'import orvix, sys; assert orvix.__file__.startswith(sys.prefix), orvix.__file__; print("plain venv:", orvix.__version__, orvix.library_version())')
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-deps "$wheel"

cd "$work"  # not the source tree, so that "import orvix" finds the installed package
set +e
env "${preload[@]}" ORVIX_LIBRARY="$library" ORVIX_DEVSIM="$devsim" ORVIX_SOURCE_DIR="$src" \
  ORVIX_TEST_VENV=1 "$work/venv/bin/python" -m pytest -p no:cacheprovider -q \
  "$src/python/tests" "$@"
status=$?
set -e
if [ "$status" -eq 5 ]; then
  echo "run.sh: pytest collected no tests" >&2
  exit 1
fi
exit "$status"
