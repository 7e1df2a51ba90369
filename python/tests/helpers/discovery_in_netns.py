"""Runs inside a network namespace of its own (see test_discovery.py): simulated devices
answer discovery there, and a Host searches for them and changes one's address. Prints one
JSON object with what it saw. Arguments: path of orvix-devsim, TCP port of the host."""
import json
import subprocess
import sys

import orvix
from orvix import records

SEARCH_TRIES = 10
DEVICES = ["DISC0000000000000001", "DISC0000000000000002"]


def enable_loopback():
    # Only lo exists here; broadcasts go to it by the default route.
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "route", "add", "default", "dev", "lo"], check=True)


def search(host):
    found = {}
    for _ in range(SEARCH_TRIES):
        if host.search() != orvix.Result.OK:
            break
        for event in host.events(timeout=0.5):
            if event.kind == "discovered":
                found[event.device_id] = event
        if set(found) >= set(DEVICES):
            break
    return found


def main():
    devsim, port = sys.argv[1], int(sys.argv[2])
    enable_loopback()
    sim = subprocess.Popen([devsim, "--discovery-only", "--count", "2", "--id-prefix", "DISC",
                            "--duration-s", "30"], stdout=subprocess.DEVNULL)
    try:
        with orvix.Host(port=port, log_dir=sys.argv[3], timeout_ms=2000) as host:
            found = search(host)
            change = records.DeviceInfo(deviceID=DEVICES[1].encode(), ip=b"127.0.0.9",
                                        mask=b"255.0.0.0", gateWay=b"127.0.0.1", port=20009)
            answer = host.modify_address(change)
            print(json.dumps({
                "found": {k: [e.cmd, e.data] for k, e in found.items()},
                "modify": [int(answer.result), answer.data],
            }))
    finally:
        sim.terminate()
        sim.wait(5)


if __name__ == "__main__":
    main()
