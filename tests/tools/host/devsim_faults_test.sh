#!/usr/bin/env bash
# Every fault option of orvix-devsim shows up in the simulator's final summary with what it did:
# the frame faults together on one device, the lane faults (stop reading, fall silent, second
# connection) together on another, both against one orvix-host, which survives them and stops
# cleanly.
# Usage: devsim_faults_test.sh SOURCE_DIR ORVIX_HOST ORVIX_DEVSIM
set -u
src=$1
HOST_BIN=$2
DEVSIM_BIN=$3
. "$src/tests/tools/host/lib.sh"

id=$(device_id FLTY)
cat > "$WORK/commands.txt" <<CMDS
wait-online $id 10000
raw $id 999 {"command":"NOT_A_COMMAND"}
sleep 5500
CMDS
out=$WORK/host.out
start_host "$out" "$WORK/commands.txt" --timeout-ms 300 || { fail "orvix-host did not start"; finish; }
sim=$WORK/frames.out
start_devsim "$sim" FLTY --duration-s 5 --heartbeat-ms 100 --bad-crc-every 4 --bad-magic-every 5 \
  --close-mid-frame-every 8 --wrong-key --refuse-unknown-codes
frames_pid=$SIM_PID
lanes=$WORK/lanes.out
start_devsim "$lanes" LANE --duration-s 5 --heartbeat-ms 100 --stop-reading-after-s 1 \
  --silent-after-s 2 --reconnect-same-id
for pid in "$frames_pid" "$SIM_PID"; do
  wait_exit "$pid" 20
  [ "$EXIT_STATUS" -eq 0 ] || fail "orvix-devsim exited with status $EXIT_STATUS"
done
wait_exit "$HOST_PID" 30
[ "$EXIT_STATUS" -eq 0 ] || fail "orvix-host exited with status $EXIT_STATUS"

expect "$sim" "^fault bad-crc-every=4: [1-9][0-9]* frame\(s\) sent with a wrong CRC\$"
expect "$sim" "^fault bad-magic-every=5: [1-9][0-9]* header\(s\) sent without the magic\$"
expect "$sim" "^fault close-mid-frame-every=8: [1-9][0-9]* connection\(s\) closed in the middle of a frame\$"
expect "$sim" "^fault wrong-key: [1-9][0-9]* frame\(s\) encrypted with a wrong key\$"
expect "$lanes" "^fault stop-reading-after-s=1: [1-9][0-9]* connection\(s\) stopped reading\$"
expect "$lanes" "^fault silent-after-s=2: [1-9][0-9]* connection\(s\) fell silent\$"
expect "$lanes" "^fault reconnect-same-id: 1 second connection\(s\) registered under the same identifier\$"
expect "$sim" "^fault refuse-unknown-codes: 1 command\(s\) refused with result 1\$"
expect "$sim" "^records: 0 made, "
expect "$out" "^orvix-host: stopped"
finish
