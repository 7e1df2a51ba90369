#!/usr/bin/env python3
"""host_poll: a small host program on the orvix package.

Starts the library on a TCP port, prints every event of the devices that connect (heartbeats,
reports, devices going off line), and every few seconds reads the clock of each device that is
on line. Ends after --seconds (0: on Ctrl-C).

    ORVIX_LIBRARY=build/liborvix.so python3 python/examples/host_poll.py --port 20001
    build/tools/orvix-devsim --port 20001 --count 2 --record-every-ms 2000   # elsewhere
"""
import argparse
import time

import orvix


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=20001, help="TCP port devices connect to")
    p.add_argument("--log-dir", default="orvix-log", help="folder of the library's log files")
    p.add_argument("--poll-s", type=float, default=5.0, help="seconds between clock reads")
    p.add_argument("--seconds", type=float, default=0, help="run time (0: until Ctrl-C)")
    p.add_argument("--encoding", default="utf-8", help="of device texts (utf-8 or gbk)")
    return p.parse_args()


def read_clocks(host):
    for device in sorted(host.devices()):
        answer = host.command(device, orvix.Command.READ_TIME)
        if answer.ok:
            print("time   %s %s" % (device, answer.data["data"][0].get("time")), flush=True)
        else:
            print("time   %s failed: %d %s" % (device, answer.result, answer.text), flush=True)


def main():
    args = parse_args()
    stop_at = time.monotonic() + args.seconds if args.seconds > 0 else None
    with orvix.Host(port=args.port, log_dir=args.log_dir, encoding=args.encoding) as host:
        print("listening on port %d (library %s)" % (host.port, host.library_version), flush=True)
        next_poll = time.monotonic() + args.poll_s
        while stop_at is None or time.monotonic() < stop_at:
            event = host.next_event(timeout=0.2)
            if event is not None:
                print("%-6s %s %s" % (event.kind, event.device_id, event.data), flush=True)
            if time.monotonic() >= next_poll:
                read_clocks(host)
                next_poll = time.monotonic() + args.poll_s
        print("stopping; %d events were dropped" % host.events_dropped, flush=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
