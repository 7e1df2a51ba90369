"""The fleet's parts on loopback, each started from deploy/'s own configuration with free
ports: three broker nodes, the gateways, the balancer in front of them and the simulated
devices.
"""

import json
import os
import resource
import signal
import socket
import time
import urllib.request

from procs import free_port, wait_port


class Brokers:
    """Three broker nodes from deploy/nats/nats-server.conf; node i's settings in its
    environment, as the systemd drop-in gives them."""

    def __init__(self, procs, source, workdir, count=3):
        self.procs, self.conf, self.workdir = procs, f"{source}/deploy/nats/nats-server.conf", workdir
        self.nodes = []
        for i in range(1, count + 1):
            self.nodes.append({"name": f"broker-{i}", "mqtt": free_port(), "client": free_port(),
                               "monitor": free_port(), "cluster": free_port()})
        self.routes = [f"nats://127.0.0.1:{n['cluster']}" for n in self.nodes]

    def mqtt_addresses(self, first=0):
        """The nodes' MQTT listeners as (host, port), starting with node first."""
        ports = [n["mqtt"] for n in self.nodes]
        return [("127.0.0.1", p) for p in ports[first:] + ports[:first]]

    def start(self, i):
        n = self.nodes[i]
        env = dict(os.environ, NATS_NAME=n["name"], NATS_CLIENT=f"127.0.0.1:{n['client']}",
                   NATS_MONITOR=f"127.0.0.1:{n['monitor']}",
                   NATS_STORE=os.path.join(self.workdir, n["name"]),
                   NATS_MQTT=f"127.0.0.1:{n['mqtt']}", NATS_CLUSTER=f"127.0.0.1:{n['cluster']}")
        for k, route in enumerate(self.routes, 1):
            env[f"NATS_ROUTE_{k}"] = route
        self.procs.start(n["name"], ["nats-server", "-c", self.conf], env=env)

    def start_all(self, timeout=60):
        for i in range(len(self.nodes)):
            self.start(i)
        return all(wait_port(n["mqtt"], timeout) for n in self.nodes)

    def monitor(self, i, path):
        url = f"http://127.0.0.1:{self.nodes[i]['monitor']}{path}"
        with urllib.request.urlopen(url, timeout=3) as r:
            return json.load(r)

    def stream_leader(self, stream="$MQTT_msgs"):
        """The index of the node leading stream, or None when no node tells."""
        for i in range(len(self.nodes)):
            if not self.procs.alive(self.nodes[i]["name"]):
                continue
            try:
                jsz = self.monitor(i, "/jsz?streams=true")
            except (OSError, ValueError):
                continue
            for account in jsz.get("account_details", []):
                for s in account.get("stream_detail", []):
                    leader = s.get("cluster", {}).get("leader")
                    if s.get("name") == stream and leader:
                        return [n["name"] for n in self.nodes].index(leader)
        return None


