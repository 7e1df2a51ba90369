#!/usr/bin/env bash
# Runs aes_test.lua under every standalone Lua found (5.2 as Debian's Wireshark uses it, and
# 5.3/5.4, which take the dissector's other bit-operation path).
# Usage: aes_test.sh SOURCE_DIR
set -u
src=$1
ran=0
status=0
for lua in lua5.2 lua5.3 lua5.4; do
  command -v "$lua" > /dev/null || continue
  ran=$((ran + 1))
  "$lua" "$src/tests/tools/wireshark/aes_test.lua" "$src/tools/wireshark/orvix.lua" \
    "$src"/tests/data/aes/ECB*128.rsp || status=1
done
if [ "$ran" -eq 0 ]; then
  echo "FAIL: no standalone Lua interpreter (apt-get install -y --no-install-recommends lua5.2 lua5.4)"
  exit 1
fi
exit $status
