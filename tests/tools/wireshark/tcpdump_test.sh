#!/usr/bin/env bash
# A real capture: tcpdump on the loopback of a network namespace that the test makes, while
# orvix-host registers a simulated device, broadcasts a discovery search that the device
# answers, and reads its time. The dissector must show every frame decrypted, the search and
# its answer paired, and the key-log line of the device must match the capture.
# Needs root (unshare -n) and tcpdump; skips without them.
# Usage: tcpdump_test.sh SOURCE_DIR ORVIX_HOST ORVIX_DEVSIM
set -u
src=$1
HOST_BIN=$2
DEVSIM_BIN=$3
if [ "${ORVIX_IN_NETNS:-}" != 1 ]; then
  skip() { echo "skipped: $*"; exit 77; }
  missing() { echo "FAIL: $1 is not installed (apt-get install -y --no-install-recommends $2)"; exit 1; }
  command -v tshark > /dev/null || missing tshark tshark
  command -v tcpdump > /dev/null || [ -x /usr/sbin/tcpdump ] || missing tcpdump tcpdump
  command -v ip > /dev/null || missing ip iproute2
  [ "$(id -u)" -eq 0 ] || skip "a network namespace of its own needs root"
  unshare -n true 2> /dev/null || skip "unshare -n is not permitted here"
  exec unshare -n env ORVIX_IN_NETNS=1 bash "$0" "$@"
fi
. "$src/tests/tools/host/lib.sh"
. "$src/tests/tools/wireshark/wirelib.sh"
ip link set lo up && ip route add default dev lo || { fail "no loopback route"; finish; }

cap=$WORK/lo.pcap
tcpdump -i lo -U -Z root -s 0 -w "$cap" 'tcp or udp' > "$WORK/tcpdump.out" 2>&1 &
TCPDUMP_PID=$!
PIDS+=("$TCPDUMP_PID")
for _ in $(seq 1 100); do
  grep -q "listening on" "$WORK/tcpdump.out" && break
  kill -0 "$TCPDUMP_PID" 2> /dev/null || break
  sleep 0.05
done
if ! grep -q "listening on" "$WORK/tcpdump.out"; then
  echo "skipped: tcpdump cannot capture here: $(cat "$WORK/tcpdump.out")"
  exit 77
fi

id=$(device_id DUMP)
printf 'wait-event register 10000\nwait-online %s 10000\nsearch\nsleep 500\ntime %s\nsleep 300\nquit\n' \
  "$id" "$id" > "$WORK/commands.txt"
start_host "$WORK/host.out" "$WORK/commands.txt" || { fail "orvix-host did not start"; finish; }
start_devsim "$WORK/devsim.out" DUMP --discovery --heartbeat-ms 200 --duration-s 2 \
  --keylog "$WORK/keys.txt"
wait_exit "$HOST_PID" 20
[ "$EXIT_STATUS" -eq 0 ] || fail "orvix-host exited with status $EXIT_STATUS"
wait_exit "$SIM_PID" 20
[ "$EXIT_STATUS" -eq 0 ] || fail "orvix-devsim exited with status $EXIT_STATUS"
sleep 0.2  # the last packets reach the capture file
kill -TERM "$TCPDUMP_PID"
wait "$TCPDUMP_PID"
port=(-o "orvix.tcp_port:$PORT")

frame_table "$cap" "$id" "${port[@]}" > "$WORK/fields.txt"
for row in "3 0 1 COM_DEV_REGISTER_YX device 1 registration - 1 -" \
  "3 1 1 COM_DEV_REGISTER_YX host 1 registration ok 1 -" \
  "1 0 4294967295 COM_DEV_SEARCH_YX host 1 - - 1 -" \
  "1 1 4294967295 COM_DEV_SEARCH_YX device 1 - ok 1 -" \
  "21 0 1 COM_READ_TIME_YX host 1 connection - 1 -" \
  "21 1 1 COM_READ_TIME_YX device 1 connection ok 1 -" \
  "90 0 [0-9]+ COM_HEARTBEAT_YX device 1 connection - 1 -" \
  "90 1 [0-9]+ COM_HEARTBEAT_YX host 1 connection ok 1 -"; do
  expect "$WORK/fields.txt" "^$row\$"
done
reject "$WORK/fields.txt" "BROKEN| bad "
dissect "$cap" "${port[@]}" -Y "orvix && !orvix.json" > "$WORK/undecrypted.txt"
[ -s "$WORK/undecrypted.txt" ] && fail "frames without a decrypted text: $(cat "$WORK/undecrypted.txt")"

addr=$(dissect "$cap" "${port[@]}" -Y "orvix.cmd == 3 && orvix.type == 0" -T fields -e ip.src \
  -e tcp.srcport | tr '\t' ':')
key=$(dissect "$cap" "${port[@]}" -Y "orvix.cmd == 3 && orvix.type == 1" -T fields -e orvix.json |
  sed -n 's/.*"aesKey":"\([a-y]\{16\}\)".*/\1/p')
expect_count "$WORK/keys.txt" "^ORVIX_KEY $id $addr $key\$" 1
check_clean "$cap" "${port[@]}"
finish
