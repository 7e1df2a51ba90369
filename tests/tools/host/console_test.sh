#!/usr/bin/env bash
# orvix-host driven through a pipe, against four simulated devices: one that answers, one
# that answers with a failure, one too slow for the time-out, and one left off the allow list.
# Checks every command's decoded answer, the one-line errors, the allow list, that the texts
# built with the converters reach the device, that end of input quits cleanly, --strict, and
# that a port in use is reported.
# Usage: console_test.sh SOURCE_DIR ORVIX_HOST ORVIX_DEVSIM
set -u
src=$1
HOST_BIN=$2
DEVSIM_BIN=$3
. "$src/tests/tools/host/lib.sh"

ok=OKAY0000000000000001
bad=FAIL0000000000000001
slow=SLOW0000000000000001
deny=DENY0000000000000001
long300=$(printf 'x%.0s' $(seq 1 300))

printf '# allowed devices\n%s\n\n  %s  \n%s\n' "$ok" "$bad" "$slow" > "$WORK/allow.txt"
# No quit at the end: the end of the input stops the host.
cat > "$WORK/commands.txt" <<CMDS
wait-event register 10000
wait-event register 10000
wait-event register 10000
wait-event register 10000
wait-online $ok 10000
wait-online $bad 10000
wait-online $slow 10000
list
time $ok
time $bad
time $slow
time NOSUCHDEVICE
time $deny
info $ok
settime $ok 2025-01-31 08:00:00
gate $ok 7
led $ok "Bay 3 free"
voice $ok hello there
space $ok 12 200
raw $ok 24 {"command":"COM_READ_SYSTEM_VERSION_YX"}
raw $ok READ_SYSTEM_VERSION {"command":"COM_READ_SYSTEM_VERSION_YX"}
gate $ok
gate $ok -1
space $ok 5
space $ok x 9
raw $ok 0 {}
raw $ok COM_NO_SUCH_YX {}
led $ok $long300
time 123456789012345678901
wait-event nothing
bogus
help
CMDS

out=$WORK/host.out
start_host "$out" "$WORK/commands.txt" --timeout-ms 1000 --allow "$WORK/allow.txt" \
  || { fail "orvix-host did not start"; finish; }
start_devsim "$WORK/ok.out" OKAY --heartbeat-ms 1000 --verbose
start_devsim "$WORK/bad.out" FAIL --heartbeat-ms 1000 --answer-result 5
start_devsim "$WORK/slow.out" SLOW --heartbeat-ms 1000 --answer-delay-ms 2500
start_devsim "$WORK/deny.out" DENY --heartbeat-ms 1000

# A second host on the same port cannot start, and says so.
echo quit > "$WORK/quit.txt"
"$HOST_BIN" --port "$PORT" --log-dir "$WORK/log" < "$WORK/quit.txt" > "$WORK/second.out" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "a host on a port in use exited with $status, not 1"
expect "$WORK/second.out" "could not start on port $PORT"

wait_exit "$HOST_PID" 60
[ "$EXIT_STATUS" -eq 0 ] || fail "orvix-host exited with status $EXIT_STATUS at the end of its input"

