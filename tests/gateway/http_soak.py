#!/usr/bin/env python3
"""A long run of the gateway's HTTP side at full rate (not part of the test command).

A broker, a gateway with --http and a token, simulated devices with heartbeats and records;
against the HTTP server at once: idle clients (reopened when the server closes them), clients
that send a byte a second, event-stream readers, command senders as fast as the devices answer,
and a prober of /healthz and /readyz. Prints what each saw and the gateway's memory.

usage: http_soak.py BUILD_DIR [SECONDS] [DEVICES]
"""
import collections
import http.client
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "soak-token-0123456789abcdef"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    build = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 180
    devices_n = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    work = tempfile.mkdtemp(prefix="orvix-http-soak-")
    mqtt, http_port, dev_port = free_port(), free_port(), free_port()
    with open(f"{work}/m.conf", "w") as f:
        f.write(f"listener {mqtt} 127.0.0.1\nallow_anonymous true\n")
        if os.geteuid() == 0:
            f.write("user root\n")
    token = f"{work}/token"
    with open(os.open(token, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(TOKEN + "\n")
    logs = open(f"{work}/all.log", "w")
    procs = [subprocess.Popen(["/usr/sbin/mosquitto", "-c", f"{work}/m.conf"], stdout=logs,
                              stderr=logs)]
    time.sleep(0.5)
    gw = subprocess.Popen([f"{build}/tools/orvix-gateway", "--port", str(dev_port), "--mqtt",
                           f"127.0.0.1:{mqtt}", "--id", "soak", "--http",
                           f"127.0.0.1:{http_port}", "--http-token", token, "--log-dir", work],
                          stdout=logs, stderr=logs)
    procs.append(gw)
    time.sleep(1)
    procs.append(subprocess.Popen([f"{build}/tools/orvix-devsim", "--port", str(dev_port),
                                   "--count", str(devices_n), "--heartbeat-ms", "1000",
                                   "--record-every-ms", "2000",
                                   "--duration-s", str(seconds + 30)], stdout=logs, stderr=logs))
    time.sleep(3)
    stop = threading.Event()
    stats = collections.Counter()
    lock = threading.Lock()
    health_ms = []
    rss = [rss_kb(gw.pid)]

    def count(key, n=1):
        with lock:
            stats[key] += n

    def idle_clients(n):
        socks = []
        while not stop.is_set():
            socks = [s for s in socks if s.fileno() >= 0]
            alive = []
            for s in socks:
                try:
                    if s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b"":
                        s.close()
                        count("idle closed by the server")
                        continue
                except BlockingIOError:
                    pass
                alive.append(s)
            socks = alive
            while len(socks) < n:
                socks.append(socket.create_connection(("127.0.0.1", http_port)))
            time.sleep(1)
        for s in socks:
            s.close()

    def slow_clients(n):
        socks = [socket.create_connection(("127.0.0.1", http_port)) for _ in range(n)]
        head = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100000
        i = 0
        while not stop.is_set():
            for k, s in enumerate(socks):
                try:
                    s.send(head[i:i + 1], socket.MSG_DONTWAIT)
                except OSError:
                    count("slow cut off by the server")
                    socks[k] = socket.create_connection(("127.0.0.1", http_port))
            i += 1
            time.sleep(1)
        for s in socks:
            s.close()

    def events_reader():
        c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=30)
        c.request("GET", "/api/events")
        r = c.getresponse()
        while not stop.is_set():
            line = r.fp.readline()
            if not line:
                count("event streams ended")
                return
            if line.startswith(b"event: "):
                count("events " + line[7:].strip().decode())

    def commander():
        devices = []
        while not devices and not stop.is_set():
            c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=10)
            c.request("GET", "/api/devices")
            devices = [d["id"] for d in json.load(c.getresponse())["devices"]]
        headers = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"}
        while not stop.is_set():
            c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=15)
            c.request("POST", f"/api/devices/{random.choice(devices)}/commands/READ_TIME", "{}",
                      headers)
            r = c.getresponse()
            body = json.loads(r.read())
            count(f"commands HTTP {r.status} result {body.get('result')}")

    def prober():
        while not stop.is_set():
            for path in ("/healthz", "/readyz"):
                t0 = time.monotonic()
                c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=10)
                c.request("GET", path)
                status = c.getresponse().status
                with lock:
                    health_ms.append((time.monotonic() - t0) * 1000)
                count(f"{path} {status}")
            time.sleep(0.1)

    threads = [threading.Thread(target=idle_clients, args=(500,)),
               threading.Thread(target=slow_clients, args=(500,)),
               threading.Thread(target=prober)]
    threads += [threading.Thread(target=events_reader) for _ in range(4)]
    threads += [threading.Thread(target=commander) for _ in range(8)]
    for t in threads:
        t.daemon = True
        t.start()
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        time.sleep(10)
        rss.append(rss_kb(gw.pid))
    stop.set()
    time.sleep(2)
    for p in reversed(procs):
        p.terminate()
        p.wait(15)
    health_ms.sort()
    print(f"{seconds} s, {devices_n} devices, 500 idle + 500 slow clients, 4 event streams, "
          f"8 command senders")
    for k, v in sorted(stats.items()):
        print(f"  {k}: {v}")
    if health_ms:
        print(f"  health answers: {len(health_ms)}, median {health_ms[len(health_ms) // 2]:.1f} ms, "
              f"slowest {health_ms[-1]:.1f} ms")
    print(f"  gateway RSS kB every 10 s: {rss}")
    print(f"  gateway exit status: {gw.returncode}")


if __name__ == "__main__":
    main()
