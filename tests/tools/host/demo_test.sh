#!/usr/bin/env bash
# Runs the demo (tools/demo.sh) and checks what it shows: three registrations, heartbeats, a
# passage record, the answers to read-time, gate and LED text, the devices going off line when
# the host stops, no errors, no broadcast, exit status 0.
# Usage: demo_test.sh SOURCE_DIR ORVIX_HOST ORVIX_DEVSIM
set -u
src=$1
HOST_BIN=$2
DEVSIM_BIN=$3
. "$src/tests/tools/host/lib.sh"

out=$WORK/demo.out
ORVIX_HOST=$HOST_BIN ORVIX_DEVSIM=$DEVSIM_BIN timeout 120 bash "$src/tools/demo.sh" /nonexistent \
  > "$out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the demo exited with status $status"

lane=LANE0000000000000001
camera=CAM00000000000000001
display=LED00000000000000001
expect "$out" "register +$lane accepted type=1 name=\"lane controller\".* ip=\"127\.0\.0\.1\" mac=\"02-00-00-00-00-01\""
expect "$out" "register +$camera accepted type=2 name=\"plate camera\".* ip=\"127\.0\.0\.2\" mac=\"02-00-00-00-00-02\""
expect "$out" "register +$display accepted type=3 name=\"LED display\".* ip=\"127\.0\.0\.3\" mac=\"02-00-00-00-00-03\""
for id in $lane $camera $display; do
  expect "$out" "offline +$id\$"
done
expect "$out" "list: 3 device\(s\) on line"
expect "$out" "heartbeat +(LANE|CAM|LED)0+1\$"
expect "$out" "record +$camera eventCode=1 recordTime=\"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\" .*credenceNo=\"C0000000001\".*picName=\[\"$camera-1-1.jpg\",\"$camera-1-2.jpg\"\]"
expect "$out" "^time $lane: ORVIX_OK command=\"COM_READ_TIME_YX\" result=0 time=\"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\"\$"
expect "$out" "^gate $lane: ORVIX_OK command=\"COM_GATE_CONTROL_YX\" result=0 operateType=1 "
expect "$out" "^led $display: ORVIX_OK command=\"PAK_LED_DISPLAY_YX\" result=0 text=\"Welcome, car A12345\"\$"
expect "$out" "^orvix-host: stopped\$" "the host did not stop cleanly without errors"
expect "$out" "^demo: done\$"
reject "$out" "error:|ORVIX_TIMEOUT|ORVIX_NO_DEVICE|ORVIX_FAILED"
reject "$out" "^> search|discovered"
# Each simulated device ended on SIGTERM with its final summary.
expect_count "$out" "^demo: devsim (LANE|CAM|LED): final t=[0-9]+s connected=" 3
finish
