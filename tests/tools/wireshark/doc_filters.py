#!/usr/bin/env python3
"""Every display filter of the debugging guide selects what its sentence says.

Reads the "## Filters" block of docs/DEBUGGING.md (a filter, two or more blanks, its sentence),
runs each filter with tshark and the dissector on each capture given, and compares the frames
it selects with those that the sentence names, found from the frames' fields by this script's
own rules below (the table PROMISES, one rule per sentence). A sentence without a rule, a rule
without a sentence, or a filter that selects other frames than its sentence fails the test;
so does a capture on which no filter selects anything.

    usage: doc_filters.py SOURCE_DIR CAPTURE[:TSHARK_OPTION...]...
    (options after the colon, separated by commas, e.g. lane.pcap:-o,orvix.tcp_port:24000)
"""
import json
import pathlib
import re
import subprocess
import sys

FIELDS = ["frame.number", "orvix", "orvix.magic", "orvix.src", "orvix.type",
          "orvix.packet_id", "orvix.cmd", "orvix.crc_ok", "orvix.rtt_ms", "orvix.json"]
# Fields that every frame with its magic carries, so that their n-th values belong together.
ALIGNED = ["orvix.magic", "orvix.src", "orvix.type", "orvix.packet_id", "orvix.cmd"]


def is_orvix(p):
    """The packet carries the dissector's tree (a TCP segment that only feeds a reassembly
    does not)."""
    return "orvix" in p


def frame_count(p):
    """The Orvix frames of a packet (a frame without its magic carries no fields: one)."""
    return max([len(p.get(name, [])) for name in FIELDS[2:]] + [1]) if is_orvix(p) else 0


def frames(p):
    """The frames of a packet with their aligned fields, as dicts."""
    return [{name: p[name][i] for name in ALIGNED if name in p and i < len(p[name])}
            for i in range(len(p.get("orvix.magic", [])))]


def any_frame(rule):
    return lambda p: any(rule(f) for f in frames(p))


def values(p, name):
    return p.get(name, [])


def number(text):
    return int(text, 0) if text else None


# Each sentence of the guide and the packets it names, by the fields the dissector shows.
PROMISES = {
    "every frame": is_orvix,
    "heartbeats and their answers": any_frame(lambda f: number(f.get("orvix.cmd")) == 90),
    "status, record and event reports": any_frame(
        lambda f: number(f.get("orvix.cmd")) in (91, 92, 93)),
    "what one device sent": any_frame(lambda f: f.get("orvix.src") == "LANE0000000000000001"),
    # Only answers carry a round trip.
    "answers that took longer than 100 ms": lambda p: any(
        float(v) > 100 for v in values(p, "orvix.rtt_ms")),
    "requests other than heartbeats": any_frame(
        lambda f: f.get("orvix.type") == "0" and number(f.get("orvix.cmd")) != 90),
    "damaged frames (the checksum does not match)": lambda p: any(v in ("0", "False") for v in values(p, "orvix.crc_ok")),
    "frames that could not be decrypted": lambda p: is_orvix(p) and len(
        values(p, "orvix.json")) < frame_count(p),
    "registration answers": any_frame(
        lambda f: number(f.get("orvix.cmd")) == 3 and f.get("orvix.type") == "1"),
    "discovery searches and their answers": any_frame(
        lambda f: number(f.get("orvix.packet_id")) == 0xFFFFFFFF),
}


def guide_filters(src):
    text = (src / "docs" / "DEBUGGING.md").read_text(encoding="utf-8")
    block = text.split("## Filters", 1)[1].split("\n## ", 1)[0]
    found = []
    for line in block.splitlines():
        m = re.fullmatch(r"    (\S.*?\S)\s{2,}(\S.*)", line)
        if m and not m.group(1).startswith("tshark"):
            found.append((m.group(1), m.group(2).strip()))
    return found


def tshark(src, capture, options, *args):
    command = ["tshark", "-n", "-r", capture, "-X",
               "lua_script:%s" % (src / "tools" / "wireshark" / "orvix.lua")] + options + list(args)
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def packets(src, capture, options):
    """Every packet of the capture: field name -> its values in order (absent when none)."""
    args = ["-T", "json"]
    for name in FIELDS:
        args += ["-e", name]
    return [entry["_source"]["layers"] for entry in json.loads(tshark(src, capture, options, *args))]


def selected(src, capture, options, display_filter):
    out = tshark(src, capture, options, "-Y", display_filter, "-T", "fields", "-e", "frame.number")
    return {int(n) for n in out.split()}


def main():
    src = pathlib.Path(sys.argv[1])
    captures = []
    for arg in sys.argv[2:]:
        path, _, opts = arg.partition(":")
        captures.append((path, [o for o in opts.split(",") if o]))
    failures = []
    filters = guide_filters(src)
    sentences = {s for _, s in filters}
    for sentence in sentences - set(PROMISES):
        failures.append("the guide's filter for %r has no rule in this test" % sentence)
    for sentence in set(PROMISES) - sentences:
        failures.append("this test's rule %r names no filter of the guide" % sentence)
    for capture, options in captures:
        all_packets = packets(src, capture, options)
        chosen_any = False
        for display_filter, sentence in filters:
            if sentence not in PROMISES:
                continue
            expected = {int(p["frame.number"][0]) for p in all_packets if PROMISES[sentence](p)}
            got = selected(src, capture, options, display_filter)
            chosen_any = chosen_any or bool(got)
            if got != expected:
                failures.append("%s: `%s` (%s) selects frames %s, the sentence names %s" % (
                    pathlib.Path(capture).name, display_filter, sentence, sorted(got),
                    sorted(expected)))
        if not chosen_any:
            failures.append("%s: no filter selects anything" % capture)
    for f in failures:
        print("FAIL:", f)
    print("%d filters of the guide on %d captures" % (len(filters), len(captures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
