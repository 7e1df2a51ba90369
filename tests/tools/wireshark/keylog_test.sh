#!/usr/bin/env bash
# orvix-devsim --pcap and --keylog against orvix-host with ORVIX_KEYLOG set, and a capture that
# starts after the registration: the library's key-log line (in a 0600 file) is the one the
# device side writes, naming the device's end of the connection and the key the registration
# answer carried; the late capture decrypts with the key log (to the same texts as
# the whole capture) and not without it; a wrong key gives a decryption warning, not an error.
# Usage: keylog_test.sh SOURCE_DIR ORVIX_HOST ORVIX_DEVSIM
set -u
src=$1
HOST_BIN=$2
DEVSIM_BIN=$3
. "$src/tests/tools/host/lib.sh"
. "$src/tests/tools/wireshark/wirelib.sh"
require_tshark

id=$(device_id KEYS)
printf 'wait-event register 10000\nwait-online %s 10000\ntime %s\nsleep 800\nquit\n' \
  "$id" "$id" > "$WORK/commands.txt"
export ORVIX_KEYLOG="$WORK/library-keys.txt"
start_host "$WORK/host.out" "$WORK/commands.txt" || { fail "orvix-host did not start"; finish; }
unset ORVIX_KEYLOG
start_devsim "$WORK/devsim.out" KEYS --heartbeat-ms 200 --record-every-ms 300 --duration-s 2 \
  --pcap "$WORK/full.pcap" --keylog "$WORK/keys.txt"
wait_exit "$HOST_PID" 20
[ "$EXIT_STATUS" -eq 0 ] || fail "orvix-host exited with status $EXIT_STATUS"
wait_exit "$SIM_PID" 20
[ "$EXIT_STATUS" -eq 0 ] || fail "orvix-devsim exited with status $EXIT_STATUS"
port=(-o "orvix.tcp_port:$PORT")

# The key-log line against what the whole capture shows.
addr=$(dissect "$WORK/full.pcap" "${port[@]}" -Y "orvix.cmd == 3 && orvix.type == 0" \
  -T fields -e ip.src -e tcp.srcport | tr '\t' ':')
key=$(dissect "$WORK/full.pcap" "${port[@]}" -Y "orvix.cmd == 3 && orvix.type == 1" \
  -T fields -e orvix.json | sed -n 's/.*"aesKey":"\([a-y]\{16\}\)".*/\1/p')
[ -n "$key" ] || fail "no aesKey in the decrypted registration answer"
expect_count "$WORK/keys.txt" "^ORVIX_KEY $id $addr $key\$" 1
expect_count "$WORK/library-keys.txt" "^ORVIX_KEY $id $addr $key\$" 1
[ "$(stat -c %a "$WORK/library-keys.txt")" = 600 ] || fail "the library's key log is not mode 0600"

# The late capture: everything after the registration answer.
answer=$(dissect "$WORK/full.pcap" "${port[@]}" -Y "orvix.cmd == 3 && orvix.type == 1" \
  -T fields -e frame.number)
tshark -r "$WORK/full.pcap" -Y "frame.number > $answer" -w "$WORK/late.pcap" 2>> "$WORK/tshark.err" \
  || fail "could not cut the capture"
frames_of() { dissect "$@" -Y orvix -T fields -e orvix.cmd -e orvix.type -e orvix.key_source \
  -e _ws.expert.message | sort | uniq -c | sed 's/^ *//'; }

frames_of "$WORK/late.pcap" "${port[@]}" -o "orvix.keylog:$WORK/library-keys.txt" > "$WORK/with.txt"
expect "$WORK/with.txt" "^[0-9]+ 21	0	connection key \(key log\)	\$"
expect "$WORK/with.txt" "^[0-9]+ 21	1	connection key \(key log\)	\$"
expect "$WORK/with.txt" "^[0-9]+ 90	0	connection key \(key log\)	\$"
expect "$WORK/with.txt" "^[0-9]+ 92	1	connection key \(key log\)	\$"
reject "$WORK/with.txt" "registration|expert|decrypt|No key"
json_texts "$WORK/late.pcap" "${port[@]}" -o "orvix.keylog:$WORK/keys.txt" > "$WORK/late.txt"
json_texts "$WORK/full.pcap" "${port[@]}" | grep -v '^3	' > "$WORK/full.txt"
same_lines "$WORK/full.txt" "$WORK/late.txt" "the late capture decrypts to other texts"

frames_of "$WORK/late.pcap" "${port[@]}" > "$WORK/without.txt"
expect "$WORK/without.txt" "^[0-9]+ 90	0		No key for this connection"
reject "$WORK/without.txt" "key log|registration answer"
json_texts "$WORK/late.pcap" "${port[@]}" > "$WORK/late.txt"
[ -s "$WORK/late.txt" ] && fail "the late capture decrypted without the key log"

sed "s/ $key\$/ aaaaaaaaaaaaaaaa/" "$WORK/keys.txt" > "$WORK/wrong.txt"
frames_of "$WORK/late.pcap" "${port[@]}" -o "orvix.keylog:$WORK/wrong.txt" > "$WORK/wrong.out"
expect "$WORK/wrong.out" "^[0-9]+ 90	0	connection key \(key log\)	Payload does not decrypt: bad padding"
check_clean "$WORK/late.pcap" "${port[@]}" -o "orvix.keylog:$WORK/wrong.txt"
finish
