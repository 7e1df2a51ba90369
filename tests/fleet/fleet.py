#!/usr/bin/env python3
"""A fleet on one machine: three broker nodes, a balancer, gateways behind it, simulated
devices sending heartbeats and numbered records, a subscriber counting records, a command
client. During the run one gateway is killed (-9) and started again, then the broker node
leading the message stream. Prints a table; exits 1 when a record acknowledged to a device
was not received, a command went unanswered, a device was disconnected by the broker node's
death or a retained state claims a moved device for the dead gateway; 77 when nats-server or
haproxy is not installed.
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import time

from cluster import Balancer, Brokers, Devices, Gateways
from mqtt311 import Client
from procs import Procs
from traffic import Commands, Presence, RecordCounter, retained_states

ALLOWED_WHILE_MOVING = {0, 1, 2, 12}  # done, not held, device time-out, connection ended


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", required=True, help="build directory (orvix-gateway, orvix-devsim)")
    p.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), help="source tree (its deploy/ configurations)")
    p.add_argument("--devices", type=int, default=300)
    p.add_argument("--seconds", type=int, default=120, help="traffic time, faults included")
    p.add_argument("--gateways", type=int, default=4)
    p.add_argument("--command-rate", type=float, default=10, help="commands a second")
    p.add_argument("--command-timeout", type=float, default=30,
                   help="seconds from a command's first send until it counts as unanswered")
    p.add_argument("--command-resend", type=float, default=5,
                   help="seconds without an answer before a command is published again")
    p.add_argument("--heartbeat-ms", type=int, help="default: about 400 a second in all")
    p.add_argument("--record-ms", type=int, help="default: about 500 a second in all")
    p.add_argument("--inflight", type=int, default=200, help="gateways' mqtt-inflight")
    p.add_argument("--report-connections", type=int, default=16)
    p.add_argument("--gateway-log-level", type=int, default=2,
                   help="0 logs every command a gateway sends, waits for or leaves to another")
    p.add_argument("--per-process", type=int, default=2500, help="devices per simulator")
    p.add_argument("--drain-seconds", type=int, default=900,
                   help="at the end, how long to wait at most while records still arrive")
    p.add_argument("--work", help="directory for logs (default: a new one under /tmp, removed "
                   "after a run that passed)")
    return p.parse_args()


class Run:
    def __init__(self, args, workdir):
        self.args, self.workdir = args, workdir
        self.procs = Procs(workdir)
        self.phase = "before"
        self.lines = []  # the table
        self.failures = []
        self.figures = {}
        self.commands = self.devices = self.balancer = None
        self.t0 = time.monotonic()
        self.moved = set()  # devices on the killed gateway
        self.broker_down = (None, None)  # when the broker node died and came back
        self.fault_windows = []  # (start, end) of each fault, monotonic seconds

    def log(self, text):
        print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)

    def setup(self):
        a = self.args
        hb = a.heartbeat_ms or max(5000, a.devices * 1000 // 400)
        rec = a.record_ms or max(2000, a.devices * 1000 // 500)
        self.figures.update(devices=a.devices, seconds=a.seconds, heartbeat_ms=hb, record_ms=rec,
                            command_rate=a.command_rate, inflight=a.inflight,
                            report_connections=a.report_connections)
        self.brokers = Brokers(self.procs, a.source, self.workdir)
        if not self.brokers.start_all():
            raise RuntimeError("broker nodes did not open their MQTT ports")
        self.wait_cluster()
        baseline = self.consumers()
        self.gateways = Gateways(self.procs, os.path.join(a.build, "tools", "orvix-gateway"),
                                 self.workdir, self.brokers, a.gateways, a.inflight,
                                 a.report_connections, a.gateway_log_level)
        for i in range(a.gateways):
            self.gateways.start(i)
        for i in range(a.gateways):
            if not self.gateways.wait_healthy(i, 30):
                raise RuntimeError(f"{self.gateways.nodes[i]['name']} not healthy in 30 s")
        self.balancer = Balancer(self.procs, a.source, self.workdir, self.gateways, a.devices)
        if not self.balancer.start():
            raise RuntimeError("haproxy did not open the device port")
        all_nodes = self.brokers.mqtt_addresses(2)
        self.records = RecordCounter(all_nodes, self.log)
        self.presence = Presence(all_nodes, self.log)
        if not self.records.client.start() or not self.presence.client.start():
            raise RuntimeError("records subscriber did not connect")
        self.devices = Devices(self.procs, os.path.join(a.build, "tools", "orvix-devsim"),
                               self.workdir, a.devices, self.balancer.port, hb, rec,
                               a.per_process)
        self.devices.start()
        start = time.monotonic()
        if not self.wait_until(lambda: self.devices.totals()[0] == a.devices, 60 + a.devices / 50):
            raise RuntimeError(f"devices on line: {self.devices.totals()[0]} of {a.devices}")
        self.figures["all_online_s"] = round(time.monotonic() - start, 1)
        self.log(f"{a.devices} devices on line after {self.figures['all_online_s']} s: "
                 f"{self.balancer.sessions()}")
        self.wait_subscriptions(baseline + 3 * a.gateways + 2)
        self.commands = Commands(all_nodes, self.devices.ids, a.command_rate, a.command_timeout,
                                 a.command_resend, lambda: self.phase, self.log)
        if not self.commands.start():
            raise RuntimeError("command client did not connect")

    def consumers(self):
        """Consumers on the broker nodes (each QoS 1 subscription is one, on one node)."""
        total = 0
        for i in range(len(self.brokers.nodes)):
            try:
                total += self.brokers.monitor(i, "/jsz").get("consumers", 0)
            except (OSError, ValueError):
                pass
        return total

    def wait_subscriptions(self, target):
        """Until the broker nodes hold a consumer for every QoS 1 subscription: three of each
        gateway (device states, gateway states, every device's commands), the records
        subscriber's and the presence follower's. A command before that may reach nobody."""
        start = time.monotonic()
        if not self.wait_until(lambda: self.consumers() >= target, 120, step=1):
            raise RuntimeError(f"broker consumers: {self.consumers()} of {target}")
        self.figures["subscriptions_ready_s"] = round(time.monotonic() - start, 1)
        self.log(f"subscriptions ready after {self.figures['subscriptions_ready_s']} s")

    def wait_cluster(self, timeout=60):
        """Until a QoS 1 publish on every node is acknowledged (JetStream has its leaders)."""
        for host, port in self.brokers.mqtt_addresses():
            probe = Client([(host, port)], f"fleet-probe-{port}")
            ok = probe.start() and self.wait_until(
                lambda: probe.publish("fleet/probe", "x", qos=1, timeout=2), timeout)
            probe.stop()
            if not ok:
                raise RuntimeError(f"broker node on port {port} does not acknowledge")

    def check_processes(self):
        """Simulators and balancers must live through the run: one that died (a thread it
        could not start, say) ends the run with its last line."""
        if self.phase == "end":
            return
        names = [g["name"] for g in self.devices.groups] if self.devices else []
        names += [name for name, _, _ in self.balancer.instances] if self.balancer else []
        for name in names:
            if not self.procs.alive(name):
                with open(os.path.join(self.workdir, f"{name}.log"), errors="replace") as f:
                    last = (f.read().strip().splitlines() or ["no output"])[-1]
                raise RuntimeError(f"{name} ended: {last}")

    def wait_until(self, predicate, timeout, step=0.5):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.check_processes()
            if predicate():
                return True
            time.sleep(step)
        return False

    def sleep_until(self, at):
        while time.monotonic() < at:
            self.check_processes()
            time.sleep(min(1.0, at - time.monotonic()))

    def kill_gateway(self, index=1):
        name = self.gateways.nodes[index]["name"]
        held = self.balancer.sessions().get(name, ("?", 0))[1]
        _, reconnects = self.devices.totals()
        self.moved = self.presence.held_by(name)
        self.log(f"kill -9 {name} holding {held} devices ({len(self.moved)} by their states)")
        self.phase = "during"
        killed = time.monotonic()
        self.procs.kill(name)
        n = self.args.devices

        def all_back():
            connected, now_reconnects = self.devices.totals()
            return connected == n and now_reconnects - reconnects >= held

        back = self.wait_until(all_back, 180, step=0.2)
        recovery = time.monotonic() - killed
        self.fault_windows.append((killed, killed + recovery))
        self.figures.update(gateway_killed=name, gateway_held=held,
                            gateway_recovery_s=round(recovery, 1) if back else None)
        self.log(f"all devices on line again after {recovery:.1f} s" if back
                 else "devices did not all come back within 180 s")
        if not back:
            self.failures.append("devices did not all come back after the gateway died")
        time.sleep(max(0.0, 10 - (time.monotonic() - killed)))
        self.gateways.start(index)
        if not self.gateways.wait_healthy(index, 30):
            self.failures.append(f"{name} not healthy again within 30 s of its restart")
        self.log(f"{name} started again: {self.balancer.sessions()}")
        return name

    def kill_broker(self, down_s):
        leader = self.brokers.stream_leader()
        index = leader if leader is not None else 0
        name = self.brokers.nodes[index]["name"]
        connected, reconnects = self.devices.totals()
        self.log(f"kill -9 {name} (leader of the message stream: {leader is not None})")
        self.phase = "during"
        self.broker_down = (time.monotonic(), None)
        self.procs.kill(name)
        down_checks = self.watch_balancer(down_s)
        self.brokers.start(index)
        self.broker_down = (self.broker_down[0], time.monotonic())
        self.fault_windows.append((self.broker_down[0], self.broker_down[1] + 5))
        self.log(f"{name} started again")
        down_checks += self.watch_balancer(20)
        connected_after, reconnects_after = self.devices.totals()
        lost = reconnects_after - reconnects + max(0, connected - connected_after)
        self.figures.update(broker_killed=name, broker_was_leader=leader is not None,
                            broker_down_s=down_s, devices_disconnected_by_broker=lost,
                            gateways_marked_down_by_broker=down_checks)
        if lost:
            self.failures.append(f"{lost} device disconnections while a broker node died")

    def watch_balancer(self, seconds):
        """Seconds in which the balancer had some gateway not UP, over the next seconds."""
        bad, end = 0, time.monotonic() + seconds
        while time.monotonic() < end:
            if any(not s.startswith("UP") for s, _ in self.balancer.sessions().values()):
                bad += 1
            time.sleep(1)
        return bad

    def traffic(self):
        s = self.args.seconds
        t0 = self.t0 = time.monotonic()
        self.sleep_until(t0 + 0.2 * s)
        killed_gateway = self.kill_gateway()
        self.sleep_until(max(t0 + 0.45 * s, time.monotonic() + 5))
        self.kill_broker(min(60, max(10, int(0.1 * s))))
        self.phase = "after"
        self.sleep_until(max(t0 + s, time.monotonic() + 15))
        return killed_gateway

    def finish(self, killed_gateway):
        self.commands.stop()
        time.sleep(3)
        held = self.balancer.sessions()
        states = retained_states(self.brokers.mqtt_addresses(1)) or {}
        metrics = [self.gateways.metrics(i) for i in range(self.args.gateways)]
        self.phase = "end"
        devices_ok = self.devices.stop()
        acked = self.devices.acknowledged()
        total_acked = sum(acked.values())
        # The subscriber may be behind: wait while records still arrive.
        self.wait_until(lambda: self.records.distinct() >= total_acked and
                        not self.records.missing(acked) or self.records.quiet_for() > 20,
                        self.args.drain_seconds, step=2)
        self.figures["records_still_arriving"] = self.records.quiet_for() < 5
        missing = self.records.missing(acked)
        self.records.write(os.path.join(self.workdir, "records.txt"))
        self.records.client.stop()
        self.report_records(acked, missing)
        self.report_commands()
        self.report_presence(states, held, killed_gateway)
        self.report_gateways(metrics)
        if not devices_ok:
            self.failures.append("a simulator did not exit 0")

    def report_records(self, acked, missing):
        lost = sum(len(v) for v in missing.values())
        distinct, received = self.records.distinct(), self.records.received
        self.figures.update(records_acknowledged=sum(acked.values()), records_received=received,
                            records_distinct=distinct, records_duplicates=received - distinct,
                            records_lost=lost)
        self.lines.append(f"records    acknowledged {sum(acked.values())}  received {received}  "
                          f"distinct {distinct}  duplicates {received - distinct}  lost {lost}"
                          + ("  (still arriving when the wait ended)"
                             if self.figures.get("records_still_arriving") and lost else ""))
        for line in self.devices.final_lines():
            self.lines.append(f"           devsim {line}")
        if lost:
            sample = [(d, numbers[:5]) for d, numbers in list(missing.items())[:5]]
            self.failures.append(f"{lost} acknowledged records never received, e.g. {sample}")
        if self.records.unparsed:
            self.failures.append(f"{self.records.unparsed} record messages without a number")

    def report_commands(self):
        self.commands.write(os.path.join(self.workdir, "commands.txt"), self.t0)
        done = self.commands.done
        by_result = {}
        for phase, result, _, acked, _, _, _ in done:
            key = result if result is not None else ("silent" if acked else "no PUBACK")
            by_result[key] = by_result.get(key, 0) + 1
        resent = [(p, r) for p, r, _, _, _, _, sends in done if sends > 1]
        resent_answered = sum(1 for _, r in resent if r is not None)
        resent_outside = sum(1 for p, _ in resent if p != "during")
        self.figures.update(commands_sent=len(done), commands_by_result={str(k): v for k, v in
                                                                         by_result.items()},
                            commands_extra_answers=self.commands.extra_answers,
                            commands_sent_again=len(resent),
                            commands_answered_after_sent_again=resent_answered)
        self.lines.append(f"commands   sent {len(done)}  by result {by_result}  "
                          f"answers without a command {self.commands.extra_answers}")
        self.lines.append(f"           sent again after {self.args.command_resend:g} s without an "
                          f"answer {len(resent)} ({resent_outside} outside the faults; "
                          f"{sum(s - 1 for *_, s in done)} copies), answered then "
                          f"{resent_answered}")
        for phase in ("before", "during", "after"):
            times = sorted(t for p, r, t, _, _, _, _ in done if p == phase and r is not None)
            p50, p99 = percentile(times, 50), percentile(times, 99)
            self.figures[f"command_rtt_{phase}_ms"] = [p50, p99]
            self.lines.append(f"           round trip {phase:6}  n {len(times):6}  "
                              f"p50 {p50} ms  p99 {p99} ms")
        silent = [(d, sent) for p, r, _, a, d, sent, _ in done
                  if r is None and (a or p != "during")]
        died, back = self.broker_down
        moving = sum(1 for d, _ in silent if d in self.moved)
        broker = sum(1 for d, t in silent if d not in self.moved and died and died <= t <= back + 5)
        self.lines.append(f"           without an answer: device on the killed gateway {moving}, "
                          f"sent while the broker node was down {broker}, "
                          f"others {len(silent) - moving - broker}")
        wrong = [(d, r) for p, r, t, _, d, sent, _ in done if r is not None and
                 (r not in ALLOWED_WHILE_MOVING if p == "during" or self.in_fault(sent, t)
                  else r != 0)]
        if silent:
            self.failures.append(f"{len(silent)} commands without an answer, e.g. "
                                 f"{[d for d, _ in silent[:5]]}")
        if wrong:
            self.failures.append(f"{len(wrong)} commands answered with a failure outside the "
                                 f"faults or an undocumented one, e.g. {wrong[:5]}")
        if not done:
            self.failures.append("no command was sent")

    def in_fault(self, sent, rtt):
        """Whether a command was on its way while a fault began or lasted."""
        return any(sent <= end and sent + rtt >= start for start, end in self.fault_windows)

    def report_presence(self, states, held, killed_gateway):
        claims = {}
        for (gateway, device), online in states.items():
            if online:
                claims.setdefault(device, []).append(gateway)
        stale = [d for d, gws in claims.items() if killed_gateway in gws and len(gws) > 1]
        multiple = [d for d, gws in claims.items() if len(gws) > 1]
        unclaimed = [d for d in self.devices.ids if d not in claims]
        per_gateway = {}
        for gws in claims.values():
            for g in gws:
                per_gateway[g] = per_gateway.get(g, 0) + 1
        self.figures.update(presence_stale_on_dead_gateway=len(stale),
                            presence_claimed_twice=len(multiple),
                            presence_unclaimed=len(unclaimed))
        self.lines.append(f"presence   on line per gateway {dict(sorted(per_gateway.items()))}  "
                          f"balancer holds {({k: v[1] for k, v in sorted(held.items())})}")
        self.lines.append(f"           claimed by the dead gateway after moving {len(stale)}  "
                          f"by two gateways {len(multiple)}  by none {len(unclaimed)}")
        if stale:
            self.failures.append(f"{len(stale)} retained states claim a moved device for "
                                 f"{killed_gateway}, e.g. {stale[:5]}")

    def report_gateways(self, metrics):
        for node, m in zip(self.gateways.nodes, metrics):
            refused = sum(v for k, v in m.items() if k.startswith("orvix_gateway_reports_refused"))
            records = m.get('orvix_gateway_reports_published_total{kind="record"}', 0)
            fails = m.get("orvix_gateway_publish_failures_total", 0)
            self.lines.append(f"gateway    {node['name']}  records published {int(records)}  "
                              f"reports refused {int(refused)}  publish failures {int(fails)}")

    def table(self):
        f = dict.fromkeys(("devices", "seconds", "heartbeat_ms", "record_ms", "command_rate",
                           "inflight", "report_connections"), "?")
        f.update(self.figures)
        head = [f"fleet      {f['devices']} devices, {f['seconds']} s, heartbeat every "
                f"{f['heartbeat_ms']} ms, record every {f['record_ms']} ms, "
                f"{f['command_rate']} commands/s, inflight {f['inflight']}, "
                f"report connections {f['report_connections']}",
                f"faults     {f.get('gateway_killed')} killed holding {f.get('gateway_held')} "
                f"devices: all on line again after {f.get('gateway_recovery_s')} s; "
                f"{f.get('broker_killed')} killed for {f.get('broker_down_s')} s "
                f"(stream leader: {f.get('broker_was_leader')}): devices disconnected "
                f"{f.get('devices_disconnected_by_broker')}, seconds with a gateway marked down "
                f"{f.get('gateways_marked_down_by_broker')}"]
        print("\n".join(["", *head, *self.lines, ""]), flush=True)


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    k = min(len(sorted_values) - 1, int(round(p / 100 * (len(sorted_values) - 1))))
    return round(sorted_values[k] * 1000, 1)


def main():
    args = parse_args()
    # Both servers live in sbin, which a user's PATH may lack.
    os.environ["PATH"] += ":/usr/local/sbin:/usr/sbin:/sbin"
    for program in ("nats-server", "haproxy"):
        if shutil.which(program) is None:
            print(f"fleet: {program} is not installed (Debian package {program}): skipped")
            return 77
    workdir = os.path.abspath(args.work or tempfile.mkdtemp(prefix="orvix-fleet-"))
    os.makedirs(workdir, exist_ok=True)
    def stop(*_):  # once: timeout(1) signals the process and then its whole group
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise RuntimeError("stopped by a signal")

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    run = Run(args, workdir)
    run.log(f"fleet run in {workdir}")
    try:
        run.setup()
        killed = run.traffic()
        run.finish(killed)
    except (RuntimeError, OSError) as e:
        run.failures.append(f"run stopped: {e}")
    finally:
        if run.commands is not None and not run.commands.stop_flag.is_set():
            run.commands.stop_flag.set()
        run.procs.end_all()
    run.figures["failures"] = run.failures
    with open(os.path.join(workdir, "summary.json"), "w") as f:
        json.dump(run.figures, f, indent=1)
    run.table()
    for failure in run.failures:
        print(f"FAIL: {failure}")
    print("fleet: " + ("FAILED" if run.failures else "passed") + f" (logs in {workdir})")
    if not run.failures and not args.work:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
