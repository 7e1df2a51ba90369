#!/usr/bin/env bash
# orvix-host's commands over the library's counters and asynchronous commands, against four
# simulated devices: one that answers, one that answers late, one that cuts its answer and
# closes, and one that refuses unknown codes. Checks codes, gate help, the JSON check of raw,
# load one at a time and with commands in flight, late answers as events, the connection-lost
# result by name, devices and stats with exact counts, and the command lines of both tools.
# Usage: console_counters_test.sh SOURCE_DIR ORVIX_HOST ORVIX_DEVSIM
set -u
src=$1
HOST_BIN=$2
DEVSIM_BIN=$3
. "$src/tests/tools/host/lib.sh"

ok=OKAY0000000000000001
late=LATE0000000000000001
cut=CUTS0000000000000001

# --help prints the usage on standard output and exits 0; a wrong option is one line, exit 2.
for bin in "$HOST_BIN" "$DEVSIM_BIN"; do
  name=$(basename "$bin")
  "$bin" --help > "$WORK/$name-help.out" 2> "$WORK/$name-help.err"
  [ $? -eq 0 ] || fail "$name --help did not exit 0"
  expect "$WORK/$name-help.out" "^usage: "
  [ -s "$WORK/$name-help.err" ] && fail "$name --help wrote to standard error"
  "$bin" --no-such-option > "$WORK/$name-bad.out" 2> "$WORK/$name-bad.err"
  [ $? -eq 2 ] || fail "$name with a wrong option did not exit 2"
  [ "$(wc -l < "$WORK/$name-bad.err")" -eq 1 ] || fail "$name: a wrong option gave more than one line"
  expect "$WORK/$name-bad.err" "unknown option --no-such-option"
  "$bin" --port 70000 > /dev/null 2> "$WORK/$name-badvalue.err"
  [ $? -eq 2 ] || fail "$name with a bad value did not exit 2"
  [ "$(wc -l < "$WORK/$name-badvalue.err")" -eq 1 ] || fail "$name: a bad value gave more than one line"
done
# Without --log-dir the library's log goes to the service's or the user's state directory, said
# at start-up, never beside the program; port 0 picks a free port and the start-up line names it.
echo quit > "$WORK/quit.txt"
for managed in "" LOGS_DIRECTORY STATE_DIRECTORY; do
  home=$WORK/home-${managed:-user}
  dir=$home/.local/state/orvix-host
  unset_vars=(-u LOGS_DIRECTORY -u STATE_DIRECTORY -u XDG_STATE_HOME)
  extra=()
  if [ -n "$managed" ]; then dir=$WORK/$managed; mkdir -p "$dir"; extra=("$managed=$dir:$WORK/other"); fi
  env "${unset_vars[@]}" HOME="$home" "${extra[@]}" "$HOST_BIN" --port 0 --script "$WORK/quit.txt" \
    > "$WORK/logdir.out" 2>&1 || fail "orvix-host without --log-dir (${managed:-user}) failed"
  expect "$WORK/logdir.out" "^orvix-host: the library's log goes to $dir\$"
  expect "$WORK/logdir.out" "listening on TCP port [1-9][0-9]* "
  ls "$dir"/OrvixLog-*.log > /dev/null 2>&1 || fail "no log file in $dir (${managed:-user})"
done

expect "$WORK/orvix-devsim-help.out" "--refuse-unknown-codes"
expect "$WORK/orvix-host-help.out" "load ID CODE COUNT \[--async N\] \[JSON\]"

