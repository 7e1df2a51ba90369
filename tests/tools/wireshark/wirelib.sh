# Shared helpers of the dissector tests (sourced after tests/tools/host/lib.sh).

DISSECTOR=$src/tools/wireshark/orvix.lua

# Fails the test with the line that installs tshark when it is missing.
require_tshark() {
  if ! command -v tshark > /dev/null; then
    echo "FAIL: tshark is not installed (apt-get install -y --no-install-recommends tshark)"
    exit 1
  fi
}

# dissect PCAP ARGS...: tshark with the dissector on a capture; its standard error goes to
# $WORK/tshark.err, which check_clean reads.
dissect() {
  local pcap=$1
  shift
  tshark -n -r "$pcap" -X "lua_script:$DISSECTOR" "$@" 2>> "$WORK/tshark.err"
}

# check_clean PCAP ARGS...: the full dissection has no Lua error and nothing malformed.
check_clean() {
  dissect "$@" -V > "$WORK/verbose.txt"
  if grep -E "Lua Error|Malformed Packet|Dissector bug" "$WORK/verbose.txt" "$WORK/tshark.err"; then
    fail "dissecting $(basename "$1") raised an error"
  fi
}

# frame_table PCAP DEVICE_ID ARGS...: one line per Orvix frame:
#   cmd type packet-id name sender crc-ok key answer segments expert
# sender is "device" when the source identifier is DEVICE_ID and "host" otherwise; key is the
# first word of orvix.key_source; answer is "ok" when orvix.answer_to names the frame of the
# request with the same command and packet id and orvix.rtt_ms is not negative, "-" when the
# frame answers nothing, "bad" otherwise; segments counts the TCP segments of a reassembled
# frame (1 when not reassembled); expert is the expert message with "_" for blanks, or "-".
# A frame whose magic is not YUXA or whose length is not that of its payload prints "BROKEN".
frame_table() {
  local pcap=$1 id=$2
  shift 2
  dissect "$pcap" "$@" -Y orvix -T fields -E separator=/t -e frame.number -e orvix.magic \
    -e orvix.src -e orvix.type -e orvix.packet_id -e orvix.length -e orvix.cmd \
    -e orvix.cmd_name -e orvix.crc_ok -e orvix.key_source -e orvix.answer_to -e orvix.rtt_ms \
    -e tcp.segment.count -e _ws.expert.message -e orvix.payload |
    awk -F'\t' -v id="$id" '{
      frame=$1; magic=$2; from=($3 == id) ? "device" : "host"; type=$4; pid=$5; len=$6
      cmd=$7; name=$8; crc=($9 == "1" || $9 == "True") ? 1 : 0
      key=$10; sub(/ .*/, "", key); if (key == "") key = "-"
      answer = "-"
      if ($11 != "") answer = (req[cmd " " pid] == $11 && $12 + 0 >= 0) ? "ok" : "bad"
      if (type == 0) req[cmd " " pid] = frame
      segs = ($13 == "") ? 1 : $13
      expert = ($14 == "") ? "-" : $14; gsub(/ /, "_", expert)
      if (magic != "YUXA" || length($15) != 2 * len) { print "BROKEN " $0; next }
      print cmd, type, pid, name, from, crc, key, answer, segs, expert
    }'
}

# json_texts PCAP ARGS...: "cmd<TAB>type<TAB>packet-id<TAB>text" of every frame, sorted.
json_texts() {
  local pcap=$1
  shift
  dissect "$pcap" "$@" -Y orvix.json -T fields -e orvix.cmd -e orvix.type -e orvix.packet_id \
    -e orvix.json | sort
}

# same_lines EXPECTED ACTUAL WHAT: the two files are equal, else the difference is shown.
same_lines() {
  if ! diff -u "$1" "$2" > "$WORK/diff.txt"; then
    fail "$3"
    cat "$WORK/diff.txt"
  fi
}