class Gateways:
    """The gateways, each from a configuration file written as deploy/gateway/node-N.conf is,
    with loopback ports; gateway i lists the broker nodes starting with node i."""

    def __init__(self, procs, binary, workdir, brokers, count, inflight, report_connections,
                 log_level=2):
        self.procs, self.binary, self.workdir = procs, binary, workdir
        self.nodes = []
        for i in range(1, count + 1):
            node = {"name": f"gw-{i}", "port": free_port(), "http": free_port()}
            addresses = ",".join(f"{h}:{p}" for h, p in brokers.mqtt_addresses((i - 1) % 3))
            node["conf"] = os.path.join(workdir, f"{node['name']}.conf")
            logs = os.path.join(workdir, node["name"])
            os.makedirs(logs, exist_ok=True)
            with open(node["conf"], "w") as f:
                f.write(f"id = {node['name']}\nport = {node['port']}\ntopic-prefix = orvix\n"
                        f"mqtt = {addresses}\nmqtt-version = 3.1.1\n"
                        f"mqtt-inflight = {inflight}\nreport-connections = {report_connections}\n"
                        f"command-subscription = gateway\n"
                        f"accept = all\npublish-timeout-ms = 2000\n"
                        f"http = 127.0.0.1:{node['http']}\nlog-dir = {logs}\nlog-level = {log_level}\n")
            self.nodes.append(node)

    def start(self, i):
        n = self.nodes[i]
        self.procs.start(n["name"], [self.binary, "--config", n["conf"]])

    def healthy(self, i):
        try:
            url = f"http://127.0.0.1:{self.nodes[i]['http']}/healthz"
            with urllib.request.urlopen(url, timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def wait_healthy(self, i, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if not self.procs.alive(self.nodes[i]["name"]):
                return False
            if self.healthy(i):
                return True
            time.sleep(0.2)
        return False

    def metrics(self, i):
        """The gateway's /metrics as {name{labels}: value}; {} when it does not answer."""
        try:
            url = f"http://127.0.0.1:{self.nodes[i]['http']}/metrics"
            with urllib.request.urlopen(url, timeout=3) as r:
                text = r.read().decode()
        except OSError:
            return {}
        values = {}
        for line in text.splitlines():
            if line and not line.startswith("#"):
                name, _, value = line.rpartition(" ")
                try:
                    values[name] = float(value)
                except ValueError:
                    pass
        return values


class Balancer:
    """HAProxy from deploy/haproxy/haproxy.cfg and a site file naming the loopback gateways,
    with a stats socket to read how many connections each gateway holds. A process holds two
    descriptors per device: when the descriptor limit (RLIMIT_NOFILE) is too small for all
    devices, several processes share the device port (SO_REUSEPORT, HAProxy's default)."""

    def __init__(self, procs, source, workdir, gateways, devices):
        self.procs, self.port = procs, free_port()
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        self.maxconn = min(25000, (limit - 200) // 2)
        count = -(-devices * 3 // 2 // self.maxconn)  # room for a moved gateway's devices
        servers = "".join(f"    server {n['name']} 127.0.0.1:{n['port']} check port {n['http']}\n"
                          for n in gateways.nodes)
        self.instances = []
        for k in range(count):
            sock = os.path.join(workdir, f"haproxy-{k}.sock")
            site = os.path.join(workdir, f"haproxy-{k}.cfg")
            with open(site, "w") as f:
                f.write(f"global\n    maxconn {self.maxconn}\n"
                        f"    stats socket {sock} mode 600 level admin\n\n"
                        f"frontend orvix_devices\n    bind 127.0.0.1:{self.port}\n"
                        f"    maxconn {self.maxconn}\n    default_backend orvix_gateways\n\n"
                        f"backend orvix_gateways\n{servers}")
            self.instances.append((f"haproxy-{k}", sock, [
                "haproxy", "-db", "-f", f"{source}/deploy/haproxy/haproxy.cfg", "-f", site]))

    def start(self):
        for name, _, argv in self.instances:
            self.procs.start(name, argv)
        return wait_port(self.port, 20)

    def sessions(self):
        """{gateway name: (status, current sessions)} summed over the processes; the status
        is UP only when every process sees the gateway UP."""
        out = {}
        for _, sock, _ in self.instances:
            for name, (status, current) in _stats(sock).items():
                old_status, old_current = out.get(name, ("UP", 0))
                out[name] = (status if not status.startswith("UP") else old_status,
                             old_current + current)
        return out


def _stats(path):
    """{server: (status, current sessions)} of the gateways' backend from one stats socket."""
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(3)
            s.connect(path)
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return {}
    lines = data.decode().splitlines()
    if not lines or not lines[0].startswith("# "):
        return {}
    head = lines[0][2:].split(",")
    out = {}
    for line in lines[1:]:
        row = dict(zip(head, line.split(",")))
        if row.get("pxname") == "orvix_gateways" and row.get("svname", "").startswith("gw-"):
            out[row["svname"]] = (row.get("status", ""), int(row.get("scur") or 0))
    return out


class Devices:
    """The simulated devices, in processes of at most per_process devices each, all
    connecting to the balancer. Each process's once-a-second summary line is followed."""

    def __init__(self, procs, binary, workdir, count, port, heartbeat_ms, record_ms,
                 per_process=2500):
        self.procs, self.binary, self.workdir = procs, binary, workdir
        self.groups = []
        left, k = count, 0
        while left > 0:
            n = min(per_process, left)
            prefix = f"FLEET{k:02d}"
            ids = [prefix + str(i).zfill(20 - len(prefix)) for i in range(1, n + 1)]
            self.groups.append({"name": f"devsim-{k}", "prefix": prefix, "ids": ids,
                                "records": os.path.join(workdir, f"devsim-{k}.records"),
                                "argv": [binary, "--host", "127.0.0.1", "--port", str(port),
                                         "--count", str(n), "--id-prefix", prefix,
                                         "--heartbeat-ms", str(heartbeat_ms),
                                         "--record-every-ms", str(record_ms),
                                         "--records-file",
                                         os.path.join(workdir, f"devsim-{k}.records")]})
            left, k = left - n, k + 1
        self.ids = [i for g in self.groups for i in g["ids"]]

    def start(self):
        for g in self.groups:
            g["log"] = os.path.join(self.workdir, g["name"] + ".out")
            with open(g["log"], "wb") as out:
                self.procs.start(g["name"], g["argv"], stdout=out)

    def totals(self):
        """(connected, reconnects) summed over the processes' latest summary lines."""
        connected = reconnects = 0
        for g in self.groups:
            last = _last_line(g["log"], "devsim ")
            fields = dict(f.split("=", 1) for f in last.split()[1:] if "=" in f)
            connected += int(fields.get("connected", "0/0").split("/")[0])
            reconnects += int(fields.get("reconnects", "0"))
        return connected, reconnects

    def stop(self):
        """Stops every process (SIGTERM: each prints its final lines and writes its records
        file); True when all exited 0."""
        return all(self.procs.kill(g["name"], signal.SIGTERM, wait=60) == 0 for g in self.groups)

    def acknowledged(self):
        """{device id: records acknowledged} from the records files."""
        acked = {}
        for g in self.groups:
            with open(g["records"]) as f:
                for line in f:
                    device, _made, ack = line.split()
                    acked[device] = int(ack)
        return acked

    def final_lines(self):
        return [_last_line(g["log"], "records:") for g in self.groups]


def _last_line(path, start):
    """The last complete line of path that starts with start, or ''."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 8192))
            lines = f.read().decode(errors="replace").split("\n")[:-1]
    except OSError:
        return ""
    for line in reversed(lines):
        if line.startswith(start):
            return line
    return ""