cat > "$WORK/commands.txt" <<CMDS
wait-online $ok 10000
wait-online $late 10000
wait-online $cut 10000
codes
gate
help raw
raw $ok 21 {"command":"COM_READ_TIME_YX"
raw --force $ok 21 {"command":
load $ok 21 200
load $ok 21 500 --async 16
load $late 21 4 --async 2
load $ok 70 3 {"command":"COM_GATE_CONTROL_YX","data":[{"operateType":1}]}
time $late
wait-event late 10000
time $cut
stats $ok
stats NOSUCHDEVICE
devices
stats
CMDS

out=$WORK/host.out
start_host "$out" "$WORK/commands.txt" --timeout-ms 500 || { fail "orvix-host did not start"; finish; }
start_devsim "$WORK/ok.out" OKAY --heartbeat-ms 0
start_devsim "$WORK/late.out" LATE --heartbeat-ms 0 --answer-delay-ms 1500
start_devsim "$WORK/cut.out" CUTS --heartbeat-ms 0 --close-mid-frame-every 1
wait_exit "$HOST_PID" 90
[ "$EXIT_STATUS" -eq 0 ] || fail "orvix-host exited with status $EXIT_STATUS"

expect "$out" "^orvix-host: liborvix [0-9]+\.[0-9]+\.[0-9]+ listening on TCP port $PORT "
# The count heads as many code lines as it announces (the codes themselves are checked
# against the library's catalogue by catalogue_front_ends_test).
codes=$(sed -nE 's/^codes: ([0-9]+) command codes.*/\1/p' "$out")
[ -n "$codes" ] || fail "no codes line"
expect_count "$out" "^ +[0-9]+ [A-Z_]+_YX +(host|device|host, discovery broadcast)\$" "${codes:-0}"
expect "$out" "^ +21 COM_READ_TIME_YX +host\$"
expect "$out" "^ +92 COM_UPLOAD_RECORD_YX +device\$"
reject "$out" "no name from the library"
expect "$out" "^  operateType is the operation asked of the gate"
expect "$out" "^raw \[--force\] ID CODE JSON\$"
expect "$out" "^error: raw: the text is not JSON \(at byte 29: expected ',' or '\}'\); raw --force sends it all the same\$"
expect "$out" "^raw: the text is not JSON \(at byte 11: .*sent as --force asks\$"
expect "$out" "^load $ok: 200 of 200 command\(s\) 21 COM_READ_TIME_YX, one at a time: 200 finished in [0-9.]+ s, [0-9.]+ commands/s; ORVIX_OK=200\$"
expect "$out" "^load $ok: 500 of 500 command\(s\) 21 COM_READ_TIME_YX, 16 in flight: 500 finished in [0-9.]+ s, [0-9.]+ commands/s; ORVIX_OK=500\$"
expect "$out" "^load $late: 4 of 4 command\(s\) 21 COM_READ_TIME_YX, 2 in flight: 4 finished .*; ORVIX_TIMEOUT=4\$"
expect "$out" "^load $ok: 3 of 3 command\(s\) 70 COM_GATE_CONTROL_YX, one at a time: .*; ORVIX_OK=3\$"
expect "$out" "^error: time $late: ORVIX_TIMEOUT \(no answer within 500 ms\)\$"
# The late answers (of the load and of time) are reported, not dropped.
expect "$out" "^[0-9:.]+ late +$late [0-9]+ answer\(s\) after the command's time-out \(answersLate=[0-9]+\)\$"
expect "$out" "^error: time $cut: ORVIX_CONN_LOST \(the connection ended before the answer came"
# The answering device's counters: exactly the commands sent to it (the refused raw text was
# not sent), all answered.
expect "$out" "^stats $ok: address=127\.0\.0\.1:[0-9]+ .* commands-sent=704 answered=704 timed-out=0 lost=0 late=0 "
expect "$out" "^error: stats NOSUCHDEVICE: ORVIX_NO_DEVICE "
expect "$out" "^devices: [23] reachable\$"
expect "$out" "^  $ok 127\.0\.0\.1:[0-9]+ since [0-9:]+ in=[0-9]+ out=[0-9]+ commands=704 answered=704 timed-out=0 late=0 dropped=0\$"
expect "$out" "^  $late 127\.0\.0\.1:[0-9]+ .* timed-out=5 "
expect "$out" "^stats: reachable=[23] .* accepted=[34] registered=[34] "
finish
