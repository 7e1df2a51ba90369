#!/usr/bin/env bash
# The log levels are named the same way wherever they are explained: the tools' help, their
# man pages, the host guide, the header, the gateway's guide and configuration, the Python
# package. Each place holds the one sentence below, and none names the levels otherwise.
# Usage: log_levels_test.sh SOURCE_DIR ORVIX_HOST
set -u
src=$1
host=$2
levels="0 everything, 1 information, 2 errors, 3 nothing"
fail=0

help=$("$host" --help)
grep -qF "$levels" <<< "$help" || { echo "FAIL: orvix-host --help does not say: $levels"; fail=1; }
for f in docs/USING.md docs/GATEWAY.md docs/man/Orvix_Init.3.scd docs/man/orvix-host.1.scd \
  docs/man/orvix-gateway.1.scd include/orvix.h python/orvix/host.py python/README.md \
  packaging/orvix-gateway.conf; do
  grep -qF "$levels" "$src/$f" || { echo "FAIL: $f does not say: $levels"; fail=1; }
done
# Other wordings that have been used for the same levels.
if grep -nE "errors only|only errors|1-2 errors|1 and 2 errors|0 all, 1|0 (logs )?every (frame|line), " \
    "$src"/docs/*.md "$src"/docs/man/*.scd "$src"/include/orvix.h "$src"/python/orvix/*.py \
    "$src"/python/README.md "$src"/packaging/* "$src"/tools/*.cpp <<< "" ; then
  echo "FAIL: the lines above name the log levels in another way"
  fail=1
fi
[ "$fail" -eq 0 ] && echo "the log levels are named the same everywhere"
exit "$fail"
