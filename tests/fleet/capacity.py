#!/usr/bin/env python3
"""What one gateway carries into the three broker nodes, by in-flight window and number of
report connections: for each setting a fresh cluster, one gateway and --devices simulated
devices sending a record every --record-ms; prints the records acknowledged a second after a
warm-up, side by side with the first setting's as the baseline (ratio).

    python3 tests/fleet/capacity.py --build build --settings 20x1,200x1,200x16
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

from cluster import Brokers, Devices, Gateways
from procs import Procs


def records_acked(workdir):
    total = 0
    for name in os.listdir(workdir):
        if name.startswith("devsim-") and name.endswith(".out"):
            with open(os.path.join(workdir, name), "rb") as f:
                lines = [l for l in f.read().decode(errors="replace").split("\n")
                         if l.startswith("devsim ")]
            if lines:
                fields = dict(f.split("=", 1) for f in lines[-1].split()[1:] if "=" in f)
                total += int(fields.get("acked", 0))
    return total


def measure(args, inflight, connections):
    workdir = tempfile.mkdtemp(prefix="orvix-capacity-")
    procs = Procs(workdir)
    try:
        brokers = Brokers(procs, args.source, workdir)
        if not brokers.start_all():
            raise RuntimeError("broker nodes did not start")
        time.sleep(3)
        gateways = Gateways(procs, os.path.join(args.build, "tools", "orvix-gateway"), workdir,
                            brokers, 1, inflight, connections)
        gateways.start(0)
        if not gateways.wait_healthy(0, 30):
            raise RuntimeError("gateway not healthy")
        devices = Devices(procs, os.path.join(args.build, "tools", "orvix-devsim"), workdir,
                          args.devices, gateways.nodes[0]["port"], 30000, args.record_ms)
        devices.start()
        time.sleep(args.warmup)
        start, t0 = records_acked(workdir), time.monotonic()
        time.sleep(args.seconds)
        return (records_acked(workdir) - start) / (time.monotonic() - t0)
    finally:
        procs.end_all()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", required=True)
    p.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    p.add_argument("--settings", default="20x1,200x1,200x16",
                   help="INFLIGHTxCONNECTIONS,… (the first is the baseline)")
    p.add_argument("--devices", type=int, default=400)
    p.add_argument("--record-ms", type=int, default=100)
    p.add_argument("--warmup", type=float, default=15)
    p.add_argument("--seconds", type=float, default=30)
    args = p.parse_args()
    if not shutil.which("nats-server"):
        print("capacity: nats-server is not installed")
        return 77
    base = None
    print(f"{args.devices} devices, a record every {args.record_ms} ms each "
          f"(offered {args.devices * 1000 // args.record_ms}/s), {args.seconds:.0f} s measured")
    for setting in args.settings.split(","):
        inflight, connections = (int(x) for x in setting.split("x"))
        rate = measure(args, inflight, connections)
        base = rate if base is None else base
        ratio = f"{rate / base:5.2f}" if base > 0 else "  n/a"
        print(f"inflight {inflight:5}  report connections {connections:3}  "
              f"records acknowledged {rate:8.0f}/s  ratio {ratio}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
