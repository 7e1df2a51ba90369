#!/usr/bin/env bash
# The dissector on captures made by the device simulator's pcap writer against orvix-host:
# registration, the host's command and its answer, heartbeat, status, record and event reports,
# a record with a wrong CRC and a heartbeat cut into three TCP segments; then a synthetic
# discovery search and its answer, and a synthetic connection of damaged frames. Checks the
# fields of every frame against a table per capture, and that every decrypted text equals what
# the simulator (with its own cipher) sent or received.
# Usage: capture_test.sh SOURCE_DIR ORVIX_HOST ORVIX_CAPTURE_SCENARIO
set -u
src=$1
HOST_BIN=$2
SCENARIO_BIN=$3
. "$src/tests/tools/host/lib.sh"
. "$src/tests/tools/wireshark/wirelib.sh"
require_tshark

id=LANE0000000000000001  # the device the debugging guide's filters name
printf 'wait-event register 10000\nwait-online %s 10000\ntime %s\nsleep 1500\nquit\n' \
  "$id" "$id" > "$WORK/commands.txt"
start_host "$WORK/host.out" "$WORK/commands.txt" || { fail "orvix-host did not start"; finish; }
"$SCENARIO_BIN" --port "$PORT" --id "$id" --pcap "$WORK/device.pcap" \
  --transcript "$WORK/transcript.txt" > "$WORK/scenario.out" 2>&1 \
  || fail "the capture scenario failed"
wait_exit "$HOST_PID" 20
[ "$EXIT_STATUS" -eq 0 ] || fail "orvix-host exited with status $EXIT_STATUS"
cap=$WORK/device.pcap
port=(-o "orvix.tcp_port:$PORT")

cat > "$WORK/expected.txt" <<TABLE
3 0 1 COM_DEV_REGISTER_YX device 1 registration - 1 -
3 1 1 COM_DEV_REGISTER_YX host 1 registration ok 1 -
21 0 1 COM_READ_TIME_YX host 1 connection - 1 -
21 1 1 COM_READ_TIME_YX device 1 connection ok 1 -
90 0 101 COM_HEARTBEAT_YX device 1 connection - 1 -
90 1 101 COM_HEARTBEAT_YX host 1 connection ok 1 -
91 0 102 COM_UPLOAD_DEV_STATUS_YX device 1 connection - 1 -
91 1 102 COM_UPLOAD_DEV_STATUS_YX host 1 connection ok 1 -
92 0 103 COM_UPLOAD_RECORD_YX device 1 connection - 1 -
92 1 103 COM_UPLOAD_RECORD_YX host 1 connection ok 1 -
93 0 104 COM_UPLOAD_EVENT_YX device 1 connection - 1 -
93 1 104 COM_UPLOAD_EVENT_YX host 1 connection ok 1 -
92 0 105 COM_UPLOAD_RECORD_YX device 0 connection - 1 CRC_does_not_match_the_payload
90 0 106 COM_HEARTBEAT_YX device 1 connection - 3 -
90 1 106 COM_HEARTBEAT_YX host 1 connection ok 1 -
TABLE
frame_table "$cap" "$id" "${port[@]}" > "$WORK/fields.txt"
same_lines "$WORK/expected.txt" "$WORK/fields.txt" "device capture: fields differ from the table"

sort "$WORK/transcript.txt" > "$WORK/sent.txt"
json_texts "$cap" "${port[@]}" > "$WORK/decrypted.txt"
same_lines "$WORK/sent.txt" "$WORK/decrypted.txt" "decrypted texts differ from what was sent"
check_clean "$cap" "${port[@]}"

# Discovery: the host's search datagram (frame + NUL) and one answer, JSON in clear.
"$SCENARIO_BIN" --discovery-pcap "$WORK/discovery.pcap" --id "$id" || fail "no discovery capture"
cat > "$WORK/expected.txt" <<TABLE
1 0 4294967295 COM_DEV_SEARCH_YX host 1 - - 1 -
1 1 4294967295 COM_DEV_SEARCH_YX device 1 - ok 1 -
TABLE
frame_table "$WORK/discovery.pcap" "$id" > "$WORK/fields.txt"
same_lines "$WORK/expected.txt" "$WORK/fields.txt" "discovery capture: fields differ from the table"
json_texts "$WORK/discovery.pcap" > "$WORK/decrypted.txt"
expect "$WORK/decrypted.txt" '^1	0	4294967295	\{ \\n  "command":"COM_DEV_SEARCH_YX" \\n\}$'
expect "$WORK/decrypted.txt" "^1	1	4294967295	\{\"command\":\"COM_DEV_SEARCH_YX\",.*\"deviceID\":\"$id\""
check_clean "$WORK/discovery.pcap"

# Two frames in one segment, then damaged frames, on the default port: a note for each damaged
# one, no error from the dissector.
"$SCENARIO_BIN" --malformed-pcap "$WORK/malformed.pcap" --id "$id" || fail "no malformed capture"
dissect "$WORK/malformed.pcap" -Y "frame.number == 4" -T fields -e orvix.packet_id \
  -e orvix.length > "$WORK/fields.txt"
expect "$WORK/fields.txt" '^1,2	16,16$' "the segment carrying two frames does not show both"
cat > "$WORK/expected.txt" <<'TABLE'
3	0		Payload does not decrypt: empty payload
3	17		Payload does not decrypt: length 17 is not a multiple of 16
3	16		
			no frame magic
3	81921		payload length out of range
TABLE
dissect "$WORK/malformed.pcap" -Y "orvix && frame.number > 4" -T fields -e orvix.cmd \
  -e orvix.length -e orvix.json \
  -e _ws.expert.message > "$WORK/fields.txt"
same_lines "$WORK/expected.txt" "$WORK/fields.txt" "malformed capture: fields differ from the table"
check_clean "$WORK/malformed.pcap"

# Every filter of the debugging guide on the three captures selects what its sentence says.
/usr/bin/python3 "$src/tests/tools/wireshark/doc_filters.py" "$src" \
  "$cap:-o,orvix.tcp_port:$PORT" "$WORK/discovery.pcap" "$WORK/malformed.pcap" \
  || fail "the debugging guide's filters select other frames than they say"
finish