expect "$out" "accepting only the 3 device\(s\) of "
for id in $ok $bad $slow; do expect "$out" "register +$id accepted "; done
expect "$out" "register +$deny refused \(not on the allow list\) "
expect "$out" "^list: 3 device\(s\) on line\$"
# A refused device is not reachable: not listed, no heartbeats, commands find no device.
reject "$out" "^  $deny registered"
reject "$out" "heartbeat +$deny"
expect "$out" "^error: time $deny: ORVIX_NO_DEVICE "
expect "$out" "^time $ok: ORVIX_OK command=\"COM_READ_TIME_YX\" result=0 time=\"[0-9]{4}-"
expect "$out" "^time $bad: ORVIX_FAILED command=\"COM_READ_TIME_YX\" result=5 errorCode=5 errorMessage=\"simulated failure\" time="
expect "$out" "^error: time $slow: ORVIX_TIMEOUT \(no answer within 1000 ms\)\$"
expect "$out" "^error: time NOSUCHDEVICE: ORVIX_NO_DEVICE \(the device is not on line\)\$"
expect "$out" "^info $ok: ORVIX_OK command=\"COM_QUERY_DEV_INFO_YX\" result=0 type=1 hasInit=1 deviceID=\"$ok\" manufacturer=\"devsim\" macNO=1 .*mask=\"255.0.0.0\" .*version=\"devsim-1.0\"\$"
expect "$out" "^settime $ok: ORVIX_OK command=\"COM_SET_TIME_YX\" result=0\$"
expect "$out" "^gate $ok: ORVIX_OK command=\"COM_GATE_CONTROL_YX\" result=0 operateType=7 "
expect "$out" "^led $ok: ORVIX_OK command=\"PAK_LED_DISPLAY_YX\" result=0 text=\"Bay 3 free\"\$"
expect "$out" "^voice $ok: ORVIX_OK command=\"COM_PLAY_VOICE_YX\" result=0\$"
expect "$out" "^space $ok: ORVIX_OK command=\"PAK_LOAD_LEFT_CAR_SEAT_YX\" result=0\$"
# by its code and by its name
expect_count "$out" "^raw $ok: ORVIX_OK command=\"COM_READ_SYSTEM_VERSION_YX\" result=0 appVersionInfo=\"devsim-app-1.0.0\" algVersionInfo=\"devsim-alg-1.0.0\"\$" 2
expect "$out" "^  answer text: \{\"command\":\"COM_READ_SYSTEM_VERSION_YX\","
expect "$out" "^error: usage: gate ID OPERATE \[LOCATION \[USER \[USERTYPE\]\]\]\$"
expect "$out" "^error: gate: OPERATE must be a number from 0 to 4294967295, not \"-1\" \(help gate\)\$"
expect "$out" "^error: usage: space ID FREE ALL\$"
expect "$out" "^error: space: FREE and ALL must be whole numbers\$"
expect "$out" "^error: raw: CODE must be a command code from 1 to 65535 or a command's name, not \"0\"\$"
expect "$out" "^error: raw: CODE must be a command code from 1 to 65535 or a command's name, not \"COM_NO_SUCH_YX\"\$"
expect "$out" "^error: led: text longer than 255 bytes\$"
expect "$out" "^error: time: device identifier longer than 20 characters"
expect "$out" "^error: wait-event: unknown kind \"nothing\"\$"
expect "$out" "^error: unknown command \"bogus\" \(try help\)\$"
expect "$out" "^  raw \[--force\] ID CODE JSON\$"
expect "$out" "^orvix-host: stopped, 14 command\(s\) ended in an error\$"
for id in $ok $bad $slow; do expect "$out" "offline +$id\$"; done
# The refused device was never reachable: its end names nobody.
expect "$out" "offline +\(no identifier\)\$"
reject "$out" "offline +$deny"
# Every error is one line: no line of the session is anything but an event, an answer, an
# echo, a listing, help text or a line of the host's own.
reject "$out" "^(Segmentation|terminate|AddressSanitizer|ThreadSanitizer|runtime error)"

# What the converters built reached the device as intended (the device logs each frame).
expect "$WORK/ok.out" "\"time\":\"2025-01-31 08:00:00\""
expect "$WORK/ok.out" "\"operateType\":7"
expect "$WORK/ok.out" "\"text\":\"Bay 3 free\""
expect "$WORK/ok.out" "\"text\":\"hello there\""
expect "$WORK/ok.out" "\"remaningSpace\":12"
expect "$WORK/ok.out" "\"allSpace\":200"
expect "$WORK/ok.out" "\"command\":\"COM_READ_TIME_YX\""

# --strict: a failed command makes the exit status 3.
echo "time NOSUCHDEVICE" > "$WORK/strict.txt"
start_host "$WORK/strict.out" "$WORK/strict.txt" --strict || fail "the strict host did not start"
wait_exit "$HOST_PID" 30
[ "$EXIT_STATUS" -eq 3 ] || fail "--strict with a failed command exited with $EXIT_STATUS, not 3"
finish
